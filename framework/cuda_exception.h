// The framework's exception for an operation the driver refused: the same
// message as any Exception, with the driver's result beside it, so that a
// caller can tell, say, memory running out from a lost context.
#pragma once

#include <string>

#include "cuda_driver_types.h"
#include "exceptions.h"

class CudaException : public Exception {
public:
    CudaException(const std::string& message, CUresult resultCode) : Exception(message), mResultCode(resultCode) {}
    CUresult ResultCode() const { return mResultCode; }

private:
    CUresult mResultCode;
};
