// The settings' table: how each is read from its text and reported.
#include "settings.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <type_traits>

#include "faults.h"

namespace softgpu {

// Reads the whole text as a decimal integer with an optional K, M or G of either case, counted in
// powers of 1024: "4K" gives 4096. Leading spaces, a plus sign or trailing letters make it fail.
// On failure value may already have been overwritten, so callers must not use it then.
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
        // A text of only the suffix, such as "K", becomes empty here and is refused below.
        if (scale != 1) text.remove_suffix(1);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    // The limit is divided rather than the value multiplied, since signed overflow is undefined.
    // With G the bounds are -8589934592 to 8589934591, so "8589934592G" is refused while its
    // negative just fits.
    if (value > LLONG_MAX / scale || value < LLONG_MIN / scale) return false;
    value *= scale;
    return true;
}

// Keeps empty parts, so n separators give n + 1 parts: "1::2" gives "1", "" and "2", and an empty
// text gives one empty part. Callers rely on this to check the count of fields. The parts are
// views into text and live no longer than it does.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The Levenshtein distance with letter case ignored: the fewest insertions, deletions and
// substitutions that turn a into b. Keeping a single row holds memory to the length of b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    // One row of the table at a time: row[j] is the distance from a's first
    // i letters to b's first j.
    std::vector<std::size_t> row(b.size() + 1);
    // Row 0: reaching b's first j letters from nothing takes j insertions.
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The cell up and to the left, saved because row[j - 1] will already hold the new row's
        // value when it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // At this point row[j] is still the previous row's (drop a letter of a), row[j - 1] is
            // already this row's (add a letter of b), and diagonal stands for matching or
            // substituting the two letters.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Prefers the node name that Slurm gives to a job's processes, with an empty variable counted as
// unset. Otherwise it asks the system, and returns an empty string if that fails.
std::string HostName() {
    if (const char* node = std::getenv("SLURMD_NODENAME"); node != nullptr && *node != '\0') return node;
    utsname system{};
    return uname(&system) == 0 ? system.nodename : "";
}

namespace {

// Hashes that stay the same on every machine and build (std::hash need not):
// FNV-1a over the text, SplitMix64's finaliser to spread nearby inputs.
std::uint64_t TextHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325;
    // The cast matters for stability: plain char is signed on some platforms, and a byte above
    // 0x7f would then be sign-extended and hash differently there.
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return hash;
}

// Each step can be undone (an addition, xors with a shifted copy, multiplications by odd numbers,
// all modulo 2^64), so different inputs never give the same output.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

// Keeps the bus's hash apart from the identifiers', which start from the
// host's hash plus the ordinal.
constexpr std::uint64_t PciSalt = 0x9c1b05ad;

}  // namespace

// Derives a stable address from the host's name alone: all devices of a host share a domain and
// sit on consecutive buses by ordinal. The ordinal must lie from 0 to MaxDevices - 1.
PciAddress DevicePciAddress(const Settings& settings, int ordinal) {
    const std::uint64_t hash = Mix(TextHash(settings.host) ^ PciSalt);
    // The first bus leaves room for every device the host may offer above it.
    const auto firstBus = static_cast<unsigned>(hash % (PciBuses - MaxDevices + 1));
    // firstBus is at most PciBuses - MaxDevices, so the highest ordinal, MaxDevices - 1, reaches
    // at most bus PciBuses - 1. The domain comes from the hash's upper half, so that it does not
    // simply follow the bus.
    return {static_cast<unsigned>((hash >> 32) % PciDomains), firstBus + static_cast<unsigned>(ordinal), PciDevice};
}

// A UUID set for the device wins; otherwise one is computed from the host's name and the ordinal,
// so it is the same in every process on that host without being stored.
Uuid DeviceUuid(const Settings& settings, int ordinal) {
    const auto index = static_cast<std::size_t>(ordinal);
    // A negative ordinal turns into a huge index and fails the size test, so it cannot reach
    // outside devices.
    if (index < settings.devices.size() && settings.devices[index].uuid) return *settings.devices[index].uuid;
    const std::uint64_t host = TextHash(settings.host);
    // Each device takes two consecutive inputs of its own: device 0 uses host + 0 and host + 1,
    // device 1 uses host + 2 and host + 3. No two ordinals of a host share a half.
    const std::uint64_t halves[2] = {Mix(host + 2 * index), Mix(host + 2 * index + 1)};
    Uuid bytes{};
    // Bytes are taken from the most significant down by shifting, not by copying memory, so the
    // result does not depend on the machine's byte order. Byte 0 is the top of the first half and
    // byte 8 the top of the second.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(halves[i / 8] >> (56 - 8 * (i % 8)));
    // The two fixed fields take 6 of the 128 bits, leaving 122 from the hash. This applies to
    // derived identifiers only; a UUID that was set is returned above as it stands.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return bytes;
}

