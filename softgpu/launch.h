// The launch path that every launch call shares.
#pragma once

#include <mutex>

#include "cuda_driver_types.h"

namespace softgpu {

// Checks and submits a launch of a function, or of a library's kernel in the
// current context (lock held; released inside).
CUresult Launch(std::unique_lock<std::mutex>& lock, CUfunction f, const unsigned grid[3], const unsigned block[3],
                unsigned shared, CUstream stream, void** kernelParams, void** extra);

}  // namespace softgpu
