// The driver binding: the entry-point slots, the APIEntryTable of minimum API
// versions, and loading and releasing the driver library at run time.
#pragma once

#include <functional>
#include <string>

#include "cuda_driver_types.h"
#include "cuda_driver_types_extra.h"

namespace cudadriver {

// One slot per driver function, named after it; empty (nullptr) until loaded.
// The slots live in this namespace so that they never collide with the
// exported functions of a driver library loaded into the same process.
#define CUDA_DRIVER_ENTRY(name, version, params) \
    using name##_t = CUresult(*) params;         \
    extern name##_t name;
#define CUDA_DRIVER_ENTRY_V2(name, base, version) \
    using name##_t = base##_t;                    \
    extern name##_t name;
#include "cuda_driver_entry_points.def"

// The driver's functions beyond those slots: each resolved by name when the
// driver exports it, nullptr otherwise. They have no API index and no
// minimum version of their own, so the entry table never holds them.
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) \
    using name##_t = CUresult(*) params;               \
    extern name##_t name;
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) \
    using name##_t = target##_t;                       \
    extern name##_t name;
#include "cuda_driver_extra_entry_points.def"

// Slot indices in load order, generated from the same list.
enum EntryPointSlot : int {
#define CUDA_DRIVER_ENTRY(name, version, params) Slot_##name,
#define CUDA_DRIVER_ENTRY_V2(name, base, version) Slot_##name,
#include "cuda_driver_entry_points.def"
    EntryPointCount
};

inline constexpr int BaseEntryPointCount = Slot_cuDeviceTotalMem_v2;
inline constexpr int Version2EntryPointCount = EntryPointCount - BaseEntryPointCount;
inline constexpr int APIEntryCount = 200;
// A version-2 function in slot s is registered at API index s + 13.
inline constexpr int Version2APIIndexOffset = 13;
// The driver version from which the version-2 functions replace their base.
inline constexpr int Version2DriverVersion = 3020;

// The API entry table index of a slot.
constexpr int APIIndex(int slot) { return slot < BaseEntryPointCount ? slot : slot + Version2APIIndexOffset; }

static_assert(EntryPointCount == 183, "the binding resolves 183 driver functions");
static_assert(BaseEntryPointCount == 137 && Version2EntryPointCount == 46);

extern const char* const EntryPointNames[EntryPointCount];

// The driver function whose slot (or extra entry) lives at this address,
// as the driver names it; "" for any other address.
const char* SlotName(const void* slot);
extern const int EntryPointVersions[EntryPointCount];

struct TAPIEntry {
    void* mEntryPoint = nullptr;
    int mMinimumVersion = 0;
};

extern TAPIEntry APIEntryTable[APIEntryCount];

// True once start-up has loaded the library; false before, after a failed
// load and after the library was released at exit.
extern bool CudaDriverLoaded;

// The three library operations the loader needs. The system form wraps
// dlopen/dlsym/dlclose; tests hand in a table of symbols instead.
struct DriverLibraryLoader {
    std::function<void*(const std::string& library)> open;
    std::function<void*(void* handle, const char* exportName)> resolve;
    std::function<bool(void* handle)> release;
    // Why the last open failed, for the log; empty when not known.
    std::function<std::string()> lastError;
};

DriverLibraryLoader SystemLibraryLoader();

inline constexpr const char* DefaultDriverLibrary = "libcuda.so.1";

bool LoadCudaDriver();
bool LoadCudaDriver(const std::string& library);
bool LoadCudaDriver(const std::string& library, const DriverLibraryLoader& loader);
bool UnloadCudaDriver();
bool GetAPIMinimumVersion(int ParaIndex, int& ParaVersion);
void RegisterAPIEntry(int ParaIndex, void* ParaEntryPoint, int ParaVersion);
void SelectVersion2EntryPoints();

// Program start-up and exit, the two steps around the binding's life.
void StartCudaDriver(const std::string& library = DefaultDriverLibrary);
void StartCudaDriver(const std::string& library, const DriverLibraryLoader& loader);
void StopCudaDriver();

// The system loader's message for the last failed load ("" after success).
const std::string& CudaDriverLoadError();

// Returns the binding to its state at process start, for tests that load
// several drivers in one process.
void ResetCudaDriverBinding();

}  // namespace cudadriver