// Writes the prefix and lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits, a form that
// ParseUuid reads back.
std::string UuidText(const Uuid& uuid) {
    std::string text = "GPU-";
    // Two digits and the terminating null that snprintf writes.
    char digits[3];
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02x", uuid[i]);
        text += digits;
    }
    return text;
}

// Allows at most two edits, and fewer than half the name's length, so that short names do not
// match almost anything: one edit needs three letters, two edits need five. An empty name is near
// nothing.
bool IsNear(std::string_view name, std::size_t distance) { return distance <= 2 && 2 * distance < name.size(); }

namespace {

// Takes the whole text or fails, whatever the locale. from_chars also accepts "inf" and "nan", so
// each caller must check the range in a way that refuses them.
bool ParseDouble(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A refusal is worded as a predicate without its subject, and an empty one means that the value
// was taken. Every parser below keeps to this.
Refusal OutOfRange(long long min, long long max) {
    return "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
}

template <auto Member, long long Min, long long Max>
Refusal SetNumber(Settings& settings, std::string_view text, Reading) {
    long long value = 0;
    if (!ParseNumber(text, value)) return "is not a number";
    // The range is checked in long long, before the cast to the member's own type, so Min and Max
    // must fit that type for the cast to keep the value. A refused text leaves settings untouched.
    if (value < Min || value > Max) return OutOfRange(Min, Max);
    settings.*Member = static_cast<std::remove_reference_t<decltype(settings.*Member)>>(value);
    return {};
}

template <auto Member>
long long GetNumber(const Settings& settings) {
    return static_cast<long long>(settings.*Member);
}

template <auto Member>
std::string ShowNumber(const Settings& settings) {
    return std::to_string(settings.*Member);
}

// The upper limit for the memory size and the other byte amounts in the table; as a text it is
// "1024G".
constexpr long long TiB = 1LL << 40;

Refusal SetGranularity(Settings& settings, std::string_view text, Reading) {
    long long value = 0;
    if (!ParseNumber(text, value)) return "is not a number";
    // A power of two has a single bit set, so clearing the lowest one leaves 0: 4096 & 4095 is 0,
    // but 6144 & 6143 is 4096. Zero would pass that test too; the lower bound, checked first,
    // keeps it and negative values out.
    if (value < static_cast<long long>(DeviceAlignment) || value > TiB || (value & (value - 1)) != 0)
        return "is not a power of two from " + std::to_string(DeviceAlignment) + " to " + std::to_string(TiB);
    settings.granularity = static_cast<std::uint64_t>(value);
    return {};
}

// The numeric getter for rows whose value is a text or a structure and has no single number.
long long NoNumber(const Settings&) { return -1; }

// "real" or "model"; its number is 0 or 1.
constexpr std::string_view ClockNames[] = {"real", "model"};

Refusal SetClock(Settings& settings, std::string_view text, Reading) {
    const auto found = std::find(std::begin(ClockNames), std::end(ClockNames), text);
    if (found == std::end(ClockNames)) return "is not real or model";
    // The position in ClockNames becomes the enumerator, and ShowClock goes the other way, so the
    // names must stay in the order of ClockKind. The match is exact, case included.
    settings.clock = static_cast<ClockKind>(found - std::begin(ClockNames));
    return {};
}

long long GetClock(const Settings& settings) { return static_cast<long long>(settings.clock); }
std::string ShowClock(const Settings& settings) {
    return std::string(ClockNames[static_cast<std::size_t>(settings.clock)]);
}

// How a per-device value is read into one device: ordinal is the device's,
// and bounded whether the value is held to the device's own limits (its
// memory), which a load does for the devices offered.
using ParseDevice = Refusal (*)(DeviceSettings&, std::string_view, int ordinal, bool bounded);

// A per-device setting: "[<device>@]<value>", several separated by commas.
// A value without a device applies to every device; entries apply in order.
// A comma belongs to a value unless a "<device>@" follows it, so names may
// hold commas.
template <ParseDevice Parse>
Refusal SetPerDevice(Settings& settings, std::string_view text, Reading reading) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    // Looks at each comma and splits only where digits and an '@' follow. In "0@A,B,1@C" the text
    // after the first comma has "B,1" before its '@', so that comma stays in the name; the second
    // one splits, giving "0@A,B" and "1@C".
    for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        const std::string_view rest = text.substr(comma + 1);
        const std::size_t at = rest.find('@');
        // at > 0 is needed because all_of is true for an empty range, which would make a comma
        // followed directly by '@' a separator.
        const bool prefixed = at != std::string_view::npos && at > 0 &&
                              std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(at),
                                          [](char c) { return c >= '0' && c <= '9'; });
        if (!prefixed) continue;
        entries.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    entries.push_back(text.substr(start));
    // Limits that depend on other settings are checked only at load; a later change is not held to
    // the device count or to the memory size.
    const bool load = reading == Reading::Load;
    for (std::string_view entry : entries) {
        // Without a device prefix the value goes to all MaxDevices entries, not just to the
        // devices offered.
        int first = 0, last = MaxDevices - 1;
        const std::size_t at = entry.find('@');
        long long device = 0;
        // If what stands before the '@' is not a number, the '@' belongs to the value: "A@B" is a
        // name for every device.
        if (at != std::string_view::npos && ParseNumber(entry.substr(0, at), device)) {
            if (device < 0 || device >= MaxDevices)
                return "names device " + std::to_string(device) + ", beyond the " + std::to_string(MaxDevices) +
                       " a device count may give";
            // The device count comes first at load, so that it is known here.
            if (load && device >= settings.deviceCount)
                return "names device " + std::to_string(device) + ", which is not offered (the device count is " +
                       std::to_string(settings.deviceCount) + ")";
            first = last = static_cast<int>(device);
            entry.remove_prefix(at + 1);
        }
        // Entries are applied one after another, so in "1G,1@2G" device 1 ends with 2G and the
        // others with 1G. Values taken before a refusal remain in settings; a caller that needs
        // all or nothing passes a copy, as SetUuid does.
        for (int d = first; d <= last; ++d) {
            // The last argument is true only at load and only for devices offered, so a region
            // meant for every device is not refused because of an entry that nobody can use.
            Refusal refusal =
                Parse(settings.devices[static_cast<std::size_t>(d)], entry, d, load && d < settings.deviceCount);
            if (!refusal.empty()) return refusal;
        }
    }
    return {};
}

