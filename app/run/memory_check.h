// The memory check of a block: its patterns in order as launches of the
// device's check, and what they found, folded over every launch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement_device.h"

// The largest seed of the check's random data: one that a JSON number holds.
inline constexpr std::uint64_t LargestCheckSeed = (std::uint64_t{1} << 53) - 1;

// What the memory check found in a block.
struct CheckFindings {
    std::int64_t errors = 0;  // wrong elements, over every pattern's checks
    std::int64_t stuck = 0;   // of those, wrong again when read at once
    std::array<std::optional<std::int64_t>, CheckPatternCount> byPattern{};
    std::vector<std::int64_t> offsets;  // the lowest, ascending
    std::int64_t highestOffset = 0;     // with errors
    std::uint64_t bits = 0;             // that differed
};

// How many times the check moves a block's bytes (reads and writes each
// count once): the quick check, or with the thorough patterns.
int CheckTrafficFactor(bool thorough);

struct CheckRequest {
    std::size_t block = 0;
    std::int32_t items = 0;
    bool thorough = false;
    std::uint64_t seed = 0;  // of the random pattern
};

// Every launch of the check over the block; a failure ends it, and so does
// stopped() before any launch, which leaves no findings.
DeviceOutcome<std::optional<CheckFindings>> CheckBlock(MeasurementDevice& device, const CheckRequest& request,
                                                       const std::function<bool()>& stopped);

// The log's account of a block's findings.
std::vector<std::string> CheckFindingsLines(const CheckFindings& findings);
