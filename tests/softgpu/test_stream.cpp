// Streams and events: order, pending work, timing and waiting.
#include <time.h>

#include <thread>
#include <vector>

#include "device_test.h"
#include "stream_gate.h"

namespace {

// Checks how streams and events order work, report it as pending, time it and wait for it. Each
// test starts with a current context, the benchmark kernel and a block of 1 MiB that kernels and
// copies share. Tests keep a stream busy either with HeldLaunch, which parks it behind a Gate
// until the test opens it, or with SlowLaunch, which makes it last a known time. They then query
// or wait, and read device memory back through Word. A gate must be opened before anything waits
// for its stream, or the wait would never end.
class Streams : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
        mKernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
        ASSERT_EQ(sg::cuMemAlloc(&mBlock, MiB), CUDA_SUCCESS);
    }

    // Flags of 0 make an ordinary stream, one the null stream waits for. Tests that need an
    // independent stream create it themselves.
    CUstream NewStream() {
        CUstream stream = nullptr;
        EXPECT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_SUCCESS);
        return stream;
    }

    CUevent NewEvent(unsigned flags = 0) {
        CUevent event = nullptr;
        EXPECT_EQ(sg::cuEventCreate(&event, flags), CUDA_SUCCESS);
        return event;
    }

    // Work on the stream, held behind the gate until it opens.
    CUresult HeldLaunch(CUstream stream, Gate& gate) {
        // The host function is queued first, so the launch behind it cannot start until the gate
        // opens. The stream gets only the gate's address, so the gate must outlive the queued
        // work. CUDA_SUCCESS is 0, so any other result returns early.
        if (CUresult result = sg::cuLaunchHostFunc(stream, Gate::Hold, &gate)) return result;
        return LaunchDram(mKernel, mBlock, 16, 1, 16, stream);
    }

    // A launch that keeps its stream busy for at least the delay.
    CUresult SlowLaunch(CUstream stream, int milliseconds) {
        // The delay is a setting of the device, not of this launch, and it is not put back here.
        if (!Set("kernel_delay_ms", std::to_string(milliseconds))) return CUDA_ERROR_UNKNOWN;
        return LaunchDram(mKernel, mBlock, 16, 1, 16, stream);
    }

    // A synchronous copy waits for earlier work on ordinary streams, so the word is current
    // without a separate synchronise. For the same reason a call while such a stream is held
    // behind a closed gate would hang. A failed copy is recorded as a test failure.
    unsigned Word(CUdeviceptr address) {
        unsigned value = 0;
        EXPECT_EQ(sg::cuMemcpyDtoH(&value, address, sizeof value), CUDA_SUCCESS);
        return value;
    }

    // SetUp fills both fields; a test that resets the device must fill them again.
    CUfunction mKernel = nullptr;
    CUdeviceptr mBlock = 0;
};

// A queued copy out of pageable host memory takes its bytes before the call
// returns, as the driver stages them: the caller may reuse the buffer at once.
TEST_F(Streams, AQueuedCopyFromPageableMemoryTakesItsBytesBeforeReturning) {
    const CUstream stream = NewStream();
    Gate gate;
    // With the stream held, the copy below cannot have run when the buffer is overwritten, so the
    // test does not hang on timing.
    ASSERT_EQ(sg::cuLaunchHostFunc(stream, Gate::Hold, &gate), CUDA_SUCCESS);
    std::vector<unsigned> host(256, 7);
    ASSERT_EQ(sg::cuMemcpyHtoDAsync(mBlock, host.data(), host.size() * sizeof(unsigned), stream), CUDA_SUCCESS);
    // The copy is still queued here. Had it kept just the pointer, the device would receive 9 and
    // not 7.
    std::fill(host.begin(), host.end(), 9u);
    gate.Open();
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    EXPECT_EQ(Word(mBlock), 7u);
    // Byte 1020 is the last of the 256 words, 255 * 4, so the whole buffer is shown to have been
    // taken.
    EXPECT_EQ(Word(mBlock + 1020), 7u);
}

