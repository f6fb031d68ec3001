#include "unit_TCudaDriverContext_version_022.h"

#include "unit_TCudaDriverDevice_version_022.h"

namespace cd = cudadriver;

using Lock = std::lock_guard<std::recursive_mutex>;

TCudaDriverContext::TCudaDriverContext() {
    Lock lock(mCriticalSection);
    Reset();
}

TCudaDriverContext::~TCudaDriverContext() {
    Lock lock(mCriticalSection);
    if (mOpen) Close();
    // An Enter on this thread that no Leave matched still holds the lock; it
    // is given back so that the lock is not freed while held.
    while (mInsideCriticalSection > 0) GiveBackEnterHold();
}

void TCudaDriverContext::Reset() {
    TCudaDriverBase::Reset();
    mOpen = false;
    mHandle = nullptr;
    mDeviceReference = nullptr;
}

bool TCudaDriverContext::AddAPIDependencies() {
    Lock lock(mCriticalSection);
    return AddAPIDependencyList({cd::Slot_cuCtxCreate, cd::Slot_cuCtxPopCurrent, cd::Slot_cuCtxGetApiVersion,
                                 cd::Slot_cuCtxDestroy, cd::Slot_cuCtxGetCurrent, cd::Slot_cuCtxGetDevice,
                                 cd::Slot_cuCtxSetCacheConfig, cd::Slot_cuCtxGetCacheConfig, cd::Slot_cuCtxSetLimit,
                                 cd::Slot_cuCtxGetLimit, cd::Slot_cuCtxPushCurrent, cd::Slot_cuCtxPopCurrent,
                                 cd::Slot_cuCtxSynchronize});
}

template <typename Entry, typename... Args>
bool TCudaDriverContext::CallWhenOpen(const Entry& slot, Args&&... args) {
    Lock lock(mCriticalSection);
    if (!mOpen) return false;
    return CallDriver(slot, std::forward<Args>(args)...);
}

void TCudaDriverContext::GiveBackEnterHold() {
    --mInsideCriticalSection;
    mCriticalSection.unlock();
}

bool TCudaDriverContext::Open(unsigned int ParaFlags, TCudaDriverDevice* ParaCudaDriverDevice, bool ParaOpenGL) {
    static_cast<void>(ParaOpenGL);
    Lock lock(mCriticalSection);
    // Without a device there is no handle to create the context on.
    if (mOpen || ParaCudaDriverDevice == nullptr) return false;
    if (!CallDriver(cudadriver::cuCtxCreate, &mHandle, ParaFlags, ParaCudaDriverDevice->Handle())) return false;
    mDeviceReference = ParaCudaDriverDevice;
    // The driver made the new context current here; it is to float.
    CUcontext popped = nullptr;
    if (!CallDriver(cudadriver::cuCtxPopCurrent, &popped)) {
        // A context that could not be taken off the thread would stay current
        // and unowned; it is destroyed, and the refusal of the pop reported.
        const CUresult popResult = mCudaErrorCode;
        CallDriver(cudadriver::cuCtxDestroy, mHandle);
        mCudaErrorCode = popResult;
        mLastSlot = &cudadriver::cuCtxPopCurrent;
        return false;
    }
    mOpen = true;
    // The version is informative: Open succeeds whatever this call returns.
    CallDriver(cudadriver::cuCtxGetApiVersion, mHandle, &mAPIVersion);
    return true;
}

bool TCudaDriverContext::Close() {
    Lock lock(mCriticalSection);
    if (!CallWhenOpen(cudadriver::cuCtxDestroy, mHandle)) return false;
    mOpen = false;
    return true;
}

bool TCudaDriverContext::Enter() {
    mCriticalSection.lock();
    if (mInsideCriticalSection > 0) {
        // Only the entering thread can hold the lock now: a nested Enter.
        if (!mOpen) {
            mCriticalSection.unlock();
            return false;
        }
        ++mInsideCriticalSection;
        return true;
    }
    mInsideCriticalSection = 1;
    bool result = false;
    if (mOpen) result = IsCurrent() || CallDriver(cudadriver::cuCtxPushCurrent, mHandle);
    if (!result) GiveBackEnterHold();
    return result;
}

