// A GPU's own account of itself, from the management library: its clocks,
// temperature, power and clock-event reasons at a moment, the counters that
// only grow (violation times, ECC errors), and the state of its memory's
// health. It finds the driver's device in the library by UUID, then by PCI
// bus id, since the two number their devices apart. Every reading the GPU
// does not support stays missing, never 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nvml_api.h"

// The device's memory health at one moment.
struct GpuHealthReading {
    std::optional<bool> eccEnabled;
    std::optional<bool> eccEnabledPending;  // after a reset
    std::optional<std::int64_t> eccCorrectedVolatile;
    std::optional<std::int64_t> eccUncorrectedVolatile;
    std::optional<std::int64_t> eccCorrectedAggregate;
    std::optional<std::int64_t> eccUncorrectedAggregate;
    std::optional<std::int64_t> retiredPagesSingleBit;
    std::optional<std::int64_t> retiredPagesDoubleBit;
    std::optional<bool> retiredPagesPending;
    std::optional<std::int64_t> remappedRowsCorrected;
    std::optional<std::int64_t> remappedRowsUncorrected;
    std::optional<bool> rowRemappingPending;
    std::optional<bool> rowRemappingFailed;
};

// The device at one moment.
struct GpuSample {
    std::optional<std::int64_t> memoryClockMHz;
    std::optional<std::int64_t> smClockMHz;
    std::optional<std::int64_t> temperatureCelsius;
    std::optional<double> powerWatts;
    std::optional<std::int64_t> clockEventReasons;
};

// Counters that only grow; what happened between two readings is their
// difference.
struct GpuCounters {
    std::optional<std::int64_t> powerViolationNs;
    std::optional<std::int64_t> thermalViolationNs;
    std::optional<std::int64_t> eccCorrected;  // volatile totals
    std::optional<std::int64_t> eccUncorrected;
};

// What does not change while the program runs.
struct GpuDescription {
    std::string matchedBy;  // "uuid" or "pci bus id"
    std::optional<std::string> nvmlVersion;
    std::optional<std::string> driverVersion;
    std::optional<std::int64_t> memoryBusWidthBits;
    std::optional<std::int64_t> maxMemoryClockMHz;
};

class GpuMonitor {
public:
    // The library loaded and initialised, or nullptr and why it did not load.
    static std::unique_ptr<GpuMonitor> Open(const std::string& library, std::string& why);
    GpuMonitor() = default;
    // Shuts the library down, a call watched as the readings are.
    ~GpuMonitor();
    GpuMonitor(const GpuMonitor&) = delete;
    GpuMonitor& operator=(const GpuMonitor&) = delete;

    // Finds the driver's device among the library's; false, and why, when
    // neither its UUID nor its PCI bus id is known there.
    bool Attach(const std::optional<std::string>& uuid, const std::optional<std::string>& pciBusId, std::string& why);
    bool Attached() const { return mDevice != nullptr; }
    const GpuDescription& Description() const { return mDescription; }
    const std::string& Library() const { return mLibrary.Path(); }

    // These read the attached device; safe to call from several threads.
    // Each library call is watched by its name (driver_call_watch.h).
    GpuSample Sample() const;
    GpuCounters Counters() const;
    GpuHealthReading Health() const;

private:
    nvml::Library mLibrary;
    nvmlDevice_t mDevice = nullptr;
    GpuDescription mDescription;
};
