// The figures of a device's blocks that the run's summary and the fleet
// report both give.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block_summary.h"

namespace {

// Shorthand for a table row: only the two readings this test varies. The block's number is not
// given here, because Blocks derives it from the position in the list.
struct Block {
    std::optional<double> bandwidth;
    std::optional<std::int64_t> errors;
};

// Turns the short rows into the records SummarizeBlocks takes. Fields other than number, bandwidth
// and errors keep the defaults of BlockRecord.
std::vector<BlockRecord> Blocks(const std::vector<Block>& blocks) {
    std::vector<BlockRecord> records;
    for (const Block& block : blocks) {
        BlockRecord& record = records.emplace_back();
        // The new record is already counted in size(), so numbers start at 1: the first row
        // becomes block 1, as the expected block numbers in the tables assume.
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
        // Empty when no block has a bandwidth, which the table keeps apart from a figure of 0.
        std::optional<double> median;
        std::optional<double> lowest;
        std::optional<int> slowest;
        // None when no block was checked, but 0 when blocks were checked and none had errors.
        std::optional<std::int64_t> errors;
        std::vector<int> blocksWithErrors;
    };
    // With an even count the median is the mean of the middle two: 10, 20, 30, 40 gives (20 + 30)
    // / 2 = 25. Blocks without a point are left out of the figures but still take a number, so 40
    // in the fourth row is block 4. In "checked blocks" the third block has no bandwidth, yet its
    // 5 errors count: 3 + 5 = 8.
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
        // Compared exactly, which works because the expected medians are whole numbers that a
        // double holds without rounding.
        EXPECT_EQ(summary.median, c.median) << c.what;
        EXPECT_EQ(summary.lowest, c.lowest) << c.what;
        EXPECT_EQ(summary.slowestBlock, c.slowest) << c.what;
        EXPECT_EQ(summary.errors, c.errors) << c.what;
        EXPECT_EQ(summary.blocksWithErrors, c.blocksWithErrors) << c.what;
    }
}

// What the GPU told of each block: held down by a limit (a reason among the
// samples, or violation time that grew), and the ECC errors it counted.
TEST(BlockSummary, ThrottledBlocksAndEccErrors) {
    constexpr std::nullopt_t None = std::nullopt;
    // Rows fill these fields by position and all five share one type, so swapping two of them
    // would still compile and quietly test something else. An empty {} leaves every reading
    // absent.
    struct Gpu {
        std::optional<std::int64_t> reasons;
        std::optional<std::int64_t> powerViolation;
        std::optional<std::int64_t> thermalViolation;
        std::optional<std::int64_t> corrected;
        std::optional<std::int64_t> uncorrected;
    };
    struct Case {
        std::string what;
        std::vector<Gpu> blocks;
        std::vector<int> throttled;
        std::vector<int> withEcc;
        std::optional<std::int64_t> corrected;
        std::optional<std::int64_t> uncorrected;
    };
    // One sign is enough to list a block: in "violation time that grew" block 1 has only power
    // violation and block 2 only thermal, while zeros leave block 3 out. The sixth block of "each
    // limit's reason" carries 0x10 and must not be listed. The ECC sums skip absent readings:
    // block 2 has no corrected count but is still listed for its 1 uncorrected.
    const Case cases[] = {
        {"no readings", {{}, {}}, {}, {}, None, None},
        {"idle and a setting are not throttling", {{0x1, 0, 0, 0, 0}, {0x2 | 0x100, None, None, 0, 0}}, {}, {}, 0, 0},
        {"each limit's reason",
         {{0x4, None, None, None, None},
          {0x8, None, None, None, None},
          {0x20, None, None, None, None},
          {0x40, None, None, None, None},
          {0x80, None, None, None, None},
          {0x10, None, None, None, None}},
         {1, 2, 3, 4, 5},
         {},
         None,
         None},
        {"violation time that grew",
         {{0, 5, None, None, None}, {None, None, 1, None, None}, {0, 0, 0, None, None}},
         {1, 2},
         {},
         None,
         None},
        {"ECC errors of either kind",
         {{None, None, None, 2, 0}, {None, None, None, None, 1}, {None, None, None, 0, 0}},
         {},
         {1, 2},
         2,
         1},
    };
    for (const Case& c : cases) {
        std::vector<BlockRecord> records;
        for (const Gpu& gpu : c.blocks) {
            BlockRecord& record = records.emplace_back();
            record.number = static_cast<int>(records.size());
            // The same for every block, so bandwidth cannot be what sets one block apart from
            // another here.
            record.bandwidth = 10;
            record.clockEventReasons = gpu.reasons;
            record.powerViolation = gpu.powerViolation;
            record.thermalViolation = gpu.thermalViolation;
            record.eccCorrected = gpu.corrected;
            record.eccUncorrected = gpu.uncorrected;
        }
        const BlockSummary summary = SummarizeBlocks(records);
        EXPECT_EQ(summary.throttledBlocks, c.throttled) << c.what;
        EXPECT_EQ(summary.blocksWithEccErrors, c.withEcc) << c.what;
        EXPECT_EQ(summary.eccCorrected, c.corrected) << c.what;
        EXPECT_EQ(summary.eccUncorrected, c.uncorrected) << c.what;
    }
}

}  // namespace
