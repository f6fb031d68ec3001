// Module images as the driver takes them: PTX text, a fat binary, or the
// wrapper that points at one. A fat binary's PTX is taken (for the newest
// virtual architecture the device can run); machine code cannot run here.
#pragma once

#include <cstddef>
#include <string>

#include "cuda_driver_types.h"

namespace softgpu::ptx {

// The PTX text of an image of size bytes (0: not known, as for the driver's
// calls that take an image without its size), in *text; or the error:
// CUDA_ERROR_NO_BINARY_FOR_GPU for an image with machine code only,
// CUDA_ERROR_INVALID_IMAGE for one that cannot be read, with the reason in
// *log. computeCapability as 86 for 8.6.
CUresult ImageText(const void* image, std::size_t size, int computeCapability, std::string* text, std::string* log);

}  // namespace softgpu::ptx
