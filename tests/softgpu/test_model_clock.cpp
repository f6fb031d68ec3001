// The modelled clock: events report the time the device's work would take at
// the nominal bandwidth, whatever the host was doing meanwhile.
#include <cstdint>
#include <string>

#include "device_test.h"

namespace {

// Checks that the time between two events follows a formula, a fixed latency for an operation plus
// its bytes over the bandwidth, and leaves host time out. The fixture selects the modelled clock,
// finds a kernel and creates one pair of events; Timed() records them around queued work, and
// Modelled() gives the time to compare with. The tests put launches, interpreted kernels, copies
// and fills through that pair, then spread it over two streams, and end with the settings
// themselves. Modelled() holds only while the bandwidth set in SetUp() is in force.
class ModelClock : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // A byte a nanosecond, so that every expected time reads as bytes.
        ASSERT_TRUE(Set("clock", "model"));
        ASSERT_TRUE(Set("bandwidth", "1000000000"));
        WithContext();
        mKernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
        ASSERT_EQ(sg::cuEventCreate(&mStart, 0), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuEventCreate(&mEnd, 0), CUDA_SUCCESS);
    }

    // Milliseconds between events recorded around what work() queues.
    template <typename Work>
    float Timed(Work work) {
        // The checks in here are EXPECT, since ASSERT returns without a value and cannot stand in
        // a function that returns float. Both events go to the null stream, so work() has to queue
        // there too for them to enclose it.
        EXPECT_EQ(sg::cuEventRecord(mStart, nullptr), CUDA_SUCCESS);
        work();
        EXPECT_EQ(sg::cuEventRecord(mEnd, nullptr), CUDA_SUCCESS);
        // The elapsed time can be had only once both events have completed; waiting for the later
        // one covers both.
        EXPECT_EQ(sg::cuEventSynchronize(mEnd), CUDA_SUCCESS);
        // No expected time is negative, so a query that fails cannot pass for a measurement.
        float milliseconds = -1;
        EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, mStart, mEnd), CUDA_SUCCESS);
        return milliseconds;
    }

    // One operation's latency of 5000 ns plus a nanosecond a byte, in milliseconds: 4 MiB give
    // 5000 + 4194304 ns, or 4.199304 ms.
    static float Modelled(double bytes) { return static_cast<float>((5000 + bytes) / 1e6); }

    CUfunction mKernel = nullptr;
    CUevent mStart = nullptr;
    CUevent mEnd = nullptr;
};

TEST_F(ModelClock, BenchmarkLaunchesTakeTheirBytesAtTheBandwidthTheSlowOnesFactorTimes) {
    CUdeviceptr block = 0;
    // The first allocation lies at the arena's base.
    ASSERT_EQ(sg::cuMemAlloc(&block, 4 * MiB), CUDA_SUCCESS);
    // A work item is 16 bytes, so the block holds 262144 of them, and a grid of count / 256 = 1024
    // blocks of 256 threads reads it once.
    const unsigned count = 4 * MiB / 16;
    const struct {
        const char* what;
        const char* slowRegion;
        const char* delayMs;
        CUdeviceptr address;
        unsigned count, grid, threads;
        // A region given as offset:length:factor adds factor - 1 times the bytes read from it.
        // Under 1M:2M:3 two passes read 4 MiB of slow memory, so 8 MiB count as 8 + 2 * 4 = 16.
        // Under 0:1M:5 the 1280 blocks run past the end and read the first MiB again: 5 + 4 + 4 =
        // 13 MiB. A count of 0 leaves the latency alone, 0.005 ms.
        double bytes;  // weighted by slowness
    } cases[] = {
        {"two passes", "", "0", block, count, count / 256 * 2, 256, 8.0 * MiB},
        {"two passes, half of them slow", "1M:2M:3", "0", block, count, count / 256 * 2, 256, 8.0 * MiB + 2 * 4 * MiB},
        {"half a pass, all of it slow", "1M:2M:3", "0", block + MiB, count / 2, count / 256, 128, 3 * 2.0 * MiB},
        {"a pass and a quarter", "0:1M:5", "0", block, count, count / 256 * 5 / 4, 256,
         5.0 * MiB + 4 * 1.0 * MiB + 4 * 1.0 * MiB},
        {"host time spent meanwhile", "", "40", block, count, count / 256, 256, 4.0 * MiB},
        {"no work items' reads", "", "0", block, 0, 1, 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Set("slow_region", c.slowRegion));
        // The 40 ms of one case dwarf the 4.2 ms expected there, so a clock that let host time in
        // would plainly fail.
        ASSERT_TRUE(Set("kernel_delay_ms", c.delayMs));
        const float milliseconds =
            Timed([&] { ASSERT_EQ(LaunchDram(mKernel, c.address, c.count, c.grid, c.threads), CUDA_SUCCESS); });
        EXPECT_FLOAT_EQ(milliseconds, Modelled(c.bytes));
    }
}

