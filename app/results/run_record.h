// What a set-up and a run learnt, as values: the driver, the device, the run's
// parameters and each memory block's measurements. The engine's recorder
// fills it as the run goes; the result files and the command line read it,
// never the log or the charts. A missing value is one the set-up or the run
// never reached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gpu_health.h"

// The values of a memory block that the result files hold, one row each:
// type, member, and name as CSV column and JSON key. A new value added here
// gets its column and key in every file.
#define VELORIA_BLOCK_VALUES(VALUE)                                                             \
    VALUE(std::optional<double>, bandwidth, "bandwidth_bytes_per_second") /* last round */      \
    VALUE(std::optional<std::int64_t>, overhead, "overhead_bytes")                              \
    VALUE(std::optional<std::int64_t>, errors, "errors") /* differing elements, when checked */ \
    VELORIA_GPU_BLOCK_VALUES(VALUE)                                                             \
    VELORIA_CHECK_BLOCK_VALUES(VALUE)                                                           \
    VELORIA_PASS_BLOCK_VALUES(VALUE)

// What the memory check found in a block, so that the same fault always
// reads the same: its extent, the bits that differed (OR over every wrong
// word, as "0x" and 16 hexadecimal digits) and whether a wrong element read
// wrong again at once (stuck) or right (transient). Missing without errors.
#define VELORIA_CHECK_BLOCK_VALUES(VALUE)                                                \
    VALUE(std::optional<std::int64_t>, errorsStuck, "errors_stuck")                      \
    VALUE(std::optional<std::int64_t>, errorsTransient, "errors_transient")              \
    VALUE(std::optional<std::int64_t>, errorOffsetLowest, "error_offset_lowest_bytes")   \
    VALUE(std::optional<std::int64_t>, errorOffsetHighest, "error_offset_highest_bytes") \
    VALUE(std::optional<BitMask>, errorBits, "error_bits")

// How a block fared over the passes of a soak (one pass without one): its
// bandwidth's lowest, median and highest, their spread as (highest - lowest)
// / median, and the first pass in which the check found errors.
#define VELORIA_PASS_BLOCK_VALUES(VALUE)                                                 \
    VALUE(std::optional<std::int64_t>, passCount, "passes")                              \
    VALUE(std::optional<double>, bandwidthLowest, "bandwidth_lowest_bytes_per_second")   \
    VALUE(std::optional<double>, bandwidthMedian, "bandwidth_median_bytes_per_second")   \
    VALUE(std::optional<double>, bandwidthHighest, "bandwidth_highest_bytes_per_second") \
    VALUE(std::optional<double>, bandwidthVariation, "bandwidth_variation")              \
    VALUE(std::optional<std::int64_t>, firstErrorPass, "first_error_pass")

// The memory check's patterns, in the order a block is checked: name in the
// log, key of its error count in the files (errors_<key>), and whether only
// the thorough check runs it.
#define VELORIA_CHECK_PATTERNS(PATTERN)                                       \
    PATTERN(Address, "address", "address", false)                             \
    PATTERN(MovingInversions, "moving inversions", "moving_inversions", true) \
    PATTERN(WalkingOnes, "walking ones", "walking_ones", true)                \
    PATTERN(Random, "random data", "random", true)

enum class CheckPattern {
#define VELORIA_PATTERN_ENUM(id, text, key, thorough) id,
    VELORIA_CHECK_PATTERNS(VELORIA_PATTERN_ENUM)
#undef VELORIA_PATTERN_ENUM
};

struct CheckPatternName {
    const char* text;
    const char* key;
    bool thorough;
};
inline constexpr CheckPatternName CheckPatternNames[] = {
#define VELORIA_PATTERN_NAME(id, text, key, thorough) {text, key, thorough},
    VELORIA_CHECK_PATTERNS(VELORIA_PATTERN_NAME)
#undef VELORIA_PATTERN_NAME
};
inline constexpr std::size_t CheckPatternCount = std::size(CheckPatternNames);

// The lowest offsets with errors that a block's record keeps, ascending.
inline constexpr std::size_t KeptErrorOffsets = 8;

// A mask of bits, which the files give in hexadecimal text: a JSON number
// cannot hold every 64-bit value.
struct BitMask {
    std::uint64_t bits = 0;
};

// One pass of a block in a soak.
struct PassRecord {
    int pass = 0;  // from 1
    std::optional<double> bandwidth;
    std::optional<std::int64_t> errors;
    // What the charts show of the GPU in the pass (charted_values.h): the
    // result files leave these out.
    std::optional<bool> throttled;
    std::optional<std::int64_t> memoryClockLowest;
    std::optional<std::int64_t> temperatureHighest;
};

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

// What can cost a block its bandwidth or, when the run checks, its check:
// its name in the result files, what the command line says of the blocks it
// lost, whether they went unmeasured or unchecked, and why.
#define VELORIA_COVERAGE_GAPS(GAP)                                                      \
    GAP(Allocation, "allocation", "measured", "the allocation failed")                  \
    GAP(Check, "check", "checked", "the memory check failed")                           \
    GAP(Launch, "launch", "measured", "the launch failed")                              \
    GAP(Untimed, "untimed", "measured", "the launch was too short to time")             \
    GAP(NoLaunchShape, "no_launch_shape", "measured", "no launch shape fits the block") \
    GAP(NoElement, "no_element", "measured", "the block holds no 16-byte element")