// The devices' values as one text: the value when every device offered has
// the same, else each device's as "<device>@<value>".
template <std::string (*ShowOne)(const DeviceSettings&), bool Quote>
std::string ShowPerDevice(const Settings& settings) {
    // With a device count of 0 the entry of device 0 is still shown.
    const int offered = std::max(settings.deviceCount, 1);
    const std::string first = ShowOne(settings.devices[0]);
    std::string text = first, each;
    bool alike = true;
    // Both forms are built in one pass, as it is known only at the end whether the values agree.
    // Sizes of 1 MiB and 2 MiB on two devices give "0@1048576,1@2097152"; equal sizes give the
    // number alone.
    for (int d = 0; d < offered; ++d) {
        const std::string value = ShowOne(settings.devices[static_cast<std::size_t>(d)]);
        alike = alike && value == first;
        each += (d == 0 ? "" : ",") + std::to_string(d) + "@" + value;
    }
    if (!alike) text = each;
    // Names are quoted because they may themselves hold commas and '@'.
    return Quote ? "\"" + text + "\"" : text;
}

Refusal ParseDeviceName(DeviceSettings& device, std::string_view text, int, bool) {
    // The limit counts bytes, not displayed characters. An empty name is accepted.
    if (text.size() > 255) return "is longer than 255 characters";
    device.name = std::string(text);
    return {};
}

std::string ShowDeviceName(const DeviceSettings& device) { return device.name; }

constexpr long long MinMemory = 1LL << 20;

Refusal ParseMemorySize(DeviceSettings& device, std::string_view text, int, bool) {
    long long value = 0;
    if (!ParseNumber(text, value)) return "is not a number";
    // Both ends are included, so "1M" and "1024G" are the smallest and largest sizes.
    if (value < MinMemory || value > TiB) return OutOfRange(MinMemory, TiB);
    device.memorySize = static_cast<std::uint64_t>(value);
    return {};
}

std::string ShowMemorySize(const DeviceSettings& device) { return std::to_string(device.memorySize); }

// The numeric form can carry one device only; when sizes differ, the shown text is what tells them
// apart.
long long DeviceZeroMemory(const Settings& settings) { return static_cast<long long>(settings.devices[0].memorySize); }

