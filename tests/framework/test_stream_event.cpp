/*
 * Runs streams and events against the software device: timing a kernel launch, ordering work
 * across streams, and keeping state right when a call is refused. A launch goes to a stream,
 * events recorded on that stream mark points in its work, and waiting on or querying an event
 * tells whether the work before it has finished. Refusals are provoked by closed objects or by
 * faults set on a named driver function. Call counts taken before and after a step show whether
 * the driver was reached, and the stored error code shows which result was kept.
 */
#include <gtest/gtest.h>

#include "framework_on_softgpu.h"
#include "slot_override.h"
#include "stream_gate.h"
#include "test_module_texts.h"
#include "unit_TCudaDriverEvent_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"

namespace {

using StreamsAndEvents = FrameworkInContext;

// The benchmark kernel bound and given a block of device memory.
class BenchmarkLaunch {
public:
    // Failures are reported with EXPECT because the ASSERT macros return from the function, which
    // a constructor does not allow. The count is in elements of 16 bytes, so a block of 1 << 20
    // bytes gives 65536. Both parameters are passed by address, and as members they outlive the
    // constructor.
    BenchmarkLaunch(TCudaDriverDevice& device, std::int64_t problemSize, std::size_t blockBytes) {
        EXPECT_TRUE(module.LoadFile(KernelModulePath())) << module.CudaErrorString();
        EXPECT_TRUE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel")) << kernel.CudaErrorString();
        EXPECT_EQ(cudadriver::cuMemAlloc(&block, blockBytes), CUDA_SUCCESS);
        count = static_cast<unsigned int>(blockBytes / 16);
        kernel.SetParameterCount(2);
        kernel.SetParameter(0, &block);
        kernel.SetParameter(1, &count);
        kernel.Parameters().SetProblemSize(problemSize);
        EXPECT_TRUE(kernel.Parameters().CalculateOptimalDimensions());
    }
    // Synchronizing comes first so that no launch still uses the block or the module's code when
    // they are released. It also means that this destructor blocks until all work queued in the
    // context can finish.
    ~BenchmarkLaunch() {
        cudadriver::cuCtxSynchronize();
        cudadriver::cuMemFree(block);
        module.Unload();
    }

