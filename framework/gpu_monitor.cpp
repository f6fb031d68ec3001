#include "gpu_monitor.h"

#include <array>
#include <cstring>

#include "driver_call_watch.h"

namespace {

using nvml::Success;

// Calls the entry when the library has it; the reading is kept only when
// the call succeeded.
template <typename Value, typename Function, typename... Args>
std::optional<Value> Read(Function function, Args... args) {
    if (function == nullptr) return std::nullopt;
    Value value{};
    if (function(args..., &value) != Success) return std::nullopt;
    return value;
}

template <typename Number>
std::optional<std::int64_t> Whole(const std::optional<Number>& value) {
    return value ? std::optional(static_cast<std::int64_t>(*value)) : std::nullopt;
}

std::optional<bool> Enabled(const std::optional<nvmlEnableState_t>& state) {
    return state ? std::optional(*state == nvml::FeatureEnabled) : std::nullopt;
}

template <typename Function>
std::optional<std::string> Text(Function function) {
    if (function == nullptr) return std::nullopt;
    std::array<char, 96> text{};
    if (function(text.data(), static_cast<unsigned int>(text.size())) != Success) return std::nullopt;
    return std::string(text.data(), strnlen(text.data(), text.size()));
}

}  // namespace

// Each reading may wait on the GPU as a driver call does, and is watched
// as one.
std::unique_ptr<GpuMonitor> GpuMonitor::Open(const std::string& library, std::string& why) {
    const WatchedDriverCall watched("GpuMonitor.Open");
    auto monitor = std::make_unique<GpuMonitor>();
    if (!monitor->mLibrary.Load(library, why)) return nullptr;
    return monitor;
}

bool GpuMonitor::Attach(const std::optional<std::string>& uuid, const std::optional<std::string>& pciBusId,
                        std::string& why) {
    const WatchedDriverCall watched("GpuMonitor.Attach");
    const nvml::EntryPoints& api = mLibrary.Api();
    mDevice = nullptr;
    mDescription = {};
    std::string tried;
    if (uuid && api.nvmlDeviceGetHandleByUUID != nullptr) {
        const nvmlReturn_t result = api.nvmlDeviceGetHandleByUUID(uuid->c_str(), &mDevice);
        if (result == Success) mDescription.matchedBy = "uuid";
        tried = "UUID " + *uuid + ": " + mLibrary.ResultText(result);
    }
    if (mDevice == nullptr && pciBusId && api.nvmlDeviceGetHandleByPciBusId_v2 != nullptr) {
        const nvmlReturn_t result = api.nvmlDeviceGetHandleByPciBusId_v2(pciBusId->c_str(), &mDevice);
        if (result == Success) mDescription.matchedBy = "pci bus id";
        tried +=
            (tried.empty() ? "" : "; ") + std::string("PCI bus id ") + *pciBusId + ": " + mLibrary.ResultText(result);
    }
    if (mDevice == nullptr) {
        why = tried.empty() ? "the driver gave neither the device's UUID nor its PCI bus id"
                            : "the management library does not know the device (" + tried + ")";
        return false;
    }
    mDescription.nvmlVersion = Text(api.nvmlSystemGetNVMLVersion);
    mDescription.driverVersion = Text(api.nvmlSystemGetDriverVersion);
    mDescription.memoryBusWidthBits = Whole(Read<unsigned int>(api.nvmlDeviceGetMemoryBusWidth, mDevice));
    mDescription.maxMemoryClockMHz =
        Whole(Read<unsigned int>(api.nvmlDeviceGetMaxClockInfo, mDevice, nvml::ClockMemory));
    return true;
}

GpuSample GpuMonitor::Sample() const {
    const WatchedDriverCall watched("GpuMonitor.Sample");
    const nvml::EntryPoints& api = mLibrary.Api();
    GpuSample sample;
    sample.memoryClockMHz = Whole(Read<unsigned int>(api.nvmlDeviceGetClockInfo, mDevice, nvml::ClockMemory));
    sample.smClockMHz = Whole(Read<unsigned int>(api.nvmlDeviceGetClockInfo, mDevice, nvml::ClockSm));
    sample.temperatureCelsius = Whole(Read<unsigned int>(api.nvmlDeviceGetTemperature, mDevice, nvml::TemperatureGpu));
    if (const auto milliwatts = Read<unsigned int>(api.nvmlDeviceGetPowerUsage, mDevice)) {
        sample.powerWatts = *milliwatts / 1000.0;
    }
    sample.clockEventReasons = Whole(Read<unsigned long long>(api.nvmlDeviceGetCurrentClocksEventReasons, mDevice));
    return sample;
}

