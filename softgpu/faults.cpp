// Call counters and injected faults.
#include "faults.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"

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

struct Fault {
    EntryId entry;
    long long call;  // fails when the entry's call counter reaches this
    CUresult code;
};
std::mutex faultLock;
std::vector<Fault> faults;
std::atomic<bool> faultsArmed{false};
std::vector<std::string> loadFaults;  // from the environment, armed again by a reset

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
    const auto fault =
        std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.entry == id && f.call == call; });
    if (fault == faults.end()) return CUDA_SUCCESS;
    const CUresult code = fault->code;
    faults.erase(fault);
    return code;
}

long long CallCount(EntryId id) { return calls[static_cast<int>(id)].load(); }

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

bool ArmFaultsForGood(std::string_view text) {
    if (!ArmFaults(text)) return false;
    std::lock_guard lock(faultLock);
    loadFaults.emplace_back(text);
    return true;
}

void ClearFaults() {
    std::lock_guard lock(faultLock);
    faults.clear();
    faultsArmed.store(false, std::memory_order_release);
}

void ResetCallsAndFaults() {
    for (auto& counter : calls) counter.store(0);
    ClearFaults();
    std::vector<std::string> again;
    {
        std::lock_guard lock(faultLock);
        again = loadFaults;
    }
    for (const auto& text : again) ArmFaults(text);
}

}  // namespace softgpu
