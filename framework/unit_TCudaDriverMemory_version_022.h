// One block of device memory of a chosen size, allocated in the context that
// is current on the calling thread. Failures raise Exception with fixed texts;
// those of the driver raise CudaException, which carries the driver's result.
// The object's own error code stays NO_CUDA_ERROR: it calls the driver only
// through TCudaDriverMemoryManagement, whose results are per thread.
#pragma once

#include <cstdint>

#include "unit_TCudaDriverBase_version_022.h"

class THostMemory;

class TCudaDriverMemory : public TCudaDriverBase {
public:
    TCudaDriverMemory() = default;
    // Frees the block. A free the driver refuses is not raised out of the
    // destructor: the block then stays with its context, which releases it
    // when the context is destroyed. Write Size 0 first to see that failure.
    ~TCudaDriverMemory() override;

    // The block's device address, 0 while Size is 0. A reference, so that a
    // kernel argument can point at it and read the current address at use.
    const CUdeviceptr& Handle() const { return mHandle; }
    std::int64_t Size() const { return mSize; }
    // Frees the block held (even for the same size) and allocates ParaSize
    // bytes (none for 0). A negative size raises Exception before any driver
    // call and changes nothing; a refused free or allocation raises
    // CudaException.
    void SetSize(std::int64_t ParaSize);

    // Copies the whole host block to the start of this block. A host block
    // larger than this one raises AssertionFailure, a refused copy
    // CudaException.
    void CopyFrom(const THostMemory& ParaHostMemory);
    // Copies this whole block to the start of the host block (likewise).
    void CopyTo(THostMemory& ParaHostMemory);

private:
    CUdeviceptr mHandle = 0;
    std::int64_t mSize = 0;
};
