/*
 * Reads a GPU's clocks, temperature, power, violation times and error counts through the NVML
 * library. Open loads the library, Attach must then find the device, and Sample, Counters and
 * Health query the handle that Attach stored. A function the library lacks, or a query that fails,
 * leaves just its own readings empty, so callers must tell an empty value from a zero.
 */
#include "gpu_monitor.h"

#include <array>
#include <cstring>

#include "driver_call_watch.h"

namespace {

using nvml::Success;

// Calls the entry when the library has it; the reading is kept only when
// the call succeeded. Each call may wait on the GPU as a driver call does,
// and is watched as one, by the entry's name.
template <typename Value, typename Function, typename... Args>
std::optional<Value> Read(const char* name, Function function, Args... args) {
    // Tested before the watch is told, so a missing function is not announced as a call.
    if (function == nullptr) return std::nullopt;
    Value value{};
    const WatchedDriverCall watched(name);
    // The result pointer goes last, so Read suits only functions with a single output in final
    // position; those with several are called directly in Health.
    if (function(args..., &value) != Success) return std::nullopt;
    return value;
}
// Expects a local variable named api at the place of use. The entry serves both as the function to
// call and, turned into a string, as the name given to the watch.
#define VELORIA_NVML_READ(type, entry, ...) Read<type>(#entry, api.entry, __VA_ARGS__)

// Brings the unsigned types of NVML to one signed 64-bit type; an empty reading stays empty and
// does not become 0.
template <typename Number>
std::optional<std::int64_t> Whole(const std::optional<Number>& value) {
    return value ? std::optional(static_cast<std::int64_t>(*value)) : std::nullopt;
}

// Every state other than FeatureEnabled counts as false. A plain state converts to the optional
// parameter, which Health uses for the ECC modes.
std::optional<bool> Enabled(const std::optional<nvmlEnableState_t>& state) {
    return state ? std::optional(*state == nvml::FeatureEnabled) : std::nullopt;
}

template <typename Function>
std::optional<std::string> Text(const char* name, Function function) {
    if (function == nullptr) return std::nullopt;
    std::array<char, 96> text{};
    const WatchedDriverCall watched(name);
    if (function(text.data(), static_cast<unsigned int>(text.size())) != Success) return std::nullopt;
    // strnlen stops at the buffer's 96 characters even if no terminator was written.
    return std::string(text.data(), strnlen(text.data(), text.size()));
}

}  // namespace

// The watch covers the whole load under the name of NVML's initialisation. On failure the monitor
// is destroyed before that watch ends, so its destructor runs Unload after a failed Load, and the
// watch sees the shutdown call nested within this one.
std::unique_ptr<GpuMonitor> GpuMonitor::Open(const std::string& library, std::string& why) {
    const WatchedDriverCall watched("nvmlInit_v2");
    auto monitor = std::make_unique<GpuMonitor>();
    if (!monitor->mLibrary.Load(library, why)) return nullptr;
    return monitor;
}

GpuMonitor::~GpuMonitor() {
    const WatchedDriverCall watched("nvmlShutdown");
    mLibrary.Unload();
}

