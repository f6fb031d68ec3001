// The figures of a device's blocks that the run's summary and the fleet
// report both give.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block_summary.h"

namespace {

struct Block {
    std::optional<double> bandwidth;
    std::optional<std::int64_t> errors;
};

std::vector<BlockRecord> Blocks(const std::vector<Block>& blocks) {
    std::vector<BlockRecord> records;
    for (const Block& block : blocks) {
        BlockRecord& record = records.emplace_back();
        record.number = static_cast<int>(records.size());
        record.bandwidth = block.bandwidth;
        record.errors = block.errors;
    }
    return records;
}

TEST(BlockSummary, FiguresOfTheBlocks) {
    constexpr std::nullopt_t None = std::nullopt;
    struct Case {
        std::string what;
        std::vector<Block> blocks;
        std::size_t measured;
        std::optional<double> median;
        std::optional<double> lowest;
        std::optional<int> slowest;
        std::optional<std::int64_t> errors;
        std::vector<int> blocksWithErrors;
    };
    const Case cases[] = {
        {"no blocks", {}, 0, None, None, None, None, {}},
        {"odd count", {{30, None}, {10, None}, {20, None}}, 3, 20, 10, 2, None, {}},
        {"even count", {{40, None}, {10, None}, {30, None}, {20, None}}, 4, 25, 10, 2, None, {}},
        {"some without a point", {{None, None}, {50, None}, {None, None}, {40, None}}, 2, 45, 40, 4, None, {}},
        {"all blocks without a point", {{None, None}, {None, None}}, 0, None, None, None, None, {}},
        {"ties go to the lowest block", {{20, None}, {5, None}, {5, None}}, 3, 5, 5, 2, None, {}},
        {"checked blocks", {{10, 0}, {10, 3}, {None, 5}, {10, 0}}, 3, 10, 10, 1, 8, {2, 3}},
        {"checked, none wrong", {{10, 0}, {20, 0}}, 2, 15, 10, 1, 0, {}},
        {"some blocks checked", {{10, None}, {20, 2}}, 2, 15, 10, 1, 2, {2}},
    };
    for (const Case& c : cases) {
        const BlockSummary summary = SummarizeBlocks(Blocks(c.blocks));
        EXPECT_EQ(summary.measuredBlocks, c.measured) << c.what;
        EXPECT_EQ(summary.median, c.median) << c.what;
        EXPECT_EQ(summary.lowest, c.lowest) << c.what;
        EXPECT_EQ(summary.slowestBlock, c.slowest) << c.what;
        EXPECT_EQ(summary.errors, c.errors) << c.what;
        EXPECT_EQ(summary.blocksWithErrors, c.blocksWithErrors) << c.what;
    }
}

}  // namespace
