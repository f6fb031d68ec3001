// A run's time before it starts, and a block's record over the passes of a
// soak with the flags it earns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "findings.h"
#include "run_record.h"
#include "run_time.h"

namespace {

TEST(RunTime, DurationsAsTypedAndAsShown) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"90", 90},
        {"90s", 90},
        {"30m", 1800},
        {"2h", 7200},
        {"1h30m", 5400},
        {"1.5h", 5400},
        {"1d", 86400},
        {"0.5", 0.5},
        {"", {}},
        {"0", {}},
        {"30x", {}},
        {"m", {}},
        {"-5m", {}},
        {"5 m", {}},
        {"30m10", 1810},
        {"1e400", {}},
        {"inf", {}},
        {"nan", {}},
        // Parts from the largest unit down, each below the one before it.
        {"1d23h59m59s", 172799},
        {"90m", 5400},
        {"1h99m", {}},
        {"1m1m", {}},
        {"5s30m", {}},
        {"1h60m", {}},
        {"2m60", {}},
        {"1d24h", {}},
        {"1h0.5d", {}},
        {"1m59.5s", 119.5},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;

    EXPECT_EQ(DurationText(0.42), "0.4 s");
    EXPECT_EQ(DurationText(12.4), "12 s");
    EXPECT_EQ(DurationText(200), "3 min 20 s");
    EXPECT_EQ(DurationText(7500), "2 h 05 min");
    EXPECT_EQ(DurationText(-3), "0.0 s");
}

