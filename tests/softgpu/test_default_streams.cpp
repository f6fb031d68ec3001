// The default streams a caller can name: 0 and the legacy handle for the
// context's null stream, the per-thread handle for the calling thread's own,
// and the per-thread forms of the entry points, where 0 means the latter.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "device_test.h"
#include "stream_gate.h"

namespace {

// Both handles are small integers cast to the pointer type, equal to CU_STREAM_LEGACY (1) and
// CU_STREAM_PER_THREAD (2) in the CUDA headers. They are markers for the library to recognise, not
// addresses, so nothing may dereference them.
const CUstream Legacy = reinterpret_cast<CUstream>(std::uintptr_t{1});
const CUstream PerThread = reinterpret_cast<CUstream>(std::uintptr_t{2});

// Fetches an entry point straight from the loaded library, for the suffixed forms that the tests
// below call through local function types. The cast checks nothing, so T must match the real
// signature. dlsym gives null for a missing name, which is why callers assert the result before
// the first call.
template <typename T>
T Own(const char* name) {
    return reinterpret_cast<T>(dlsym(sg::library, name));
}

// Host work that holds its stream until released.
}  // namespace

class DefaultStreams : public DeviceTest {};

// Takes each handle through fill, copy, event, wait and synchronise, then checks what the stream
// reports about itself. The context must be current throughout; the last lines pop it to show that
// the handles mean nothing without one.
TEST_F(DefaultStreams, TheSpecialHandlesWorkWhereAStreamIsTaken) {
    const CUcontext context = WithContext();
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    for (const CUstream on : {Legacy, PerThread}) {
        std::vector<unsigned> out(16, 0);
        // The count is in 32-bit elements, so MiB / 4 of them fill the whole block. The copy below
        // takes 16 * 4 = 64 bytes of it, and out may be read only after the synchronise.
        ASSERT_EQ(sg::cuMemsetD32Async(block, 0x77, MiB / 4, on), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuMemcpyDtoHAsync_v2(out.data(), block, out.size() * 4, on), CUDA_SUCCESS);
        CUevent event = nullptr;
        ASSERT_EQ(sg::cuEventCreate(&event, 0), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuEventRecord(event, on), CUDA_SUCCESS);
        // The stream waits for an event recorded earlier on itself. That work is already ahead in
        // the same queue, so the wait cannot deadlock.
        ASSERT_EQ(sg::cuStreamWaitEvent(on, event, 0), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuStreamSynchronize(on), CUDA_SUCCESS);
        EXPECT_EQ(sg::cuStreamQuery(on), CUDA_SUCCESS);
        EXPECT_EQ(sg::cuEventQuery(event), CUDA_SUCCESS);
        EXPECT_EQ(out, std::vector<unsigned>(16, 0x77));
        CUcontext owner = nullptr;
        ASSERT_EQ(sg::cuStreamGetCtx(on, &owner), CUDA_SUCCESS);
        EXPECT_EQ(owner, context);
        // Starts at a value the call must overwrite; a call that wrote nothing would otherwise
        // pass the check for 0.
        unsigned flags = 99;
        ASSERT_EQ(sg::cuStreamGetFlags(on, &flags), CUDA_SUCCESS);
        EXPECT_EQ(flags, 0u);
        // They name streams no one made, so no one can destroy them.
        EXPECT_EQ(sg::cuStreamDestroy_v2(on), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuEventDestroy_v2(event), CUDA_SUCCESS);
    }
    CUcontext popped = nullptr;
    ASSERT_EQ(sg::cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
    for (const CUstream on : {Legacy, PerThread}) EXPECT_EQ(sg::cuStreamQuery(on), CUDA_ERROR_INVALID_CONTEXT);
}

// A closed gate keeps work pending on this thread's stream, so the queries give a certain answer
// and not one that depends on timing. The legacy stream reports not ready although nothing was
// queued on it, because it waits for the per-thread stream.
TEST_F(DefaultStreams, EachThreadHasItsOwnAndTheLegacyStreamWaitsForIt) {
    const CUcontext context = WithContext();
    Gate gate;
    ASSERT_EQ(sg::cuLaunchHostFunc(PerThread, Gate::Hold, &gate), CUDA_SUCCESS);
    // Queued, not run on the calling thread as the legacy stream's work is.
    EXPECT_EQ(sg::cuStreamQuery(PerThread), CUDA_ERROR_NOT_READY);
    EXPECT_EQ(sg::cuStreamQuery(Legacy), CUDA_ERROR_NOT_READY);
    // Begins as an error, so that a failed cuCtxSetCurrent in the thread cannot pass for a ready
    // stream.
    CUresult otherThread = CUDA_ERROR_UNKNOWN;
    // A new thread has no current context and must set one before the handle means anything.
    // Joining at once makes the query finish while the gate is still shut, and makes otherThread
    // readable here without a race.
    std::thread([&] {
        if (sg::cuCtxSetCurrent(context) == CUDA_SUCCESS) otherThread = sg::cuStreamQuery(PerThread);
    }).join();
    EXPECT_EQ(otherThread, CUDA_SUCCESS);
    // The gate has to open before the synchronise: the null stream waits for the held work, and
    // this thread is the one that releases it.
    gate.Open();
    ASSERT_EQ(sg::cuStreamSynchronize(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamQuery(PerThread), CUDA_SUCCESS);
    EXPECT_NE(gate.ranOn, std::this_thread::get_id());
}

TEST_F(DefaultStreams, PerThreadFormsTakeZeroForTheThreadsOwnStream) {
    WithContext();
    using HostFunc = CUresult (*)(CUstream, CUhostFn, void*);
    using OnStream = CUresult (*)(CUstream);
    const auto launchHostFunc = Own<HostFunc>("cuLaunchHostFunc_ptsz");
    const auto query = Own<OnStream>("cuStreamQuery_ptsz");
    const auto synchronize = Own<OnStream>("cuStreamSynchronize_ptsz");
    ASSERT_TRUE(launchHostFunc && query && synchronize);

    Gate held;
    ASSERT_EQ(launchHostFunc(nullptr, Gate::Hold, &held), CUDA_SUCCESS);
    EXPECT_EQ(query(nullptr), CUDA_ERROR_NOT_READY);
    // 0 and the per-thread handle reach the same held work in these forms, so both report not
    // ready.
    EXPECT_EQ(query(PerThread), CUDA_ERROR_NOT_READY);
    held.Open();
    ASSERT_EQ(synchronize(nullptr), CUDA_SUCCESS);
    EXPECT_NE(held.ranOn, std::this_thread::get_id());

    // The legacy handle still names the legacy stream, whose work runs on
    // the calling thread; so does 0 in the plain forms.
    for (const auto& [call, on] : {std::pair{launchHostFunc, Legacy}, std::pair{sg::cuLaunchHostFunc, CUstream{}}}) {
        Gate legacy;
        // Opened in advance because Hold runs on the calling thread here. With a shut gate the
        // call would block the only thread that could open it.
        legacy.open = true;
        ASSERT_EQ(call(on, Gate::Hold, &legacy), CUDA_SUCCESS);
        EXPECT_EQ(legacy.ranOn, std::this_thread::get_id());
    }
}

TEST_F(DefaultStreams, PerThreadFormsDoWhatTheirBaseDoes) {
    WithContext();
    using CopyIn = CUresult (*)(CUdeviceptr, const void*, size_t, CUstream);
    using CopyOut = CUresult (*)(void*, CUdeviceptr, size_t);
    const auto copyIn = Own<CopyIn>("cuMemcpyHtoDAsync_v2_ptsz");
    const auto copyOut = Own<CopyOut>("cuMemcpyDtoH_v2_ptds");
    ASSERT_TRUE(copyIn && copyOut);
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    const std::vector<unsigned char> in(4096, 0xa5);
    ASSERT_EQ(copyIn(block, in.data(), in.size(), nullptr), CUDA_SUCCESS);
    std::vector<unsigned char> out(in.size());
    // The synchronous form waits for the thread's stream.
    ASSERT_EQ(copyOut(out.data(), block, out.size()), CUDA_SUCCESS);
    EXPECT_EQ(out, in);
    // The block is 1 MiB and the source only 4096 bytes, so the size must be refused before any
    // byte is moved.
    EXPECT_EQ(copyIn(block, in.data(), 2 * MiB, nullptr), CUDA_ERROR_INVALID_VALUE);
    // 8 is neither 0, a special handle nor a stream made here.
    EXPECT_EQ(copyIn(block, in.data(), in.size(), reinterpret_cast<CUstream>(8)), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(DefaultStreams, LookupHandsOutThePerThreadFormWhenAskedFor) {
    // Each row gives the plain symbol a caller asks for and the exported name expected for the
    // legacy and the per-thread choice. A function that takes no stream has the same name in both
    // columns.
    const struct {
        const char* symbol;
        const char* legacy;
        const char* perThread;
    } cases[] = {
        {"cuMemcpyHtoDAsync", "cuMemcpyHtoDAsync_v2", "cuMemcpyHtoDAsync_v2_ptsz"},
        {"cuMemcpyHtoD", "cuMemcpyHtoD_v2", "cuMemcpyHtoD_v2_ptds"},
        {"cuLaunchKernel", "cuLaunchKernel", "cuLaunchKernel_ptsz"},
        {"cuStreamQuery", "cuStreamQuery", "cuStreamQuery_ptsz"},
        {"cuMemAlloc", "cuMemAlloc_v2", "cuMemAlloc_v2"},  // no stream: one form
    };
    for (const auto& c : cases) {
        // Flags of 0 and the explicit legacy flag must lead to the same function; only the
        // per-thread flag selects the last column.
        for (const auto& [flags, expected] :
             {std::pair{cuuint64_t{0}, c.legacy}, std::pair{cuuint64_t{CU_GET_PROC_ADDRESS_LEGACY_STREAM}, c.legacy},
              std::pair{cuuint64_t{CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM}, c.perThread}}) {
            void* function = nullptr;
            ASSERT_EQ(sg::cuGetProcAddress(c.symbol, &function, 12000, flags), CUDA_SUCCESS) << c.symbol;
            EXPECT_EQ(function, dlsym(sg::library, expected)) << c.symbol << " " << flags;
            // Needed beside the comparison: a misspelt expected name makes dlsym return null, and
            // two nulls would compare equal.
            EXPECT_NE(function, nullptr);
        }
    }
}
