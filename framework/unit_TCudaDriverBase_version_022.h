// Root of the framework: the last driver result of each object and the
// bookkeeping of the driver API versions that its entry points need.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "driver_call_watch.h"
#include "driver_failure.h"
#include "unit_cuda_driver_api_error_messages_version_015.h"
#include "unit_cuda_driver_api_version_015.h"

// The one way framework code calls the driver: through a slot read at the
// moment of the call, watched by the thread's watch. An empty slot is never
// called; it answers 8889.
template <typename Entry, typename... Args>
CUresult InvokeDriver(const Entry& slot, Args&&... args) {
    const Entry entry = slot;
    if (entry == nullptr) return CUDA_ERROR_API_FUNCTION_MISSING;
    if (ThreadDriverCallWatch() == nullptr) return entry(std::forward<Args>(args)...);
    const WatchedDriverCall watched(cudadriver::SlotName(&slot));
    return entry(std::forward<Args>(args)...);
}

class TCudaDriverBase {
public:
    TCudaDriverBase();
    virtual ~TCudaDriverBase() = default;
    TCudaDriverBase(const TCudaDriverBase&) = delete;
    TCudaDriverBase& operator=(const TCudaDriverBase&) = delete;

    void Reset();

    CUresult CudaErrorCode() const { return mCudaErrorCode; }
    // The last operation's driver function and result, which its bool and
    // CudaErrorCode tell in part.
    DriverFailure LastFailure() const { return DriverFailure{cudadriver::SlotName(mLastSlot), mCudaErrorCode}; }
    bool IsCudaError() const { return mCudaErrorCode != NO_CUDA_ERROR; }
    std::string CudaErrorString() const;
    std::string CudaErrorDescription() const;
    int LocalMinimumAPIVersion() const { return mLocalMinimumAPIVersion; }
    static int GlobalMinimumAPIVersion();

protected:
    bool AddAPIDependency(int ParaIndex);
    // Registers the entries in order, stopping at the first refusal, which
    // records CUDA_ERROR_API_FUNCTION_MISSING. Every AddAPIDependencies uses it.
    bool AddAPIDependencyList(std::initializer_list<cudadriver::EntryPointSlot> slots);

    // Calls the driver through a slot and records its result (8889 when the
    // slot is empty); true on CUDA_SUCCESS.
    template <typename Entry, typename... Args>
    bool CallDriver(const Entry& slot, Args&&... args) {
        mLastSlot = &slot;
        mCudaErrorCode = InvokeDriver(slot, std::forward<Args>(args)...);
        return mCudaErrorCode == CUDA_SUCCESS;
    }

    CUresult mCudaErrorCode;
    const void* mLastSlot = nullptr;  // the last call's, for LastFailure
    int mLocalMinimumAPIVersion;
};
