/*
 * Tests the life cycle, locking and settings of driver contexts on the software device. Open
 * creates a context that is current on no thread; Enter takes the object's lock and makes the
 * context current, and Leave undoes both. Entries nest on one thread, while other threads wait,
 * even in a plain query such as IsOpen. Several tests therefore use a second thread to find out
 * whether the lock is free, as the owning thread would get through either way. Call counters,
 * live-context counts and injected faults show what reached the driver.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "framework_on_softgpu.h"
#include "slot_override.h"

namespace {

using Contexts = FrameworkOnSoftGpu;

// Asks the driver directly instead of the context object, so the object's own answers can be
// checked against it. The driver keeps the current context per thread, and null means that the
// calling thread has none.
CUcontext CurrentContext() {
    CUcontext current = nullptr;
    EXPECT_EQ(cudadriver::cuCtxGetCurrent(&current), CUDA_SUCCESS);
    return current;
}

TEST_F(Contexts, OpensFloatingAndEnterLeaveMakeItCurrentAndNot) {
    TCudaDriverContext context;
    EXPECT_FALSE(context.IsOpen());
    const long long contextsBefore = Query("contexts");
    ASSERT_TRUE(context.Open(0, &device, false)) << context.CudaErrorString();
    EXPECT_TRUE(context.IsOpen());
    EXPECT_NE(context.Handle(), nullptr);
    EXPECT_EQ(context.Device(), &device);
    unsigned int version = 0;
    ASSERT_EQ(cudadriver::cuCtxGetApiVersion(context.Handle(), &version), CUDA_SUCCESS);
    EXPECT_NE(version, 0u);
    EXPECT_EQ(context.APIVersion(), version);
    EXPECT_EQ(Query("contexts"), contextsBefore + 1);
    // cuCtxCreate leaves a new context current on the calling thread, so a null here shows that
    // Open has popped it again.
    EXPECT_EQ(CurrentContext(), nullptr);

    EXPECT_FALSE(context.IsCurrent());
    ASSERT_TRUE(context.Enter());
    EXPECT_TRUE(context.IsCurrent());
    EXPECT_EQ(CurrentContext(), context.Handle());
    EXPECT_TRUE(context.Synchronize());
    EXPECT_TRUE(context.IsSameDevice());
    ASSERT_TRUE(context.Leave());
    EXPECT_FALSE(context.IsCurrent());
    EXPECT_EQ(CurrentContext(), nullptr);

    // Handle and Device keep their values after Close, so a non-null handle does not mean that the
    // context exists; IsOpen has to be asked for that.
    const CUcontext handle = context.Handle();
    ASSERT_TRUE(context.Close());
    EXPECT_FALSE(context.IsOpen());
    EXPECT_EQ(context.Handle(), handle);
    EXPECT_EQ(context.Device(), &device);
    EXPECT_EQ(Query("contexts"), contextsBefore);
}

// The context is pushed behind the object's back. Enter finds it current and skips its own push,
// yet Leave still pops, so the entry from outside is used up as well and nothing is current
// afterwards.
TEST_F(Contexts, EnterWhenAlreadyCurrentPushesNothingAndLeavePops) {
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    ASSERT_EQ(cudadriver::cuCtxPushCurrent(context.Handle()), CUDA_SUCCESS);
    const long long pushes = Calls("cuCtxPushCurrent");
    const long long pops = Calls("cuCtxPopCurrent");
    ASSERT_TRUE(context.Enter());
    EXPECT_EQ(Calls("cuCtxPushCurrent"), pushes);
    ASSERT_TRUE(context.Leave());
    EXPECT_EQ(Calls("cuCtxPopCurrent"), pops + 1);
    EXPECT_EQ(CurrentContext(), nullptr);
}

// Nothing of this context is on the thread's stack, so a pop here could take away somebody else's
// context. Leave still reports success.
TEST_F(Contexts, LeaveWithoutEnterOnAFloatingContextPopsNothing) {
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    const long long pops = Calls("cuCtxPopCurrent");
    EXPECT_TRUE(context.Leave());
    EXPECT_EQ(Calls("cuCtxPopCurrent"), pops);
    // The lock was not given back a second time: the context can be entered.
    EXPECT_TRUE(context.Enter());
    EXPECT_TRUE(context.Leave());
}

TEST_F(Contexts, ASecondThreadWaitsInEnterUntilTheFirstLeaves) {
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    ASSERT_TRUE(context.Enter());

    // The flag is atomic because this thread reads it while the second one may be writing it. The
    // two plain bools are read after join, which orders those accesses.
    std::atomic<bool> secondEntered{false};
    std::promise<void> started;
    std::promise<void> mayLeave;
    bool currentThere = false;
    bool leftThere = false;
    std::thread second([&] {
        // Signalled before Enter, because a signal after it could not arrive while this thread
        // holds the context, and the wait below would not end.
        started.set_value();
        const bool entered = context.Enter();
        secondEntered = entered;
        currentThere = context.IsCurrent();
        mayLeave.get_future().wait();
        leftThere = context.Leave();
    });
    started.get_future().wait();
    // However long the second thread has run, it cannot be inside while this
    // thread holds the context.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondEntered);
    EXPECT_TRUE(context.IsCurrent());
    // Leave has to come before join, since the second thread cannot finish until it has entered.
    // The promise then lets it leave, after it has recorded that the context was current there.
    ASSERT_TRUE(context.Leave());
    mayLeave.set_value();
    second.join();
    EXPECT_TRUE(secondEntered);
    EXPECT_TRUE(currentThere);
    EXPECT_TRUE(leftThere);
    EXPECT_FALSE(context.IsCurrent());
}

// Two entries cost one push and two leaves cost one pop: the inner Enter finds the context
// current, and the inner Leave merely steps back one level. The counters are read after the first
// Enter, so its push is not part of the comparison.
TEST_F(Contexts, NestedEnterHoldsUntilTheOutermostLeave) {
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    ASSERT_TRUE(context.Enter());
    const long long pushes = Calls("cuCtxPushCurrent");
    const long long pops = Calls("cuCtxPopCurrent");
    ASSERT_TRUE(context.Enter());
    EXPECT_EQ(Calls("cuCtxPushCurrent"), pushes);
    ASSERT_TRUE(context.Leave());
    // The outer entry still has the context current and still holds the lock.
    EXPECT_EQ(Calls("cuCtxPopCurrent"), pops);
    EXPECT_TRUE(context.IsCurrent());
    // IsOpen needs the lock, so on another thread it blocks until the outermost Leave. The launch
    // policy must be async: a deferred task would not start by itself, and wait_for would report
    // deferred instead of timeout.
    auto otherThreadSeesOpen = std::async(std::launch::async, [&] { return context.IsOpen(); });
    EXPECT_EQ(otherThreadSeesOpen.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(context.Leave());
    EXPECT_EQ(Calls("cuCtxPopCurrent"), pops + 1);
    EXPECT_TRUE(otherThreadSeesOpen.get());
    EXPECT_EQ(CurrentContext(), nullptr);
}

// Close destroys the context but keeps the lock of the running entry. Leave then returns false
// because the context is closed, and must nevertheless release that lock.
TEST_F(Contexts, CloseWhileEnteredThenLeaveGivesTheLockBack) {
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    ASSERT_TRUE(context.Enter());
    ASSERT_TRUE(context.Close());
    EXPECT_FALSE(context.Leave());
    // Another thread gets the lock at once (it would wait forever otherwise).
    std::thread other([&] {
        EXPECT_FALSE(context.Enter());
        EXPECT_FALSE(context.IsOpen());
    });
    other.join();
}

// The check runs on another thread because this one could take a lock it already holds once more
// and would not notice the leak. If Enter had kept the lock, the join would hang.
TEST_F(Contexts, EnterOnAClosedContextFailsAndKeepsNoLock) {
    TCudaDriverContext context;
    EXPECT_FALSE(context.Enter());
    EXPECT_EQ(context.CudaErrorCode(), NO_CUDA_ERROR);
    std::thread other([&] { EXPECT_FALSE(context.IsOpen()); });
    other.join();
}

// The output variables start with values that differ from the defaults, so a guarded getter that
// wrote to them would be noticed. The getters without an output variable return the defaults
// instead, and the error code stays at NO_CUDA_ERROR because no driver function ran.
TEST_F(Contexts, GuardedOperationsOnAClosedContextMakeNoCall) {
    TCudaDriverContext context;
    TCudaDriverContextCachePreference preference = CudaDriverContextCachePreferenceLargerL1CacheSmallerSharedMemory;
    std::size_t value = 17;
    EXPECT_FALSE(context.Close());
    EXPECT_FALSE(context.Leave());
    EXPECT_FALSE(context.IsCurrent());
    EXPECT_FALSE(context.IsSameDevice());
    EXPECT_FALSE(context.Synchronize());
    EXPECT_FALSE(context.SetCachePreference(CudaDriverContextCachePreferenceNone));
    EXPECT_FALSE(context.GetCachePreference(preference));
    EXPECT_FALSE(context.SetResourceLimit(CudaDriverContextResourceLimitStackSize, 1));
    EXPECT_FALSE(context.GetResourceLimit(CudaDriverContextResourceLimitStackSize, value));
    EXPECT_EQ(preference, CudaDriverContextCachePreferenceLargerL1CacheSmallerSharedMemory);
    EXPECT_EQ(value, 17u);
    EXPECT_EQ(context.CachePreference(), CudaDriverContextCachePreferenceNone);
    EXPECT_EQ(context.StackSize(), 0u);
    EXPECT_EQ(context.CudaErrorCode(), NO_CUDA_ERROR);
}

// A refused Open leaves the previous result in place: NO_CUDA_ERROR on the fresh object, and the
// code of the successful Open on the open one. The return value is thus the sole sign of the
// refusal.
TEST_F(Contexts, OpenIsRefusedWhenOpenOrWithoutADevice) {
    TCudaDriverContext context;
    EXPECT_FALSE(context.Open(0, nullptr, false));
    EXPECT_EQ(context.CudaErrorCode(), NO_CUDA_ERROR);
    ASSERT_TRUE(context.Open(0, &device, true));
    const CUcontext handle = context.Handle();
    const CUresult code = context.CudaErrorCode();
    const long long creates = Calls("cuCtxCreate");
    EXPECT_FALSE(context.Open(0, &device, false));
    EXPECT_EQ(Calls("cuCtxCreate"), creates);
    EXPECT_EQ(context.Handle(), handle);
    EXPECT_EQ(context.CudaErrorCode(), code);
}

// The number given to Fault counts calls from the moment it is set, so 1 hits the create inside
// the next Open.
TEST_F(Contexts, RefusedCreateLeavesItClosed) {
    TCudaDriverContext context;
    Fault("cuCtxCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(context.Open(0, &device, false));
    EXPECT_EQ(context.CudaErrorCode(), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_THAT(context.LastFailure().call, ::testing::StartsWith("cuCtxCreate"));
    EXPECT_FALSE(context.IsOpen());
}

// At the moment of the refused pop the new context exists and is current on this thread. Open must
// destroy it, and must do so without letting the result of that call replace the pop's failure.
TEST_F(Contexts, RefusedPopDestroysTheNewContextAndReportsThePop) {
    TCudaDriverContext context;
    const long long contextsBefore = Query("contexts");
    Fault("cuCtxPopCurrent", 1, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_FALSE(context.Open(0, &device, false));
    EXPECT_EQ(context.CudaErrorCode(), CUDA_ERROR_INVALID_CONTEXT);
    // The pop's failure, not the clean-up's destroy that came after it.
    EXPECT_THAT(context.LastFailure().call, ::testing::StartsWith("cuCtxPopCurrent"));
    EXPECT_FALSE(context.IsOpen());
    // Neither left behind in the driver nor current on this thread.
    EXPECT_EQ(Query("contexts"), contextsBefore);
    EXPECT_EQ(CurrentContext(), nullptr);
    // The object can open again.
    EXPECT_TRUE(context.Open(0, &device, false));
}

// The version is extra information, so its refusal does not undo the Open. The error code then
// holds a failure although Open returned true, so callers must go by the return value.
TEST_F(Contexts, RefusedVersionQueryStillOpens) {
    TCudaDriverContext context;
    Fault("cuCtxGetApiVersion", 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_TRUE(context.Open(0, &device, false));
    EXPECT_TRUE(context.IsOpen());
    EXPECT_EQ(context.CudaErrorCode(), CUDA_ERROR_INVALID_VALUE);
}

// The object must not forget its handle when the driver refuses the destroy, or the context could
// no longer be released. The fault applies to one call, so the second Close goes through.
TEST_F(Contexts, RefusedCloseKeepsItOpen) {
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    Fault("cuCtxDestroy", 1, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_FALSE(context.Close());
    EXPECT_EQ(context.CudaErrorCode(), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_TRUE(context.IsOpen());
    EXPECT_TRUE(context.Close());
}

TEST_F(Contexts, DestroyingAnOpenContextReleasesTheDriverContext) {
    const long long contextsBefore = Query("contexts");
    {
        TCudaDriverContext context;
        ASSERT_TRUE(context.Open(0, &device, false));
        EXPECT_EQ(Query("contexts"), contextsBefore + 1);
    }
    EXPECT_EQ(Query("contexts"), contextsBefore);
}

// The destructor runs with two entries outstanding and no Leave. It has to unwind both levels and
// take the context off the thread, which the null current context confirms.
TEST_F(Contexts, DestroyingAnEnteredContextReleasesItAndItsLock) {
    const long long contextsBefore = Query("contexts");
    {
        TCudaDriverContext context;
        ASSERT_TRUE(context.Open(0, &device, false));
        ASSERT_TRUE(context.Enter());
        ASSERT_TRUE(context.Enter());
    }
    EXPECT_EQ(Query("contexts"), contextsBefore);
    EXPECT_EQ(CurrentContext(), nullptr);
}

TEST_F(Contexts, CachePreferenceAndLimitsReachTheDriverUnchanged) {
    // Both are static because a lambda that converts to a plain function pointer cannot capture
    // locals.
    static CUfunc_cache passed;
    static cudadriver::cuCtxSetCacheConfig_t original;
    original = cudadriver::cuCtxSetCacheConfig;
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    // Cache preference and limits belong to the current context, and one line below calls the
    // driver directly, so the context stays entered for the rest of the test.
    ContextEntry entry(context);
    ASSERT_TRUE(entry);
    {
        // The plus sign turns the lambda into a function pointer, which lets the compiler deduce
        // one Entry type from both arguments. The inner scope puts the driver's function back
        // before the value is read again.
        SlotOverride spy(
            cudadriver::cuCtxSetCacheConfig, +[](CUfunc_cache config) {
                passed = config;
                return original(config);
            });
        ASSERT_TRUE(context.SetCachePreference(CudaDriverContextCachePreferenceLargerL1CacheSmallerSharedMemory));
        EXPECT_EQ(passed, CU_FUNC_CACHE_PREFER_L1);
    }
    TCudaDriverContextCachePreference read = CudaDriverContextCachePreferenceNone;
    ASSERT_TRUE(context.GetCachePreference(read));
    EXPECT_EQ(read, CudaDriverContextCachePreferenceLargerL1CacheSmallerSharedMemory);
    EXPECT_EQ(context.CachePreference(), CudaDriverContextCachePreferenceLargerL1CacheSmallerSharedMemory);

    // A value outside the three named ones comes back as the driver gave it.
    ASSERT_EQ(cudadriver::cuCtxSetCacheConfig(CU_FUNC_CACHE_PREFER_EQUAL), CUDA_SUCCESS);
    // The driver's value 3 has no counterpart among the framework's names. It is passed through as
    // a number and not mapped to None, so a switch over this enumeration needs a default.
    ASSERT_TRUE(context.GetCachePreference(read));
    EXPECT_EQ(static_cast<int>(read), 3);
    {
        // Even one the driver's own list does not name.
        SlotOverride unnamed(
            cudadriver::cuCtxGetCacheConfig, +[](CUfunc_cache* config) {
                *reinterpret_cast<std::int32_t*>(config) = 7;
                return CUDA_SUCCESS;
            });
        ASSERT_TRUE(context.GetCachePreference(read));
        EXPECT_EQ(static_cast<int>(read), 7);
    }

    // Limits are byte sizes, above 4 GiB included.
    const std::size_t heap = std::size_t{5} << 30;
    // 5 << 30 is 5368709120, which does not fit into 32 bits; cut to 32 bits it would come back as
    // 1073741824.
    ASSERT_TRUE(context.SetResourceLimit(CudaDriverContextResourceLimitMallocHeapSize, heap))
        << context.CudaErrorString();
    std::size_t value = 0;
    ASSERT_TRUE(context.GetResourceLimit(CudaDriverContextResourceLimitMallocHeapSize, value));
    EXPECT_EQ(value, heap);
    EXPECT_EQ(context.MallocHeapSize(), heap);
    context.SetStackSize(4096);
    EXPECT_EQ(context.StackSize(), 4096u);

    Fault("cuCtxGetCacheConfig", 1, CUDA_ERROR_INVALID_CONTEXT);
    // None is also an ordinary preference, so after this getter the error code is what separates a
    // refusal from a real None.
    EXPECT_EQ(context.CachePreference(), CudaDriverContextCachePreferenceNone);
    EXPECT_EQ(context.CudaErrorCode(), CUDA_ERROR_INVALID_CONTEXT);
}

// IsSameDevice compares the device of whichever context is current with this object's device, so
// it can be true while IsCurrent is false.
TEST_F(Contexts, SameDeviceWhileAnotherContextOfTheDeviceIsCurrent) {
    TCudaDriverContext first;
    TCudaDriverContext second;
    ASSERT_TRUE(first.Open(0, &device, false));
    ASSERT_TRUE(second.Open(0, &device, false));
    ASSERT_TRUE(second.Enter());
    EXPECT_FALSE(first.IsCurrent());
    EXPECT_TRUE(first.IsSameDevice());
    ASSERT_TRUE(second.Leave());
}

// The second device has to be configured before ordinal 1 is queried. CUDA_SUCCESS beside the
// false result shows that the driver was asked and the devices differ, as opposed to a failed
// query.
TEST_F(Contexts, NotTheSameDeviceWhileAContextOfAnotherDeviceIsCurrent) {
    Setting("device_count", "2");
    TCudaDriverDevice other;
    ASSERT_TRUE(QueryDevice(other, 1));
    TCudaDriverContext here;
    TCudaDriverContext there;
    ASSERT_TRUE(here.Open(0, &device, false));
    ASSERT_TRUE(there.Open(0, &other, false));
    ContextEntry entry(there);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(here.IsSameDevice());
    EXPECT_EQ(here.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_TRUE(there.IsSameDevice());
}

// A guard on a closed context reports that it did not enter. After the open case, IsOpen on
// another thread would block if the guard had kept the lock at the end of its scope.
TEST_F(Contexts, EntryGuardLeavesAtTheEndOfItsScope) {
    TCudaDriverContext context;
    {
        ContextEntry closed(context);
        EXPECT_FALSE(closed.Entered());
    }
    ASSERT_TRUE(context.Open(0, &device, false));
    {
        ContextEntry entry(context);
        ASSERT_TRUE(entry.Entered());
        EXPECT_TRUE(context.IsCurrent());
    }
    EXPECT_FALSE(context.IsCurrent());
    std::thread other([&] { EXPECT_TRUE(context.IsOpen()); });
    other.join();
}

}  // namespace
