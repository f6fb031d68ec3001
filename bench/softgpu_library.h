// The software device for the benchmarks: loaded by path and called through
// its exported functions, resolved by name from the one entry-point list.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "cuda_driver_types.h"

namespace bench {

#define CUDA_DRIVER_ENTRY(name, version, params) inline CUresult(*name) params = nullptr;
#define CUDA_DRIVER_ENTRY_V2(name, base, version)
#include "cuda_driver_entry_points.def"

inline int (*softgpuSet)(const char*, const char*) = nullptr;
inline long long (*softgpuQuery)(const char*) = nullptr;

// Loads the device and resolves what it exports; false, said on standard
// error, when the library does not load or lacks its control functions.
inline bool LoadSoftGpu() {
    void* library = dlopen(VELORIA_SOFTGPU_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return false;
    }
#define CUDA_DRIVER_ENTRY(name, version, params) name = reinterpret_cast<decltype(name)>(dlsym(library, #name));
#define CUDA_DRIVER_ENTRY_V2(name, base, version)
#include "cuda_driver_entry_points.def"
    softgpuSet = reinterpret_cast<decltype(softgpuSet)>(dlsym(library, "softgpuSet"));
    softgpuQuery = reinterpret_cast<decltype(softgpuQuery)>(dlsym(library, "softgpuQuery"));
    if (softgpuSet && softgpuQuery && cuLaunchKernel) return true;
    std::fprintf(stderr, "%s is not the software device\n", VELORIA_SOFTGPU_PATH);
    return false;
}

}  // namespace bench