TEST_F(Streams, WorkRunsInTheOrderItWasQueued) {
    const CUstream stream = NewStream();
    std::vector<unsigned> host(256);
    // Each round fills the same 256 words and copies them on. If the last copy overtook its fill,
    // the target would end up with 99 and not 100.
    for (unsigned round = 1; round <= 100; ++round) {
        ASSERT_EQ(sg::cuMemsetD32Async(mBlock, round, 256, stream), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuMemcpyDtoDAsync(mBlock + 4096, mBlock, 1024, stream), CUDA_SUCCESS);
    }
    // The host buffer is written when the stream gets there, so it must stay alive and unread
    // until the synchronise.
    ASSERT_EQ(sg::cuMemcpyDtoHAsync(host.data(), mBlock + 4096, 1024, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    EXPECT_EQ(host, std::vector<unsigned>(256, 100));
}

TEST_F(Streams, AStreamAndItsLastEventAgreeOnBeingDone) {
    const CUstream stream = NewStream();
    const CUevent event = NewEvent();
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(sg::cuMemsetD32Async(mBlock, round, 256, stream), CUDA_SUCCESS);
        // The same event is recorded anew each round, and a query or wait speaks of its latest
        // recording.
        ASSERT_EQ(sg::cuEventRecord(event, stream), CUDA_SUCCESS);
        if (round % 2 == 0) {
            // Once the last event has happened, the stream has nothing left.
            ASSERT_EQ(sg::cuEventSynchronize(event), CUDA_SUCCESS);
            // No retry is allowed: even a brief gap between the event being done and the stream
            // being done would fail one of the rounds.
            ASSERT_EQ(sg::cuStreamQuery(stream), CUDA_SUCCESS) << "round " << round;
        } else {
            // Once the stream is done, so is every event recorded on it.
            while (sg::cuStreamQuery(stream) == CUDA_ERROR_NOT_READY) std::this_thread::yield();
            ASSERT_EQ(sg::cuEventQuery(event), CUDA_SUCCESS) << "round " << round;
        }
    }
}

TEST_F(Streams, QueriesAreNotReadyWhileWorkIsPending) {
    const CUstream stream = NewStream();
    const CUevent event = NewEvent();
    // An idle stream counts as done, and so does an event that was never recorded.
    EXPECT_EQ(sg::cuStreamQuery(stream), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuEventQuery(event), CUDA_SUCCESS);  // never recorded
    Gate gate;
    ASSERT_EQ(HeldLaunch(stream, gate), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(event, stream), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamQuery(stream), CUDA_ERROR_NOT_READY);
    EXPECT_EQ(sg::cuEventQuery(event), CUDA_ERROR_NOT_READY);
    // The null stream has no work of its own here; it is not ready because it waits for the
    // context's ordinary streams.
    EXPECT_EQ(sg::cuStreamQuery(nullptr), CUDA_ERROR_NOT_READY);
    // The gate has to open before the waits below, since the event was recorded behind the held
    // launch.
    gate.Open();
    ASSERT_EQ(sg::cuEventSynchronize(event), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuEventQuery(event), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamQuery(stream), CUDA_SUCCESS);
}

TEST_F(Streams, EventsTimeTheWorkBetweenThem) {
    const CUstream stream = NewStream();
    const CUevent start = NewEvent(), stop = NewEvent();
    ASSERT_EQ(sg::cuEventRecord(start, stream), CUDA_SUCCESS);
    // The two records enclose the launch in stream order, so its delay of 50 ms is a lower bound
    // for the time between them.
    ASSERT_EQ(SlowLaunch(stream, 50), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(stop, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventSynchronize(stop), CUDA_SUCCESS);
    float milliseconds = 0;
    ASSERT_EQ(sg::cuEventElapsedTime(&milliseconds, start, stop), CUDA_SUCCESS);
    EXPECT_GE(milliseconds, 50.0f);
    // Swapping the events flips the sign, so at least 50 ms turns into at most -50 ms.
    ASSERT_EQ(sg::cuEventElapsedTime(&milliseconds, stop, start), CUDA_SUCCESS);
    EXPECT_LE(milliseconds, -50.0f);
}

TEST_F(Streams, ElapsedTimeRefusesWhatCannotBeTimed) {
    const CUstream stream = NewStream();
    const CUevent start = NewEvent(), stop = NewEvent(), untimed = NewEvent(CU_EVENT_DISABLE_TIMING);
    float milliseconds = 0;
    EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, start, stop), CUDA_ERROR_INVALID_HANDLE);  // not recorded
    // Both of these are recorded ahead of the gate, while stop goes behind it, so stop is the one
    // that is pending at the next check.
    ASSERT_EQ(sg::cuEventRecord(start, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(untimed, stream), CUDA_SUCCESS);
    Gate gate;
    ASSERT_EQ(HeldLaunch(stream, gate), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(stop, stream), CUDA_SUCCESS);
    // A recorded event that has not happened yet gives NOT_READY, unlike the never recorded one
    // above.
    EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, start, stop), CUDA_ERROR_NOT_READY);
    gate.Open();
    ASSERT_EQ(sg::cuEventSynchronize(stop), CUDA_SUCCESS);
    // untimed has been recorded and has happened, yet it carries no time, so it is refused as a
    // handle.
    EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, start, untimed), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuEventElapsedTime(nullptr, start, stop), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, start, reinterpret_cast<CUevent>(0x77)), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, start, stop), CUDA_SUCCESS);
}