// Tries the UUID first and the PCI bus id only if that gave no handle. It may be called again for
// another device; why is written only on failure.
bool GpuMonitor::Attach(const std::optional<std::string>& uuid, const std::optional<std::string>& pciBusId,
                        std::string& why) {
    const nvml::EntryPoints& api = mLibrary.Api();
    // Cleared first, so that a failed attempt does not leave the previous device attached.
    mDevice = nullptr;
    mDescription = {};
    std::string tried;
    if (uuid && api.nvmlDeviceGetHandleByUUID != nullptr) {
        const WatchedDriverCall watched("nvmlDeviceGetHandleByUUID");
        const nvmlReturn_t result = api.nvmlDeviceGetHandleByUUID(uuid->c_str(), &mDevice);
        if (result == Success) mDescription.matchedBy = "uuid";
        // The result is noted even on success, but the text is used only if no handle is found.
        tried = "UUID " + *uuid + ": " + mLibrary.ResultText(result);
    }
    if (mDevice == nullptr && pciBusId && api.nvmlDeviceGetHandleByPciBusId_v2 != nullptr) {
        const WatchedDriverCall watched("nvmlDeviceGetHandleByPciBusId_v2");
        const nvmlReturn_t result = api.nvmlDeviceGetHandleByPciBusId_v2(pciBusId->c_str(), &mDevice);
        if (result == Success) mDescription.matchedBy = "pci bus id";
        // Appends to the UUID attempt, so the final message gives both reasons, separated by "; ".
        tried +=
            (tried.empty() ? "" : "; ") + std::string("PCI bus id ") + *pciBusId + ": " + mLibrary.ResultText(result);
    }
    if (mDevice == nullptr) {
        why = tried.empty() ? "the driver gave neither the device's UUID nor its PCI bus id"
                            : "the management library does not know the device (" + tried + ")";
        return false;
    }
    // These descriptive readings are optional: any of them may stay empty and Attach still
    // succeeds.
    mDescription.nvmlVersion = Text("nvmlSystemGetNVMLVersion", api.nvmlSystemGetNVMLVersion);
    mDescription.driverVersion = Text("nvmlSystemGetDriverVersion", api.nvmlSystemGetDriverVersion);
    mDescription.memoryBusWidthBits = Whole(VELORIA_NVML_READ(unsigned int, nvmlDeviceGetMemoryBusWidth, mDevice));
    mDescription.maxMemoryClockMHz =
        Whole(VELORIA_NVML_READ(unsigned int, nvmlDeviceGetMaxClockInfo, mDevice, nvml::ClockMemory));
    return true;
}

// Needs a successful Attach before it. Each value comes from its own call, so the readings lie
// close together in time but are not one snapshot.
GpuSample GpuMonitor::Sample() const {
    const nvml::EntryPoints& api = mLibrary.Api();
    GpuSample sample;
    sample.memoryClockMHz = Whole(VELORIA_NVML_READ(unsigned int, nvmlDeviceGetClockInfo, mDevice, nvml::ClockMemory));
    sample.smClockMHz = Whole(VELORIA_NVML_READ(unsigned int, nvmlDeviceGetClockInfo, mDevice, nvml::ClockSm));
    sample.temperatureCelsius =
        Whole(VELORIA_NVML_READ(unsigned int, nvmlDeviceGetTemperature, mDevice, nvml::TemperatureGpu));
    if (const auto milliwatts = VELORIA_NVML_READ(unsigned int, nvmlDeviceGetPowerUsage, mDevice)) {
        // NVML reports milliwatts. The floating-point divisor keeps the fraction: 152500 gives
        // 152.5, where integer division would give 152.
        sample.powerWatts = *milliwatts / 1000.0;
    }
    // A bit mask, with one bit for each reason, so it must be tested bit by bit and not compared
    // as a quantity.
    sample.clockEventReasons =
        Whole(VELORIA_NVML_READ(unsigned long long, nvmlDeviceGetCurrentClocksEventReasons, mDevice));
    return sample;
}

GpuCounters GpuMonitor::Counters() const {
    const nvml::EntryPoints& api = mLibrary.Api();
    GpuCounters counters;
    // Only the violation time, in nanoseconds, is kept from the structure; its reference time is
    // dropped.
    const auto violation = [&](nvmlPerfPolicyType_t policy) -> std::optional<std::int64_t> {
        const auto time = VELORIA_NVML_READ(nvmlViolationTime_t, nvmlDeviceGetViolationStatus, mDevice, policy);
        return time ? std::optional(static_cast<std::int64_t>(time->violationTime)) : std::nullopt;
    };
    counters.powerViolationNs = violation(nvml::PolicyPower);
    counters.thermalViolationNs = violation(nvml::PolicyThermal);
    counters.eccCorrected = Whole(VELORIA_NVML_READ(unsigned long long, nvmlDeviceGetTotalEccErrors, mDevice,
                                                    nvml::ErrorCorrected, nvml::VolatileEcc));
    counters.eccUncorrected = Whole(VELORIA_NVML_READ(unsigned long long, nvmlDeviceGetTotalEccErrors, mDevice,
                                                      nvml::ErrorUncorrected, nvml::VolatileEcc));
    return counters;
}

