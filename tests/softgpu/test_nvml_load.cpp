// What the management library reports of the device's work: clocks, power,
// temperature, utilisation and clock-event reasons while the device is idle,
// busy or throttled, and the violation time that throttled reads add.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "nvml_test.h"

namespace {

struct Reading {
    unsigned long long reasons = 0;
    unsigned memoryMHz = 0, smMHz = 0, graphicsMHz = 0;
    unsigned milliwatts = 0, temperature = 0;
    nvmlUtilization_t utilization{};
};

class NvmlLoad : public NvmlTest {
protected:
    void SetUp() override {
        NvmlTest::SetUp();
        WithContext();
        mModule = LoadTestModule();
        mKernel = Function(mModule, "BenchMarkDRAMKernel");
        ASSERT_EQ(sg::cuMemAlloc(&mBlock, 4 * MiB), CUDA_SUCCESS);  // at the arena's base
        ASSERT_EQ(sg::cuStreamCreate(&mStream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    }

    static Reading Read(nvmlDevice_t device) {
        Reading r;
        EXPECT_EQ(nv::nvmlDeviceGetCurrentClocksEventReasons(device, &r.reasons), nvml::Success);
        EXPECT_EQ(nv::nvmlDeviceGetClockInfo(device, nvml::ClockMemory, &r.memoryMHz), nvml::Success);
        EXPECT_EQ(nv::nvmlDeviceGetClockInfo(device, nvml::ClockSm, &r.smMHz), nvml::Success);
        EXPECT_EQ(nv::nvmlDeviceGetClock(device, nvml::ClockGraphics, nvml::ClockIdCurrent, &r.graphicsMHz),
                  nvml::Success);
        EXPECT_EQ(nv::nvmlDeviceGetPowerUsage(device, &r.milliwatts), nvml::Success);
        EXPECT_EQ(nv::nvmlDeviceGetTemperature(device, nvml::TemperatureGpu, &r.temperature), nvml::Success);
        EXPECT_EQ(nv::nvmlDeviceGetUtilizationRates(device, &r.utilization), nvml::Success);
        return r;
    }

    static unsigned MaxClock(nvmlDevice_t device, nvmlClockType_t type) {
        unsigned mhz = 0;
        EXPECT_EQ(nv::nvmlDeviceGetMaxClockInfo(device, type, &mhz), nvml::Success);
        return mhz;
    }

    // Reads the device while work that launch() queues on the stream is seen
    // running the whole time: softgpuQuery(running) is above zero before the
    // reading and after it. Work that ends before it is seen, or while it is
    // read, is launched again, held twice as long; so nothing depends on how
    // fast the host is (work never seen running shows as the test's timeout).
    template <typename Read>
    auto WhileRunning(const char* running, const std::function<void()>& launch, Read read) {
        for (long long delayMs = 50;; delayMs = std::min(2 * delayMs, 60000LL)) {
            EXPECT_TRUE(Set("kernel_delay_ms", std::to_string(delayMs)));
            launch();
            while (Query(running) == 0 && sg::cuStreamQuery(mStream) == CUDA_ERROR_NOT_READY)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const bool before = Query(running) > 0;
            auto reading = read();
            const bool after = Query(running) > 0;
            EXPECT_EQ(sg::cuStreamSynchronize(mStream), CUDA_SUCCESS);
            if (before && after) return reading;
        }
    }

    void LaunchOverBlock() { ASSERT_EQ(LaunchDram(mKernel, mBlock, 4 * MiB / 16, 1024, 256, mStream), CUDA_SUCCESS); }

    CUmodule mModule = nullptr;
    CUfunction mKernel = nullptr;
    CUdeviceptr mBlock = 0;
    CUstream mStream = nullptr;
};

TEST_F(NvmlLoad, AnIdleDeviceSaysSoAndRunsItsClocksLow) {
    const nvmlDevice_t device = Handle(0);
    const Reading idle = Read(device);
    EXPECT_EQ(idle.reasons, nvml::ReasonGpuIdle);
    EXPECT_LT(idle.memoryMHz, MaxClock(device, nvml::ClockMemory));
    EXPECT_LT(idle.smMHz, MaxClock(device, nvml::ClockSm));
    EXPECT_EQ(idle.utilization.gpu, 0u);
    EXPECT_EQ(idle.utilization.memory, 0u);
    unsigned limit = 0;
    ASSERT_EQ(nv::nvmlDeviceGetEnforcedPowerLimit(device, &limit), nvml::Success);
    EXPECT_LT(idle.milliwatts, limit);
}

// Whatever kernel runs, on the interpreter or the host's fast path, the
// device runs at its highest clocks, busy, warmer and drawing more; the other
// device stays idle; and the device is idle again once the work is done.
TEST_F(NvmlLoad, ARunningKernelRunsItsDeviceAtItsHighestClocks) {
    ASSERT_TRUE(Set("device_count", "2"));
    const nvmlDevice_t device = Handle(0), other = Handle(1);
    const Reading idle = Read(device);
    const CUfunction interpreted = Function(mModule, "Unimplemented");
    const struct {
        const char* what;
        std::function<void()> launch;
    } cases[] = {
        {"the benchmark kernel", [&] { LaunchOverBlock(); }},
        {"an interpreted kernel",
         [&] {
             unsigned value = 0;
             void* arguments[] = {&value};
             ASSERT_EQ(sg::cuLaunchKernel(interpreted, 1, 1, 1, 32, 1, 1, 0, mStream, arguments, nullptr),
                       CUDA_SUCCESS);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [busy, otherDevice] =
            WhileRunning("kernels_running", c.launch, [&] { return std::make_pair(Read(device), Read(other)); });
        EXPECT_EQ(busy.reasons, 0u);
        EXPECT_EQ(busy.memoryMHz, MaxClock(device, nvml::ClockMemory));
        EXPECT_EQ(busy.smMHz, MaxClock(device, nvml::ClockSm));
        EXPECT_EQ(busy.graphicsMHz, MaxClock(device, nvml::ClockGraphics));
        EXPECT_EQ(busy.utilization.gpu, 100u);
        EXPECT_GT(busy.milliwatts, idle.milliwatts);
        EXPECT_GT(busy.temperature, idle.temperature);
        EXPECT_EQ(otherDevice.reasons, nvml::ReasonGpuIdle);
        EXPECT_EQ(otherDevice.memoryMHz, idle.memoryMHz);
        const Reading after = Read(device);
        EXPECT_EQ(after.reasons, nvml::ReasonGpuIdle);
        EXPECT_EQ(after.memoryMHz, idle.memoryMHz);
    }
}

// While a launch reads a throttled region the device gives the region's
// reasons and half its highest clocks; held down for power it draws its
// limit, for heat it runs hot.
TEST_F(NvmlLoad, AThrottledLaunchGivesItsReasonsAndLowerClocks) {
    const nvmlDevice_t device = Handle(0);
    unsigned limit = 0;
    ASSERT_EQ(nv::nvmlDeviceGetEnforcedPowerLimit(device, &limit), nvml::Success);
    const Reading idle = Read(device);
    const Reading busy = WhileRunning(
        "kernels_running", [&] { LaunchOverBlock(); }, [&] { return Read(device); });
    const struct {
        const char* region;
        unsigned long long reasons;
        bool atPowerLimit, hot;
    } cases[] = {
        {"1M:1M:0x4", 0x4, true, false},  {"0:4M:0x20", 0x20, false, true},     {"3M:64K:0x48", 0x48, true, true},
        {"0:16:0x80", 0x80, true, false}, {"2M:2M:0x100", 0x100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        ASSERT_TRUE(Set("throttle_region", c.region));
        const Reading throttled = WhileRunning(
            "throttled_running", [&] { LaunchOverBlock(); }, [&] { return Read(device); });
        EXPECT_EQ(throttled.reasons, c.reasons);
        EXPECT_EQ(throttled.memoryMHz, MaxClock(device, nvml::ClockMemory) / 2);
        EXPECT_EQ(throttled.smMHz, MaxClock(device, nvml::ClockSm) / 2);
        EXPECT_EQ(throttled.utilization.gpu, 100u);
        if (c.atPowerLimit)
            EXPECT_EQ(throttled.milliwatts, limit);
        else
            EXPECT_EQ(throttled.milliwatts, busy.milliwatts);
        if (c.hot)
            EXPECT_GT(throttled.temperature, busy.temperature);
        else
            EXPECT_EQ(throttled.temperature, busy.temperature);
        EXPECT_EQ(Read(device).reasons, idle.reasons);
    }
}

class NvmlThrottle : public NvmlLoad {
protected:
    void SetUp() override {
        NvmlLoad::SetUp();
        // A byte a nanosecond, so that every expected time reads as bytes.
        ASSERT_TRUE(Set("clock", "model"));
        ASSERT_TRUE(Set("bandwidth", "1000000000"));
        ASSERT_EQ(sg::cuEventCreate(&mStart, 0), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuEventCreate(&mEnd, 0), CUDA_SUCCESS);
    }

    // Milliseconds between events recorded around a launch.
    float Timed(CUdeviceptr address, unsigned count, unsigned grid) {
        EXPECT_EQ(sg::cuEventRecord(mStart, nullptr), CUDA_SUCCESS);
        EXPECT_EQ(LaunchDram(mKernel, address, count, grid, 256), CUDA_SUCCESS);
        EXPECT_EQ(sg::cuEventRecord(mEnd, nullptr), CUDA_SUCCESS);
        EXPECT_EQ(sg::cuEventSynchronize(mEnd), CUDA_SUCCESS);
        float milliseconds = -1;
        EXPECT_EQ(sg::cuEventElapsedTime(&milliseconds, mStart, mEnd), CUDA_SUCCESS);
        return milliseconds;
    }

    static float Modelled(double bytes) { return static_cast<float>((5000 + bytes) / 1e6); }

    CUevent mStart = nullptr;
    CUevent mEnd = nullptr;
};

// A throttled read takes twice as long (times a slow region's factor where
// one lies over it), and that time is what the violation counters of the
// region's reasons grow by, exactly, once the launch is done.
TEST_F(NvmlThrottle, ThrottledReadsTakeTwiceAsLongAndCountAsViolations) {
    const nvmlDevice_t device = Handle(0);
    const unsigned count = 4 * MiB / 16, pass = count / 256;
    const double M = MiB;
    const struct {
        const char* what;
        const char* throttleRegion;
        const char* slowRegion;
        CUdeviceptr address;
        unsigned count, grid;
        double weightedBytes;   // what the launch takes
        double throttledBytes;  // of it, the throttled reads' share
        double throttledRead;   // bytes read in the region
        bool power, thermal;    // the counters that grow
    } cases[] = {
        {"all of it, power cap", "0:4M:0x4", "", mBlock, count, pass, 8 * M, 8 * M, 4 * M, true, false},
        {"half of it, thermal", "2M:2M:0x20", "", mBlock, count, pass, 6 * M, 4 * M, 2 * M, false, true},
        {"a hardware slowdown counts as both", "0:1M:0x8", "", mBlock, count, pass, 5 * M, 2 * M, M, true, true},
        {"two passes, power brake", "0:1M:0x80", "", mBlock, count, 2 * pass, 10 * M, 4 * M, 2 * M, true, false},
        {"under a slow region", "0:2M:0x40", "1M:2M:3", mBlock, count, pass, 12 * M, 8 * M, 2 * M, false, true},
        {"beside the region", "3M:1M:0x4", "", mBlock, count / 2, pass / 2, 2 * M, 0, 0, false, false},
        {"a sync boost counts as neither", "0:4M:0x10", "", mBlock, count, pass, 8 * M, 8 * M, 4 * M, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Set("throttle_region", c.throttleRegion));
        ASSERT_TRUE(Set("slow_region", c.slowRegion));
        const unsigned long long power = Violation(device, nvml::PolicyPower);
        const unsigned long long thermal = Violation(device, nvml::PolicyThermal);
        const unsigned long long total = Violation(device, nvml::PolicyTotalApplicationClocks);
        const long long read = Query("throttled_bytes_read");
        EXPECT_FLOAT_EQ(Timed(c.address, c.count, c.grid), Modelled(c.weightedBytes));
        const auto throttledNs = static_cast<unsigned long long>(c.throttledBytes);
        EXPECT_EQ(Violation(device, nvml::PolicyPower) - power, c.power ? throttledNs : 0);
        EXPECT_EQ(Violation(device, nvml::PolicyThermal) - thermal, c.thermal ? throttledNs : 0);
        EXPECT_EQ(Violation(device, nvml::PolicyTotalApplicationClocks) - total, throttledNs);
        EXPECT_EQ(Query("throttled_bytes_read") - read, static_cast<long long>(c.throttledRead));
    }
    unsigned long long boost = Violation(device, nvml::PolicySyncBoost);
    EXPECT_EQ(boost, 8ULL * MiB);
}

// Under the host's clock a throttled read is held for as long again as it
// took, and the violation counter grows by the time it was held.
TEST_F(NvmlThrottle, UnderTheRealClockTheHeldTimeCounts) {
    ASSERT_TRUE(Set("clock", "real"));
    ASSERT_TRUE(Set("throttle_region", "0:1M:0x4"));
    const nvmlDevice_t device = Handle(0);
    ASSERT_EQ(LaunchDram(mKernel, mBlock + 2 * MiB, MiB / 16, 256, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(Violation(device, nvml::PolicyPower), 0u);
    ASSERT_EQ(LaunchDram(mKernel, mBlock, MiB / 16, 256, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_GT(Violation(device, nvml::PolicyPower), 0u);
    EXPECT_EQ(Violation(device, nvml::PolicyThermal), 0u);
    EXPECT_EQ(Query("throttled_bytes_read"), static_cast<long long>(MiB));
}

}  // namespace
