// Names and descriptions of the driver's result codes, for the log.
#pragma once

#include <string_view>

#include "cuda_driver_types.h"

namespace cudadriver {

// Both look the code up by its low 16 bits; a code they do not know gives
// "CUDA_ERROR_UNDEFINED" and its fall-back description. Where the loaded
// driver offers cuGetErrorName and cuGetErrorString and names a code
// otherwise (or knows one the table lacks), its texts stand instead.
std::string_view CudaErrorToString(CUresult ParaCode);
std::string_view CudaErrorToDescription(CUresult ParaCode);

}  // namespace cudadriver