    TCudaDriverModule module;
    TCudaDriverKernel kernel;
    CUdeviceptr block = 0;
    unsigned int count = 0;
};

TEST_F(StreamsAndEvents, ALaunchTimedBetweenTwoEvents) {
    BenchmarkLaunch launch(device, std::int64_t{1} << 22, 1 << 20);
    TCudaDriverStream stream;
    TCudaDriverEvent start;
    TCudaDriverEvent stop;
    ASSERT_TRUE(stream.Open()) << stream.CudaErrorString();
    ASSERT_TRUE(start.Open(false, false));
    ASSERT_TRUE(stop.Open(false, false));
    launch.kernel.SetStream(&stream);

    // The application's sequence for one timed run.
    ASSERT_TRUE(stream.RecordEvent(start)) << stream.CudaErrorString();
    // Waiting here puts the start mark behind us before the launch is issued, so the interval
    // covers the launch and not earlier work in the stream.
    ASSERT_TRUE(start.WaitFor()) << start.CudaErrorString();
    ASSERT_TRUE(launch.kernel.Launch()) << launch.kernel.CudaErrorString();
    ASSERT_TRUE(stream.RecordEvent(stop));
    ASSERT_TRUE(stop.WaitFor());
    // A negative start value makes the check for zero or more fail if Interval reports success
    // without writing a result.
    float milliseconds = -1.0f;
    ASSERT_TRUE(start.Interval(milliseconds, stop)) << start.CudaErrorString();
    EXPECT_GE(milliseconds, 0.0f);
    EXPECT_EQ(start.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_TRUE(start.HasHappened());
    EXPECT_TRUE(stop.HasHappened());
    EXPECT_TRUE(stream.WaitForDone());
    EXPECT_TRUE(stream.IsDone());

    // The reverse interval is the same time, negated.
    float reverse = 0.0f;
    ASSERT_TRUE(stop.Interval(reverse, start));
    EXPECT_FLOAT_EQ(reverse, -milliseconds);

    EXPECT_TRUE(stop.Close());
    EXPECT_TRUE(start.Close());
    EXPECT_TRUE(stream.Close());
}

TEST_F(StreamsAndEvents, ClosedObjectsAreRefusedWithoutADriverCall) {
    TCudaDriverStream stream;
    TCudaDriverEvent event;
    TCudaDriverEvent closed;
    // An arbitrary value that must survive the refused Interval, checked at the end of the test.
    float milliseconds = 7.0f;
    EXPECT_FALSE(stream.Close());
    EXPECT_FALSE(stream.IsDone());
    EXPECT_FALSE(stream.WaitForDone());
    EXPECT_FALSE(stream.RecordEvent(event));
    EXPECT_FALSE(event.Close());
    EXPECT_FALSE(event.HasHappened());
    EXPECT_FALSE(event.WaitFor());
    EXPECT_FALSE(event.Interval(milliseconds, closed));
    // The refusals above leave the initial code in place, which differs from CUDA_SUCCESS and so
    // shows that no driver result was stored.
    EXPECT_EQ(stream.CudaErrorCode(), NO_CUDA_ERROR);
    EXPECT_EQ(event.CudaErrorCode(), NO_CUDA_ERROR);

    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(event.Open(false, false));
    // With the stream and one event now open, the closed event argument alone must cause the
    // refusals below. The counts prove they happen before the driver is called.
    const long long records = Calls("cuEventRecord");
    const long long waits = Calls("cuStreamWaitEvent");
    EXPECT_FALSE(stream.RecordEvent(closed));
    EXPECT_FALSE(stream.WaitForEvent(closed));
    EXPECT_EQ(Calls("cuEventRecord"), records);
    EXPECT_EQ(Calls("cuStreamWaitEvent"), waits);
    EXPECT_EQ(closed.CudaErrorCode(), NO_CUDA_ERROR);
    EXPECT_EQ(milliseconds, 7.0f);
}

TEST_F(StreamsAndEvents, IntervalToAClosedEndEventLeavesTheStartsCodeUntouched) {
    TCudaDriverStream stream;
    TCudaDriverEvent start;
    TCudaDriverEvent stop;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(start.Open(false, false));
    ASSERT_TRUE(stream.RecordEvent(start));
    // Left by the last driver call: a wait that was refused.
    Fault("cuEventSynchronize", 1, CUDA_ERROR_LAUNCH_FAILED);
    // The injected failure gives start a distinctive code, so an Interval that cleared or replaced
    // it would be noticed.
    EXPECT_FALSE(start.WaitFor());
    ASSERT_EQ(start.CudaErrorCode(), CUDA_ERROR_LAUNCH_FAILED);
    float milliseconds = 3.5f;
    const long long elapsed = Calls("cuEventElapsedTime");
    EXPECT_FALSE(start.Interval(milliseconds, stop));
    EXPECT_EQ(start.CudaErrorCode(), CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(Calls("cuEventElapsedTime"), elapsed);
    EXPECT_EQ(milliseconds, 3.5f);
}

TEST_F(StreamsAndEvents, PendingWorkReadsNotReady) {
    TCudaDriverStream stream;
    TCudaDriverEvent done;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(done.Open(false, false));
    // An idle stream is done.
    EXPECT_TRUE(stream.IsDone());
    EXPECT_EQ(stream.CudaErrorCode(), CUDA_SUCCESS);

    // A launch held behind work that waits until the test lets it go.
    Gate gate;
    // Work in a stream runs in order, so the launch and the event queued after this host function
    // cannot finish while it blocks. The gate must open before launch is destroyed, because that
    // destructor synchronizes the context.
    ASSERT_EQ(cudadriver::cuLaunchHostFunc(stream.Handle(), Gate::Hold, &gate), CUDA_SUCCESS);
    BenchmarkLaunch launch(device, 1024, 1 << 16);
    launch.kernel.SetStream(&stream);
    ASSERT_TRUE(launch.kernel.Launch());
    ASSERT_TRUE(stream.RecordEvent(done));
    EXPECT_FALSE(stream.IsDone());
    EXPECT_EQ(stream.CudaErrorCode(), CUDA_ERROR_NOT_READY);
    EXPECT_FALSE(done.HasHappened());
    EXPECT_EQ(done.CudaErrorCode(), CUDA_ERROR_NOT_READY);

    gate.Open();
    ASSERT_TRUE(stream.WaitForDone());
    EXPECT_TRUE(stream.IsDone());
    EXPECT_TRUE(done.HasHappened());
}

// One combination of Open arguments with the driver flags it must give: blocking adds 1, disabled
// timing adds 2, and both together make 3.
struct FlagCase {
    bool blocking;
    bool timingDisabled;
    unsigned int flags;
};

TEST_F(StreamsAndEvents, EventFlagsFollowTheOpenArguments) {
    // Both variables are static because the spy is converted to a plain function pointer and so
    // cannot capture locals.
    static unsigned int passed;
    static cudadriver::cuEventCreate_t original;
    original = cudadriver::cuEventCreate;
    const FlagCase cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.flags);
        TCudaDriverEvent event;
        {
            SlotOverride spy(
                cudadriver::cuEventCreate, +[](CUevent* made, unsigned int flags) {
                    passed = flags;
                    // The call goes through the saved pointer, since the slot itself leads back to
                    // this spy while the override is in place.
                    return original(made, flags);
                });
            ASSERT_TRUE(event.Open(c.blocking, c.timingDisabled));
        }
        EXPECT_EQ(passed, c.flags);
        EXPECT_EQ(event.IsBlocking(), c.blocking);
        EXPECT_EQ(event.HasTimingDisabled(), c.timingDisabled);
        // Open again is refused and keeps the flags of the first.
        EXPECT_FALSE(event.Open(!c.blocking, !c.timingDisabled));
        EXPECT_EQ(event.IsBlocking(), c.blocking);
        EXPECT_EQ(event.HasTimingDisabled(), c.timingDisabled);
    }
}

TEST_F(StreamsAndEvents, AnEventWithoutTimingCannotGiveAnInterval) {
    TCudaDriverStream stream;
    TCudaDriverEvent start;
    TCudaDriverEvent stop;
    ASSERT_TRUE(stream.Open());
    // Only start lacks timing; one such event of the pair is enough to make the interval fail.
    ASSERT_TRUE(start.Open(true, true));
    ASSERT_TRUE(stop.Open(false, false));
    ASSERT_TRUE(stream.RecordEvent(start));
    ASSERT_TRUE(stream.RecordEvent(stop));
    // Once stop has completed, so has start, which was recorded earlier in the same stream. The
    // failure below therefore cannot come from unfinished work.
    ASSERT_TRUE(stop.WaitFor());
    float milliseconds = 0;
    EXPECT_FALSE(start.Interval(milliseconds, stop));
    EXPECT_EQ(start.CudaErrorCode(), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(StreamsAndEvents, ARefusedCreateKeepsTheNewFlagsAndStaysClosed) {
    TCudaDriverEvent event;
    Fault("cuEventCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(event.Open(true, false));
    EXPECT_FALSE(event.IsOpen());
    // The blocking flag is taken over even though the create failed, so the flags alone do not
    // tell whether an event is open.
    EXPECT_TRUE(event.IsBlocking());
    EXPECT_EQ(event.CudaErrorCode(), CUDA_ERROR_OUT_OF_MEMORY);
    // A second try sets the flags anew.
    ASSERT_TRUE(event.Open(false, true));
    EXPECT_FALSE(event.IsBlocking());
    EXPECT_TRUE(event.HasTimingDisabled());
}

TEST_F(StreamsAndEvents, ReopeningAfterCloseCreatesANewDriverObject) {
    TCudaDriverStream stream;
    TCudaDriverEvent event;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(event.Open(false, false));
    const long long streamCreates = Calls("cuStreamCreate");
    const long long eventCreates = Calls("cuEventCreate");
    const CUstream oldStream = stream.Handle();
    ASSERT_TRUE(stream.Close());
    ASSERT_TRUE(event.Close());
    // Close leaves the old handle value in place, so a handle that is not null is no sign of an
    // open stream; IsOpen has to be asked.
    EXPECT_EQ(stream.Handle(), oldStream);
    EXPECT_FALSE(stream.IsOpen());
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(event.Open(false, false));
    // The calls are counted rather than the handles compared, because a driver may give a new
    // object the address of a freed one.
    EXPECT_EQ(Calls("cuStreamCreate"), streamCreates + 1);
    EXPECT_EQ(Calls("cuEventCreate"), eventCreates + 1);
    EXPECT_NE(stream.Handle(), nullptr);
    EXPECT_TRUE(stream.IsDone());
    EXPECT_TRUE(stream.RecordEvent(event));
    EXPECT_TRUE(event.WaitFor());
}

TEST_F(StreamsAndEvents, RefusedClosesKeepThemOpen) {
    TCudaDriverStream stream;
    TCudaDriverEvent event;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(event.Open(false, false));
    Fault("cuStreamDestroy", 1, CUDA_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(stream.Close());
    // The driver object still exists after a failed destroy, so staying open keeps it within reach
    // of a later Close.
    EXPECT_TRUE(stream.IsOpen());
    EXPECT_EQ(stream.CudaErrorCode(), CUDA_ERROR_INVALID_HANDLE);
    Fault("cuEventDestroy", 1, CUDA_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(event.Close());
    EXPECT_TRUE(event.IsOpen());
}

TEST_F(StreamsAndEvents, DestroyingOpenObjectsReleasesTheirDriverObjects) {
    const long long streamDestroys = Calls("cuStreamDestroy");
    const long long eventDestroys = Calls("cuEventDestroy");
    {
        TCudaDriverStream stream;
        TCudaDriverEvent event;
        ASSERT_TRUE(stream.Open());
        ASSERT_TRUE(event.Open(false, false));
    }
    // Neither object was closed by hand, so the one extra destroy call for each comes from the
    // destructors at the end of the block.
    EXPECT_EQ(Calls("cuStreamDestroy"), streamDestroys + 1);
    EXPECT_EQ(Calls("cuEventDestroy"), eventDestroys + 1);
}

TEST_F(StreamsAndEvents, WorkOfOneStreamWaitsForAnEventOfAnother) {
    BenchmarkLaunch launch(device, std::int64_t{1} << 20, 1 << 20);
    TCudaDriverStream first;
    TCudaDriverStream second;
    TCudaDriverEvent firstDone;
    TCudaDriverEvent secondDone;
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(firstDone.Open(false, false));
    ASSERT_TRUE(secondDone.Open(false, false));
    launch.kernel.SetStream(&first);
    ASSERT_TRUE(launch.kernel.Launch());
    ASSERT_TRUE(first.RecordEvent(firstDone));
    // This is the only link between the two streams. Without it, secondDone could complete while
    // the launch in the first stream was still running.
    ASSERT_TRUE(second.WaitForEvent(firstDone)) << second.CudaErrorString();
    ASSERT_TRUE(second.RecordEvent(secondDone));
    // The test waits for the second stream's event alone, so finding firstDone complete afterwards
    // shows that the dependency held.
    ASSERT_TRUE(secondDone.WaitFor());
    // The second stream's event came after the first stream's work.
    EXPECT_TRUE(firstDone.HasHappened());
    float milliseconds = -1;
    ASSERT_TRUE(firstDone.Interval(milliseconds, secondDone));
    EXPECT_GE(milliseconds, 0.0f);
}

}  // namespace