// Interpreted kernels take the bytes they load and store, the loads from a
// slow region factor times; however many threads share the work.
TEST_F(ModelClock, InterpretedLaunchesTakeTheBytesTheyMove) {
    CUmodule module = nullptr;
    const std::string path = std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx";
    ASSERT_EQ(sg::cuModuleLoad(&module, path.c_str()), CUDA_SUCCESS);
    const CUfunction fill = Function(module, "FillPatternKernel");
    const CUfunction check = Function(module, "CheckPatternKernel");
    CUdeviceptr result = 0, block = 0;
    // Allocated first so that it lies at the arena's base: block - result is then the block's
    // offset in the arena, which is what a slow region is given in.
    ASSERT_EQ(sg::cuMemAlloc(&result, 64), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    unsigned count = MiB / 16, kind = 0, invert = 0;
    std::uint64_t seed = 0;
    // The arrays hold the addresses of these locals, so the locals must live through the launches.
    // The check takes the fill's parameters, and the result's address after them.
    void* fillArguments[] = {&block, &count, &kind, &seed, &invert};
    void* checkArguments[] = {&block, &count, &kind, &seed, &invert, &result};
    auto launch = [](CUfunction f, void** arguments) {
        ASSERT_EQ(sg::cuLaunchKernel(f, 64, 1, 1, 256, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
    };
    // The second half of the block reads three times slower.
    const std::string half = std::to_string(block - result + MiB / 2) + ":" + std::to_string(MiB / 2) + ":3";
    const struct {
        const char* slowRegion;
        const char* threads;
        // The factor weighs loads only, so the fill's stores stay at 1 MiB, while the check counts
        // half a MiB once and the other half three times, 2 MiB in all.
        double fillBytes, checkBytes;
    } cases[] = {
        {"", "1", MiB, MiB},
        {"", "4", MiB, MiB},
        {half.c_str(), "3", MiB, MiB / 2 + 3 * MiB / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slowRegion);
        ASSERT_TRUE(Set("slow_region", c.slowRegion));
        ASSERT_TRUE(Set("kernel_threads", c.threads));
        // The fill goes first because the check reads the pattern it writes. Near 1 ms the float
        // comparison allows less than half a nanosecond, so even one byte too many would show.
        EXPECT_FLOAT_EQ(Timed([&] { launch(fill, fillArguments); }), Modelled(c.fillBytes));
        EXPECT_FLOAT_EQ(Timed([&] { launch(check, checkArguments); }), Modelled(c.checkBytes));
    }
}

TEST_F(ModelClock, CopiesAndFillsTakeTheirBytes) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 2 * MiB), CUDA_SUCCESS);
    std::string host(MiB, 'x');
    EXPECT_FLOAT_EQ(Timed([&] { ASSERT_EQ(sg::cuMemcpyHtoD(block, host.data(), MiB), CUDA_SUCCESS); }), Modelled(MiB));
    // The count is in 32-bit words: MiB / 2 of them are 2 MiB, the whole block.
    EXPECT_FLOAT_EQ(Timed([&] { ASSERT_EQ(sg::cuMemsetD32(block, 7, MiB / 2), CUDA_SUCCESS); }), Modelled(2.0 * MiB));
    // Two operations, a latency each.
    EXPECT_FLOAT_EQ(Timed([&] {
                        // Modelled() adds one latency and the 5000 in its argument is the second,
                        // so the pair takes 10000 + 1048576 + 1000 ns.
                        ASSERT_EQ(sg::cuMemcpyDtoH(host.data(), block, MiB), CUDA_SUCCESS);
                        ASSERT_EQ(sg::cuMemsetD8(block, 1, 1000), CUDA_SUCCESS);
                    }),
                    Modelled(5000 + MiB + 1000));
    // Nothing queued between the events: no time.
    EXPECT_EQ(Timed([] {}), 0.0f);
}

// The events of two streams read one clock.
TEST_F(ModelClock, StreamsShareTheDevicesTime) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    CUstream other = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&other, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(mStart, other), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamSynchronize(other), CUDA_SUCCESS);
    ASSERT_EQ(LaunchDram(mKernel, block, MiB / 16, MiB / 16 / 256, 256, other), CUDA_SUCCESS);
    // Waiting here ends the launch before the other event is recorded on the null stream, so the
    // order does not rest on how the two streams are interleaved.
    ASSERT_EQ(sg::cuStreamSynchronize(other), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(mEnd, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventSynchronize(mEnd), CUDA_SUCCESS);
    float milliseconds = -1;
    ASSERT_EQ(sg::cuEventElapsedTime(&milliseconds, mStart, mEnd), CUDA_SUCCESS);
    EXPECT_FLOAT_EQ(milliseconds, Modelled(MiB));
    EXPECT_EQ(sg::cuStreamDestroy(other), CUDA_SUCCESS);
}

TEST_F(ModelClock, SettingsTakeTheClocksNamesAndAPositiveBandwidth) {
    EXPECT_EQ(Query("clock"), 1);
    EXPECT_EQ(Query("bandwidth"), 1000000000);
    EXPECT_TRUE(Set("bandwidth", "16G"));
    // The suffix is binary, 16 * 2^30, unlike the decimal default of 16000000000 checked at the
    // end, so the two cannot be mistaken for each other.
    EXPECT_EQ(Query("bandwidth"), 16LL << 30);
    EXPECT_FALSE(Set("bandwidth", "0"));
    EXPECT_FALSE(Set("clock", "wall"));
    EXPECT_FALSE(Set("clock", ""));
    EXPECT_TRUE(Set("clock", "real"));
    EXPECT_EQ(Query("clock"), 0);
    // A reset brings back the clock of the environment: the real one.
    sg::softgpuReset();
    EXPECT_EQ(Query("clock"), 0);
    EXPECT_EQ(Query("bandwidth"), 16000000000);
}

}  // namespace
