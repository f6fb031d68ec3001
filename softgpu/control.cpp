// The control interface of softgpu_control.h, and the environment read when
// the library loads.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device_activity.h"
#include "faults.h"
#include "kernel_figures.h"
#include "settings.h"
#include "softgpu_control.h"
#include "state.h"

namespace softgpu {

namespace {

// The interpreter's figures by name.
struct CounterRow {
    const char* name;
    std::atomic<long long> InterpreterCounters::*counter;
};
// A row here serves twice: softgpuQuery finds the counter by its name, and softgpuReset zeroes it.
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

// Gives one setting a new value and returns an empty Refusal on success. A row with an arm
// function is handled wholly by it, without the lock or state.settings being touched here.
Refusal Apply(const SettingRow& row, std::string_view value, Reading reading) {
    if (row.arm) return row.arm(value, reading);
    State& state = Device();
    std::lock_guard lock(state.lock);
    // The row works on a copy, so a refused value leaves the live settings as they were.
    Settings changed = state.settings;
    if (Refusal refusal = row.set(changed, value, reading); !refusal.empty()) return refusal;
    state.settings = changed;
    state.MemoryChanged();  // a bad region's bits
    return {};
}

constexpr std::string_view Prefix = "VELORIA_SOFTGPU_";

// Builds the environment name of a setting: "abc_d" becomes "VELORIA_SOFTGPU_ABC_D". The cast to
// unsigned char is needed because toupper is undefined for negative char values.
std::string VariableName(std::string_view setting) {
    std::string variable(Prefix);
    for (const char c : setting) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return variable;
}

// A value that does not read, or that does not fit the device, is refused
// with a message and the device goes on with what it had; so is a variable
// of ours that names no setting, most likely a misspelt one.
void ReadEnvironment() {
    State& state = Device();
    {
        // The guard ends with this block because Apply, called in the loop below, may take the
        // same lock.
        std::lock_guard lock(state.lock);
        state.settings.host = HostName();
    }
    for (const auto& row : SettingRows()) {
        const std::string variable = VariableName(row.name);
        const char* value = std::getenv(variable.c_str());
        if (value == nullptr) continue;
        const Refusal refusal = Apply(row, value, Reading::Load);
        if (refusal.empty()) continue;
        std::string inUse;
        {
            std::lock_guard lock(state.lock);
            // Read after the refusal, so the message shows the value that stays in force.
            inUse = row.show(state.settings);
        }
        std::fprintf(stderr, "veloria-softgpu: %s=\"%s\" %s; using %s\n", variable.c_str(), value, refusal.c_str(),
                     inUse.c_str());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view assignment(*entry);
        // An entry without '=' makes find return npos, and substr then yields the whole entry as
        // the name.
        const std::string_view variable = assignment.substr(0, assignment.find('='));
        if (!variable.starts_with(Prefix)) continue;
        const std::string_view name = variable.substr(Prefix.size());
        // The match is exact and VariableName gives upper case, so VELORIA_SOFTGPU_abc is reported
        // even if abc is a setting.
        if (std::any_of(SettingRows().begin(), SettingRows().end(),
                        [&](const SettingRow& row) { return VariableName(row.name) == variable; }))
            continue;
        const SettingRow* nearest = NearestSetting(name);
        const std::string hint = nearest ? "; did you mean " + VariableName(nearest->name) + "?" : "";
        // The view points into the "NAME=value" entry, so the explicit length keeps the value out
        // of the message.
        std::fprintf(stderr, "veloria-softgpu: %.*s is not a setting%s\n", static_cast<int>(variable.size()),
                     variable.data(), hint.c_str());
    }
    // Taken once all variables are applied: this snapshot is what softgpuReset goes back to.
    std::lock_guard lock(state.lock);
    state.loadSettings = state.settings;
}

__attribute__((constructor)) void Load() { ReadEnvironment(); }

// Walks all allocations, so the caller must hold state.lock, as softgpuQuery does.
long long CountWhere(const State& state, AllocationKind kind) {
    return std::count_if(state.allocations.begin(), state.allocations.end(),
                         [kind](const auto& allocation) { return allocation.second.kind == kind; });
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

// A null argument, an unknown name and a refused value all return the same error; the refusal's
// text is dropped.
extern "C" __attribute__((visibility("default"))) int softgpuSet(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const SettingRow* row = FindSetting(name);
    if (row == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return Apply(*row, value, Reading::Change).empty() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Puts the device back to its state after loading: contexts, objects and memory go, then settings
// and counters are restored. The order matters in places, as noted below.
extern "C" __attribute__((visibility("default"))) void softgpuReset(void) {
    State& state = Device();
    {
        // A unique_lock rather than a lock_guard, because DestroyAllContexts is handed the lock
        // object itself.
        std::unique_lock lock(state.lock);
        DestroyAllContexts(lock);
        state.primaries.clear();
        state.libraries.items.clear();
        state.kernels.items.clear();
        state.links.items.clear();
        ReleaseVirtualMemory(state);
        ReleaseHostMemory(state);
        state.arenas.clear();
        // Returns to the settings as the environment left them at load, not to built-in defaults;
        // changes made through softgpuSet are lost. MemoryChanged follows the assignment, as it
        // does in Apply.
        state.settings = state.loadSettings;
        state.MemoryChanged();
        ++state.epoch;
        state.initialized.store(false);
        KernelBytesRead().store(0);
        Model().Reset();
        RestartRealClock();
        state.operations = 0;
        SlowBytesRead().store(0);
        KernelLaunches().store(0);
        ResetActivity();
        InterpreterCounters& counters = Interpreter();
        for (const auto& row : CounterRows) (counters.*row.counter).store(0);
        // Must come after the loop, which sets this counter to 0 along with the others; at rest it
        // reads -1.
        counters.checkThread.store(-1);
        counters.anyFault.store(false);
    }
    ResetCallsAndFaults();
}

// Returns -1 for a null or unknown name. That is not always an error, since check_thread also
// reads -1 after a reset.
extern "C" __attribute__((visibility("default"))) long long softgpuQuery(const char* name) {
    if (name == nullptr) return -1;
    const std::string_view query(name);
    // "calls:cuModuleLoad" looks up the entry "cuModuleLoad". A query shorter than six characters
    // is harmless, as substr(0, 6) then returns all of it and the comparison fails.
    if (query.substr(0, 6) == "calls:") {
        const auto entry = EntryByName(query.substr(6));
        return entry ? CallCount(*entry) : -1;
    }
    if (query == "kernel_bytes_read") return KernelBytesRead().load();
    if (query == "kernel_launches") return KernelLaunches().load();
    if (query == "hung_calls") return HungCalls();
    if (query == "slow_bytes_read") return SlowBytesRead().load();
    if (query == "throttled_bytes_read") return ThrottledBytesRead().load();
    if (query == "ecc_launches") return EccLaunches().load();
    if (query == "kernels_running") return KernelsRunning();
    if (query == "throttled_running") return ThrottledLaunchesRunning();
    for (const auto& row : CounterRows)
        if (query == row.name) return (Interpreter().*row.counter).load();
    State& state = Device();
    // The names above are answered without taking this lock here; those below read containers and
    // settings that it guards.
    std::lock_guard lock(state.lock);
    if (query == "allocations") return CountWhere(state, AllocationKind::User);
    if (query == "contexts") return static_cast<long long>(state.contexts.items.size());
    if (query == "streams") return static_cast<long long>(state.streams.items.size());
    if (query == "events") return static_cast<long long>(state.events.items.size());
    if (query == "modules") return static_cast<long long>(state.modules.items.size());
    if (query == "arrays") return static_cast<long long>(state.arrays.items.size());
    if (query == "host_regions") return static_cast<long long>(state.hostRegions.size());
    // Settings are tried last, so a fixed name above would win over a setting of the same name.
    if (const SettingRow* row = FindSetting(query)) return row->get(state.settings);
    return -1;
}
