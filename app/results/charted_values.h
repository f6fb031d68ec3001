// What the run's charts show of its record beyond each block's bandwidth and
// overhead: the window's charts as a run goes, and the charts made of the
// record once it is over, take them from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "run_record.h"

// What the GPU told of each block that the bandwidth chart shows on an axis
// of its own, beside each run's line: the line's name (before " · Run <n>"),
// the axis's title, and the value in a block's record and in a pass's.
struct ChartedReading {
    const char* name;
    const char* axisTitle;
    std::optional<std::int64_t> BlockRecord::*value;
    std::optional<std::int64_t> PassRecord::*passValue;
};
inline constexpr std::array<ChartedReading, 2> ChartedReadings = {{
    {"Memory clock", "Memory Clock (MHz)", &BlockRecord::memoryClockLowest, &PassRecord::memoryClockLowest},
    {"Temperature", "Temperature (\u00b0C)", &BlockRecord::temperatureHighest, &PassRecord::temperatureHighest},
}};

// A soak's lines once a second pass has ended: each block's lowest, median
// and highest bandwidth over its passes, named before " · Run <n>".
struct SoakLine {
    const char* name;
    std::optional<double> BlockRecord::*value;
};
inline constexpr std::array<SoakLine, 3> SoakLines = {{{"Lowest", &BlockRecord::bandwidthLowest},
                                                       {"Median", &BlockRecord::bandwidthMedian},
                                                       {"Highest", &BlockRecord::bandwidthHighest}}};
