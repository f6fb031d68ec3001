// What a device's own account flags it for, in words: the blocks the GPU
// held its clocks down for or counted ECC errors in, its memory's row
// remapping, and its median bandwidth against its theoretical peak. The
// run's summary and the fleet report give the same flags from these figures.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_summary.h"
#include "run_record.h"

struct GpuFigures {
    std::vector<int> throttledBlocks;
    std::vector<int> blocksWithEccErrors;
    std::optional<std::int64_t> eccCorrected;  // in the blocks
    std::optional<std::int64_t> eccUncorrected;
    std::optional<bool> rowRemappingPending;
    std::optional<bool> rowRemappingFailed;
    std::optional<double> median;  // of the blocks' bandwidths
    std::optional<double> peakBandwidth;
};

// From a device's blocks and what the management library told of it; the
// row remapping as last read (after the run, else before it).
GpuFigures GpuFiguresOf(const BlockSummary& blocks, const std::optional<GpuRecord>& gpu);

// The median over the peak; missing without both or for a peak of 0.
std::optional<double> PeakShare(const std::optional<double>& median, const std::optional<double>& peak);

// Every block of a list named, as the result files keep them.
inline constexpr std::size_t AllBlocks = std::numeric_limits<std::size_t>::max();
// On a terminal a list names this many numbers or runs and counts the rest:
// a line per device stays a line with thousands of slow blocks.
inline constexpr std::size_t NamedBlocksOnTerminal = 3;

// In this order, each only where it applies:
//   "throttled blocks: 3-5, 9"
//   "ECC errors in blocks: 2 (3 corrected, 0 uncorrected)"
//   "row remapping pending"
//   "row remapping failed"
//   "below 70% of peak: median 52% of 936.0 GB/s"
// The last for a median below peakThreshold times the peak. Each block
// list names at most `named` numbers or runs (see BlockList).
std::vector<std::string> GpuFlags(const GpuFigures& figures, double peakThreshold, std::size_t named = AllBlocks);

// "3-5, 9" for 3, 4, 5, 9 in any order; past `named` numbers or runs, the
// count of the blocks left: "3, 17, 22-24 and 145 more".
std::string BlockList(std::vector<int> blocks, std::size_t named = AllBlocks);

// What a soak flags a device for, each only where it applies:
//   "unstable bandwidth: blocks 3, 7 (spread up to 14% over the passes)"
//     for blocks whose (highest - lowest) / median over the passes is above
//     variationThreshold;
//   "errors under load: blocks 4 (first in pass 3)" for blocks whose check
//     found no errors in the first pass but did in a later one.
std::vector<std::string> SoakFlags(const std::vector<BlockRecord>& blocks, double variationThreshold,
                                   std::size_t named = AllBlocks);

// Every kind of flag the run's summary and the fleet report give a device or
// a node: the words a flag of the kind starts with, and the kind's name as a
// metric label value. A flag's kind is the entry whose words it starts with,
// followed by its end, ':' or ' '.
struct FlagKind {
    std::string_view text;
    std::string_view label;
};
inline constexpr FlagKind FlagKinds[] = {
    {"set-up failed", "setup_failed"},
    {"no block measured", "no_block_measured"},
    {"blocks not measured", "blocks_not_measured"},
    {"blocks not checked", "blocks_not_checked"},
    {"memory errors", "memory_errors"},
    {"throttled blocks", "throttled_blocks"},
    {"ECC errors in blocks", "ecc_errors"},
    {"row remapping pending", "row_remapping_pending"},
    {"row remapping failed", "row_remapping_failed"},
    {"below", "below_peak"},  // "below 70% of peak", the share as given
    {"unstable bandwidth", "unstable_bandwidth"},
    {"errors under load", "errors_under_load"},
    {"slow device", "slow_device"},
    {"slow blocks", "slow_blocks"},
    {"no result file", "no_result_file"},
    {"no results", "no_results"},
    {"the run did not finish", "run_not_finished"},
    {"incomplete coverage", "incomplete_coverage"},
    {"exit status", "run_failed"},
    // Against a baseline.
    {"regressed", "regressed"},
    {"new slow blocks", "new_slow_blocks"},
    {"disappeared", "disappeared"},
};

// The kind of a flag; null for a flag of no known kind.
const FlagKind* KindOfFlag(std::string_view flag);
