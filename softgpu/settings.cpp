// The settings' table: how each is read from its text and reported.
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <type_traits>

namespace softgpu {

bool ParseNumber(std::string_view text, long long& value) {
    long long scale = 1;
    if (!text.empty()) {
        switch (std::toupper(static_cast<unsigned char>(text.back()))) {
            case 'K':
                scale = 1LL << 10;
                break;
            case 'M':
                scale = 1LL << 20;
                break;
            case 'G':
                scale = 1LL << 30;
                break;
            default:
                break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    if (value > LLONG_MAX / scale || value < LLONG_MIN / scale) return false;
    value *= scale;
    return true;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

namespace {

bool ParseDouble(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

template <auto Member, long long Min, long long Max>
bool SetNumber(Settings& settings, std::string_view text) {
    long long value = 0;
    if (!ParseNumber(text, value) || value < Min || value > Max) return false;
    settings.*Member = static_cast<std::remove_reference_t<decltype(settings.*Member)>>(value);
    return true;
}

template <auto Member>
long long GetNumber(const Settings& settings) {
    return static_cast<long long>(settings.*Member);
}

bool SetGranularity(Settings& settings, std::string_view text) {
    long long value = 0;
    if (!ParseNumber(text, value) || value < static_cast<long long>(DeviceAlignment) || value > (1LL << 40) ||
        (value & (value - 1)) != 0)
        return false;
    settings.granularity = static_cast<std::uint64_t>(value);
    return true;
}

long long NoNumber(const Settings&) { return -1; }

// "real" or "model"; its number is 0 or 1.
constexpr std::string_view ClockNames[] = {"real", "model"};

bool SetClock(Settings& settings, std::string_view text) {
    const auto found = std::find(std::begin(ClockNames), std::end(ClockNames), text);
    if (found == std::end(ClockNames)) return false;
    settings.clock = static_cast<ClockKind>(found - std::begin(ClockNames));
    return true;
}

long long GetClock(const Settings& settings) { return static_cast<long long>(settings.clock); }

// A per-device setting: "[<device>@]<value>", several separated by commas.
// A value without a device applies to every device; entries apply in order.
// A comma belongs to a value unless a "<device>@" follows it, so names may
// hold commas.
template <bool (*Parse)(DeviceSettings&, std::string_view)>
bool SetPerDevice(Settings& settings, std::string_view text) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        const std::string_view rest = text.substr(comma + 1);
        const std::size_t at = rest.find('@');
        const bool prefixed = at != std::string_view::npos && at > 0 &&
                              std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(at),
                                          [](char c) { return c >= '0' && c <= '9'; });
        if (!prefixed) continue;
        entries.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    entries.push_back(text.substr(start));
    for (std::string_view entry : entries) {
        int first = 0, last = MaxDevices - 1;
        const std::size_t at = entry.find('@');
        long long device = 0;
        if (at != std::string_view::npos && ParseNumber(entry.substr(0, at), device)) {
            if (device < 0 || device >= MaxDevices) return false;
            first = last = static_cast<int>(device);
            entry.remove_prefix(at + 1);
        }
        for (int d = first; d <= last; ++d)
            if (!Parse(settings.devices[static_cast<std::size_t>(d)], entry)) return false;
    }
    return true;
}

bool ParseDeviceName(DeviceSettings& device, std::string_view text) {
    if (text.size() > 255) return false;
    device.name = std::string(text);
    return true;
}

bool ParseMemorySize(DeviceSettings& device, std::string_view text) {
    long long value = 0;
    if (!ParseNumber(text, value) || value < (1LL << 20) || value > (1LL << 40)) return false;
    device.memorySize = static_cast<std::uint64_t>(value);
    return true;
}

// "<offset>:<size>:<third>" of a region setting, the third part as text.
bool ParseRegion(std::string_view text, std::uint64_t& offset, std::uint64_t& size, std::string_view& third) {
    const auto parts = Split(text, ':');
    long long from = 0, length = 0;
    if (parts.size() != 3 || !ParseNumber(parts[0], from) || !ParseNumber(parts[1], length) || from < 0 || length < 0)
        return false;
    offset = static_cast<std::uint64_t>(from);
    size = static_cast<std::uint64_t>(length);
    third = parts[2];
    return true;
}

// An empty text clears the region.
bool ParseSlowRegion(DeviceSettings& device, std::string_view text) {
    SlowRegion region;
    std::string_view factor;
    if (!text.empty() && (!ParseRegion(text, region.offset, region.size, factor) ||
                          !ParseDouble(factor, region.factor) || !(region.factor >= 1.0 && region.factor <= 1000.0)))
        return false;
    device.slowRegion = region;
    return true;
}

bool ParseBadRegion(DeviceSettings& device, std::string_view text) {
    BadRegion region;
    std::string_view digits;
    if (!text.empty()) {
        if (!ParseRegion(text, region.offset, region.size, digits)) return false;
        // The mask in hexadecimal (0x...) or decimal, all 64 bits.
        int base = 10;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
            base = 16;
        }
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), region.mask, base);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    }
    device.badRegion = region;
    return true;
}

long long DeviceZeroMemory(const Settings& settings) { return static_cast<long long>(settings.devices[0].memorySize); }

constexpr long long TiB = 1LL << 40;
constexpr SettingRow Rows[] = {
    {"driver_version", SetNumber<&Settings::driverVersion, 0, INT_MAX>, GetNumber<&Settings::driverVersion>},
    {"device_count", SetNumber<&Settings::deviceCount, 0, 64>, GetNumber<&Settings::deviceCount>},
    {"device_name", SetPerDevice<ParseDeviceName>, NoNumber},
    {"memory_size", SetPerDevice<ParseMemorySize>, DeviceZeroMemory},
    {"granularity", SetGranularity, GetNumber<&Settings::granularity>},
    {"context_share", SetNumber<&Settings::contextShare, 0, TiB>, GetNumber<&Settings::contextShare>},
    {"allocation_extra", SetNumber<&Settings::allocationExtra, 0, TiB>, GetNumber<&Settings::allocationExtra>},
    {"slow_region", SetPerDevice<ParseSlowRegion>, NoNumber},
    {"bad_region", SetPerDevice<ParseBadRegion>, NoNumber},
    {"kernel_threads", SetNumber<&Settings::kernelThreads, 0, 1024>, GetNumber<&Settings::kernelThreads>},
    {"kernel_delay_ms", SetNumber<&Settings::kernelDelayMs, 0, 60000>, GetNumber<&Settings::kernelDelayMs>},
    {"approximate_ulps", SetNumber<&Settings::approximateUlps, -64, 64>, GetNumber<&Settings::approximateUlps>},
    {"check_all_items", SetNumber<&Settings::checkAllItems, 0, 1>, GetNumber<&Settings::checkAllItems>},
    {"clock", SetClock, GetClock},
    {"bandwidth", SetNumber<&Settings::modelBandwidth, 1, (1LL << 50)>, GetNumber<&Settings::modelBandwidth>},
};

}  // namespace

std::span<const SettingRow> SettingRows() { return Rows; }

const SettingRow* FindSetting(std::string_view name) {
    for (const auto& row : Rows)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace softgpu
