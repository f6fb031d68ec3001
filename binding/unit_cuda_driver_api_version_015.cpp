/*
 * Binds the driver's functions at run time: a loader opens the shared library, looks up the names
 * in the entry-point lists and puts each address into the slot of that name. The lists are
 * expanded several times under different macros, which keeps slots, names, versions and indices in
 * one order. Once the fixed slots are filled, APIEntryTable records the functions found with their
 * minimum versions, and only then may version-2 functions take over their base slots. Loading and
 * unloading share file-level state without a lock, so calls to them must not overlap.
 */
#include "unit_cuda_driver_api_version_015.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <type_traits>

namespace cudadriver {

#define CUDA_DRIVER_ENTRY(name, version, params) name##_t name = nullptr;
#define CUDA_DRIVER_ENTRY_V2(name, base, version) name##_t name = nullptr;
#include "cuda_driver_entry_points.def"

#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) name##_t name = nullptr;
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) name##_t name = nullptr;
#include "cuda_driver_extra_entry_points.def"

const char* const EntryPointNames[EntryPointCount] = {
#define CUDA_DRIVER_ENTRY(name, version, params) #name,
#define CUDA_DRIVER_ENTRY_V2(name, base, version) #name,
#include "cuda_driver_entry_points.def"
};

// Compares the address of the slot variable, not the function pointer held in it, so the answer is
// the same before and after loading: &cuDriverGetVersion gives "cuDriverGetVersion".
const char* SlotName(const void* slot) {
#define CUDA_DRIVER_SLOT_NAME(name) \
    if (slot == static_cast<const void*>(&name)) return #name;
#define CUDA_DRIVER_ENTRY(name, version, params) CUDA_DRIVER_SLOT_NAME(name)
#define CUDA_DRIVER_ENTRY_V2(name, base, version) CUDA_DRIVER_SLOT_NAME(name)
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) CUDA_DRIVER_SLOT_NAME(name)
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) CUDA_DRIVER_SLOT_NAME(name)
#include "cuda_driver_extra_entry_points.def"
#undef CUDA_DRIVER_SLOT_NAME
    return "";
}

// Indexed by slot like EntryPointNames. Both expand the list that also makes the Slot_ enum, so
// reordering the list keeps all three in step.
const int EntryPointVersions[EntryPointCount] = {
#define CUDA_DRIVER_ENTRY(name, version, params) version,
#define CUDA_DRIVER_ENTRY_V2(name, base, version) version,
#include "cuda_driver_entry_points.def"
};

TAPIEntry APIEntryTable[APIEntryCount];
bool CudaDriverLoaded = false;