// "<offset>:<size>:<third>" of a region setting, the third part as text.
bool ParseRegion(std::string_view text, std::uint64_t& offset, std::uint64_t& size, std::string_view& third) {
    const auto parts = Split(text, ':');
    long long from = 0, length = 0;
    // The count is tested first, so parts is never indexed past its end. The outputs are written
    // only once everything has been checked, and with negatives refused the casts below cannot
    // wrap.
    if (parts.size() != 3 || !ParseNumber(parts[0], from) || !ParseNumber(parts[1], length) || from < 0 || length < 0)
        return false;
    offset = static_cast<std::uint64_t>(from);
    size = static_cast<std::uint64_t>(length);
    third = parts[2];
    return true;
}

// The memory size comes before the regions at load, so that it is known here.
Refusal OutsideMemory(const DeviceSettings& device, std::uint64_t offset, std::uint64_t size, int ordinal,
                      std::string_view what = "the region") {
    // Compares by subtraction because offset + size could wrap around. With 1048576 bytes of
    // memory, offset 1048064 leaves room for 512 bytes and no more. An empty region may start
    // exactly at the end.
    if (offset <= device.memorySize && size <= device.memorySize - offset) return {};
    return "places " + std::string(what) + " beyond the " + std::to_string(device.memorySize) + " bytes of device " +
           std::to_string(ordinal);
}

std::string ShowRegion(std::uint64_t offset, std::uint64_t size, std::string_view third) {
    // A size of 0 is what marks the absence of a region, so "0:0:2" is accepted by the parser and
    // shown as none.
    if (size == 0) return "no region";
    return std::to_string(offset) + ":" + std::to_string(size) + ":" + std::string(third);
}

// A 64-bit mask in hexadecimal (0x...) or decimal, the whole text.
bool ParseMask(std::string_view digits, std::uint64_t& mask) {
    int base = 10;
    // from_chars does not take the "0x" prefix itself, so it is removed first; "0x" alone leaves
    // an empty text, which is refused. Unlike ParseNumber, this takes no K, M or G, and no minus
    // sign.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, base);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
}

// The shortest text that reads back as the same number.
std::string ShowDecimal(double value) {
    // Enough for any double, whose shortest form takes at most 24 characters.
    char digits[32];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
    return std::string(digits, ec == std::errc() ? end : digits);
}

// Written with the prefix that ParseMask needs to recognise hexadecimal: 255 becomes "0xff".
// Sixteen digits at most fit the buffer.
std::string ShowMask(std::uint64_t mask) {
    char digits[24];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), mask, 16);
    return "0x" + std::string(digits, ec == std::errc() ? end : digits);
}

// An empty text clears the region.
Refusal ParseSlowRegion(DeviceSettings& device, std::string_view text, int ordinal, bool bounded) {
    // The value is built in a local and stored only after every check, so a refusal leaves the
    // device's old region in place. The other region parsers work the same way.
    SlowRegion region;
    std::string_view factor;
    if (!text.empty()) {
        if (!ParseRegion(text, region.offset, region.size, factor) || !ParseDouble(factor, region.factor))
            return "is not <offset>:<size>:<factor>";
        // Stated as the negation of being inside the range so that a NaN, for which every
        // comparison is false, is refused as well.
        if (!(region.factor >= 1.0 && region.factor <= 1000.0)) return "has a factor out of range (1 to 1000)";
        if (bounded) {
            if (Refusal refusal = OutsideMemory(device, region.offset, region.size, ordinal); !refusal.empty())
                return refusal;
        }
    }
    device.slowRegion = region;
    return {};
}

std::string ShowSlowRegion(const DeviceSettings& device) {
    const SlowRegion& region = device.slowRegion;
    return ShowRegion(region.offset, region.size, ShowDecimal(region.factor));
}

