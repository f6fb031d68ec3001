#include "size_text.h"

#include <cstdio>
#include <limits>

#include "integer_text.h"

namespace {

struct SizeUnit {
    std::string_view suffix;
    std::int64_t bytes;
};

constexpr std::int64_t KiB = std::int64_t{1} << 10;
constexpr std::int64_t Kilo = 1000;

// Read after a whole number; the first unit of each size names it in text.
constexpr SizeUnit SizeUnits[] = {
    {"TiB", KiB* KiB* KiB* KiB},
    {"GiB", KiB* KiB* KiB},
    {"MiB", KiB* KiB},
    {"KiB", KiB},
    {"T", KiB* KiB* KiB* KiB},
    {"G", KiB* KiB* KiB},
    {"M", KiB* KiB},
    {"K", KiB},
    {"TB", Kilo* Kilo* Kilo* Kilo},
    {"GB", Kilo* Kilo* Kilo},
    {"MB", Kilo* Kilo},
    {"kB", Kilo},
    {"KB", Kilo},
};

// Up to two decimals, without trailing zeros: "1.5", "128".
std::string Short(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown;
}

}  // namespace

std::optional<std::int64_t> ParseSize(std::string_view text) {
    std::int64_t multiplier = 1;
    for (const SizeUnit& unit : SizeUnits) {
        if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
            text.remove_suffix(unit.suffix.size());
            multiplier = unit.bytes;
            break;
        }
    }
    // Digits, after a plus sign at most, as the plain numbers take them: a
    // minus sign, a decimal point or a space is not a size.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t number = 0;
    if (!ParseInteger(text, number) || number > std::numeric_limits<std::int64_t>::max() / multiplier)
        return std::nullopt;
    return number * multiplier;
}

std::string SizeText(std::int64_t bytes) {
    for (const SizeUnit& unit : SizeUnits) {
        if (unit.suffix.size() == 3 && bytes >= unit.bytes)
            return Short(static_cast<double>(bytes) / static_cast<double>(unit.bytes)) + " " + std::string(unit.suffix);
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string BandwidthText(double bytesPerSecond) {
    struct Unit {
        double bytes;
        const char* name;
    };
    // GB/s for any GPU; the smaller units for the small estimates of tests.
    static constexpr Unit Units[] = {{1e9, "GB/s"}, {1e6, "MB/s"}, {1e3, "kB/s"}};
    for (const Unit& unit : Units)
        if (bytesPerSecond >= unit.bytes) return Short(bytesPerSecond / unit.bytes) + " " + unit.name;
    return Short(bytesPerSecond) + " B/s";
}
