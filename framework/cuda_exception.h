// The framework's exception for an operation the driver refused: the same
// message as any Exception, with the driver's result beside it, so that a
// caller can tell, say, memory running out from a lost context.
#pragma once

#include <string>

#include "driver_failure.h"
#include "exceptions.h"

class CudaException : public Exception {
public:
    CudaException(const std::string& message, DriverFailure failure)
        : Exception(message), mFailure(std::move(failure)) {}
    CUresult ResultCode() const { return mFailure.code; }
    const DriverFailure& Failure() const { return mFailure; }

private:
    DriverFailure mFailure;
};
