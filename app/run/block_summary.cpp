/*
 * Reduces a run's block records to their error total, the numbers of the blocks with errors, and
 * the median, lowest and slowest of the bandwidths measured.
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
            // Pairs compare by bandwidth, then by number, so of two equally slow blocks the lower
            // number is kept.
            if (!slowest || point < *slowest) slowest = point;
        }
        if (block.errors) {
            // Stays empty until a block carries an error count, which keeps unchecked apart from
            // zero errors.
            summary.errors = summary.errors.value_or(0) + *block.errors;
            if (*block.errors > 0) summary.blocksWithErrors.push_back(block.number);
        }
    }
    summary.measuredBlocks = bandwidths.size();
    summary.median = Median(std::move(bandwidths));
    if (slowest) {
        summary.lowest = slowest->first;
        summary.slowestBlock = slowest->second;
    }
    return summary;
}
