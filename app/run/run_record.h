// What a set-up and a run learnt, as values: the driver, the device, the run's
// parameters and each memory block's measurements. TFormMain fills it as it
// goes; the result files and the command line read it, never the log or the
// charts. A missing value is one the set-up or the run never reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The values of a memory block that the result files hold, one row each:
// type, member, and name as CSV column and JSON key. A new value added here
// gets its column and key in every file.
#define VELORIA_BLOCK_VALUES(VALUE)                                                        \
    VALUE(std::optional<double>, bandwidth, "bandwidth_bytes_per_second") /* last round */ \
    VALUE(std::optional<std::int64_t>, overhead, "overhead_bytes")                         \
    VALUE(std::optional<std::int64_t>, errors, "errors") /* differing elements, when checked */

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
};

// The middle value, or the mean of the two middle ones; missing for none.
std::optional<double> Median(std::vector<double> values);

// True when some block of the run got a bandwidth.
bool AnyBlockMeasured(const RunRecord& record);

// "12.4" for 12040.
std::string DriverVersionText(int version);

// "8.6" for major 8, minor 6.
std::string ComputeCapabilityText(const DeviceRecord& device);
