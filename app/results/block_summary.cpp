/*
 * Reduces a device's blocks to totals, lists and extremes in one pass, then takes the median of
 * the bandwidths collected on the way. A figure that a block lacks is skipped, not counted as 0,
 * so a total stays missing until a block has it.
 */
#include "block_summary.h"

#include <algorithm>
#include <utility>

BlockSummary SummarizeBlocks(const std::vector<BlockRecord>& blocks) {
    BlockSummary summary;
    std::vector<double> bandwidths;
    std::optional<std::pair<double, int>> slowest;  // bandwidth, block
    for (const BlockRecord& block : blocks) {
        if (block.bandwidth) {
            bandwidths.push_back(*block.bandwidth);
            const std::pair<double, int> point{*block.bandwidth, block.number};
            // Pairs compare by bandwidth, then by block number: of blocks 7 and 4 at the same
            // lowest bandwidth, 4 wins in whatever order they come.
            if (!slowest || point < *slowest) slowest = point;
        }
        if (block.errors) {
            summary.errors = summary.errors.value_or(0) + *block.errors;
            if (*block.errors > 0) summary.blocksWithErrors.push_back(block.number);
        }
        if (Throttled(block).value_or(false)) summary.throttledBlocks.push_back(block.number);
        if (EccErrors(block).value_or(0) > 0) summary.blocksWithEccErrors.push_back(block.number);
        if (block.eccCorrected) summary.eccCorrected = summary.eccCorrected.value_or(0) + *block.eccCorrected;
        if (block.eccUncorrected) summary.eccUncorrected = summary.eccUncorrected.value_or(0) + *block.eccUncorrected;
    }
    // Read before the move below, after which the vector's size could not be relied on.
    summary.measuredBlocks = bandwidths.size();
    summary.median = Median(std::move(bandwidths));
    if (slowest) {
        summary.lowest = slowest->first;
        summary.slowestBlock = slowest->second;
    }
    return summary;
}