// "<offset>:<size>:<mask>[:<after>[:<probability>]]".
Refusal ParseBadRegion(DeviceSettings& device, std::string_view text, int ordinal, bool bounded) {
    // Starts from BadRegion's own defaults, which stand for the optional parts that are left out
    // and for an empty text.
    BadRegion region;
    if (!text.empty()) {
        const auto parts = Split(text, ':');
        long long from = 0, length = 0;
        if (parts.size() < 3 || parts.size() > 5 || !ParseNumber(parts[0], from) || !ParseNumber(parts[1], length) ||
            from < 0 || length < 0)
            return "is not <offset>:<size>:<mask>[:<after seconds>[:<probability>]]";
        region.offset = static_cast<std::uint64_t>(from);
        region.size = static_cast<std::uint64_t>(length);
        if (!ParseMask(parts[2], region.mask)) return "has a mask that is not a 64-bit number";
        // ParseDouble runs before the comparison that uses its result, and a NaN fails the
        // comparison. The same holds for the probability, where 0 is refused but 1 is allowed.
        if (parts.size() > 3 &&
            !(ParseDouble(parts[3], region.after) && region.after >= 0 && region.after <= MaxFaultDelaySeconds))
            return "has a time out of range (0 to " + std::to_string(MaxFaultDelaySeconds) + " seconds)";
        if (parts.size() > 4 &&
            !(ParseDouble(parts[4], region.probability) && region.probability > 0 && region.probability <= 1))
            return "has a probability out of range (above 0, up to 1)";
        if (bounded) {
            if (Refusal refusal = OutsideMemory(device, region.offset, region.size, ordinal); !refusal.empty())
                return refusal;
        }
    }
    device.badRegion = region;
    return {};
}

std::string ShowBadRegion(const DeviceSettings& device) {
    const BadRegion& region = device.badRegion;
    std::string rest = ShowMask(region.mask);
    // Optional parts are shown only when they differ from 0 and 1. They are told apart by
    // position, so a probability brings the time with it: mask 1, time 0 and probability 0.5 give
    // "0x1:0:0.5".
    if (region.after != 0 || region.probability != 1) rest += ":" + ShowDecimal(region.after);
    if (region.probability != 1) rest += ":" + ShowDecimal(region.probability);
    return ShowRegion(region.offset, region.size, rest);
}

// "<aggressor offset>:<victim offset>:<mask>", each the offset of a 16-byte
// element; an empty text couples none.
Refusal ParseCoupledCells(DeviceSettings& device, std::string_view text, int ordinal, bool bounded) {
    CoupledCells cells;
    if (!text.empty()) {
        const auto parts = Split(text, ':');
        long long aggressor = 0, victim = 0;
        if (parts.size() != 3 || !ParseNumber(parts[0], aggressor) || !ParseNumber(parts[1], victim) || aggressor < 0 ||
            victim < 0 || !ParseMask(parts[2], cells.mask))
            return "is not <aggressor offset>:<victim offset>:<mask>";
        // A flag of its own is needed because 0 is a valid offset for either element.
        cells.set = true;
        cells.aggressor = static_cast<std::uint64_t>(aggressor);
        cells.victim = static_cast<std::uint64_t>(victim);
        // Both offsets must fall on element boundaries, so that two different offsets name
        // elements that do not overlap.
        if (cells.aggressor % CellBytes != 0 || cells.victim % CellBytes != 0)
            return "has an offset that is not a multiple of " + std::to_string(CellBytes);
        if (cells.aggressor == cells.victim) return "couples an element with itself";
        if (bounded) {
            // Each element must fit whole, so the last offset allowed is CellBytes below the end
            // of the memory.
            for (const std::uint64_t offset : {cells.aggressor, cells.victim})
                if (Refusal refusal = OutsideMemory(device, offset, CellBytes, ordinal, "an element"); !refusal.empty())
                    return refusal;
        }
    }
    device.coupledCells = cells;
    return {};
}

std::string ShowCoupledCells(const DeviceSettings& device) {
    const CoupledCells& cells = device.coupledCells;
    if (!cells.set) return "no coupling";
    return std::to_string(cells.aggressor) + ":" + std::to_string(cells.victim) + ":" + ShowMask(cells.mask);
}

Refusal ParseThrottleRegion(DeviceSettings& device, std::string_view text, int ordinal, bool bounded) {
    ThrottleRegion region;
    std::string_view reasons;
    if (!text.empty()) {
        if (!ParseRegion(text, region.offset, region.size, reasons) || !ParseMask(reasons, region.reasons))
            return "is not <offset>:<size>:<reasons>";
        // At least one reason is needed, and the second test finds bits outside the known ones: if
        // the known mask were 0x6, a value of 0x5 would leave 0x1 and be refused.
        if (region.reasons == 0 || (region.reasons & ~KnownClockEventReasons) != 0)
            return "has reasons that are not clock-event reasons (a mask of bits within " +
                   ShowMask(KnownClockEventReasons) + ")";
        if (bounded) {
            if (Refusal refusal = OutsideMemory(device, region.offset, region.size, ordinal); !refusal.empty())
                return refusal;
        }
    }
    device.throttleRegion = region;
    return {};
}

