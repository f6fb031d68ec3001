// What the measurement engine tells its listeners, as typed events. Every
// face (the window, the console) and every writer (the run record, the log
// file) is a listener; the engine never reaches a widget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run_record.h"

// The kernel's unit of memory traffic: one 16-byte element per work item.
// A block or a second's worth of bandwidth smaller than it gives a launch
// nothing to do.
inline constexpr std::int64_t ElementSize = 16;

inline constexpr std::int32_t DefaultMemoryBlockSize = 134217728;  // 128 MiB
inline constexpr std::int32_t DefaultRounds = 2;                   // one warm-up, one measured

// A run needs a block, a round and a bandwidth to size its launches by.
inline constexpr const char* NotAllPositiveError =
    "MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0";
inline bool AllPositive(std::int64_t memoryBlockSize, std::int64_t rounds, std::int64_t estimatedBandwidth) {
    return memoryBlockSize > 0 && rounds > 0 && estimatedBandwidth > 0;
}

// What a run is asked to do, as typed values.
struct RunSettings {
    std::int32_t memoryBlockSize = DefaultMemoryBlockSize;
    std::int32_t rounds = DefaultRounds;
    // Unset: the estimate the set-up worked out from the device.
    std::optional<std::int64_t> estimatedBandwidth;
    bool verify = false;
    // Adds moving inversions, walking ones and random data to the check;
    // implies verify.
    bool thorough = false;
    // The random data's seed; unset: one drawn for the run.
    std::optional<std::uint64_t> seed;
    // A soak: the blocks are measured pass after pass until this much time
    // has gone by on the device's clock; unset: one pass.
    std::optional<double> durationSeconds;
    // The bound after which a launch, synchronisation or copy that has not
    // returned is a hang; unset: 20 times a launch's expected time, at least
    // DefaultTimeoutSeconds.
    std::optional<double> timeoutSeconds;
};

inline constexpr double DefaultTimeoutSeconds = 30.0;
// A bounded call may take this many times its expected time.
inline constexpr double TimeoutFactor = 20.0;
// A run of more blocks than this is refused: each block is an allocation,
// a log account and a chart point, and no device needs more to be covered.
inline constexpr std::uint64_t MostMemoryBlocks = 1000000;

struct SetupFinished {
    bool succeeded = false;
    int deviceNumber = 0;
    std::optional<DeviceRecord> device;
    // "<n>: <name>" of every device the driver offers.
    std::vector<std::string> deviceList;
    // Worked out from the device, when the set-up got that far.
    std::optional<std::int64_t> estimatedBandwidth;
    // What the management library knows of the device (without its health
    // readings), once the set-up has looked.
    std::optional<GpuRecord> gpu;
    // The kernel module file, once the set-up has come to load it.
    std::optional<KernelFileRecord> kernelFile;
};

// The run has divided the free memory: its blocks are about to be measured.
struct RunStarted {
    int deviceNumber = 0;
    RunParameters parameters;
    std::int32_t blockCount = 0;
    RunPlan plan;
};

// The device's memory health, read before a run's first block or after its
// last.
struct GpuHealthRead {
    enum class When { BeforeRun, AfterRun } when = When::BeforeRun;
    GpuHealth health;
};

struct BlockStarted {
    int number = 0;  // from 1
    std::int32_t blockCount = 0;
    int pass = 1;
    // Of the run as planned (a soak's passes as estimated).
    int passCount = 1;
    // What is left of the run, from the estimate and the time taken so far.
    std::optional<double> secondsLeft;
    // The run's estimate at the pace of the first block measured; none
    // before it.
    std::optional<double> estimatedSeconds;
};

using RunFinished = RunEnd;

// Called on the engine's thread, in the order things happen; a hang is
// reported from the watchdog's thread, after which the engine's thread
// reports nothing more. OnFlush may come from the watchdog's thread too,
// while the engine's thread waits in a call; never during another event.
class RunListener {
public:
    virtual ~RunListener() = default;
    virtual void OnLogLine(const std::string& /*line*/) {}
    // The bandwidth chart's title: cleared for another device, then its lines.
    virtual void OnTitleCleared() {}
    virtual void OnTitleLine(const std::string& /*line*/) {}
    virtual void OnSetupFinished(const SetupFinished& /*event*/) {}
    // A run was asked for with these values, before it checks them.
    virtual void OnRunRequested(const RunParameters& /*parameters*/) {}
    virtual void OnRunStarted(const RunStarted& /*event*/) {}
    virtual void OnBlockStarted(const BlockStarted& /*event*/) {}
    // The block's values as far as they were measured; sent for every block
    // the run started, the failed ones too.
    virtual void OnBlockMeasured(const BlockRecord& /*block*/) {}
    virtual void OnGpuHealthRead(const GpuHealthRead& /*event*/) {}
    // The end of every run request, the refused ones too.
    virtual void OnRunFinished(const RunFinished& /*event*/) {}
    // What was told so far is to be kept: at each block's end, each
    // request's end, after an error, at a hang, and while a call goes on
    // long or under a stop request. A listener that holds lines back writes
    // them now.
    virtual void OnFlush() {}
};
