/*
 * Owns one block of device memory and copies it to and from host memory through
 * TCudaDriverMemoryManagement. A nonzero mSize means mHandle is a block to release, and SetSize
 * keeps the two in step. Driver failures become a CudaException carrying LastFailure, which has to
 * be read before the thread's next operation replaces it.
 */
#include "unit_TCudaDriverMemory_version_022.h"

#include <string>

#include "cuda_exception.h"
#include "exceptions.h"
#include "unit_TCudaDriverMemoryManagement_version_022.h"
#include "unit_THostMemory_version_022.h"

namespace {
constexpr const char* Unit = "unit_TCudaDriverMemory_version_022";
}

TCudaDriverMemory::~TCudaDriverMemory() {
    // The result is dropped, since a destructor should not throw.
    if (mSize != 0) TCudaDriverMemoryManagement::FreeMemory(mHandle);
}

void TCudaDriverMemory::SetSize(std::int64_t ParaSize) {
    // Checked before anything is released, so a negative size leaves the existing block intact.
    if (ParaSize < 0) throw Exception("TCudaDriverMemory.SetSize: negative size " + std::to_string(ParaSize) + ".");
    if (mSize != 0) {
        // The old block goes first, even for an equal size, so its contents are lost. If release
        // fails, size and handle still describe it.
        if (!TCudaDriverMemoryManagement::FreeMemory(mHandle)) {
            throw CudaException("TCudaDriverMemory.SetSize: FreeMemory failed.",
                                TCudaDriverMemoryManagement::LastFailure());
        }
        mSize = 0;
        mHandle = 0;
    }
    if (ParaSize == 0) return;
    if (!TCudaDriverMemoryManagement::AllocateMemory(mHandle, static_cast<size_t>(ParaSize))) {
        mHandle = 0;  // whatever the refusing driver left there is no block
        throw CudaException("TCudaDriverMemory.SetSize: AllocateMemory( " + std::to_string(ParaSize) + " ) failed.",
                            TCudaDriverMemoryManagement::LastFailure());
    }
    // Set only after success; a failed allocation leaves the object empty.
    mSize = ParaSize;
}

void TCudaDriverMemory::CopyFrom(const THostMemory& ParaHostMemory) {
    Assert(mSize >= ParaHostMemory.Size(),
           "TCudaDriverMemory.CopyFrom: mSize(" + std::to_string(mSize) + " >= ParaHostMemory.Size(" +
               std::to_string(ParaHostMemory.Size()) + ")",
           Unit, 102);
    if (!TCudaDriverMemoryManagement::CopyMemoryFromHostToDeviceSynchronous(
            mHandle, ParaHostMemory.Handle(), static_cast<size_t>(ParaHostMemory.Size()))) {
        throw CudaException("TCudaDriverMemory.CopyFrom failed.", TCudaDriverMemoryManagement::LastFailure());
    }
}

void TCudaDriverMemory::CopyTo(THostMemory& ParaHostMemory) {
    Assert(ParaHostMemory.Size() >= mSize,
           "TCudaDriverMemory.CopyTo: ParaHostMemory.Size(" + std::to_string(ParaHostMemory.Size()) + ") >= mSize(" +
               std::to_string(mSize) + ")",
           Unit, 112);
    // Copies mSize bytes, so a larger host buffer keeps its tail.
    if (!TCudaDriverMemoryManagement::CopyMemoryFromDeviceToHostSynchronous(ParaHostMemory.Handle(), mHandle,
                                                                            static_cast<size_t>(mSize))) {
        throw CudaException("TCudaDriverMemory.CopyTo failed.", TCudaDriverMemoryManagement::LastFailure());
    }
}