std::string ShowThrottleRegion(const DeviceSettings& device) {
    const ThrottleRegion& region = device.throttleRegion;
    return ShowRegion(region.offset, region.size, ShowMask(region.reasons));
}

// "<offset>:<size>:<corrected>[:<uncorrected>]".
Refusal ParseEccRegion(DeviceSettings& device, std::string_view text, int ordinal, bool bounded) {
    EccRegion region;
    if (!text.empty()) {
        const auto parts = Split(text, ':');
        long long from = 0, length = 0, corrected = 0, uncorrected = 0;
        // The fourth part is read only when there are four; otherwise uncorrected keeps its 0.
        // Counts go through ParseNumber, so "1K" means 1024 errors.
        if ((parts.size() != 3 && parts.size() != 4) || !ParseNumber(parts[0], from) ||
            !ParseNumber(parts[1], length) || !ParseNumber(parts[2], corrected) ||
            (parts.size() == 4 && !ParseNumber(parts[3], uncorrected)) || from < 0 || length < 0)
            return "is not <offset>:<size>:<corrected>[:<uncorrected>]";
        if (corrected < 0 || uncorrected < 0 || corrected > MaxEccErrorsPerLaunch ||
            uncorrected > MaxEccErrorsPerLaunch)
            return "has an error count out of range (0 to " + std::to_string(MaxEccErrorsPerLaunch) + ")";
        // Filled by position: offset, size, corrected, uncorrected. Reordering EccRegion's members
        // would silently swap values here.
        region = {static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(length),
                  static_cast<std::uint64_t>(corrected), static_cast<std::uint64_t>(uncorrected)};
        if (bounded) {
            if (Refusal refusal = OutsideMemory(device, region.offset, region.size, ordinal); !refusal.empty())
                return refusal;
        }
    }
    device.eccRegion = region;
    return {};
}

// Always writes both counts, even when the second was left out of the text that was read.
std::string ShowEccRegion(const DeviceSettings& device) {
    const EccRegion& region = device.eccRegion;
    return ShowRegion(region.offset, region.size,
                      std::to_string(region.corrected) + ":" + std::to_string(region.uncorrected));
}

// "<corrected>:<uncorrected>:<pending>:<failed>"; an empty text remaps none.
Refusal ParseRemappedRows(DeviceSettings& device, std::string_view text, int, bool) {
    // Default rows stand for an empty text. The parts are checked in a local array before any is
    // narrowed to the member types.
    RemappedRows rows;
    if (!text.empty()) {
        const auto parts = Split(text, ':');
        long long values[4] = {};
        if (parts.size() != 4) return "is not <corrected>:<uncorrected>:<pending>:<failed>";
        for (std::size_t i = 0; i < 4; ++i)
            if (!ParseNumber(parts[i], values[i]) || values[i] < 0)
                return "is not <corrected>:<uncorrected>:<pending>:<failed>";
        // Checked before the comparison with 1 below turns these numbers into bools, which would
        // otherwise read a 2 as false.
        if (values[2] > 1 || values[3] > 1) return "has a pending or failed flag other than 0 or 1";
        constexpr long long Spare = static_cast<long long>(RemapBanks) * SpareRowsPerBank;
        if (values[0] + values[1] > Spare) return "remaps more rows than the " + std::to_string(Spare) + " spare ones";
        rows = {static_cast<unsigned>(values[0]), static_cast<unsigned>(values[1]), values[2] == 1, values[3] == 1};
    }
    device.remappedRows = rows;
    return {};
}

std::string ShowRemappedRows(const DeviceSettings& device) {
    const RemappedRows& rows = device.remappedRows;
    return std::to_string(rows.corrected) + ":" + std::to_string(rows.uncorrected) + ":" +
           std::to_string(rows.pending ? 1 : 0) + ":" + std::to_string(rows.failed ? 1 : 0);
}

// "0" or "1"; an empty text brings back error correction.
Refusal ParseEcc(DeviceSettings& device, std::string_view text, int, bool) {
    // Compared as text rather than parsed, so "01" or "1K" is refused.
    if (text.empty() || text == "1")
        device.ecc = 1;
    else if (text == "0")
        device.ecc = 0;
    else
        return "is not 0 or 1";
    return {};
}

std::string ShowEcc(const DeviceSettings& device) { return std::to_string(device.ecc); }
long long DeviceZeroEcc(const Settings& settings) { return settings.devices[0].ecc; }

