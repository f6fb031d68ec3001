// How long a run takes: the estimate made before it starts, the time left
// as it goes, and durations in words and on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "window_face.h"

struct RunTimeInputs {
    std::int64_t estimatedBandwidth = 0;  // bytes a second
    std::int64_t launchBytes = 0;         // what each timed launch reads
    std::int64_t blockSize = 0;
    std::int64_t blockCount = 0;
    std::int32_t rounds = 0;
    int checkTraffic = 0;  // times the check moves a block; 0 unchecked
    std::optional<double> durationSeconds;
};

struct RunTimeEstimate {
    double passSeconds = 0;
    int passCount = 1;  // a soak runs whole passes until its time is up
    double seconds = 0;
};

// At the estimated bandwidth: each timed launch, and the check's traffic.
// Missing for an estimate of no bandwidth.
std::optional<RunTimeEstimate> EstimateRunTime(const RunTimeInputs& inputs);

// The estimate at the pace of the blocks done so far: `done` blocks, over
// all passes of `blocksPerPass`, took `elapsed` seconds, the check and the
// launches as they really are on the device. A soak's passes are counted
// again at that pace, and include the one under way.
RunTimeEstimate PacedEstimate(const RunTimeEstimate& estimate, std::int64_t done, std::int64_t blocksPerPass,
                              double elapsed, std::optional<double> durationSeconds);

// What is left of the paced estimate once `done` blocks took `elapsed`
// seconds; for a soak, at least its time left.
double SecondsLeft(const RunTimeEstimate& estimate, std::int64_t done, std::int64_t blocksPerPass, double elapsed,
                   std::optional<double> durationSeconds);

// "2 h 05 min", "3 min 20 s", "12 s", "0.4 s".
std::string DurationText(double seconds);

// "90", "90s", "30m", "2h", "1h30m", "1.5h": seconds; missing for anything
// else, a negative or zero time among them.
std::optional<double> ParseDuration(std::string_view text);

// "Block 3 of 7", and for a soak " · pass 2 of 5", then the run's estimate
// " · estimated 2 min 06 s" and " · 1 min 20 s left".
std::string ProgressText(const RunProgress& progress);
