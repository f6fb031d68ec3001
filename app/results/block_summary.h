// A device's blocks in the few figures that tell a healthy device from a
// faulty one, as the run's summary and the fleet report both give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "run_record.h"

struct BlockSummary {
    std::size_t measuredBlocks = 0;  // blocks with a bandwidth
    std::optional<double> median;
    std::optional<double> lowest;
    // The block of the lowest bandwidth; of several, the lowest numbered.
    std::optional<int> slowestBlock;
    // Differing elements of all blocks together; missing when no block was
    // checked.
    std::optional<std::int64_t> errors;
    std::vector<int> blocksWithErrors;  // in the blocks' order
    // What the GPU itself told of the blocks, in the blocks' order: those it
    // held its clocks down for, and those it counted ECC errors in.
    std::vector<int> throttledBlocks;
    std::vector<int> blocksWithEccErrors;
    // The ECC errors it counted in all blocks; missing when no block has
    // that count.
    std::optional<std::int64_t> eccCorrected;
    std::optional<std::int64_t> eccUncorrected;
};

BlockSummary SummarizeBlocks(const std::vector<BlockRecord>& blocks);
