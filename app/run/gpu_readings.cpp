// The GPU's own account through the management library: found by the
// device's identity at set-up, its health before and after a run, and what
// each block's measured round saw of clocks, throttling and ECC.
#include <cstdio>

#include "measurement_engine.h"

void MeasurementEngine::AttachGpu(SetupFinished& finished) {
    GpuRecord record;
    // Cleared before anything can return early, so a device without readings never keeps the
    // previous one's peak. Dropping the sampler joins its thread, which reads through mGpu, before
    // mGpu is attached to another device.
    mGpuPeak.reset();
    mGpuSampler.reset();
    if (mNvmlLibrary.empty() || mNvmlLibrary == nvml::NoLibrary) {
        record.unavailableReason = "no management library was asked for";
        finished.gpu = record;
        return;
    }
    // The library is opened once and kept for later set-ups; a reason left by a failed open also
    // stops further tries.
    if (!mGpu && mGpuUnavailable.empty()) mGpu = GpuMonitor::Open(mNvmlLibrary, mGpuUnavailable);
    record.library = mNvmlLibrary;
    // Starts as the reason from opening, so it still explains the case where there is no monitor
    // and Attach is never called.
    std::string why = mGpuUnavailable;
    if (mGpu && finished.device && mGpu->Attach(finished.device->uuid, finished.device->pciBusId, why)) {
        const GpuDescription& gpu = mGpu->Description();
        record.available = true;
        record.matchedBy = gpu.matchedBy;
        record.nvmlVersion = gpu.nvmlVersion;
        record.driverVersion = gpu.driverVersion;
        record.memoryBusWidthBits = gpu.memoryBusWidthBits;
        record.maxMemoryClockMHz = gpu.maxMemoryClockMHz;
        record.peakBandwidth = PeakBandwidth(gpu.maxMemoryClockMHz, gpu.memoryBusWidthBits);
        mGpuPeak = record.peakBandwidth;
        // The sampler keeps a reference to *mGpu, so the monitor has to outlive it.
        mGpuSampler = std::make_unique<GpuSampler>(*mGpu, &mSamplerWatch);
    } else {
        record.unavailableReason = why;
    }
    finished.gpu = record;
}

void MeasurementEngine::ReadGpuHealth(GpuHealthRead::When when) {
    if (!GpuReadable()) return;
    const GpuHealthReading reading = mGpu->Health();
    GpuHealth health;
// Expands to one assignment for each entry of the shared list, so a value added there is copied
// here without another edit.
#define VELORIA_HEALTH_COPY(type, member, name) health.member = reading.member;
    VELORIA_GPU_HEALTH_VALUES(VELORIA_HEALTH_COPY)
#undef VELORIA_HEALTH_COPY
    Emit(&RunListener::OnGpuHealthRead, GpuHealthRead{when, health});
}

namespace {

// "SW thermal slowdown, thermal violation 2.500 ms": the reasons, then each
// violation time that grew.
std::string ThrottleText(const BlockRecord& block) {
    // The mask drops reasons that are not throttling, and an unread value counts as no reason.
    std::string text = ClockEventReasonText(block.clockEventReasons.value_or(0) & ThrottleReasons);
    const auto violation = [&text](const char* kind, const std::optional<std::int64_t>& ns) {
        // Unknown and zero growth are both left out of the text.
        if (ns.value_or(0) <= 0) return;
        char figure[48];
        // Nanoseconds to milliseconds: 2500000 becomes "2.500".
        std::snprintf(figure, sizeof figure, "%.3f", static_cast<double>(*ns) / 1e6);
        text += (text.empty() ? "" : ", ") + std::string(kind) + " violation " + figure + " ms";
    };
    violation("power", block.powerViolation);
    violation("thermal", block.thermalViolation);
    return text;
}

}  // namespace

// Belongs after GpuSampler::End, which folds the reasons and violation times used here into the
// block. The ECC growth is added first because the report at the end reads it.
void MeasurementEngine::FinishGpuReadings(BlockRecord& block, const std::optional<GpuCounters>& eccBefore) {
    if (!GpuReadable()) return;
    if (eccBefore) AddEccErrors(block, *eccBefore, mGpu->Counters());
    // A fraction, not a percentage: 360 GB/s against a peak of 400 GB/s gives 0.9.
    if (mGpuPeak && block.bandwidth) block.peakShare = *block.bandwidth / *mGpuPeak;
    if (Throttled(block).value_or(false)) Report("Memory Block Throttled: " + ThrottleText(block));
    if (EccErrors(block).value_or(0) > 0) {
        Report("Memory Block ECC Errors: " + std::to_string(block.eccCorrected.value_or(0)) + " corrected, " +
               std::to_string(block.eccUncorrected.value_or(0)) + " uncorrected");
    }
}
