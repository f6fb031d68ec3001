// What a device is flagged for from its GPU's own account, as the run's
// summary and the fleet report both give it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device_flags.h"

namespace {

// In bytes per second: the expected texts print it as 936.0 GB/s. The medians below are fractions
// of it, so 0.52 * Peak should read as 52%.
constexpr double Peak = 936e9;

// Each row fills GpuFigures by position: throttled blocks, blocks with ECC errors, corrected and
// uncorrected counts, remapping pending and failed, median, peak. A field added or moved in that
// struct shifts the values in every filled row.
TEST(DeviceFlags, EachFlagInItsOrderAndWords) {
    // Marks a figure that was not read, as distinct from a 0 or false that was. The healthy row
    // uses real zeros and the others mostly None, and neither may raise a flag by itself.
    constexpr std::nullopt_t None = std::nullopt;
    struct Case {
        std::string what;
        GpuFigures figures;
        double threshold;
        std::vector<std::string> flags;
    };
    // The peak flag needs a median strictly below threshold times peak, and its percentage is cut
    // down, not rounded: 0.999 of the peak reads 99% against a threshold of 100%, and one byte per
    // second under 70% reads 69%. A missing median, or a missing or zero peak, gives no flag.
    const Case cases[] = {
        {"nothing known", {}, 0.7, {}},
        {"a healthy device", {{}, {}, 0, 0, false, false, 0.9 * Peak, Peak}, 0.7, {}},
        {"throttled blocks in runs",
         {{9, 3, 5, 4}, {}, None, None, None, None, None, None},
         0.7,
         {"throttled blocks: 3-5, 9"}},
        {"ECC errors",
         {{}, {2, 7}, 3, 1, None, None, None, None},
         0.7,
         {"ECC errors in blocks: 2, 7 (3 corrected, 1 uncorrected)"}},
        {"ECC errors of one kind only",
         {{}, {4}, None, 2, None, None, None, None},
         0.7,
         {"ECC errors in blocks: 4 (0 corrected, 2 uncorrected)"}},
        {"remapping pending", {{}, {}, None, None, true, false, None, None}, 0.7, {"row remapping pending"}},
        {"remapping failed", {{}, {}, None, None, false, true, None, None}, 0.7, {"row remapping failed"}},
        {"well below the peak",
         {{}, {}, None, None, None, None, 0.52 * Peak, Peak},
         0.7,
         {"below 70% of peak: median 52% of 936.0 GB/s"}},
        {"at the threshold is not below it", {{}, {}, None, None, None, None, 0.7 * Peak, Peak}, 0.7, {}},
        {"just below never reads as the threshold",
         {{}, {}, None, None, None, None, 0.7 * Peak - 1, Peak},
         0.7,
         {"below 70% of peak: median 69% of 936.0 GB/s"}},
        {"a threshold between whole percents",
         {{}, {}, None, None, None, None, 0.72 * Peak, Peak},
         0.725,
         {"below 72.5% of peak: median 72% of 936.0 GB/s"}},
        {"a threshold of 1",
         {{}, {}, None, None, None, None, 0.999 * Peak, Peak},
         1.0,
         {"below 100% of peak: median 99% of 936.0 GB/s"}},
        {"a threshold of 0 flags nothing", {{}, {}, None, None, None, None, 0.01 * Peak, Peak}, 0.0, {}},
        {"no peak", {{}, {}, None, None, None, None, 0.1 * Peak, None}, 0.7, {}},
        {"a peak of 0", {{}, {}, None, None, None, None, 0.1 * Peak, 0.0}, 0.7, {}},
        {"no median", {{}, {}, None, None, None, None, None, Peak}, 0.7, {}},
        {"everything at once",
         {{1}, {2}, 5, 0, true, true, 0.5 * Peak, Peak},
         0.7,
         {"throttled blocks: 1", "ECC errors in blocks: 2 (5 corrected, 0 uncorrected)", "row remapping pending",
          "row remapping failed", "below 70% of peak: median 50% of 936.0 GB/s"}},
    };
    // Whole vectors are compared, so a flag too many, one missing or two swapped all fail the row.
    for (const Case& c : cases) EXPECT_EQ(GpuFlags(c.figures, c.threshold), c.flags) << c.what;
}

// Leaves every other field at its default, so a test sets just the readings it is about.
BlockRecord Block(int number, std::optional<double> bandwidth) {
    BlockRecord block;
    block.number = number;
    block.bandwidth = bandwidth;
    return block;
}

// The figures from a run's own blocks and health readings: the row
// remapping as last read, a reading after the run before one before it.
TEST(DeviceFlags, FiguresFromTheBlocksAndTheLastHealthReading) {
    // Three different bandwidths make the median the middle one, 500e9, which a mean of uneven
    // values would not show as plainly.
    std::vector<BlockRecord> blocks = {Block(1, 600e9), Block(2, 500e9), Block(3, 400e9)};
    blocks[0].clockEventReasons = 0x1;  // idle: not held down
    blocks[1].clockEventReasons = 0x4;
    // Blocks 1 and 2 keep no ECC counts at all. The sums must come from block 3 alone, with the
    // uncorrected count a known 0 rather than absent.
    blocks[2].eccCorrected = 2;
    blocks[2].eccUncorrected = 0;
    GpuRecord gpu;
    gpu.available = true;
    gpu.peakBandwidth = Peak;
    // Both readings are optional, so each has to be given a value before its fields are set
    // through the arrow.
    gpu.before = GpuHealth{};
    gpu.before->rowRemappingPending = false;
    gpu.before->rowRemappingFailed = true;
    gpu.after = GpuHealth{};
    gpu.after->rowRemappingPending = true;  // the failed state was not read again

    // The fallback works field by field: pending is true from the later reading although the
    // earlier said false, while failed is true from the earlier because the later has none.
    const GpuFigures figures = GpuFiguresOf(SummarizeBlocks(blocks), gpu);
    EXPECT_EQ(figures.throttledBlocks, std::vector<int>{2});
    EXPECT_EQ(figures.blocksWithEccErrors, std::vector<int>{3});
    EXPECT_EQ(figures.eccCorrected, 2);
    EXPECT_EQ(figures.eccUncorrected, 0);
    EXPECT_EQ(figures.rowRemappingPending, true);
    EXPECT_EQ(figures.rowRemappingFailed, true);
    EXPECT_EQ(figures.median, 500e9);
    EXPECT_EQ(figures.peakBandwidth, Peak);
    // Exact equality holds because both sides divide the same two doubles, about 0.534.
    EXPECT_EQ(PeakShare(figures.median, figures.peakBandwidth), 500e9 / Peak);

    // Without a GPU record the remapping state and the peak are unknown, and a share of an unknown
    // peak is unknown too.
    const GpuFigures without = GpuFiguresOf(SummarizeBlocks(blocks), std::nullopt);
    EXPECT_EQ(without.rowRemappingPending, std::nullopt);
    EXPECT_EQ(without.peakBandwidth, std::nullopt);
    EXPECT_EQ(PeakShare(without.median, without.peakBandwidth), std::nullopt);
    // A zero peak must give no share instead of the infinity that a floating-point division would
    // yield.
    EXPECT_EQ(PeakShare(500e9, 0.0), std::nullopt);
}

TEST(DeviceFlags, BlockListsJoinRuns) {
    // Input may be unsorted and hold duplicates: 9, 5, 3, 4, 4 becomes 3, 4, 5, 9 and prints as
    // "3-5, 9". Two neighbours already make a run.
    const std::pair<std::vector<int>, std::string> cases[] = {
        {{}, ""}, {{4}, "4"}, {{3, 4}, "3-4"}, {{9, 5, 3, 4, 4}, "3-5, 9"}, {{1, 3, 5}, "1, 3, 5"},
    };
    for (const auto& [blocks, text] : cases) EXPECT_EQ(BlockList(blocks), text);
}

// A flag's kind is the entry its words start with, up to a ':', a space or
// its end: "no results" is not "no result file", nor a word cut short.
TEST(DeviceFlags, KindsAreTheWordsAFlagStartsWith) {
    // A null label means that no kind may match. "slow devices" starts with a known entry but goes
    // on with a letter, and "memory" is just part of one.
    const std::pair<const char*, const char*> cases[] = {
        {"slow device: median 60% of its name's median", "slow_device"},
        {"slow blocks: 3-4 (slowest at 29%)", "slow_blocks"},
        {"no results (exit status 2)", "no_results"},
        {"no result file (only in gpu09/summary.json)", "no_result_file"},
        {"exit status 1", "run_failed"},
        {"the run did not finish", "run_not_finished"},
        {"set-up failed", "setup_failed"},
        {"below 72.5% of peak: median 52% of 936.0 GB/s", "below_peak"},
        {"ECC errors in blocks: 2 (3 corrected, 0 uncorrected)", "ecc_errors"},
        {"slow devices", nullptr},
        {"memory", nullptr},
        {"", nullptr},
    };
    for (const auto& [flag, label] : cases) {
        const FlagKind* kind = KindOfFlag(flag);
        if (label == nullptr) {
            EXPECT_EQ(kind, nullptr) << flag;
        } else {
            // An assertion that ends the test, since the next line reads through the pointer.
            ASSERT_NE(kind, nullptr) << flag;
            EXPECT_EQ(kind->label, label) << flag;
        }
    }
}

// A terminal's line names the first few numbers or runs and counts the
// blocks left.
TEST(DeviceFlags, ShortBlockListsCountTheRest) {
    std::vector<int> many = {3, 17, 22};
    // Adds 145 even numbers from 200 to 488. None are neighbours, so none join into a run and 148
    // blocks stay 148 entries.
    for (int block = 100; block < 245; ++block) many.push_back(2 * block);
    // The limit counts entries, a run being one, but the rest is counted in blocks. The third row
    // sorts to 1, 3, 7-9, 20-22, 30: two entries are named and 3 + 3 + 1 = 7 blocks are left.
    const struct {
        std::vector<int> blocks;
        std::size_t named;
        std::string text;
    } cases[] = {
        {many, 3, "3, 17, 22 and 145 more"},
        {{1, 2, 4, 6, 8}, 3, "1-2, 4, 6 and 1 more"},
        {{9, 8, 7, 1, 3, 20, 21, 22, 30}, 2, "1, 3 and 7 more"},
        {{1, 3, 5}, 3, "1, 3, 5"},
        {{}, 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(BlockList(c.blocks, c.named), c.text);
    EXPECT_EQ(BlockList(many, AllBlocks).size(), BlockList(many).size());
}

}  // namespace
