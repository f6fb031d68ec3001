// Settings, fault injection and counters: the control interface of
// softgpu_control.h and the environment read when the library loads.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "device_state.h"
#include "softgpu_control.h"

namespace softgpu {

namespace {

constexpr const char* BaseNames[EntryCount] = {
#define CUDA_DRIVER_ENTRY(name, version, params) #name,
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) #name,
#include "cuda_driver_extra_entry_points.def"
};

struct Version2Name {
    const char* name;
    EntryId base;
};
constexpr Version2Name Version2Names[] = {
#define CUDA_DRIVER_ENTRY_V2(name, base, version) {#name, EntryId::base},
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) {#name, EntryId::target},
#include "cuda_driver_extra_entry_points.def"
};

std::array<std::atomic<long long>, EntryCount> calls{};
std::atomic<bool> initialized{false};
std::atomic<long long> launches{0};

struct Fault {
    EntryId entry;
    long long call;  // fails when the entry's call counter reaches this
    CUresult code;
};
std::mutex faultLock;
std::vector<Fault> faults;
std::atomic<bool> faultsArmed{false};
std::vector<std::string> loadFaults;  // from the environment, armed again by a reset

// Decimal integer, the whole text, with an optional K, M or G (binary) suffix.
bool ParseNumber(std::string_view text, long long& value) {
    long long scale = 1;
    if (!text.empty()) {
        switch (std::toupper(static_cast<unsigned char>(text.back()))) {
            case 'K': scale = 1LL << 10; break;
            case 'M': scale = 1LL << 20; break;
            case 'G': scale = 1LL << 30; break;
            default: break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    if (value > LLONG_MAX / scale || value < LLONG_MIN / scale) return false;
    value *= scale;
    return true;
}

bool ParseDouble(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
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
    if (parts.size() != 3 || !ParseNumber(parts[0], from) || !ParseNumber(parts[1], length) || from < 0 ||
        length < 0)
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

long long DeviceZeroMemory(const Settings& settings) {
    return static_cast<long long>(settings.devices[0].memorySize);
}

struct SettingRow {
    const char* name;
    bool (*set)(Settings&, std::string_view);
    long long (*get)(const Settings&);
};

constexpr long long TiB = 1LL << 40;
constexpr SettingRow SettingRows[] = {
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
};

// The interpreter's figures by name.
struct CounterRow {
    const char* name;
    std::atomic<long long> InterpreterCounters::*counter;
};
constexpr CounterRow CounterRows[] = {
    {"kernel_faults", &InterpreterCounters::faults},
    {"fault_address", &InterpreterCounters::faultAddress},
    {"lane_instructions", &InterpreterCounters::laneInstructions},
    {"check_failures", &InterpreterCounters::checkFailures},
    {"check_thread", &InterpreterCounters::checkThread},
    {"check_expected", &InterpreterCounters::checkExpected},
    {"check_address", &InterpreterCounters::checkAddress},
    {"checked_items", &InterpreterCounters::checkedItems},
    {"check_ns", &InterpreterCounters::checkNanoseconds},
};

const SettingRow* FindSetting(std::string_view name) {
    for (const auto& row : SettingRows)
        if (name == row.name) return &row;
    return nullptr;
}

// "<entry>:<n>:<code>[,...]", each counted from now.
bool ArmFaults(std::string_view text) {
    std::vector<Fault> parsed;
    for (std::string_view item : Split(text, ',')) {
        const auto parts = Split(item, ':');
        long long n = 0, code = 0;
        if (parts.size() != 3 || !ParseNumber(parts[1], n) || !ParseNumber(parts[2], code) || n < 1 || code == 0 ||
            code < INT_MIN || code > INT_MAX)
            return false;
        const auto entry = EntryByName(parts[0]);
        if (!entry) return false;
        parsed.push_back({*entry, calls[static_cast<int>(*entry)].load() + n, static_cast<CUresult>(code)});
    }
    std::lock_guard lock(faultLock);
    faults.insert(faults.end(), parsed.begin(), parsed.end());
    faultsArmed.store(true, std::memory_order_release);
    return true;
}

void ClearFaults() {
    std::lock_guard lock(faultLock);
    faults.clear();
    faultsArmed.store(false, std::memory_order_release);
}

bool Apply(std::string_view name, std::string_view value) {
    if (name == "fail") {
        if (value.empty()) {
            ClearFaults();
            return true;
        }
        return ArmFaults(value);
    }
    const SettingRow* row = FindSetting(name);
    if (!row) return false;
    State& state = Device();
    std::lock_guard lock(state.lock);
    Settings changed = state.settings;
    if (!row->set(changed, value)) return false;
    state.settings = changed;
    return true;
}

void ReadEnvironment() {
    auto read = [](std::string_view name) -> const char* {
        std::string variable = "VELORIA_SOFTGPU_";
        for (const char c : name) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return std::getenv(variable.c_str());
    };
    for (const auto& row : SettingRows) {
        const char* value = read(row.name);
        if (value && !Apply(row.name, value))
            std::fprintf(stderr, "softgpu: ignoring the setting %s=\"%s\"\n", row.name, value);
    }
    if (const char* value = read("fail"); value && *value) {
        if (ArmFaults(value))
            loadFaults.emplace_back(value);
        else
            std::fprintf(stderr, "softgpu: ignoring the setting fail=\"%s\"\n", value);
    }
    State& state = Device();
    std::lock_guard lock(state.lock);
    state.loadSettings = state.settings;
}

__attribute__((constructor)) void Load() { ReadEnvironment(); }

long long CountWhere(const State& state, AllocationKind kind) {
    return std::count_if(state.allocations.begin(), state.allocations.end(),
                         [kind](const auto& allocation) { return allocation.second.kind == kind; });
}

}  // namespace

std::optional<EntryId> EntryByName(std::string_view name) {
    for (int id = 0; id < EntryCount; ++id)
        if (name == BaseNames[id]) return static_cast<EntryId>(id);
    for (const auto& twin : Version2Names)
        if (name == twin.name) return twin.base;
    return std::nullopt;
}

const char* EntryName(EntryId id) { return BaseNames[static_cast<int>(id)]; }

CUresult EnterEntry(EntryId id) {
    const long long call = calls[static_cast<int>(id)].fetch_add(1, std::memory_order_relaxed) + 1;
    if (!faultsArmed.load(std::memory_order_acquire)) return CUDA_SUCCESS;
    std::lock_guard lock(faultLock);
    const auto fault = std::find_if(faults.begin(), faults.end(),
                                    [&](const Fault& f) { return f.entry == id && f.call == call; });
    if (fault == faults.end()) return CUDA_SUCCESS;
    const CUresult code = fault->code;
    faults.erase(fault);
    return code;
}

bool IsInitialized() { return initialized.load(std::memory_order_acquire); }
void MarkInitialized() { initialized.store(true, std::memory_order_release); }
std::atomic<long long>& KernelLaunches() { return launches; }

}  // namespace softgpu

using namespace softgpu;

extern "C" __attribute__((visibility("default"))) int softgpuSet(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return Apply(name, value) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

extern "C" __attribute__((visibility("default"))) void softgpuReset(void) {
    State& state = Device();
    {
        std::unique_lock lock(state.lock);
        DestroyAllContexts(lock);
        state.primaries.clear();
        state.libraries.items.clear();
        state.kernels.items.clear();
        state.links.items.clear();
        ReleaseVirtualMemory(state);
        ReleaseHostMemory(state);
        state.arenas.clear();
        state.settings = state.loadSettings;
        ++state.epoch;
        initialized.store(false);
        for (auto& counter : calls) counter.store(0);
        KernelBytesRead().store(0);
        SlowBytesRead().store(0);
        launches.store(0);
        InterpreterCounters& counters = Interpreter();
        for (const auto& row : CounterRows) (counters.*row.counter).store(0);
        counters.checkThread.store(-1);
        counters.anyFault.store(false);
    }
    ClearFaults();
    for (const auto& text : loadFaults) ArmFaults(text);
}

extern "C" __attribute__((visibility("default"))) long long softgpuQuery(const char* name) {
    if (name == nullptr) return -1;
    const std::string_view query(name);
    if (query.substr(0, 6) == "calls:") {
        const auto entry = EntryByName(query.substr(6));
        return entry ? calls[static_cast<int>(*entry)].load() : -1;
    }
    if (query == "kernel_bytes_read") return KernelBytesRead().load();
    if (query == "kernel_launches") return launches.load();
    if (query == "slow_bytes_read") return SlowBytesRead().load();
    for (const auto& row : CounterRows)
        if (query == row.name) return (Interpreter().*row.counter).load();
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (query == "allocations") return CountWhere(state, AllocationKind::User);
    if (query == "contexts") return static_cast<long long>(state.contexts.items.size());
    if (query == "streams") return static_cast<long long>(state.streams.items.size());
    if (query == "events") return static_cast<long long>(state.events.items.size());
    if (query == "modules") return static_cast<long long>(state.modules.items.size());
    if (query == "arrays") return static_cast<long long>(state.arrays.items.size());
    if (query == "host_regions") return static_cast<long long>(state.hostRegions.size());
    if (const SettingRow* row = FindSetting(query)) return row->get(state.settings);
    return -1;
}
