// What a set-up and a run learnt, as values: the driver, the device, the run's
// parameters and each memory block's measurements. TFormMain fills it as it
// goes; the result files and the command line read it, never the log or the
// charts. A missing value is one the set-up or the run never reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu_monitor.h"

// The values of a memory block that the result files hold, one row each:
// type, member, and name as CSV column and JSON key. A new value added here
// gets its column and key in every file.
#define VELORIA_BLOCK_VALUES(VALUE)                                                             \
    VALUE(std::optional<double>, bandwidth, "bandwidth_bytes_per_second") /* last round */      \
    VALUE(std::optional<std::int64_t>, overhead, "overhead_bytes")                              \
    VALUE(std::optional<std::int64_t>, errors, "errors") /* differing elements, when checked */ \
    VELORIA_GPU_BLOCK_VALUES(VALUE)

// What the GPU itself reported while a block was measured, from the
// management library; missing where it gave no reading. Clocks, temperature,
// power and clock-event reasons are sampled through the measured round; the
// violation times and ECC counts are what they grew by, the ECC counts from
// before the block's first kernel to after its last.
#define VELORIA_GPU_BLOCK_VALUES(VALUE)                                                                   \
    VALUE(std::optional<double>, peakShare, "peak_share") /* bandwidth over the theoretical peak */       \
    VALUE(std::optional<std::int64_t>, memoryClockLowest, "memory_clock_lowest_mhz")                      \
    VALUE(std::optional<std::int64_t>, memoryClockHighest, "memory_clock_highest_mhz")                    \
    VALUE(std::optional<std::int64_t>, smClockLowest, "sm_clock_lowest_mhz")                              \
    VALUE(std::optional<std::int64_t>, smClockHighest, "sm_clock_highest_mhz")                            \
    VALUE(std::optional<std::int64_t>, temperatureHighest, "temperature_highest_celsius")                 \
    VALUE(std::optional<double>, powerHighest, "power_highest_watts")                                     \
    VALUE(std::optional<std::int64_t>, clockEventReasons, "clock_event_reasons") /* OR of the samples' */ \
    VALUE(std::optional<std::int64_t>, powerViolation, "power_violation_nanoseconds")                     \
    VALUE(std::optional<std::int64_t>, thermalViolation, "thermal_violation_nanoseconds")                 \
    VALUE(std::optional<std::int64_t>, eccCorrected, "ecc_corrected_errors")                              \
    VALUE(std::optional<std::int64_t>, eccUncorrected, "ecc_uncorrected_errors")                          \
    VALUE(std::optional<std::int64_t>, gpuSamples, "gpu_samples")

// The clock-event reasons that mean the GPU held its clocks down for a
// limit (power, heat, a hardware slowdown), not for idling or a setting.
inline constexpr std::int64_t ThrottleReasons = 0x4 | 0x8 | 0x20 | 0x40 | 0x80;

struct BlockRecord {
    int number = 0;  // from 1
#define VELORIA_BLOCK_MEMBER(type, member, name) type member{};
    VELORIA_BLOCK_VALUES(VELORIA_BLOCK_MEMBER)
#undef VELORIA_BLOCK_MEMBER
    // Each round's launch time in milliseconds, in round order; missing where
    // the round's launch failed.
    std::vector<std::optional<double>> roundMilliseconds;
    // What went wrong with the block, in words (the driver's result where it
    // gave one); empty for a block without a failure.
    std::string failure;
};

// Whether the GPU reported holding its clocks down while the block was
// measured: a throttling reason in a sample, or violation time that grew.
// Missing where the GPU gave none of these readings.
std::optional<bool> Throttled(const BlockRecord& block);
// Corrected plus uncorrected ECC errors while the block was measured.
std::optional<std::int64_t> EccErrors(const BlockRecord& block);
// "SW power cap, HW slowdown" for a clock-event reason mask; the names of
// the reasons known, then any other bits in hexadecimal.
std::string ClockEventReasonText(std::int64_t reasons);
// The same names one by one.
std::vector<std::string> ClockEventReasonNames(std::int64_t reasons);

// What the management library told of a device, apart from its blocks.
struct GpuRecord {
    // False when the library was not loaded or did not know the device; the
    // run then went on without the GPU's own readings.
    bool available = false;
    std::string unavailableReason;         // in words, when not available
    std::string library;                   // what was loaded, when one was
    std::optional<std::string> matchedBy;  // "uuid" or "pci bus id"
    std::optional<std::string> nvmlVersion;
    std::optional<std::string> driverVersion;  // the display driver's, e.g. "550.54.14"
    std::optional<std::int64_t> memoryBusWidthBits;
    std::optional<std::int64_t> maxMemoryClockMHz;
    // Bytes a second: two transfers a memory clock over the bus.
    std::optional<double> peakBandwidth;
    // Read before the first block and after the last.
    std::optional<GpuHealth> before;
    std::optional<GpuHealth> after;
};

// Theoretical peak from the memory clock and bus width.
std::optional<double> PeakBandwidth(std::optional<std::int64_t> maxMemoryClockMHz,
                                    std::optional<std::int64_t> memoryBusWidthBits);

enum class RunOutcome { Completed, Stopped, Failed, Hung };

// How a run ended.
struct RunEnd {
    RunOutcome outcome = RunOutcome::Completed;
    // Why a run did not complete, in words.
    std::string reason;
    // The block in progress when a run was stopped or hung.
    std::optional<int> atBlock;
};

// "completed", "stopped", "failed", "hung": as the result files name it.
const char* OutcomeName(RunOutcome outcome);

struct DriverRecord {
    std::string library;         // what was loaded
    std::string kind;            // how it was chosen
    std::optional<int> version;  // 1000 x major + 10 x minor
};

// Known once every read of the device before its context succeeded.
struct DeviceRecord {
    int number = 0;  // the driver's ordinal
    std::string name;
    std::uint64_t memorySize = 0;  // bytes
    int computeCapabilityMajor = 0;
    int computeCapabilityMinor = 0;
    std::optional<std::string> uuid;
    std::optional<std::string> pciBusId;
};

// The three fields as the run read them; missing where a text was not a
// number of the run's width.
struct RunParameters {
    std::optional<std::int32_t> memoryBlockSize;
    std::optional<std::int32_t> rounds;
    std::optional<std::int64_t> estimatedBandwidth;
};

struct RunRecord {
    DriverRecord driver;
    bool setupSucceeded = false;
    std::optional<DeviceRecord> device;
    RunParameters parameters;
    // Set once the run has divided the free memory. Blocks gets one entry
    // per block, numbered from 1, as each is measured.
    std::optional<std::int32_t> memoryBlockCount;
    std::vector<BlockRecord> blocks;
    // Unset until a run has ended (or when none was made).
    std::optional<RunEnd> end;
    // Unset until a set-up has looked for the device in the management library.
    std::optional<GpuRecord> gpu;
};

// ECC errors (corrected and uncorrected) that the device counted during the
// run: from the volatile counters before and after, or, where those are
// missing, the blocks' own counts; missing when neither is known.
std::optional<std::int64_t> EccErrorsDuringRun(const RunRecord& record);

// The middle value, or the mean of the two middle ones; missing for none.
std::optional<double> Median(std::vector<double> values);

// True when some block of the run got a bandwidth.
bool AnyBlockMeasured(const RunRecord& record);

// "12.4" for 12040.
std::string DriverVersionText(int version);

// "8.6" for major 8, minor 6.
std::string ComputeCapabilityText(const DeviceRecord& device);