// "[GPU-]xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal of either case,
// taken as given; an empty text brings back the one derived from the host.
Refusal ParseUuid(DeviceSettings& device, std::string_view text, int, bool) {
    constexpr const char* NotAUuid = "is not a UUID ([GPU-]xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)";
    if (text.empty()) {
        // With no UUID stored, DeviceUuid goes back to deriving one.
        device.uuid.reset();
        return {};
    }
    constexpr std::string_view Prefix = "GPU-";
    // The prefix is optional and matches in any case. Requiring a longer text keeps std::equal
    // from reading past its end, and makes "GPU-" alone fail as a UUID.
    if (text.size() > Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), text.begin(), [](char p, char c) {
            return p == std::toupper(static_cast<unsigned char>(c));
        }))
        text.remove_prefix(Prefix.size());
    Uuid bytes{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These are the places of the dashes in the 36-character form; a text without them is
        // refused at its ninth character.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return NotAUuid;
            continue;
        }
        // next counts hexadecimal digits, two to a byte. Stopping once all are filled keeps a
        // longer text from writing past the array.
        if (next == 2 * bytes.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return NotAUuid;
        const int digit = std::isdigit(static_cast<unsigned char>(text[i]))
                              ? text[i] - '0'
                              : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10;
        // The first digit of a byte is shifted up by the second: "a7" gives 0x0a, then 0xa7.
        bytes[next / 2] = static_cast<unsigned char>((bytes[next / 2] << 4) | digit);
        ++next;
    }
    // Catches a text that ended too early, which the loop alone would let through with zero bytes
    // at the end.
    if (next != 2 * bytes.size()) return NotAUuid;
    device.uuid = bytes;
    return {};
}

// Two devices offered with one identifier would make lookups by it ambiguous.
Refusal SetUuid(Settings& settings, std::string_view text, Reading reading) {
    // Works on a copy because duplicates show only after all entries are applied; on refusal
    // settings keeps its former identifiers.
    Settings changed = settings;
    if (Refusal refusal = SetPerDevice<ParseUuid>(changed, text, reading); !refusal.empty()) return refusal;
    // Compares every pair of offered devices through DeviceUuid, so a given UUID that equals
    // another device's derived one is caught too. One UUID without a device prefix is therefore
    // refused when two or more devices are offered.
    for (int d = 1; d < changed.deviceCount; ++d)
        for (int other = 0; other < d; ++other)
            if (DeviceUuid(changed, d) == DeviceUuid(changed, other))
                return "gives devices " + std::to_string(other) + " and " + std::to_string(d) + " one UUID";
    settings = changed;
    return {};
}

// The identifiers in use, derived ones too, in ShowPerDevice's form.
std::string ShowUuid(const Settings& settings) {
    // ShowPerDevice cannot serve here: its ShowOne sees one device's settings, while a derived
    // identifier also needs the host and the ordinal.
    const int offered = std::max(settings.deviceCount, 1);
    if (offered == 1) return UuidText(DeviceUuid(settings, 0));
    std::string text;
    for (int d = 0; d < offered; ++d)
        text += (d == 0 ? "" : ",") + std::to_string(d) + "@" + UuidText(DeviceUuid(settings, d));
    return text;
}

// Faults arm as they are read; an empty text clears those of the kind given
// by softgpuSet and arms nothing at load. Those read at load are armed again
// by every reset.
template <FaultKind Kind>
Refusal ArmFaultText(std::string_view text, Reading reading) {
    if (text.empty()) {
        // At load there is nothing given by softgpuSet to clear, so an empty text is simply
        // accepted.
        if (reading == Reading::Change) ClearFaults(Kind);
        return {};
    }
    // The last argument tells ArmFaults whether the fault was read at load, which decides whether
    // resets arm it again.
    return ArmFaults(Kind, text, reading == Reading::Load);
}

// Faults are handed to ArmFaults and not kept in Settings, so this row and the next have only a
// fixed text to show.
std::string NoFault(const Settings&) { return "no fault"; }
std::string NoHang(const Settings&) { return "no hang"; }

