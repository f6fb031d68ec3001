// Every driver call's bookkeeping: the entry ids and names, a call counter
// per entry, and the faults injected for given calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cuda_driver_types.h"
#include "cuda_driver_types_extra.h"

namespace softgpu {

// One counter and fault slot per base entry point; a version-2 name shares the
// slot of its base, since both names answer with the same function. The
// binding's entry points come first, then the device's others, then the
// management library's, which that library counts here through the monitor
// interface.
enum class EntryId : int {
#define CUDA_DRIVER_ENTRY(name, version, params) name,
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) name,
#include "cuda_driver_extra_entry_points.def"
#define NVML_ENTRY(name, params) name,
#include "nvml_entry_points.def"
    Count
};
inline constexpr int EntryCount = static_cast<int>(EntryId::Count);

// The entry id for a base or version-2 name; nullopt for an unknown name.
std::optional<EntryId> EntryByName(std::string_view name);
const char* EntryName(EntryId id);

// Every result code of the current driver API (the binding declares only the
// ones its tables name), for the device's own answers.
namespace code {
#define SOFTGPU_RESULT(name, value, text) inline constexpr CUresult name = value;
#include "result_codes.def"
}  // namespace code

// Counts the call and returns the code of a fault injected for it, or
// success; a call armed to hang never returns.
CUresult EnterEntry(EntryId id);
long long CallCount(EntryId id);
// Calls blocked for good by a hang since the library loaded.
long long HungCalls();

// A failing call answers a code and does nothing else; a hanging call blocks
// its thread for good (asleep, holding nothing), as a driver stuck in a call
// would, while other threads and calls go on.
enum class FaultKind { Fail, Hang };

// The closest entry point name to an unknown one, when one is near; empty
// otherwise.
std::string NearestEntryName(std::string_view name);

// "<entry>:<n>:<code>[,...]" to fail, "<entry>:<n>[,...]" to hang: the n-th
// call of the entry from now. Why the text was refused, arming nothing; empty
// when armed. Faults armed for good (those of the environment) are armed
// again by every reset.
std::string ArmFaults(FaultKind kind, std::string_view text, bool forGood = false);
void ClearFaults(FaultKind kind);
// Counts from zero, with only the faults armed for good.
void ResetCallsAndFaults();

}  // namespace softgpu