namespace {

// The base slot that each version-2 function replaces, in replacement order.
constexpr std::array<int, Version2EntryPointCount> Version2BaseSlots = {
#define CUDA_DRIVER_ENTRY_V2(name, base, version) Slot_##base,
#include "cuda_driver_entry_points.def"
};

// Each version-2 function must replace a base function, never another one.
constexpr bool Version2PairsAreSound() {
    for (int base : Version2BaseSlots) {
        // A base index of 137 or more would itself be a version-2 slot, and the build stops.
        if (base < 0 || base >= BaseEntryPointCount) return false;
    }
    return true;
}
static_assert(Version2PairsAreSound());

// The versions are expanded from the base list at compile time. The three asserted counts, 69 + 48
// + 20, make up all 137 base functions, so changing one function's version in the list stops the
// build until the numbers here agree.
constexpr int CountVersion(int version) {
    int count = 0;
    for (int slot = 0; slot < BaseEntryPointCount; ++slot) {
        const int versions[] = {
#define CUDA_DRIVER_ENTRY(name, v, params) v,
#include "cuda_driver_entry_points.def"
        };
        if (versions[slot] == version) ++count;
    }
    return count;
}
static_assert(CountVersion(1000) == 69 && CountVersion(3020) == 48 && CountVersion(4000) == 20,
              "registered minimum versions of the base functions");

// Non-null while there is a library for UnloadCudaDriver to release; activeLoader is then the
// loader that opened it.
void* libraryHandle = nullptr;
DriverLibraryLoader activeLoader;
std::string loadError;

// Every slot as an untyped value, in slot order, for the loader's loops.
void* SlotValue(int slot) {
    switch (slot) {
#define CUDA_DRIVER_ENTRY(name, version, params) \
    case Slot_##name:                            \
        return reinterpret_cast<void*>(name);
#define CUDA_DRIVER_ENTRY_V2(name, base, version) \
    case Slot_##name:                             \
        return reinterpret_cast<void*>(name);
#include "cuda_driver_entry_points.def"
        default:
            return nullptr;
    }
}

// Writes every fixed slot, nulls included, so no pointer from an earlier load lingers.
void AssignSlots(const std::array<void*, EntryPointCount>& resolved) {
#define CUDA_DRIVER_ENTRY(name, version, params) name = reinterpret_cast<name##_t>(resolved[Slot_##name]);
#define CUDA_DRIVER_ENTRY_V2(name, base, version) name = reinterpret_cast<name##_t>(resolved[Slot_##name]);
#include "cuda_driver_entry_points.def"
}

// The extra functions, by name; nullptr when not loaded or not exported.
void ResolveExtraEntryPoints(const DriverLibraryLoader* loader, void* handle) {
    const auto resolve = [&](auto& slot, const char* name) {
        void* found = loader ? loader->resolve(handle, name) : nullptr;
        // decltype(slot) is a reference type here, and the cast needs the plain function pointer
        // type.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
    };
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) resolve(name, #name);
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) resolve(name, #name);
#include "cuda_driver_extra_entry_points.def"
}

void ClearSlots() {
    // The empty braces make an array of null pointers.
    AssignSlots({});
    ResolveExtraEntryPoints(nullptr, nullptr);
}

void ClearAPIEntryTable() { std::fill(std::begin(APIEntryTable), std::end(APIEntryTable), TAPIEntry{}); }

}  // namespace

DriverLibraryLoader SystemLibraryLoader() {
    DriverLibraryLoader loader;
    loader.open = [](const std::string& library) -> void* {
        // Reading dlerror discards an older message, so that lastError reports on this open.
        dlerror();
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
        // the library's symbols out of the lookup for libraries loaded afterwards.
        return dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    };
    loader.resolve = [](void* handle, const char* exportName) -> void* {
        dlerror();
        return dlsym(handle, exportName);
    };
    loader.release = [](void* handle) { return dlclose(handle) == 0; };
    loader.lastError = []() -> std::string {
        // dlerror gives null when there is nothing to report, which must not reach the std::string
        // constructor. It also clears the message, so a second read comes back empty.
        const char* message = dlerror();
        return message ? message : "";
    };
    return loader;
}

bool LoadCudaDriver() { return LoadCudaDriver(DefaultDriverLibrary); }

bool LoadCudaDriver(const std::string& library) { return LoadCudaDriver(library, SystemLibraryLoader()); }

// Succeeds as soon as the library opens: a function it does not export only leaves its slot null,
// so callers must expect empty slots even after true.
bool LoadCudaDriver(const std::string& library, const DriverLibraryLoader& loader) {
    libraryHandle = nullptr;
    ClearSlots();
    loadError.clear();

    void* handle = loader.open(library);
    if (handle == nullptr) {
        loadError = loader.lastError ? loader.lastError() : std::string();
        // Used when the loader has no lastError or gives no text, so a failed load always has a
        // message, such as "cannot load libcuda.so.1".
        if (loadError.empty()) loadError = "cannot load " + library;
        return false;
    }
    libraryHandle = handle;
    // A copy, because the caller's loader may be a temporary, and the handle must later be
    // released by the loader that opened it.
    activeLoader = loader;

    std::array<void*, EntryPointCount> resolved{};
    for (int slot = 0; slot < EntryPointCount; ++slot) {
        resolved[slot] = loader.resolve(handle, EntryPointNames[slot]);
    }
    AssignSlots(resolved);
    ResolveExtraEntryPoints(&loader, handle);

    ClearAPIEntryTable();
    // Slots 0 to 136 keep their number as index, while slot 137 goes to 150 and slot 182 to 195.
    // Indices 137 to 149 stay empty.
    for (int slot = 0; slot < EntryPointCount; ++slot) {
        RegisterAPIEntry(APIIndex(slot), SlotValue(slot), EntryPointVersions[slot]);
    }

    // Must come last: it calls through the cuDriverGetVersion slot and overwrites base entries
    // that the loop above has just written.
    SelectVersion2EntryPoints();
    return true;
}