GpuHealthReading GpuMonitor::Health() const {
    const nvml::EntryPoints& api = mLibrary.Api();
    GpuHealthReading health;
    // Called directly because it fills two outputs: the mode in force and the one that applies
    // after the next reboot. Both are set together or both stay empty.
    if (api.nvmlDeviceGetEccMode != nullptr) {
        nvmlEnableState_t current = 0;
        nvmlEnableState_t pending = 0;
        const WatchedDriverCall watched("nvmlDeviceGetEccMode");
        if (api.nvmlDeviceGetEccMode(mDevice, &current, &pending) == Success) {
            health.eccEnabled = Enabled(current);
            health.eccEnabledPending = Enabled(pending);
        }
    }
    // Volatile counts start again when the driver is reloaded, while aggregate counts persist over
    // the device's life, so the two are kept apart.
    const auto ecc = [&](nvmlMemoryErrorType_t type, nvmlEccCounterType_t counter) {
        return Whole(VELORIA_NVML_READ(unsigned long long, nvmlDeviceGetTotalEccErrors, mDevice, type, counter));
    };
    health.eccCorrectedVolatile = ecc(nvml::ErrorCorrected, nvml::VolatileEcc);
    health.eccUncorrectedVolatile = ecc(nvml::ErrorUncorrected, nvml::VolatileEcc);
    health.eccCorrectedAggregate = ecc(nvml::ErrorCorrected, nvml::AggregateEcc);
    health.eccUncorrectedAggregate = ecc(nvml::ErrorUncorrected, nvml::AggregateEcc);
    // A count of 0 asks only how many pages there are.
    const auto retired = [&](nvmlPageRetirementCause_t cause) -> std::optional<std::int64_t> {
        if (api.nvmlDeviceGetRetiredPages == nullptr) return std::nullopt;
        unsigned int count = 0;
        const WatchedDriverCall watched("nvmlDeviceGetRetiredPages");
        const nvmlReturn_t result = api.nvmlDeviceGetRetiredPages(mDevice, cause, &count, nullptr);
        // With room for 0 pages, a device that has retired some answers ErrorInsufficientSize and
        // puts the number in count: 3 retired pages give that error and a count of 3. Treating it
        // as a failure would lose every non-zero count.
        if (result != Success && result != nvml::ErrorInsufficientSize) return std::nullopt;
        return count;
    };
    health.retiredPagesSingleBit = retired(nvml::RetiredMultipleSingleBit);
    health.retiredPagesDoubleBit = retired(nvml::RetiredDoubleBit);
    health.retiredPagesPending =
        Enabled(VELORIA_NVML_READ(nvmlEnableState_t, nvmlDeviceGetRetiredPagesPendingStatus, mDevice));
    // One call supplies all four values, so they are filled together or not at all. The last two
    // outputs are reduced to yes or no.
    if (api.nvmlDeviceGetRemappedRows != nullptr) {
        unsigned int corrected = 0;
        unsigned int uncorrected = 0;
        unsigned int pending = 0;
        unsigned int failed = 0;
        const WatchedDriverCall watched("nvmlDeviceGetRemappedRows");
        if (api.nvmlDeviceGetRemappedRows(mDevice, &corrected, &uncorrected, &pending, &failed) == Success) {
            health.remappedRowsCorrected = corrected;
            health.remappedRowsUncorrected = uncorrected;
            health.rowRemappingPending = pending != 0;
            health.rowRemappingFailed = failed != 0;
        }
    }
    return health;
}