// At load the rows are read in this order: the device count and the memory
// sizes before the settings that they bound.
constexpr SettingRow Rows[] = {
    {"driver_version", SetNumber<&Settings::driverVersion, 0, INT_MAX>, GetNumber<&Settings::driverVersion>,
     ShowNumber<&Settings::driverVersion>, nullptr},
    {"device_count", SetNumber<&Settings::deviceCount, 0, MaxDevices>, GetNumber<&Settings::deviceCount>,
     ShowNumber<&Settings::deviceCount>, nullptr},
    {"device_name", SetPerDevice<ParseDeviceName>, NoNumber, ShowPerDevice<ShowDeviceName, true>, nullptr},
    {"memory_size", SetPerDevice<ParseMemorySize>, DeviceZeroMemory, ShowPerDevice<ShowMemorySize, false>, nullptr},
    {"uuid", SetUuid, NoNumber, ShowUuid, nullptr},
    {"granularity", SetGranularity, GetNumber<&Settings::granularity>, ShowNumber<&Settings::granularity>, nullptr},
    {"context_share", SetNumber<&Settings::contextShare, 0, TiB>, GetNumber<&Settings::contextShare>,
     ShowNumber<&Settings::contextShare>, nullptr},
    {"allocation_extra", SetNumber<&Settings::allocationExtra, 0, TiB>, GetNumber<&Settings::allocationExtra>,
     ShowNumber<&Settings::allocationExtra>, nullptr},
    {"slow_region", SetPerDevice<ParseSlowRegion>, NoNumber, ShowPerDevice<ShowSlowRegion, false>, nullptr},
    {"bad_region", SetPerDevice<ParseBadRegion>, NoNumber, ShowPerDevice<ShowBadRegion, false>, nullptr},
    {"coupled_cells", SetPerDevice<ParseCoupledCells>, NoNumber, ShowPerDevice<ShowCoupledCells, false>, nullptr},
    {"throttle_region", SetPerDevice<ParseThrottleRegion>, NoNumber, ShowPerDevice<ShowThrottleRegion, false>, nullptr},
    {"ecc_region", SetPerDevice<ParseEccRegion>, NoNumber, ShowPerDevice<ShowEccRegion, false>, nullptr},
    {"remapped_rows", SetPerDevice<ParseRemappedRows>, NoNumber, ShowPerDevice<ShowRemappedRows, false>, nullptr},
    {"ecc", SetPerDevice<ParseEcc>, DeviceZeroEcc, ShowPerDevice<ShowEcc, false>, nullptr},
    {"kernel_threads", SetNumber<&Settings::kernelThreads, 0, 1024>, GetNumber<&Settings::kernelThreads>,
     ShowNumber<&Settings::kernelThreads>, nullptr},
    {"kernel_delay_ms", SetNumber<&Settings::kernelDelayMs, 0, 60000>, GetNumber<&Settings::kernelDelayMs>,
     ShowNumber<&Settings::kernelDelayMs>, nullptr},
    {"approximate_ulps", SetNumber<&Settings::approximateUlps, -64, 64>, GetNumber<&Settings::approximateUlps>,
     ShowNumber<&Settings::approximateUlps>, nullptr},
    {"check_all_items", SetNumber<&Settings::checkAllItems, 0, 1>, GetNumber<&Settings::checkAllItems>,
     ShowNumber<&Settings::checkAllItems>, nullptr},
    {"clock", SetClock, GetClock, ShowClock, nullptr},
    {"bandwidth", SetNumber<&Settings::modelBandwidth, 1, (1LL << 50)>, GetNumber<&Settings::modelBandwidth>,
     ShowNumber<&Settings::modelBandwidth>, nullptr},
    {"fail", nullptr, NoNumber, NoFault, ArmFaultText<FaultKind::Fail>},
    {"hang", nullptr, NoNumber, NoHang, ArmFaultText<FaultKind::Hang>},
};

}  // namespace

// The table is a constant of static storage, so the span, and the row pointers returned below,
// stay valid for the whole program.
std::span<const SettingRow> SettingRows() { return Rows; }

// An exact match, case included; null when no setting has the name.
const SettingRow* FindSetting(std::string_view name) {
    for (const auto& row : Rows)
        if (name == row.name) return &row;
    return nullptr;
}

// Finds a setting to suggest for a mistyped name: "clok" is one edit from "clock" and is near
// enough, while "ec" is too short for the one edit to "ecc" and gives null. Case is ignored here,
// unlike in FindSetting.
const SettingRow* NearestSetting(std::string_view name) {
    const SettingRow* nearest = nullptr;
    std::size_t best = SIZE_MAX;
    for (const auto& row : Rows) {
        const std::size_t distance = EditDistance(name, row.name);
        // The strict comparison keeps the earlier row when two are equally close.
        if (distance < best && IsNear(name, distance)) {
            best = distance;
            nearest = &row;
        }
    }
    return nearest;
}

}  // namespace softgpu