// A null entry point is ignored, not stored, so an existing entry survives when its would-be
// replacement was not exported.
void RegisterAPIEntry(int ParaIndex, void* ParaEntryPoint, int ParaVersion) {
    if (ParaEntryPoint == nullptr || ParaIndex < 0 || ParaIndex >= APIEntryCount) return;
    APIEntryTable[ParaIndex].mEntryPoint = ParaEntryPoint;
    APIEntryTable[ParaIndex].mMinimumVersion = ParaVersion;
}

void SelectVersion2EntryPoints() {
    if (cuDriverGetVersion == nullptr) return;
    int version = 0;
    // Version 3010 keeps the base functions, 3020 and above switches; a failed query also keeps
    // them.
    if (cuDriverGetVersion(&version) != CUDA_SUCCESS || version < Version2DriverVersion) return;

// Both slots have the same function type, so the base slot can take the pointer directly. Callers
// of the base name then reach the version-2 function.
#define CUDA_DRIVER_ENTRY_V2(name, base, version) \
    if (name != nullptr) base = name;
#include "cuda_driver_entry_points.def"

    // Repeats the replacement in the table: the base index now holds the version-2 pointer and its
    // minimum version, besides the function's own entry at slot + 13.
    for (int k = 0; k < Version2EntryPointCount; ++k) {
        const int slot = BaseEntryPointCount + k;
        RegisterAPIEntry(Version2BaseSlots[k], SlotValue(slot), EntryPointVersions[slot]);
    }
}

// On false, for an index out of range or an empty entry, ParaVersion is left untouched.
bool GetAPIMinimumVersion(int ParaIndex, int& ParaVersion) {
    if (ParaIndex < 0 || ParaIndex >= APIEntryCount) return false;
    const TAPIEntry& entry = APIEntryTable[ParaIndex];
    if (entry.mEntryPoint == nullptr) return false;
    ParaVersion = entry.mMinimumVersion;
    return true;
}

bool UnloadCudaDriver() {
    if (libraryHandle == nullptr) return false;
    // A failed release keeps the handle, so unloading can be tried again.
    if (!activeLoader.release(libraryHandle)) return false;
    // A released handle must never be released again.
    libraryHandle = nullptr;
    // Nothing may reach a released library through the functions beyond the
    // fixed slots, which callers test for before use.
    ResolveExtraEntryPoints(nullptr, nullptr);
    return true;
}

void StartCudaDriver(const std::string& library) { StartCudaDriver(library, SystemLibraryLoader()); }

void StartCudaDriver(const std::string& library, const DriverLibraryLoader& loader) {
    // Lowered first, so the flag stays false if the load throws.
    CudaDriverLoaded = false;
    CudaDriverLoaded = LoadCudaDriver(library, loader);
}

// The flag stays up when the release fails, so a later call tries again. A library loaded directly
// through LoadCudaDriver never raised the flag and is not released here.
void StopCudaDriver() {
    if (CudaDriverLoaded && UnloadCudaDriver()) CudaDriverLoaded = false;
}

const std::string& CudaDriverLoadError() { return loadError; }

void ResetCudaDriverBinding() {
    // The handle is forgotten, not released; a caller that wants the library closed must unload it
    // first.
    libraryHandle = nullptr;
    activeLoader = {};
    loadError.clear();
    ClearSlots();
    ClearAPIEntryTable();
    CudaDriverLoaded = false;
}

}  // namespace cudadriver
