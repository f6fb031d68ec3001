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

// The values of one health reading, one row each: type, member, and name as
// a JSON key.
#define VELORIA_GPU_HEALTH_VALUES(VALUE)                                                     \
    VALUE(std::optional<bool>, eccEnabled, "ecc_enabled")                                    \
    VALUE(std::optional<bool>, eccEnabledPending, "ecc_enabled_pending") /* after a reset */ \
    VALUE(std::optional<std::int64_t>, eccCorrectedVolatile, "ecc_corrected_volatile")       \
    VALUE(std::optional<std::int64_t>, eccUncorrectedVolatile, "ecc_uncorrected_volatile")   \
    VALUE(std::optional<std::int64_t>, eccCorrectedAggregate, "ecc_corrected_aggregate")     \
    VALUE(std::optional<std::int64_t>, eccUncorrectedAggregate, "ecc_uncorrected_aggregate") \
    VALUE(std::optional<std::int64_t>, retiredPagesSingleBit, "retired_pages_single_bit")    \
    VALUE(std::optional<std::int64_t>, retiredPagesDoubleBit, "retired_pages_double_bit")    \
    VALUE(std::optional<bool>, retiredPagesPending, "retired_pages_pending")                 \
    VALUE(std::optional<std::int64_t>, remappedRowsCorrected, "remapped_rows_corrected")     \
    VALUE(std::optional<std::int64_t>, remappedRowsUncorrected, "remapped_rows_uncorrected") \
    VALUE(std::optional<bool>, rowRemappingPending, "row_remapping_pending")                 \
    VALUE(std::optional<bool>, rowRemappingFailed, "row_remapping_failed")

// The device's memory health at one moment.
struct GpuHealth {
#define VELORIA_GPU_HEALTH_MEMBER(type, member, name) type member{};
    VELORIA_GPU_HEALTH_VALUES(VELORIA_GPU_HEALTH_MEMBER)
#undef VELORIA_GPU_HEALTH_MEMBER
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

    // Finds the driver's device among the library's; false, and why, when
    // neither its UUID nor its PCI bus id is known there.
    bool Attach(const std::optional<std::string>& uuid, const std::optional<std::string>& pciBusId, std::string& why);
    bool Attached() const { return mDevice != nullptr; }
    const GpuDescription& Description() const { return mDescription; }
    const std::string& Library() const { return mLibrary.Path(); }

    // These read the attached device; safe to call from several threads.
    GpuSample Sample() const;
    GpuCounters Counters() const;
    GpuHealth Health() const;

private:
    nvml::Library mLibrary;
    nvmlDevice_t mDevice = nullptr;
    GpuDescription mDescription;
};
