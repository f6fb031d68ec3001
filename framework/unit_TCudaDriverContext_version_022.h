// One driver context on one device, created floating (current on no thread).
// A thread makes it current with Enter and gives it up with Leave; between the
// two it holds the object's re-entrant lock, so threads share the context one
// at a time. Every other operation runs under the same lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverDevice;

enum TCudaDriverContextCachePreference : std::int32_t {
    CudaDriverContextCachePreferenceNone = 0,
    CudaDriverContextCachePreferenceLargerSharedMemorySmallerL1Cache = 1,
    CudaDriverContextCachePreferenceLargerL1CacheSmallerSharedMemory = 2,
};

enum TCudaDriverContextResourceLimit : std::int32_t {
    CudaDriverContextResourceLimitStackSize = 0,
    CudaDriverContextResourceLimitPrintfFifoSize = 1,
    CudaDriverContextResourceLimitMallocHeapSize = 2,
};

class TCudaDriverContext : public TCudaDriverBase {
public:
    TCudaDriverContext();
    // Closes an open context, releasing the driver context.
    ~TCudaDriverContext() override;

    void Reset();
    bool AddAPIDependencies();

    // Creates the driver context on the device and takes it off the calling
    // thread again. ParaOpenGL is accepted and has no effect.
    bool Open(unsigned int ParaFlags, TCudaDriverDevice* ParaCudaDriverDevice, bool ParaOpenGL);
    bool Close();

    // Enter takes the lock and makes the context current on this thread; on
    // true the thread keeps the lock until the matching Leave. Enter again on
    // the entering thread nests: it pushes nothing, and only the outermost
    // Leave pops the context and gives the last hold back.
    bool Enter();
    bool Leave();

    // The guarded family: need an open context; the ones that act on "the
    // current context" are meant to run between Enter and Leave.
    bool IsCurrent();
    bool IsSameDevice();
    bool Synchronize();
    bool SetCachePreference(TCudaDriverContextCachePreference ParaCachePreference);
    bool GetCachePreference(TCudaDriverContextCachePreference& ParaCachePreference);
    bool SetResourceLimit(TCudaDriverContextResourceLimit ParaResourceLimit, std::size_t ParaValue);
    bool GetResourceLimit(TCudaDriverContextResourceLimit ParaResourceLimit, std::size_t& ParaValue);

    CUcontext Handle() const;
    bool IsOpen() const;
    TCudaDriverDevice* Device() const;
    unsigned int APIVersion() const;
    // The driver's preference, or CudaDriverContextCachePreferenceNone when
    // it cannot be read (not open, refused). Written with SetCachePreference.
    TCudaDriverContextCachePreference CachePreference();

    // The per-limit access; a limit that cannot be read reads 0.
    std::size_t StackSize() { return GetResourceLimitProperty(CudaDriverContextResourceLimitStackSize); }
    void SetStackSize(std::size_t ParaValue) {
        SetResourceLimitProperty(CudaDriverContextResourceLimitStackSize, ParaValue);
    }
    std::size_t PrintfFifoSize() { return GetResourceLimitProperty(CudaDriverContextResourceLimitPrintfFifoSize); }
    void SetPrintfFifoSize(std::size_t ParaValue) {
        SetResourceLimitProperty(CudaDriverContextResourceLimitPrintfFifoSize, ParaValue);
    }
    std::size_t MallocHeapSize() { return GetResourceLimitProperty(CudaDriverContextResourceLimitMallocHeapSize); }
    void SetMallocHeapSize(std::size_t ParaValue) {
        SetResourceLimitProperty(CudaDriverContextResourceLimitMallocHeapSize, ParaValue);
    }

protected:
    void SetResourceLimitProperty(TCudaDriverContextResourceLimit ParaResourceLimit, std::size_t ParaValue);
    std::size_t GetResourceLimitProperty(TCudaDriverContextResourceLimit ParaResourceLimit);

private:
    // Runs one driver call on an open context under the lock; false without
    // a call when it is not open.
    template <typename Entry, typename... Args>
    bool CallWhenOpen(const Entry& slot, Args&&... args);
    void GiveBackEnterHold();

    bool mOpen = false;
    CUcontext mHandle = nullptr;
    TCudaDriverDevice* mDeviceReference = nullptr;
    unsigned int mAPIVersion = 0;
    mutable std::recursive_mutex mCriticalSection;
    // Successful Enters not yet matched by a Leave on the entering thread;
    // each one holds the lock once.
    int mInsideCriticalSection = 0;
};

// "This context is current here" for one scope: enters on construction and
// leaves on destruction when the entry succeeded.
class ContextEntry {
public:
    explicit ContextEntry(TCudaDriverContext& context) : mContext(context), mEntered(context.Enter()) {}
    ~ContextEntry() {
        if (mEntered) mContext.Leave();
    }
    ContextEntry(const ContextEntry&) = delete;
    ContextEntry& operator=(const ContextEntry&) = delete;

    bool Entered() const { return mEntered; }
    explicit operator bool() const { return mEntered; }

private:
    TCudaDriverContext& mContext;
    bool mEntered;
};
