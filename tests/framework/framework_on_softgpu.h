// The framework's classes driven end to end through the software device: the
// driver initialised and device 0 queried for each test, with the device's
// settings, fault injection and counters at hand.
#pragma once

#include <gtest/gtest.h>

#include "softgpu_fixture.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"

class FrameworkOnSoftGpu : public SoftGpuFixture {
protected:
    void SetUp() override {
        SoftGpuFixture::SetUp();
        if (HasFatalFailure()) return;
        TCudaDriverLibrary library;
        ASSERT_TRUE(library.Initialize()) << library.CudaErrorString();
        ASSERT_TRUE(QueryDevice(device, 0)) << device.CudaErrorString();
    }

    static bool QueryDevice(TCudaDriverDevice& target, unsigned int ordinal) {
        return target.GetHandle(ordinal) && target.GetName() && target.GetComputeCapability() &&
               target.GetMemorySize() && target.GetProperties() && target.GetAttributes();
    }

    // A setting or fault that the device must take.
    void Setting(const std::string& name, const std::string& value) {
        ASSERT_TRUE(Set(name, value)) << name << " = " << value;
    }
    void Fault(const std::string& entry, int nth, CUresult code) { ASSERT_TRUE(Fail(entry, nth, code)) << entry; }

    TCudaDriverDevice device;
};

// With a context opened on device 0 and entered on the test's thread.
class FrameworkInContext : public FrameworkOnSoftGpu {
protected:
    void SetUp() override {
        FrameworkOnSoftGpu::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(context.Open(0, &device, false)) << context.CudaErrorString();
        ASSERT_TRUE(context.Enter()) << context.CudaErrorString();
    }
    void TearDown() override {
        context.Leave();
        context.Close();
        FrameworkOnSoftGpu::TearDown();
    }

    TCudaDriverContext context;
};
