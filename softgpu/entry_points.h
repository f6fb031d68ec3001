// The driver's C entry points as the software device defines them, declared
// from the binding's one list and the device's own list of the others, so
// that any signature drift fails to compile.
// Only the functions the device defines are exported (see exports.map).
#pragma once

#include "cuda_driver_types.h"
#include "cuda_driver_types_extra.h"

#pragma GCC visibility push(default)
#define CUDA_DRIVER_ENTRY(name, version, params) extern "C" CUresult name params;
#define CUDA_DRIVER_ENTRY_V2(name, base, version) extern "C" decltype(base) name;
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) extern "C" CUresult name params;
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) extern "C" decltype(target) name;
#include "cuda_driver_extra_entry_points.def"
#define SOFTGPU_PER_THREAD_STREAM(base, arity) extern "C" decltype(base) base##_ptsz;
#define SOFTGPU_PER_THREAD_SYNC(base, arity) extern "C" decltype(base) base##_ptds;
#include "per_thread_entry_points.def"
#pragma GCC visibility pop

// A version-2 name answers with the same function as its base name, which the
// binding declares with the 64-bit form already; a newer name likewise.
#define SOFTGPU_TWIN(name, base) extern "C" __attribute__((alias(#base), visibility("default"))) decltype(base) name;
