// Contexts: the per-thread stack, destruction and the per-context settings.
#include <thread>

#include "device_test.h"

namespace {

using Contexts = DeviceTest;

// Starts from a non-null marker value, so a successful call that fails to write its result is not
// mistaken for "no context is current". The check is EXPECT, not ASSERT, because ASSERT needs a
// function that returns void.
CUcontext Current() {
    CUcontext current = reinterpret_cast<CUcontext>(1);
    EXPECT_EQ(sg::cuCtxGetCurrent(&current), CUDA_SUCCESS);
    return current;
}

// Relies on WithContext leaving its new context current on the calling thread, as the checks right
// after it confirm.
TEST_F(Contexts, CreateMakesCurrentAndPopTakesOff) {
    EXPECT_EQ(Current(), nullptr);
    const CUcontext context = WithContext();
    EXPECT_EQ(Current(), context);
    EXPECT_EQ(Query("contexts"), 1);
    CUcontext popped = nullptr;
    EXPECT_EQ(sg::cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, context);
    EXPECT_EQ(Current(), nullptr);
    // An empty stack makes a pop an error, unlike cuCtxGetCurrent, which succeeds and gives null.
    EXPECT_EQ(sg::cuCtxPopCurrent(&popped), CUDA_ERROR_INVALID_CONTEXT);
    // Popping takes the context off the stack without ending it, so the same handle can be pushed
    // again.
    EXPECT_EQ(sg::cuCtxPushCurrent(context), CUDA_SUCCESS);
    EXPECT_EQ(Current(), context);
}

// The oldest drivers' usage count: each attach needs a detach of the current
// context before the context ends.
TEST_F(Contexts, AttachAndDetachCountTheContextsUsers) {
    CUcontext attached = nullptr;
    EXPECT_EQ(sg::cuCtxAttach(&attached, 0), CUDA_ERROR_INVALID_CONTEXT);  // none current
    const CUcontext context = WithContext();
    EXPECT_EQ(sg::cuCtxAttach(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    // The flags must be zero, even with a context current and a valid result pointer.
    EXPECT_EQ(sg::cuCtxAttach(&attached, 1), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(sg::cuCtxAttach(&attached, 0), CUDA_SUCCESS);
    EXPECT_EQ(attached, context);
    // A made-up handle is refused without using up a hold, or the two detaches counted below would
    // not come out right.
    EXPECT_EQ(sg::cuCtxDetach(reinterpret_cast<CUcontext>(0x1234)), CUDA_ERROR_INVALID_CONTEXT);
    // The creation's hold and the attachment: two detaches end it.
    EXPECT_EQ(sg::cuCtxDetach(context), CUDA_SUCCESS);
    EXPECT_EQ(Query("contexts"), 1);
    EXPECT_EQ(Current(), context);
    // Only while current to the calling thread.
    std::thread other([&] { EXPECT_EQ(sg::cuCtxDetach(context), CUDA_ERROR_INVALID_CONTEXT); });
    // Joined before the last detach, so the context is still alive while the other thread tries.
    // The refusal there then comes from the context not being current on that thread, not from its
    // having ended.
    other.join();
    // Takes the last hold, which destroys the context and also removes it from this thread's
    // stack.
    EXPECT_EQ(sg::cuCtxDetach(context), CUDA_SUCCESS);
    EXPECT_EQ(Query("contexts"), 0);
    EXPECT_EQ(Current(), nullptr);
    EXPECT_EQ(sg::cuCtxDetach(context), CUDA_ERROR_INVALID_CONTEXT);

    // A primary context is held by its retains: a detach takes back only an attachment.
    CUcontext primary = nullptr;
    ASSERT_EQ(sg::cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxPushCurrent(primary), CUDA_SUCCESS);
    // The primary is current, but its one hold is a retain, which cuCtxDetach may not consume.
    EXPECT_EQ(sg::cuCtxDetach(primary), CUDA_ERROR_INVALID_CONTEXT);
    ASSERT_EQ(sg::cuCtxAttach(&attached, 0), CUDA_SUCCESS);
    // Allowed now, because the attach just above added a hold that a detach can take back. The
    // retain remains, so the context count stays at 1 until the release.
    EXPECT_EQ(sg::cuCtxDetach(primary), CUDA_SUCCESS);
    EXPECT_EQ(Query("contexts"), 1);
    EXPECT_EQ(sg::cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
}

// Both contexts are made on the main thread, leaving second above first on its stack. The other
// thread starts with an empty stack but can push first by its handle, since contexts are shared
// and only the stacks are per thread.
TEST_F(Contexts, StacksArePerThread) {
    const CUcontext first = WithContext();
    const CUcontext second = WithContext();
    EXPECT_EQ(Current(), second);
    std::thread other([&] {
        EXPECT_EQ(Current(), nullptr);
        // Starts at -1 so that reading 0 later proves the call wrote the ordinal.
        CUdevice device = -1;
        EXPECT_EQ(sg::cuCtxGetDevice(&device), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(sg::cuCtxPushCurrent(first), CUDA_SUCCESS);
        EXPECT_EQ(Current(), first);
        EXPECT_EQ(sg::cuCtxGetDevice(&device), CUDA_SUCCESS);
        EXPECT_EQ(device, 0);
        // The result pointer is optional for a pop.
        EXPECT_EQ(sg::cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
    });
    other.join();
    // The push and pop on the other thread left this stack as it was.
    EXPECT_EQ(Current(), second);
    EXPECT_EQ(sg::cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(Current(), first);
}

// The stack goes from (first, second) to (first, first) when the top is replaced. Setting null
// then pops that top and leaves (first), so a context can still be current after
// cuCtxSetCurrent(nullptr).
TEST_F(Contexts, SetCurrentReplacesTheTop) {
    const CUcontext first = WithContext();
    WithContext();
    EXPECT_EQ(sg::cuCtxSetCurrent(first), CUDA_SUCCESS);
    EXPECT_EQ(Current(), first);
    EXPECT_EQ(sg::cuCtxSetCurrent(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(Current(), first);  // the entry below the replaced top
    EXPECT_EQ(sg::cuCtxSetCurrent(reinterpret_cast<CUcontext>(0x1234)), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Contexts, DestroyReleasesEverythingMadeInIt) {
    const CUcontext context = WithContext();
    CUdeviceptr memory = 0;
    CUstream stream = nullptr;
    CUevent event = nullptr;
    CUarray array = nullptr;
    const CUDA_ARRAY_DESCRIPTOR descriptor{64, 64, CU_AD_FORMAT_FLOAT, 1};
    ASSERT_EQ(sg::cuMemAlloc(&memory, MiB), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventCreate(&event, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuArrayCreate(&array, &descriptor), CUDA_SUCCESS);
    // One, not two: the array takes device memory but is not counted as an allocation.
    EXPECT_EQ(Query("allocations"), 1);
    EXPECT_EQ(Query("streams"), 1);
    EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);
    EXPECT_EQ(Current(), nullptr);  // it was current here, so it is popped
    for (const char* counter : {"contexts", "allocations", "streams", "events", "arrays"})
        EXPECT_EQ(Query(counter), 0) << counter;
    // With the context gone, its handle and those of its objects must be refused. The stream,
    // event and array calls report a bad handle even though no context is current, while cuMemFree
    // reports the missing context.
    EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuStreamQuery(stream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuEventQuery(event), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuArrayDestroy(array), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuMemFree(memory), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Contexts, DestroyedOnAnotherThreadLeavesAStaleCurrentThatIsRefused) {
    const CUcontext context = WithContext();
    // Joined at once, so the context has ended before the checks below run.
    std::thread([context] { EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS); }).join();
    // Destroying pops the context only from the destroying thread's stack, so this thread still
    // gets the old handle back. Calls that need a live context must check it and refuse.
    EXPECT_EQ(Current(), context);
    size_t free = 0, total = 0;
    EXPECT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
    // A stale entry can still be popped, which is how a thread gets rid of it.
    EXPECT_EQ(sg::cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
}

TEST_F(Contexts, CallsThatNeedAContextRefuseWithoutOne) {
    CUdeviceptr memory = 0;
    size_t free = 0, total = 0;
    CUstream stream = nullptr;
    CUfunc_cache config{};
    // The size is valid, so the missing context is the only reason to refuse.
    EXPECT_EQ(sg::cuMemAlloc(&memory, 1), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sg::cuCtxGetCacheConfig(&config), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Contexts, CreateChecksItsArguments) {
    CUcontext context = nullptr;
    EXPECT_EQ(sg::cuCtxCreate(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuCtxCreate(&context, 0x100, 0), CUDA_ERROR_INVALID_VALUE);
    // Each scheduling flag is valid alone, but they are alternatives and cannot be combined.
    EXPECT_EQ(sg::cuCtxCreate(&context, CU_CTX_SCHED_SPIN | CU_CTX_SCHED_YIELD, 0), CUDA_ERROR_INVALID_VALUE);
    // Ordinal 1 is out of range with the default single device; the peer access test raises
    // device_count before using it.
    EXPECT_EQ(sg::cuCtxCreate(&context, 0, 1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(sg::cuCtxCreate(&context, CU_CTX_SCHED_BLOCKING_SYNC | CU_CTX_MAP_HOST, 0), CUDA_SUCCESS);
}

TEST_F(Contexts, KeepsCacheConfigurationLimitsAndApiVersion) {
    const CUcontext context = WithContext();
    // Set to something other than the expected default, so the read below proves that the call
    // wrote it.
    CUfunc_cache config = CU_FUNC_CACHE_PREFER_EQUAL;
    EXPECT_EQ(sg::cuCtxGetCacheConfig(&config), CUDA_SUCCESS);
    EXPECT_EQ(config, CU_FUNC_CACHE_PREFER_NONE);
    EXPECT_EQ(sg::cuCtxSetCacheConfig(CU_FUNC_CACHE_PREFER_L1), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxGetCacheConfig(&config), CUDA_SUCCESS);
    EXPECT_EQ(config, CU_FUNC_CACHE_PREFER_L1);
    EXPECT_EQ(sg::cuCtxSetCacheConfig(static_cast<CUfunc_cache>(7)), CUDA_ERROR_INVALID_VALUE);

    size_t value = 0;
    EXPECT_EQ(sg::cuCtxSetLimit(CU_LIMIT_MALLOC_HEAP_SIZE, 12345), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxGetLimit(&value, CU_LIMIT_MALLOC_HEAP_SIZE), CUDA_SUCCESS);
    EXPECT_EQ(value, 12345u);
    // An unknown limit has its own error code, unlike an unknown cache setting, which is an
    // invalid value.
    EXPECT_EQ(sg::cuCtxSetLimit(static_cast<CUlimit>(9), 1), CUDA_ERROR_UNSUPPORTED_LIMIT);

    unsigned version = 0;
    EXPECT_EQ(sg::cuCtxGetApiVersion(context, &version), CUDA_SUCCESS);
    // A lower bound, so a newer reported version also passes.
    EXPECT_GE(version, 3020u);
    EXPECT_EQ(sg::cuCtxGetApiVersion(reinterpret_cast<CUcontext>(0x99), &version), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Contexts, PeerAccessBetweenDevices) {
    // Must come before the contexts are made, or device 1 would not exist.
    ASSERT_TRUE(Set("device_count", "2"));
    CUcontext zero = nullptr, one = nullptr;
    ASSERT_EQ(sg::cuCtxCreate(&one, 0, 1), CUDA_SUCCESS);
    // Created last so that it is current: the peer calls below act from the current context, zero,
    // towards the one passed in.
    ASSERT_EQ(sg::cuCtxCreate(&zero, 0, 0), CUDA_SUCCESS);
    int can = 0;
    EXPECT_EQ(sg::cuDeviceCanAccessPeer(&can, 0, 1), CUDA_SUCCESS);
    EXPECT_EQ(can, 1);
    EXPECT_EQ(sg::cuCtxEnablePeerAccess(one, 0), CUDA_SUCCESS);
    // Access is on or off rather than counted: a second enable is refused, and one disable is
    // enough to turn it off.
    EXPECT_EQ(sg::cuCtxEnablePeerAccess(one, 0), CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED);
    EXPECT_EQ(sg::cuCtxDisablePeerAccess(one), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxDisablePeerAccess(one), CUDA_ERROR_PEER_ACCESS_NOT_ENABLED);
}

}  // namespace
