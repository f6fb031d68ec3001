// A driver call that failed: the driver's function and the result it gave.
// Every failure of the framework carries one: an object's operations keep
// their last (LastFailure, under the bool they answer), the memory
// operations theirs per thread, and CudaException raises it.
#pragma once

#include <string>

#include "unit_cuda_driver_api_error_messages_version_015.h"
#include "unit_cuda_driver_api_version_015.h"

struct DriverFailure {
    // The driver's function ("cuMemAlloc_v2"); empty where the framework
    // refused before calling one.
    std::string call;
    CUresult code = NO_CUDA_ERROR;

    std::string Name() const { return std::string(cudadriver::CudaErrorToString(code)); }
    std::string Description() const { return std::string(cudadriver::CudaErrorToDescription(code)); }
};
