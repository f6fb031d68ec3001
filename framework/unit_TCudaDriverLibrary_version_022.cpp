/*
 * Runs cuInit with the stored flags when the driver is loaded and no earlier call succeeded; a
 * failure leaves mInitialized false, so Initialize can try again.
 */
#include "unit_TCudaDriverLibrary_version_022.h"

namespace cd = cudadriver;

TCudaDriverLibrary::TCudaDriverLibrary() { Reset(); }

void TCudaDriverLibrary::Reset() {
    TCudaDriverBase::Reset();
    mFlags = 0;
    mInitialized = false;
}

bool TCudaDriverLibrary::AddAPIDependencies() { return AddAPIDependencyList({cd::Slot_cuInit}); }

bool TCudaDriverLibrary::Initialize() {
    if (!mInitialized && cudadriver::CudaDriverLoaded) {
        mInitialized = CallDriver(cudadriver::cuInit, mFlags);
    }
    return mInitialized;
}
