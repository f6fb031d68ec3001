// Call counters and injected faults.
#include "faults.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"

namespace softgpu {

namespace {

// Indexed by EntryId. The enum includes the same three lists in the same order, so position k
// names id k; a list added or moved here alone would shift the names.
constexpr const char* BaseNames[EntryCount] = {
#define CUDA_DRIVER_ENTRY(name, version, params) #name,
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) #name,
#include "cuda_driver_extra_entry_points.def"
#define NVML_ENTRY(name, params) #name,
#include "nvml_entry_points.def"
};

struct Version2Name {
    const char* name;
    EntryId base;
};
// Second spellings, each resolved to the id of its base, so that calls and faults under either
// name land in one slot.
constexpr Version2Name Version2Names[] = {
#define CUDA_DRIVER_ENTRY_V2(name, base, version) {#name, EntryId::base},
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) {#name, EntryId::target},
#include "cuda_driver_extra_entry_points.def"
#define NVML_ALIAS(name, target) {#name, EntryId::target},
#include "nvml_entry_points.def"
};

std::array<std::atomic<long long>, EntryCount> calls{};

struct Fault {
    EntryId entry;
    // An absolute count, not the n of the text: n = 2 armed after 5 calls is stored as 7.
    long long call;  // strikes when the entry's call counter reaches this
    FaultKind kind;
    CUresult code;  // what a failing call answers
};
// Guards faults and loadFaults; the counters are atomic and go without it.
std::mutex faultLock;
std::vector<Fault> faults;
// Lets EnterEntry skip the lock while nothing is armed. It may stay true after the last fault has
// struck, which costs only a lock and an empty search.
std::atomic<bool> faultsArmed{false};
struct ArmedForGood {
    FaultKind kind;
    std::string text;
};
std::vector<ArmedForGood> loadFaults;  // from the environment, armed again by a reset
std::atomic<long long> hungCalls{0};

// Sleeps for good: no wakeup to wait for and no lock or object that exit
// would destroy under it, so the process still ends while a call hangs. A
// signal handler that runs on this thread only wakes it to sleep again.
[[noreturn]] void Hang() {
    // Counted before the first pause, since nothing after the loop ever runs.
    hungCalls.fetch_add(1);
    for (;;) pause();
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Why the text was refused, empty when it reads; the calls counted from now.
std::string ParseFaults(FaultKind kind, std::string_view text, std::vector<Fault>& parsed) {
    const bool fail = kind == FaultKind::Fail;
    for (std::string_view item : Split(text, ',')) {
        const auto parts = Split(item, ':');
        if (parts.size() != (fail ? 3u : 2u))
            return "holds " + Quoted(item) + (fail ? ", not <entry point>:<n>:<code>" : ", not <entry point>:<n>");
        const auto entry = EntryByName(parts[0]);
        if (!entry) {
            const std::string nearest = NearestEntryName(parts[0]);
            return "names no entry point " + Quoted(parts[0]) +
                   (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)");
        }
        long long n = 0, code = 0;
        if (!ParseNumber(parts[1], n) || n < 1) return "counts calls from 1, not " + Quoted(parts[1]);
        // Zero is refused because it is CUDA_SUCCESS, which would make the failing call look like
        // a good one. The int bounds keep the cast below from changing the code.
        if (fail && (!ParseNumber(parts[2], code) || code == 0 || code < INT_MIN || code > INT_MAX))
            return "has the result code " + Quoted(parts[2]) + ", not a nonzero int";
        parsed.push_back({*entry, calls[static_cast<int>(*entry)].load() + n, kind, static_cast<CUresult>(code)});
    }
    return {};
}

}  // namespace

std::optional<EntryId> EntryByName(std::string_view name) {
    // Base names are searched before the version-2 names.
    for (int id = 0; id < EntryCount; ++id)
        if (name == BaseNames[id]) return static_cast<EntryId>(id);
    for (const auto& twin : Version2Names)
        if (name == twin.name) return twin.base;
    return std::nullopt;
}

const char* EntryName(EntryId id) { return BaseNames[static_cast<int>(id)]; }

std::string NearestEntryName(std::string_view name) {
    std::string_view nearest;
    std::size_t best = SIZE_MAX;
    auto consider = [&](std::string_view candidate) {
        const std::size_t distance = EditDistance(name, candidate);
        // The strict comparison keeps the earlier candidate on a tie, so a base name wins over an
        // equally distant version-2 name.
        if (distance < best && IsNear(name, distance)) {
            best = distance;
            nearest = candidate;
        }
    };
    for (const char* base : BaseNames) consider(base);
    for (const auto& twin : Version2Names) consider(twin.name);
    return std::string(nearest);
}

CUresult EnterEntry(EntryId id) {
    // fetch_add returns the count before this call, so the first call is number 1. Concurrent
    // calls get different numbers, and a fault strikes just one of them.
    const long long call = calls[static_cast<int>(id)].fetch_add(1, std::memory_order_relaxed) + 1;
    if (!faultsArmed.load(std::memory_order_acquire)) return CUDA_SUCCESS;
    std::unique_lock lock(faultLock);
    const auto fault =
        std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.entry == id && f.call == call; });
    if (fault == faults.end()) return CUDA_SUCCESS;
    // Copied out because the erase ends the life of the element. Erasing makes a fault strike
    // once.
    const Fault struck = *fault;
    faults.erase(fault);
    // Released before a hang: a thread asleep with this lock would block every later call that
    // looks for a fault.
    lock.unlock();
    if (struck.kind == FaultKind::Hang) Hang();
    return struck.code;
}

long long CallCount(EntryId id) { return calls[static_cast<int>(id)].load(); }

long long HungCalls() { return hungCalls.load(); }

std::string ArmFaults(FaultKind kind, std::string_view text, bool forGood) {
    std::vector<Fault> parsed;
    // The whole text is parsed into a local list first, so one bad item leaves the earlier ones
    // unarmed too.
    if (std::string refusal = ParseFaults(kind, text, parsed); !refusal.empty()) return refusal;
    std::lock_guard lock(faultLock);
    faults.insert(faults.end(), parsed.begin(), parsed.end());
    faultsArmed.store(true, std::memory_order_release);
    // The text is kept rather than the parsed faults, whose call numbers hold only for the
    // counters of this moment.
    if (forGood) loadFaults.push_back({kind, std::string(text)});
    return {};
}

void ClearFaults(FaultKind kind) {
    std::lock_guard lock(faultLock);
    std::erase_if(faults, [kind](const Fault& fault) { return fault.kind == kind; });
    // Worked out from what remains, since faults of the other kind may still be armed.
    faultsArmed.store(!faults.empty(), std::memory_order_release);
}

void ResetCallsAndFaults() {
    // Zeroed before the faults are armed again, because parsing adds the current count to each n.
    for (auto& counter : calls) counter.store(0);
    std::vector<ArmedForGood> again;
    {
        std::lock_guard lock(faultLock);
        faults.clear();
        faultsArmed.store(false, std::memory_order_release);
        // Copied so that the lock can be dropped: ArmFaults takes the same mutex, which is not
        // recursive.
        again = loadFaults;
    }
    // Armed without forGood, or loadFaults would grow at each reset.
    for (const auto& armed : again) ArmFaults(armed.kind, armed.text);
}

}  // namespace softgpu