GpuCounters GpuMonitor::Counters() const {
    const WatchedDriverCall watched("GpuMonitor.Counters");
    const nvml::EntryPoints& api = mLibrary.Api();
    GpuCounters counters;
    const auto violation = [&](nvmlPerfPolicyType_t policy) -> std::optional<std::int64_t> {
        const auto time = Read<nvmlViolationTime_t>(api.nvmlDeviceGetViolationStatus, mDevice, policy);
        return time ? std::optional(static_cast<std::int64_t>(time->violationTime)) : std::nullopt;
    };
    counters.powerViolationNs = violation(nvml::PolicyPower);
    counters.thermalViolationNs = violation(nvml::PolicyThermal);
    counters.eccCorrected = Whole(
        Read<unsigned long long>(api.nvmlDeviceGetTotalEccErrors, mDevice, nvml::ErrorCorrected, nvml::VolatileEcc));
    counters.eccUncorrected = Whole(
        Read<unsigned long long>(api.nvmlDeviceGetTotalEccErrors, mDevice, nvml::ErrorUncorrected, nvml::VolatileEcc));
    return counters;
}

GpuHealthReading GpuMonitor::Health() const {
    const WatchedDriverCall watched("GpuMonitor.Health");
    const nvml::EntryPoints& api = mLibrary.Api();
    GpuHealthReading health;
    if (api.nvmlDeviceGetEccMode != nullptr) {
        nvmlEnableState_t current = 0;
        nvmlEnableState_t pending = 0;
        if (api.nvmlDeviceGetEccMode(mDevice, &current, &pending) == Success) {
            health.eccEnabled = Enabled(current);
            health.eccEnabledPending = Enabled(pending);
        }
    }
    const auto ecc = [&](nvmlMemoryErrorType_t type, nvmlEccCounterType_t counter) {
        return Whole(Read<unsigned long long>(api.nvmlDeviceGetTotalEccErrors, mDevice, type, counter));
    };
    health.eccCorrectedVolatile = ecc(nvml::ErrorCorrected, nvml::VolatileEcc);
    health.eccUncorrectedVolatile = ecc(nvml::ErrorUncorrected, nvml::VolatileEcc);
    health.eccCorrectedAggregate = ecc(nvml::ErrorCorrected, nvml::AggregateEcc);
    health.eccUncorrectedAggregate = ecc(nvml::ErrorUncorrected, nvml::AggregateEcc);
    // A count of 0 asks only how many pages there are.
    const auto retired = [&](nvmlPageRetirementCause_t cause) -> std::optional<std::int64_t> {
        if (api.nvmlDeviceGetRetiredPages == nullptr) return std::nullopt;
        unsigned int count = 0;
        const nvmlReturn_t result = api.nvmlDeviceGetRetiredPages(mDevice, cause, &count, nullptr);
        if (result != Success && result != nvml::ErrorInsufficientSize) return std::nullopt;
        return count;
    };
    health.retiredPagesSingleBit = retired(nvml::RetiredMultipleSingleBit);
    health.retiredPagesDoubleBit = retired(nvml::RetiredDoubleBit);
    health.retiredPagesPending = Enabled(Read<nvmlEnableState_t>(api.nvmlDeviceGetRetiredPagesPendingStatus, mDevice));
    if (api.nvmlDeviceGetRemappedRows != nullptr) {
        unsigned int corrected = 0;
        unsigned int uncorrected = 0;
        unsigned int pending = 0;
        unsigned int failed = 0;
        if (api.nvmlDeviceGetRemappedRows(mDevice, &corrected, &uncorrected, &pending, &failed) == Success) {
            health.remappedRowsCorrected = corrected;
            health.remappedRowsUncorrected = uncorrected;
            health.rowRemappingPending = pending != 0;
            health.rowRemappingFailed = failed != 0;
        }
    }
    return health;
}