TEST_F(Streams, WaitEventOrdersWorkAcrossStreams) {
    const CUstream producer = NewStream(), consumer = NewStream();
    const CUevent ready = NewEvent(CU_EVENT_DISABLE_TIMING);
    // Both words start at 0, so a copy that ran too early would leave 0 in the second.
    ASSERT_EQ(sg::cuMemsetD32(mBlock, 0, 2), CUDA_SUCCESS);
    Gate gate;
    ASSERT_EQ(HeldLaunch(producer, gate), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD32Async(mBlock, 1, 1, producer), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(ready, producer), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamWaitEvent(consumer, ready, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyDtoDAsync(mBlock + 4, mBlock, 4, consumer), CUDA_SUCCESS);
    // Nothing of the consumer's own is held back. It is pending only through the event, which sits
    // behind the producer's gate.
    EXPECT_EQ(sg::cuStreamQuery(consumer), CUDA_ERROR_NOT_READY);
    gate.Open();
    ASSERT_EQ(sg::cuStreamSynchronize(consumer), CUDA_SUCCESS);
    EXPECT_EQ(Word(mBlock + 4), 1u);  // copied only after the producer wrote it
    // The event has already happened, so it is the non-zero flags that are refused.
    EXPECT_EQ(sg::cuStreamWaitEvent(consumer, ready, 1), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Streams, NullStreamWaitsForTheContextsOtherWork) {
    const CUstream stream = NewStream();
    ASSERT_EQ(sg::cuMemsetD32(mBlock, 0, 1), CUDA_SUCCESS);
    // The 100 ms launch keeps the fill queued, so a read that did not wait would most likely still
    // find 0.
    ASSERT_EQ(SlowLaunch(stream, 100), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD32Async(mBlock, 5, 1, stream), CUDA_SUCCESS);
    EXPECT_EQ(Word(mBlock), 5u);  // a synchronous copy runs on the null stream
    const CUevent event = NewEvent();
    ASSERT_EQ(sg::cuEventRecord(event, nullptr), CUDA_SUCCESS);
    // The read above drained the stream, so nothing is left for this event to wait for and it is
    // done at once.
    EXPECT_EQ(sg::cuEventQuery(event), CUDA_SUCCESS);
    ASSERT_EQ(LaunchDram(mKernel, mBlock, 16, 1, 16, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamSynchronize(nullptr), CUDA_SUCCESS);
}

TEST_F(Streams, NullStreamDoesNotWaitForNonBlockingStreams) {
    CUstream independent = nullptr;
    // NewStream passes no flags, so this stream is created here with CU_STREAM_NON_BLOCKING.
    ASSERT_EQ(sg::cuStreamCreate(&independent, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    // Were the null stream to wait for it, the synchronous work below would
    // never end.
    Gate gate;
    ASSERT_EQ(HeldLaunch(independent, gate), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD32(mBlock + 4096, 3, 1), CUDA_SUCCESS);  // apart from what the kernel reads
    EXPECT_EQ(Word(mBlock + 4096), 3u);
    // The null stream reports itself done even though the independent stream is still held.
    EXPECT_EQ(sg::cuStreamQuery(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamQuery(independent), CUDA_ERROR_NOT_READY);
    // Opening the gate must come before the context's synchronise, which does wait for this
    // stream.
    gate.Open();
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);  // the context waits for every stream
    EXPECT_EQ(sg::cuStreamQuery(independent), CUDA_SUCCESS);
}

TEST_F(Streams, DestroyFinishesQueuedWork) {
    const CUstream stream = NewStream();
    ASSERT_EQ(sg::cuMemsetD32(mBlock, 0, 1), CUDA_SUCCESS);
    ASSERT_EQ(SlowLaunch(stream, 100), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD32Async(mBlock, 9, 1, stream), CUDA_SUCCESS);
    // The launch and the fill are still queued when the stream is destroyed. Were they dropped,
    // the word would stay 0.
    ASSERT_EQ(sg::cuStreamDestroy(stream), CUDA_SUCCESS);
    EXPECT_EQ(Word(mBlock), 9u);
    // The handle is dead from here on, both for a second destroy and for new work.
    EXPECT_EQ(sg::cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuMemsetD32Async(mBlock, 1, 1, stream), CUDA_ERROR_INVALID_HANDLE);
}

// Counts processor time of the calling thread alone, which stands still while the thread sleeps;
// elapsed time could not tell sleeping from spinning. 1 s and 500000000 ns give 1500.0.
double ThreadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST_F(Streams, BlockingSyncMakesTheWaitingThreadSleep) {
    // SetUp already made a context without the blocking flag. The reset discards it along with the
    // module and the block, so the steps below build them all again.
    sg::softgpuReset();
    ASSERT_EQ(sg::cuInit(0), CUDA_SUCCESS);
    WithContext(CU_CTX_SCHED_BLOCKING_SYNC);
    mKernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
    ASSERT_EQ(sg::cuMemAlloc(&mBlock, MiB), CUDA_SUCCESS);
    const CUstream stream = NewStream();
    ASSERT_EQ(SlowLaunch(stream, 300), CUDA_SUCCESS);
    const double before = ThreadCpuMilliseconds();
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    // The wait lasts about 300 ms. A thread that spins would burn roughly that much, a sleeping
    // one far less than 100.
    EXPECT_LT(ThreadCpuMilliseconds() - before, 100.0);

    // The same bound for waiting on an event, which asks for a blocking wait through a flag of its
    // own.
    const CUevent event = NewEvent(CU_EVENT_BLOCKING_SYNC);
    ASSERT_EQ(SlowLaunch(stream, 300), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(event, stream), CUDA_SUCCESS);
    const double start = ThreadCpuMilliseconds();
    ASSERT_EQ(sg::cuEventSynchronize(event), CUDA_SUCCESS);
    EXPECT_LT(ThreadCpuMilliseconds() - start, 100.0);
}

TEST_F(Streams, RefusesBadHandlesAndFlags) {
    CUstream stream = nullptr;
    CUevent event = nullptr;
    EXPECT_EQ(sg::cuStreamCreate(&stream, 2), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuStreamCreate(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuEventCreate(&event, 8), CUDA_ERROR_INVALID_VALUE);
    // CUDA accepts the interprocess flag only together with CU_EVENT_DISABLE_TIMING; here it is
    // given alone.
    EXPECT_EQ(sg::cuEventCreate(&event, CU_EVENT_INTERPROCESS), CUDA_ERROR_INVALID_VALUE);
    const auto bogusStream = reinterpret_cast<CUstream>(0x4242);
    const auto bogusEvent = reinterpret_cast<CUevent>(0x4242);
    EXPECT_EQ(sg::cuStreamQuery(bogusStream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuStreamSynchronize(bogusStream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuEventQuery(bogusEvent), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuEventRecord(bogusEvent, nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuEventDestroy(bogusEvent), CUDA_ERROR_INVALID_HANDLE);
    // A stream handle is not an event handle.
    stream = NewStream();
    // The number is a live handle this time, but of another kind, so the lookup must keep the
    // kinds apart.
    EXPECT_EQ(sg::cuEventQuery(reinterpret_cast<CUevent>(stream)), CUDA_ERROR_INVALID_HANDLE);
    // An event is recorded only into a stream of its own context.
    event = NewEvent();
    // A second context becomes current, so the next stream belongs to it while the event stays
    // with the first.
    WithContext();
    const CUstream other = NewStream();
    EXPECT_EQ(sg::cuEventRecord(event, other), CUDA_ERROR_INVALID_HANDLE);
    // Destroying the event still works with the other context current; after that its handle is
    // refused.
    EXPECT_EQ(sg::cuEventDestroy(event), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuEventSynchronize(event), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Streams, ManyThreadsShareOneStream) {
    const CUstream stream = NewStream();
    // The current context is kept for each thread, and a new thread starts with none, so the
    // test's own is fetched here for the workers to push.
    const CUcontext context = [] {
        CUcontext current = nullptr;
        sg::cuCtxGetCurrent(&current);
        return current;
    }();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it; the rest goes by reference, which
        // holds since the threads are joined before the test ends. A failed ASSERT leaves only
        // this thread's function.
        threads.emplace_back([&, t] {
            ASSERT_EQ(sg::cuCtxPushCurrent(context), CUDA_SUCCESS);
            for (int i = 0; i < 50; ++i) {
                // Each thread writes a word of its own, 4 * t bytes in. Its own fills run in
                // order, so the last value, 49, must remain however the threads interleave.
                ASSERT_EQ(sg::cuMemsetD32Async(mBlock + 4 * t, i, 1, stream), CUDA_SUCCESS);
                ASSERT_EQ(LaunchDram(mKernel, mBlock, 64, 1, 64, stream), CUDA_SUCCESS);
            }
            ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
            ASSERT_EQ(sg::cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(Word(mBlock + 4 * t), 49u);
    // 4 threads * 50 launches * 64 items * 16 bytes = 204800; a launch lost or counted twice would
    // change the sum.
    EXPECT_EQ(Query("kernel_bytes_read"), 4 * 50 * 64 * 16);
}

}  // namespace