enum class CoverageGap {
    None,
#define VELORIA_GAP_ENUM(id, key, lost, cause) id,
    VELORIA_COVERAGE_GAPS(VELORIA_GAP_ENUM)
#undef VELORIA_GAP_ENUM
};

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
    // The first thing that went wrong that can cost the block its bandwidth
    // or its check, with the driver's result by name (empty without one).
    CoverageGap gap = CoverageGap::None;
    std::string gapResult;
    // The pass this record is of, or the last one merged into it.
    int pass = 1;
    // The memory check's errors by pattern (CheckPattern order); missing for
    // a pattern not run.
    std::array<std::optional<std::int64_t>, CheckPatternCount> errorsByPattern{};
    // The lowest offsets (bytes from the block's start) with errors,
    // ascending, at most KeptErrorOffsets.
    std::vector<std::int64_t> errorOffsets;
    // Every pass's bandwidth and errors, in order.
    std::vector<PassRecord> passes;
};

// The record of a block over its passes: the new pass merged into what the
// earlier passes gave (bandwidth and peak share become the median over the
// passes; errors, ECC counts and violation times add up; the lowest and
// highest readings stay the lowest and highest). The pass's own record with
// nothing before it gives the first.
void MergePass(BlockRecord& block, const BlockRecord& pass);

// "0x" and 16 hexadecimal digits.
std::string BitMaskText(BitMask mask);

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

// What a run set out to do beyond its three fields, and how long that was
// estimated to take.
struct RunPlan {
    bool verify = false;
    bool thorough = false;
    std::optional<std::uint64_t> seed;  // of the random data, when checked with it
    std::optional<double> durationSeconds;
    int passCount = 1;  // as estimated, for a soak
    std::optional<double> estimatedSeconds;
};

enum class RunOutcome { Completed, Stopped, Failed, Hung };

// How a run ended.
struct RunEnd {
    RunOutcome outcome = RunOutcome::Completed;
    // Why a run did not complete, in words.
    std::string reason;
    // The block in progress when a run was stopped or hung.
    std::optional<int> atBlock;
    // The passes begun, and the run's time on the device's clock, for a run
    // that started measuring.
    int passes = 0;
    std::optional<double> seconds;
    // The block size gives this device no block, or more than a run makes:
    // a wrong command line rather than a fault. Not in the files.
    bool blockSizeRefused = false;
};

// "completed", "stopped", "failed", "hung": as the result files name it.
const char* OutcomeName(RunOutcome outcome);
// A device of a run over several that a stop or a hang came before, as
// summary.json names its outcome.
inline constexpr const char* NotRunOutcome = "not run";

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

// The kernel module file the set-up loaded: the working folder's copy comes
// before the installed one, so which it was matters.
struct KernelFileRecord {
    std::string path;                   // absolute
    std::optional<std::string> sha256;  // missing when it could not be read
};

// The program that wrote a result file and its host, as the file's
// provenance names them.
struct WriterRecord {
    std::optional<std::string> version;
    std::optional<std::string> commit;
    std::optional<std::string> host;
};

struct RunRecord {
    DriverRecord driver;
    std::optional<KernelFileRecord> kernelFile;
    // Known only for a record read from its file.
    std::optional<WriterRecord> writer;
    // When the run was asked for and when it ended (UTC, ISO 8601).
    std::optional<std::string> started;
    std::optional<std::string> ended;
    bool setupSucceeded = false;
    std::optional<DeviceRecord> device;
    RunParameters parameters;
    // Set once the run has divided the free memory. Blocks gets one entry
    // per block, numbered from 1, as each is measured.
    std::optional<std::int32_t> memoryBlockCount;
    // Set once the run has started measuring.
    std::optional<RunPlan> plan;
    // One record per block, over all its passes.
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

// The name of a gap in the result files; null for None.
const char* CoverageGapKey(CoverageGap gap);
// The gap of a name; None for any other text.
CoverageGap CoverageGapNamed(const std::string& key);

// The first block past the end of the device's memory: of the blocks the
// run reached, the last ones whose allocations all found no memory left.
// They are not a loss. Past the last block when there are none.
std::int32_t EndOfMemory(const RunRecord& record);

// Blocks of a run that lack a bandwidth, or a check when the run checks,
// for one cause and driver result; the end of the memory is none of them.
struct CoverageLoss {
    CoverageGap gap = CoverageGap::None;
    std::string result;  // the driver's, by name; empty without one
    int blocks = 0;
};
// In the gaps' order, then by result; empty for a run that covered every
// block (or did not start measuring).
std::vector<CoverageLoss> CoverageLosses(const RunRecord& record);
// "2 of 7 blocks were not measured: the launch failed (CUDA_ERROR_LAUNCH_FAILED)".
std::string CoverageLossText(const CoverageLoss& loss, int blockCount);

// "12.4" for 12040.
std::string DriverVersionText(int version);

// "8.6" for major 8, minor 6.
std::string ComputeCapabilityText(const DeviceRecord& device);
