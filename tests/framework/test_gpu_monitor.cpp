// The GPU's own account through the software device's management library:
// loading it, finding the driver's device in it, and what a reading holds
// when the GPU supports it and when it does not.
#include <gtest/gtest.h>

#include "framework_on_softgpu.h"
#include "gpu_monitor.h"

namespace {

class GpuMonitorTest : public FrameworkOnSoftGpu {
protected:
    std::unique_ptr<GpuMonitor> OpenAttached() {
        std::string why;
        auto monitor = GpuMonitor::Open(VELORIA_SOFTGPU_NVML_PATH, why);
        EXPECT_NE(monitor, nullptr) << why;
        if (!monitor) return nullptr;
        device.ReadIdentity();
        EXPECT_TRUE(monitor->Attach(device.Uuid(), device.PciBusId(), why)) << why;
        return monitor;
    }
};

TEST(GpuMonitorLoad, SaysWhyALibraryIsNotTheManagementLibrary) {
    const struct {
        const char* library;
        const char* said;
    } cases[] = {
        {"/nonexistent/libnvidia-ml.so.1", "cannot load /nonexistent/libnvidia-ml.so.1"},
        // A library that loads but lacks the entry points.
        {VELORIA_SOFTGPU_PATH, "is not the management library: it lacks nvmlInit"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(GpuMonitor::Open(c.library, why), nullptr) << c.library;
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
    }
}

TEST_F(GpuMonitorTest, FindsTheDriversDeviceByUuidThenByPciBusId) {
    std::string why;
    auto monitor = GpuMonitor::Open(VELORIA_SOFTGPU_NVML_PATH, why);
    ASSERT_NE(monitor, nullptr) << why;
    device.ReadIdentity();
    ASSERT_TRUE(device.Uuid() && device.PciBusId());

    ASSERT_TRUE(monitor->Attach(device.Uuid(), device.PciBusId(), why)) << why;
    EXPECT_EQ(monitor->Description().matchedBy, "uuid");
    // A UUID the library numbers otherwise (a MIG instance's, say) falls
    // back to the bus id.
    ASSERT_TRUE(monitor->Attach(std::string("GPU-00000000-0000-0000-0000-000000000000"), device.PciBusId(), why));
    EXPECT_EQ(monitor->Description().matchedBy, "pci bus id");
    ASSERT_TRUE(monitor->Attach(std::nullopt, device.PciBusId(), why));
    EXPECT_EQ(monitor->Description().matchedBy, "pci bus id");

    EXPECT_FALSE(
        monitor->Attach(std::string("GPU-00000000-0000-0000-0000-000000000000"), std::string("0000:7f:00.0"), why));
    EXPECT_FALSE(monitor->Attached());
    EXPECT_NE(why.find("UUID GPU-00000000"), std::string::npos) << why;
    EXPECT_NE(why.find("PCI bus id 0000:7f:00.0"), std::string::npos) << why;
    EXPECT_FALSE(monitor->Attach(std::nullopt, std::nullopt, why));
}

TEST_F(GpuMonitorTest, DescribesTheDeviceAsTheDriverDoes) {
    auto monitor = OpenAttached();
    ASSERT_NE(monitor, nullptr);
    const GpuDescription& gpu = monitor->Description();
    // The memory clock and bus width the driver reports, kHz to MHz.
    EXPECT_EQ(gpu.maxMemoryClockMHz, device.Attributes()->mMemoryClockFrequencyInKhz / 1000);
    EXPECT_EQ(gpu.memoryBusWidthBits, device.Attributes()->mGlobalMemoryBusWidthInBits);
    EXPECT_TRUE(gpu.nvmlVersion && gpu.driverVersion);

    // An idle device says so, and its counters start from nothing.
    const GpuSample sample = monitor->Sample();
    ASSERT_TRUE(sample.clockEventReasons);
    EXPECT_EQ(*sample.clockEventReasons & nvml::ReasonGpuIdle, nvml::ReasonGpuIdle);
    EXPECT_TRUE(sample.memoryClockMHz && sample.smClockMHz && sample.temperatureCelsius && sample.powerWatts);
    const GpuCounters counters = monitor->Counters();
    EXPECT_EQ(counters.powerViolationNs, 0);
    EXPECT_EQ(counters.thermalViolationNs, 0);
    EXPECT_EQ(counters.eccCorrected, 0);
    EXPECT_EQ(counters.eccUncorrected, 0);
}

TEST_F(GpuMonitorTest, HealthHoldsTheRowRemappersStateAndLeavesOutWhatTheGpuLacks) {
    Setting("remapped_rows", "3:1:1:0");
    auto monitor = OpenAttached();
    ASSERT_NE(monitor, nullptr);
    GpuHealthReading health = monitor->Health();
    EXPECT_EQ(health.eccEnabled, true);
    EXPECT_EQ(health.eccCorrectedAggregate, 0);
    EXPECT_EQ(health.remappedRowsCorrected, 3);
    EXPECT_EQ(health.remappedRowsUncorrected, 1);
    EXPECT_EQ(health.rowRemappingPending, true);
    EXPECT_EQ(health.rowRemappingFailed, false);
    EXPECT_EQ(health.retiredPagesSingleBit, 0);

    // Memory without error correction has no counters and no remapper:
    // missing, never 0.
    Setting("ecc", "0");
    health = monitor->Health();
    EXPECT_FALSE(health.eccEnabled);
    EXPECT_FALSE(health.eccCorrectedVolatile);
    EXPECT_FALSE(health.eccUncorrectedAggregate);
    EXPECT_FALSE(health.remappedRowsCorrected);
    EXPECT_FALSE(health.rowRemappingPending);
    EXPECT_FALSE(monitor->Counters().eccCorrected);
}

}  // namespace
