// Set-up and tear-down of the chosen device, and the chart title it gives.
#include <cstdio>

#include "measurement_engine.h"

namespace {

// "20.0" for 20 GB/s.
std::string GigabytesText(double bytesPerSecond) {
    char text[32];
    // Decimal gigabytes, not GiB: 448040000000 bytes per second gives "448.0".
    std::snprintf(text, sizeof text, "%.1f", bytesPerSecond / 1e9);
    return text;
}

}  // namespace

void MeasurementEngine::SetUpDevice() {
    mCudaSetup = false;
    SetupFinished finished;
    finished.deviceNumber = mDeviceNumber;
    // The callback runs inside SetUp, once the identity is known. AttachGpu must come before
    // AddTitleLines, which reads the mGpuPeak it sets.
    mCudaSetup = mDevice->SetUp(mDeviceNumber, finished, [this, &finished] {
        AttachGpu(finished);
        AddTitleLines(*finished.device);
    });
    // A set-up that brings no estimate leaves the earlier one standing.
    if (finished.estimatedBandwidth) mEstimatedBandwidth = *finished.estimatedBandwidth;
    // Listeners are told of a failed set-up too, with whatever was learnt before it failed.
    finished.succeeded = mCudaSetup;
    Emit(&RunListener::OnSetupFinished, finished);
}

void MeasurementEngine::AddTitleLines(const DeviceRecord& device) {
    // Another device's lines replace the earlier device's.
    if (mTitleShown) Emit(&RunListener::OnTitleCleared);
    Emit(&RunListener::OnTitleLine, "Device: " + device.name);
    Emit(&RunListener::OnTitleLine, "Memory: " + std::to_string(GibibytesRounded(device.memorySize)) + " GB");
    if (mGpuPeak) {
        // The clock and bus width are dereferenced without a check below, which relies on a peak
        // existing only when both are known.
        const GpuDescription& gpu = mGpu->Description();
        Emit(&RunListener::OnTitleLine, "GPU: peak " + GigabytesText(*mGpuPeak) + " GB/s (" +
                                            std::to_string(*gpu.maxMemoryClockMHz) + " MHz, " +
                                            std::to_string(*gpu.memoryBusWidthBits) + "-bit bus)");
    }
    mTitleShown = true;
}

void MeasurementEngine::TearDown() {
    mDevice->TearDown();
    mCudaSetup = false;
}
