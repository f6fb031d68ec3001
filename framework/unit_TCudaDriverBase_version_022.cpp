/*
 * Keeps each object's last driver result and the API version its entry points need, plus one
 * maximum shared by the whole process. Derived classes register their slots through
 * AddAPIDependencyList, which can raise that maximum entry by entry. Reset clears the object's own
 * state and leaves the maximum.
 */
#include "unit_TCudaDriverBase_version_022.h"

namespace {
// The highest minimum API version any object has recorded; never lowered.
int globalMinimumAPIVersion = 0;
}  // namespace

TCudaDriverBase::TCudaDriverBase() { Reset(); }

void TCudaDriverBase::Reset() {
    mCudaErrorCode = NO_CUDA_ERROR;
    mLastSlot = nullptr;
    mLocalMinimumAPIVersion = 0;
}

std::string TCudaDriverBase::CudaErrorString() const {
    return std::string(cudadriver::CudaErrorToString(mCudaErrorCode));
}

std::string TCudaDriverBase::CudaErrorDescription() const {
    return std::string(cudadriver::CudaErrorToDescription(mCudaErrorCode));
}

int TCudaDriverBase::GlobalMinimumAPIVersion() { return globalMinimumAPIVersion; }

bool TCudaDriverBase::AddAPIDependency(int ParaIndex) {
    if (!cudadriver::GetAPIMinimumVersion(ParaIndex, mLocalMinimumAPIVersion)) return false;
    // With the maximum at 4000, a local 3020 changes nothing and a local 5000 raises it.
    if (mLocalMinimumAPIVersion > globalMinimumAPIVersion) globalMinimumAPIVersion = mLocalMinimumAPIVersion;
    return true;
}

bool TCudaDriverBase::AddAPIDependencyList(std::initializer_list<cudadriver::EntryPointSlot> slots) {
    for (const cudadriver::EntryPointSlot slot : slots) {
        if (!AddAPIDependency(cudadriver::APIIndex(slot))) {
            mCudaErrorCode = CUDA_ERROR_API_FUNCTION_MISSING;
            // Cleared so that LastFailure does not pair this code with an earlier call's slot.
            mLastSlot = nullptr;
            return false;
        }
    }
    return true;
}