TEST(RunTime, EstimateCountsLaunchesCheckAndWholePasses) {
    // 10 blocks of 1 GB, 2 rounds of 20 GB each at 20 GB/s: 2 s a block, and
    // a check that moves each block 4 times adds 0.2 s.
    RunTimeInputs inputs{20'000'000'000, 20'000'000'000, 1'000'000'000, 10, 2, 0, std::nullopt};
    auto estimate = EstimateRunTime(inputs);
    ASSERT_TRUE(estimate);
    EXPECT_DOUBLE_EQ(estimate->seconds, 20.0);
    EXPECT_EQ(estimate->passCount, 1);
    inputs.checkTraffic = 4;
    EXPECT_DOUBLE_EQ(EstimateRunTime(inputs)->seconds, 22.0);
    // A soak finishes the pass under way when its time is up: 50 s of 22 s
    // passes is three.
    inputs.durationSeconds = 50;
    estimate = EstimateRunTime(inputs);
    EXPECT_EQ(estimate->passCount, 3);
    EXPECT_DOUBLE_EQ(estimate->seconds, 66.0);
    inputs.durationSeconds = 44;
    EXPECT_EQ(EstimateRunTime(inputs)->passCount, 2);
    inputs.estimatedBandwidth = 0;
    EXPECT_FALSE(EstimateRunTime(inputs));

    // Half done in the time planned: half left; twice as slow: twice that.
    const RunTimeEstimate planned{10, 1, 10};
    EXPECT_DOUBLE_EQ(SecondsLeft(planned, 5, 10, 5, std::nullopt), 5.0);
    EXPECT_DOUBLE_EQ(SecondsLeft(planned, 5, 10, 10, std::nullopt), 10.0);
    EXPECT_DOUBLE_EQ(SecondsLeft(planned, 0, 10, 0, std::nullopt), 10.0);
    // A soak lasts at least its time.
    EXPECT_DOUBLE_EQ(SecondsLeft(planned, 5, 10, 5, 60.0), 55.0);
    EXPECT_DOUBLE_EQ(SecondsLeft(planned, 10, 10, 12, std::nullopt), 0.0);

    EXPECT_EQ(ProgressText({3, 7, 1, 1, std::nullopt, std::nullopt}), "Block 3 of 7");
    EXPECT_EQ(ProgressText({3, 7, 2, 5, 80.0, std::nullopt}), "Block 3 of 7 \u00b7 pass 2 of 5 \u00b7 1 min 20 s left");
    // The run's estimate, before the time left.
    EXPECT_EQ(ProgressText({3, 7, 2, 5, 80.0, 126.0}),
              "Block 3 of 7 \u00b7 pass 2 of 5 \u00b7 estimated 2 min 06 s \u00b7 1 min 20 s left");
    // A pass beyond the estimate's count is not shown as more than all.
    EXPECT_EQ(ProgressText({1, 7, 6, 5, std::nullopt, std::nullopt}), "Block 1 of 7 \u00b7 pass 6 of 6");
}

TEST(RunTime, TheFirstBlocksPaceCorrectsTheEstimate) {
    // 10 blocks planned at 1 s each; the first took 3 s, the check's cost
    // on the device and all.
    const RunTimeEstimate planned{10, 1, 10};
    const RunTimeEstimate paced = PacedEstimate(planned, 1, 10, 3, std::nullopt);
    EXPECT_DOUBLE_EQ(paced.passSeconds, 30.0);
    EXPECT_EQ(paced.passCount, 1);
    EXPECT_DOUBLE_EQ(paced.seconds, 30.0);
    EXPECT_DOUBLE_EQ(SecondsLeft(planned, 1, 10, 3, std::nullopt), 27.0);
    // Before any block, or with no time taken, the estimate stands.
    EXPECT_DOUBLE_EQ(PacedEstimate(planned, 0, 10, 0, std::nullopt).seconds, 10.0);
    EXPECT_DOUBLE_EQ(PacedEstimate(planned, 3, 10, 0, std::nullopt).seconds, 10.0);

    // A soak of 100 s planned as ten 10 s passes: at 30 s a pass it begins
    // four, the last after 90 s; at 5 s a pass, twenty.
    const RunTimeEstimate soak{10, 10, 100};
    const RunTimeEstimate slower = PacedEstimate(soak, 1, 10, 3, 100.0);
    EXPECT_EQ(slower.passCount, 4);
    EXPECT_DOUBLE_EQ(slower.seconds, 120.0);
    EXPECT_DOUBLE_EQ(SecondsLeft(soak, 1, 10, 3, 100.0), 117.0);
    EXPECT_EQ(PacedEstimate(soak, 2, 10, 1, 100.0).passCount, 20);
    // The pass under way counts: the fifth, begun before the time was up,
    // though its slow blocks bring the pace to 26 s a pass.
    const RunTimeEstimate late = PacedEstimate(soak, 45, 10, 117, 100.0);
    EXPECT_EQ(late.passCount, 5);
    EXPECT_DOUBLE_EQ(late.seconds, 130.0);
}

BlockRecord Pass(int pass, std::optional<double> bandwidth, std::optional<std::int64_t> errors) {
    BlockRecord block;
    block.number = 4;
    block.pass = pass;
    block.bandwidth = bandwidth;
    block.errors = errors;
    return block;
}

TEST(SoakRecord, PassesMergeIntoOneRecordPerBlock) {
    BlockRecord block;
    BlockRecord first = Pass(1, 100, 0);
    first.overhead = 2048;
    first.memoryClockLowest = 900;
    first.temperatureHighest = 60;
    first.eccCorrected = 1;
    first.errorsByPattern[0] = 0;
    MergePass(block, first);
    EXPECT_EQ(block.passCount, 1);
    EXPECT_EQ(block.bandwidth, 100);
    EXPECT_EQ(block.bandwidthVariation, 0.0);
    EXPECT_FALSE(block.firstErrorPass);

    BlockRecord second = Pass(2, 80, 3);
    second.memoryClockLowest = 700;
    second.temperatureHighest = 75;
    second.eccCorrected = 2;
    second.errorsByPattern[0] = 3;
    second.errorsStuck = 1;
    second.errorsTransient = 2;
    second.errorOffsets = {4096, 64};
    second.errorOffsetLowest = 64;
    second.errorOffsetHighest = 4096;
    second.errorBits = BitMask{0x10};
    MergePass(block, second);
    BlockRecord third = Pass(3, 110, 1);
    third.errorOffsets = {32};
    third.errorOffsetLowest = 32;
    third.errorOffsetHighest = 32;
    third.errorBits = BitMask{0x1};
    third.errorsStuck = 1;
    MergePass(block, third);

    EXPECT_EQ(block.pass, 3);
    EXPECT_EQ(block.passCount, 3);
    ASSERT_EQ(block.passes.size(), 3u);
    EXPECT_EQ(block.passes[1].bandwidth, 80);
    EXPECT_EQ(block.passes[1].errors, 3);
    EXPECT_EQ(block.bandwidth, 100) << "the median over the passes";
    EXPECT_EQ(block.bandwidthLowest, 80);
    EXPECT_EQ(block.bandwidthHighest, 110);
    EXPECT_DOUBLE_EQ(*block.bandwidthVariation, 0.3);
    EXPECT_EQ(block.errors, 4);
    EXPECT_EQ(block.errorsStuck, 2);
    EXPECT_EQ(block.errorsTransient, 2);
    EXPECT_EQ(block.errorsByPattern[0], 3);
    EXPECT_EQ(block.errorOffsets, (std::vector<std::int64_t>{32, 64, 4096}));
    EXPECT_EQ(block.errorOffsetLowest, 32);
    EXPECT_EQ(block.errorOffsetHighest, 4096);
    EXPECT_EQ(block.errorBits->bits, 0x11u);
    EXPECT_EQ(block.firstErrorPass, 2);
    EXPECT_EQ(block.overhead, 2048) << "the allocation's, from the first pass";
    EXPECT_EQ(block.memoryClockLowest, 700);
    EXPECT_EQ(block.temperatureHighest, 75);
    EXPECT_EQ(block.eccCorrected, 3);
    EXPECT_EQ(BitMaskText(BitMask{0x11}), "0x0000000000000011");
}

TEST(SoakRecord, FlagsUnstableBlocksAndErrorsThatCameLate) {
    const auto soaked = [](int number, std::vector<std::optional<double>> bandwidths,
                           std::vector<std::optional<std::int64_t>> errors) {
        BlockRecord block;
        for (std::size_t i = 0; i < bandwidths.size(); ++i) {
            BlockRecord pass = Pass(static_cast<int>(i) + 1, bandwidths[i], errors[i]);
            pass.number = number;
            MergePass(block, pass);
        }
        return block;
    };
    const std::vector<BlockRecord> blocks = {
        soaked(1, {100, 101, 99}, {0, 0, 0}),
        soaked(2, {100, 85, 100}, {0, 0, 0}),  // 15% spread
        soaked(3, {100, 100, 100}, {0, 0, 5}),
        soaked(4, {100, 100, 100}, {2, 2, 2}),  // faulty from the start: not a late error
        soaked(5, {100, 100, 100}, {0, 1, 0}),
    };
    EXPECT_EQ(FindingTexts(SoakFindings(blocks, 0.1)),
              (std::vector<std::string>{
                  "unstable bandwidth: blocks 2 (spread up to 15% over the passes)",
                  "errors under load: blocks 3, 5 (first in pass 2)",
              }));
    EXPECT_EQ(SoakFindings(blocks, 0.2).size(), 1u);
    // One pass is no soak: nothing varies, no error comes late.
    EXPECT_TRUE(SoakFindings({soaked(1, {100}, {3})}, 0.0).empty());
}

}  // namespace