bool TCudaDriverContext::Leave() {
    // Taken so that a thread which never entered waits for the entering
    // thread instead of giving back a hold it does not own.
    Lock lock(mCriticalSection);
    if (mInsideCriticalSection > 1) {
        // An inner level: the outer Enter still wants the context current.
        GiveBackEnterHold();
        return mOpen;
    }
    bool result = false;
    if (mOpen) {
        CUcontext popped = nullptr;
        result = !IsCurrent() || CallDriver(cudadriver::cuCtxPopCurrent, &popped);
    }
    if (mInsideCriticalSection > 0) GiveBackEnterHold();
    return result;
}

bool TCudaDriverContext::IsCurrent() {
    Lock lock(mCriticalSection);
    CUcontext current = nullptr;
    return CallWhenOpen(cudadriver::cuCtxGetCurrent, &current) && current == mHandle;
}

bool TCudaDriverContext::IsSameDevice() {
    Lock lock(mCriticalSection);
    CUdevice device = 0;
    return CallWhenOpen(cudadriver::cuCtxGetDevice, &device) && device == mDeviceReference->Handle();
}

bool TCudaDriverContext::Synchronize() { return CallWhenOpen(cudadriver::cuCtxSynchronize); }

bool TCudaDriverContext::SetCachePreference(TCudaDriverContextCachePreference ParaCachePreference) {
    return CallWhenOpen(cudadriver::cuCtxSetCacheConfig, static_cast<CUfunc_cache>(ParaCachePreference));
}

bool TCudaDriverContext::GetCachePreference(TCudaDriverContextCachePreference& ParaCachePreference) {
    // The driver's value is handed back unchanged, named or not, so it is
    // received in plain 32-bit storage rather than read as the driver's enum.
    static_assert(sizeof(CUfunc_cache) == sizeof(std::int32_t));
    std::int32_t value = ParaCachePreference;
    const bool result = CallWhenOpen(cudadriver::cuCtxGetCacheConfig, reinterpret_cast<CUfunc_cache*>(&value));
    ParaCachePreference = static_cast<TCudaDriverContextCachePreference>(value);
    return result;
}

bool TCudaDriverContext::SetResourceLimit(TCudaDriverContextResourceLimit ParaResourceLimit, std::size_t ParaValue) {
    return CallWhenOpen(cudadriver::cuCtxSetLimit, static_cast<CUlimit>(ParaResourceLimit), ParaValue);
}

bool TCudaDriverContext::GetResourceLimit(TCudaDriverContextResourceLimit ParaResourceLimit, std::size_t& ParaValue) {
    return CallWhenOpen(cudadriver::cuCtxGetLimit, &ParaValue, static_cast<CUlimit>(ParaResourceLimit));
}

CUcontext TCudaDriverContext::Handle() const {
    Lock lock(mCriticalSection);
    return mHandle;
}

bool TCudaDriverContext::IsOpen() const {
    Lock lock(mCriticalSection);
    return mOpen;
}

TCudaDriverDevice* TCudaDriverContext::Device() const {
    Lock lock(mCriticalSection);
    return mDeviceReference;
}

unsigned int TCudaDriverContext::APIVersion() const {
    Lock lock(mCriticalSection);
    return mAPIVersion;
}

TCudaDriverContextCachePreference TCudaDriverContext::CachePreference() {
    Lock lock(mCriticalSection);
    TCudaDriverContextCachePreference value = CudaDriverContextCachePreferenceNone;
    return GetCachePreference(value) ? value : CudaDriverContextCachePreferenceNone;
}

void TCudaDriverContext::SetResourceLimitProperty(TCudaDriverContextResourceLimit ParaResourceLimit,
                                                  std::size_t ParaValue) {
    Lock lock(mCriticalSection);
    SetResourceLimit(ParaResourceLimit, ParaValue);
}

std::size_t TCudaDriverContext::GetResourceLimitProperty(TCudaDriverContextResourceLimit ParaResourceLimit) {
    Lock lock(mCriticalSection);
    std::size_t value = 0;
    return GetResourceLimit(ParaResourceLimit, value) ? value : 0;
}
