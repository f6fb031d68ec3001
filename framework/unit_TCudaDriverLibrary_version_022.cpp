#include "unit_TCudaDriverLibrary_version_022.h"

TCudaDriverLibrary::TCudaDriverLibrary() { Reset(); }

void TCudaDriverLibrary::Reset() {
    TCudaDriverBase::Reset();
    mFlags = 0;
    mInitialized = false;
}

bool TCudaDriverLibrary::AddAPIDependencies() { return AddAPIDependencyList({0}); }

bool TCudaDriverLibrary::Initialize() {
    if (!mInitialized && cudadriver::CudaDriverLoaded) {
        mInitialized = CallDriver(cudadriver::cuInit, mFlags);
    }
    return mInitialized;
}
