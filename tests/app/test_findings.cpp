// What a device's results show, as values and in words: the GPU's own
// account, as the run's summary and the fleet report both give it, and the
// words of every kind of finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "findings.h"

namespace {

// Bytes per second, shown as 936.0 GB/s in the expected texts. Medians are written as fractions of
// it so that the percentage can be read off the row.
constexpr double Peak = 936e9;

// Goes from figures to findings to words in one step, so a row fails on a wrong finding as well as
// on wrong wording. GpuFigures is filled by position: two block lists, corrected and uncorrected
// counts, remapping pending and failed, median, peak.
TEST(Findings, EachFlagInItsOrderAndWords) {
    // An absent reading, unlike 0 or false. In the row with ECC errors of one kind only, the
    // absent corrected count is printed as 0.
    constexpr std::nullopt_t None = std::nullopt;
    struct Case {
        std::string what;
        GpuFigures figures;
        double threshold;
        std::vector<std::string> flags;
    };
    // Pins the edges of the peak comparison. A median of exactly 0.7 * Peak gives no finding, and
    // one byte per second less gives one that reads 69%, because the percentage is cut down
    // instead of rounded to the threshold. The threshold itself keeps a fraction when it has one,
    // as in 72.5%. The last row fixes the order in which findings of different kinds come out.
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
    // Compares the complete list, so the order of the findings and the absence of others are
    // checked along with the words.
    for (const Case& c : cases) EXPECT_EQ(FindingTexts(GpuFindings(c.figures, c.threshold)), c.flags) << c.what;
}

// Sets only the number and bandwidth; clock reasons and ECC counts stay at their defaults until a
// test fills them.
BlockRecord Block(int number, std::optional<double> bandwidth) {
    BlockRecord block;
    block.number = number;
    block.bandwidth = bandwidth;
    return block;
}

// The figures from a run's own blocks and health readings: the row
// remapping as last read, a reading after the run before one before it.
TEST(Findings, FiguresFromTheBlocksAndTheLastHealthReading) {
    // With 400e9, 500e9 and 600e9 the expected median is block 2's value.
    std::vector<BlockRecord> blocks = {Block(1, 600e9), Block(2, 500e9), Block(3, 400e9)};
    blocks[0].clockEventReasons = 0x1;  // idle: not held down
    blocks[1].clockEventReasons = 0x4;
    // Only block 3 has counts, so the totals of 2 and 0 show that blocks without a count neither
    // join the list nor make the totals unknown.
    blocks[2].eccCorrected = 2;
    blocks[2].eccUncorrected = 0;
    GpuRecord gpu;
    gpu.available = true;
    gpu.peakBandwidth = Peak;
    // The optional has to hold a health reading before its fields can be set through the arrow.
    gpu.before = GpuHealth{};
    gpu.before->rowRemappingPending = false;
    gpu.before->rowRemappingFailed = true;
    gpu.after = GpuHealth{};
    gpu.after->rowRemappingPending = true;  // the failed state was not read again

    // Block summary and GPU record are merged here. The remapping states are chosen one by one:
    // pending from the later reading, failed from the earlier, since the later one left it empty.
    const GpuFigures figures = GpuFiguresOf(SummarizeBlocks(blocks), gpu);
    EXPECT_EQ(figures.throttledBlocks, std::vector<int>{2});
    EXPECT_EQ(figures.blocksWithEccErrors, std::vector<int>{3});
    EXPECT_EQ(figures.eccCorrected, 2);
    EXPECT_EQ(figures.eccUncorrected, 0);
    EXPECT_EQ(figures.rowRemappingPending, true);
    EXPECT_EQ(figures.rowRemappingFailed, true);
    EXPECT_EQ(figures.median, 500e9);
    EXPECT_EQ(figures.peakBandwidth, Peak);
    EXPECT_EQ(PeakShare(figures.median, figures.peakBandwidth), 500e9 / Peak);

    // The same blocks without a GPU record: what only the GPU could tell becomes unknown, not
    // false or 0.
    const GpuFigures without = GpuFiguresOf(SummarizeBlocks(blocks), std::nullopt);
    EXPECT_EQ(without.rowRemappingPending, std::nullopt);
    EXPECT_EQ(without.peakBandwidth, std::nullopt);
    EXPECT_EQ(PeakShare(without.median, without.peakBandwidth), std::nullopt);
    // A peak of 0 is treated like no peak, which avoids dividing by it.
    EXPECT_EQ(PeakShare(500e9, 0.0), std::nullopt);
}

TEST(Findings, BlockListsJoinRuns) {
    // Order and repeats in the input don't matter: 9, 5, 3, 4, 4 is sorted, the second 4 dropped,
    // and 3 to 5 joined. Numbers with a gap, as 1, 3, 5, stay apart.
    const std::pair<std::vector<int>, std::string> cases[] = {
        {{}, ""}, {{4}, "4"}, {{3, 4}, "3-4"}, {{9, 5, 3, 4, 4}, "3-5, 9"}, {{1, 3, 5}, "1, 3, 5"},
    };
    for (const auto& [blocks, text] : cases) EXPECT_EQ(BlockList(blocks), text);
}

// Every kind in words: its text starts with the kind's words, its headline
// (what a drain list names) is the text up to its details, and a block list
// is cut short on a terminal.
TEST(Findings, EveryKindInWords) {
    // Each row gives a finding only the details it needs, and the text leaves out what is absent.
    // A stop in pass 1 names no pass, one without a block number names only the blocks not
    // measured, and one without such blocks names only its place. The headline ends before the
    // colon; a text without a colon, such as "no results (exit status 2)", is its own headline,
    // brackets included.
    const struct {
        Finding finding;
        const char* text;
        const char* headline;
    } cases[] = {
        {Finding(FindingKind::SetupFailed), "set-up failed", "set-up failed"},
        {Finding(FindingKind::NoBlockMeasured), "no block measured", "no block measured"},
        {Finding(FindingKind::BlocksNotMeasured, {7, 8}), "blocks not measured: 7-8", "blocks not measured"},
        {Finding(FindingKind::BlocksNotChecked, {2}), "blocks not checked: 2", "blocks not checked"},
        {Finding(FindingKind::Stopped, {7, 8, 9})
             .With(&Finding::firstPass, 1)
             .With(&Finding::atBlock, 7)
             .With(&Finding::blockCount, 9),
         "stopped: at block 7 of 9, blocks 7-9 not measured", "stopped"},
        {Finding(FindingKind::Stopped, {7, 8})
             .With(&Finding::firstPass, 2)
             .With(&Finding::atBlock, 7)
             .With(&Finding::blockCount, 8),
         "stopped: at block 7 of 8 in pass 2, blocks 7-8 not measured", "stopped"},
        {Finding(FindingKind::Stopped)
             .With(&Finding::firstPass, 3)
             .With(&Finding::atBlock, 4)
             .With(&Finding::blockCount, 6),
         "stopped: at block 4 of 6 in pass 3", "stopped"},
        {Finding(FindingKind::Stopped, {7, 8, 9}).With(&Finding::firstPass, 1), "stopped: blocks 7-9 not measured",
         "stopped"},
        {Finding(FindingKind::NotRun), "not run", "not run"},
        {Finding(FindingKind::MemoryErrors, {2, 5}).With(&Finding::errors, 7), "memory errors: 7 in blocks 2, 5",
         "memory errors"},
        {Finding(FindingKind::ThrottledBlocks, {3, 4, 5, 9}), "throttled blocks: 3-5, 9", "throttled blocks"},
        {Finding(FindingKind::EccErrors, {2}).With(&Finding::eccCorrected, 3).With(&Finding::eccUncorrected, 0),
         "ECC errors in blocks: 2 (3 corrected, 0 uncorrected)", "ECC errors in blocks"},
        {Finding(FindingKind::RowRemappingPending), "row remapping pending", "row remapping pending"},
        {Finding(FindingKind::RowRemappingFailed), "row remapping failed", "row remapping failed"},
        {Finding(FindingKind::BelowPeak)
             .With(&Finding::ratio, 0.52)
             .With(&Finding::threshold, 0.725)
             .With(&Finding::reference, 936e9),
         "below 72.5% of peak: median 52% of 936.0 GB/s", "below 72.5% of peak"},
        {Finding(FindingKind::UnstableBandwidth, {3, 7}).With(&Finding::ratio, 0.14),
         "unstable bandwidth: blocks 3, 7 (spread up to 14% over the passes)", "unstable bandwidth"},
        {Finding(FindingKind::ErrorsUnderLoad, {4}).With(&Finding::firstPass, 3),
         "errors under load: blocks 4 (first in pass 3)", "errors under load"},
        {Finding(FindingKind::SlowDevice).With(&Finding::ratio, 0.6), "slow device: median 60% of its name's median",
         "slow device"},
        {Finding(FindingKind::SlowBlocks, {3, 4}).With(&Finding::ratio, 0.29), "slow blocks: 3-4 (slowest at 29%)",
         "slow blocks"},
        {Finding(FindingKind::SlowBlocks, {3}), "slow blocks: 3", "slow blocks"},
        {Finding(FindingKind::NoResultFile).With(&Finding::file, "gpu09/summary.json"),
         "no result file (only in gpu09/summary.json)", "no result file (only in gpu09/summary.json)"},
        {Finding(FindingKind::NoResults).With(&Finding::exitStatus, 2), "no results (exit status 2)",
         "no results (exit status 2)"},
        {Finding(FindingKind::NoResults), "no results (the run did not finish)", "no results (the run did not finish)"},
        {Finding(FindingKind::RunNotFinished), "the run did not finish", "the run did not finish"},
        {Finding(FindingKind::IncompleteCoverage).With(&Finding::exitStatus, 4), "incomplete coverage (exit status 4)",
         "incomplete coverage (exit status 4)"},
        {Finding(FindingKind::RunFailed).With(&Finding::exitStatus, 1), "exit status 1", "exit status 1"},
        {Finding(FindingKind::Regressed).With(&Finding::ratio, 0.8).With(&Finding::reference, 20e9),
         "regressed: median 80% of its earlier 20.00 GB/s", "regressed"},
        {Finding(FindingKind::NewSlowBlocks, {5}), "new slow blocks: 5", "new slow blocks"},
        {Finding(FindingKind::Disappeared).With(&Finding::device, 1).With(&Finding::node, "gpu02"),
         "disappeared: in the baseline on gpu02 as device 1, not in these results", "disappeared"},
        {Finding(FindingKind::Disappeared).With(&Finding::node, "gpu02"),
         "disappeared: in the baseline on gpu02, not in these results", "disappeared"},
    };
    // Several rows may share a kind, so kinds are gathered in a set before they are counted.
    std::set<FindingKind> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(FindingText(c.finding), c.text);
        EXPECT_EQ(FindingHeadline(c.finding), c.headline);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test against the kind's words.
        EXPECT_EQ(std::string(c.text).rfind(std::string(InfoOf(c.finding.kind).words), 0), 0u) << c.text;
        kinds.insert(c.finding.kind);
    }
    // A kind added to FindingKinds without a row above makes the sizes differ and fails here.
    EXPECT_EQ(kinds.size(), std::size(FindingKinds)) << "every kind is in the table";
    std::set<std::string_view> labels;
    for (const FindingKindInfo& info : FindingKinds) {
        // Inserting a label that is already there returns false, so two kinds can't share one.
        EXPECT_TRUE(labels.insert(info.label).second) << info.label;
        // Compares addresses: InfoOf must return the entry of the table itself, which also means
        // that no kind has two entries.
        EXPECT_EQ(&InfoOf(info.kind), &info);
    }
    std::vector<int> many;
    // The odd numbers 1 to 99 make 50 blocks with no runs. The terminal limit names three of them,
    // leaving 47.
    for (int block = 1; block < 100; block += 2) many.push_back(block);
    EXPECT_EQ(FindingText(Finding(FindingKind::SlowBlocks, many).With(&Finding::ratio, 0.5), NamedBlocksOnTerminal),
              "slow blocks: 1, 3, 5 and 47 more (slowest at 50%)");
}

// A terminal's line names the first few numbers or runs and counts the
// blocks left.
TEST(Findings, ShortBlockListsCountTheRest) {
    std::vector<int> many = {3, 17, 22};
    // Doubling keeps the numbers two apart, so these 145 blocks can't join into runs. With the
    // first three that makes 148.
    for (int block = 100; block < 245; ++block) many.push_back(2 * block);
    // The limit applies to entries, where a run counts once, but the remainder counts blocks. In
    // the second row "1-2", "4" and "6" use up the three entries and one block is left. In the
    // third, 7-9, 20-22 and 30 are left out, which makes 7 blocks and not 3.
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
    // Asking for AllBlocks must shorten nothing, as when no limit is passed. Only the lengths are
    // compared.
    EXPECT_EQ(BlockList(many, AllBlocks).size(), BlockList(many).size());
}

// The documentation's table of metrics names every kind's label, in the
// kinds' order, and no other. One row does, in the README or in docs/*.md.
TEST(Findings, TheDocumentationListsEveryKindsLabel) {
    // Collects matching rows from every documentation file first, so that a second copy of the row
    // elsewhere is noticed too.
    std::vector<std::string> rows;
    for (const std::filesystem::path& file : app_test::DocumentationFiles(VELORIA_SOURCE_DIR)) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // Only a line that begins with exactly this text counts; a mention of the metric in
            // running prose does not.
            if (line.rfind("| `veloria_flagged{flag=", 0) == 0) rows.push_back(line);
        }
    }
    // Ends the test unless there is exactly one row, because taking the front of an empty vector
    // is undefined.
    ASSERT_EQ(rows.size(), 1u) << "one row for veloria_flagged in README.md or docs/*.md";
    const std::string& line = rows.front();
    // Skips the colon and the space, so the list begins at the backtick that opens the first
    // label. The backticks around the metric's own name come earlier and are left out.
    const std::string list = line.substr(line.find(": `") + 2);
    std::vector<std::string> labels;
    // Each round takes the text between an opening and a closing backtick and goes on behind the
    // latter, so the backticks have to come in pairs. In "`a`, `b`" the first pair is at 0 and 2,
    // the search resumes at 3 and finds the next opening at 5.
    for (std::size_t at = 0; (at = list.find('`', at)) != std::string::npos;) {
        const std::size_t end = list.find('`', at + 1);
        labels.push_back(list.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    // Built in the table's order and compared as a vector, so reordering the kinds requires the
    // documentation's row to be reordered too.
    std::vector<std::string> expected;
    for (const FindingKindInfo& info : FindingKinds) expected.emplace_back(info.label);
    EXPECT_EQ(labels, expected);
}

// A run's status and its report's verdict come from the same findings: a
// failure before memory errors before blocks left out, and nothing else
// fails a run.
TEST(Findings, TheExitStatusOfADevicesFindings) {
    // Rows mix kinds to show which wins. ECC errors count as memory errors and outrank blocks not
    // measured, and a device with no block measured fails even when memory errors were found.
    // Throttling, a low median and failed row remapping leave the status at success.
    const struct {
        std::vector<FindingKind> kinds;
        int status;
    } cases[] = {
        {{}, ExitSuccess},
        {{FindingKind::ThrottledBlocks, FindingKind::BelowPeak, FindingKind::RowRemappingFailed}, ExitSuccess},
        {{FindingKind::BlocksNotChecked}, ExitIncompleteCoverage},
        {{FindingKind::BlocksNotMeasured, FindingKind::EccErrors}, ExitMemoryErrors},
        {{FindingKind::BlocksNotMeasured, FindingKind::MemoryErrors, FindingKind::ErrorsUnderLoad}, ExitMemoryErrors},
        {{FindingKind::NoBlockMeasured, FindingKind::MemoryErrors}, ExitFailure},
        {{FindingKind::SetupFailed}, ExitFailure},
    };
    for (const auto& c : cases) {
        std::vector<Finding> findings;
        // The findings carry a kind and no details, so the status has to follow from the kinds
        // alone.
        for (const FindingKind kind : c.kinds) findings.emplace_back(kind);
        EXPECT_EQ(ExitStatusOf(findings), c.status) << ::testing::PrintToString(FindingTexts(findings));
    }
}

// The last blocks, whose allocations found no memory left, are where the
// device's memory ends: no block lost, for the run as for its report. Any
// other failed allocation is a loss.
TEST(Findings, TheEndOfTheMemoryIsNoLoss) {
    // Block numbers count from 1 and there are four. Refusing 3 and 4 is an unbroken tail and no
    // loss. Refusing only 3 is a loss, since block 4 was allocated after it, and so is refusing 2
    // and 4, where the measured block 3 separates block 2 from the end. The last row shows that
    // the result matters as well as the place.
    const struct {
        std::vector<int> refused;
        const char* result;
        bool lost;
    } cases[] = {
        {{4}, "CUDA_ERROR_OUT_OF_MEMORY", false}, {{3, 4}, "CUDA_ERROR_OUT_OF_MEMORY", false},
        {{3}, "CUDA_ERROR_OUT_OF_MEMORY", true},  {{2, 4}, "CUDA_ERROR_OUT_OF_MEMORY", true},
        {{4}, "CUDA_ERROR_UNKNOWN", true},
    };
    for (const auto& c : cases) {
        // Names the row in every failure below, as the loop's assertions carry no message of their
        // own.
        SCOPED_TRACE(::testing::PrintToString(c.refused) + " " + c.result);
        RunRecord record;
        record.setupSucceeded = true;
        record.memoryBlockCount = 4;
        record.plan = RunPlan{};
        for (int number = 1; number <= 4; ++number) {
            // The reference is used only within this pass of the loop; the next emplace_back may
            // move the vector's elements and leave it dangling.
            BlockRecord& block = record.blocks.emplace_back();
            block.number = number;
            if (std::find(c.refused.begin(), c.refused.end(), number) != c.refused.end()) {
                // A refused block gets a gap and its result but no bandwidth, while the others get
                // a bandwidth and no gap.
                block.gap = CoverageGap::Allocation;
                block.gapResult = c.result;
            } else {
                block.bandwidth = 1e9;
            }
        }
        const std::vector<Finding> findings = DeviceFindings(record, SummarizeBlocks(record.blocks), false, {});
        // The finding, the list of losses and the exit status are three separate ways to the same
        // answer, and they must agree in every row.
        EXPECT_EQ(HasFinding(findings, FindingKind::BlocksNotMeasured), c.lost);
        EXPECT_EQ(CoverageLosses(record).empty(), !c.lost);
        EXPECT_EQ(ExitStatusOf(findings), c.lost ? ExitIncompleteCoverage : ExitSuccess);
    }
}

// A stop leaves the block it came in and the later ones unmeasured: they
// are the stop's, not blocks lost to a failure. A soak's later pass cut
// short leaves every block measured in the passes before.
TEST(Findings, AStopNamesTheBlocksItLeftUnmeasured) {
    // The stop's place and the recorded blocks vary separately. Stopped between blocks, block 3
    // has no record yet still counts as not reached; stopped before the first, there are no
    // records at all and blocks 1 to 6 can come only from the record's block count.
    const struct {
        const char* what;
        int stoppedAt;
        int passes;
        std::vector<int> recorded;  // blocks in the record; the stopped one last, without bandwidth
        std::vector<int> notReached;
    } cases[] = {
        {"in a block", 3, 1, {1, 2, 3}, {3, 4, 5, 6}},
        {"between blocks", 3, 1, {1, 2}, {3, 4, 5, 6}},
        {"before the first", 1, 1, {}, {1, 2, 3, 4, 5, 6}},
        {"in a soak's second pass", 4, 2, {1, 2, 3, 4, 5, 6}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunRecord record;
        record.setupSucceeded = true;
        record.memoryBlockCount = 6;
        // By position: the outcome, its text, the block the stop came at and the pass it came in.
        record.end = RunEnd{RunOutcome::Stopped, "stopped", c.stoppedAt, c.passes, std::nullopt};
        for (const int number : c.recorded) {
            BlockRecord& block = record.blocks.emplace_back();
            block.number = number;
            // In a soak every block has its first pass's figure.
            if (number != c.stoppedAt || c.passes > 1) block.bandwidth = 1e9;
            // In the soak row block 4 has both this failure and a bandwidth from pass 1. It must
            // not be listed, so being unmeasured is decided by the bandwidth and not by the
            // failure.
            if (number == c.stoppedAt) block.failure = "stopped";
        }
        const std::vector<Finding> findings = DeviceFindings(record, SummarizeBlocks(record.blocks), false, {});
        EXPECT_FALSE(HasFinding(findings, FindingKind::BlocksNotMeasured));
        // Ends the test when there is no such finding, since the search result below is read
        // without comparing it to the end.
        ASSERT_TRUE(HasFinding(findings, FindingKind::Stopped));
        const auto stopped = std::find_if(findings.begin(), findings.end(),
                                          [](const Finding& f) { return f.kind == FindingKind::Stopped; });
        // Empty for the soak row, where the finding still has to give the pass and the block.
        EXPECT_EQ(stopped->blocks, c.notReached);
        EXPECT_EQ(stopped->firstPass, c.passes);
        EXPECT_EQ(stopped->atBlock, c.stoppedAt);
        EXPECT_EQ(stopped->blockCount, 6);
    }
    // A run that completed has no stop to tell.
    RunRecord completed;
    completed.setupSucceeded = true;
    // A default RunEnd stands for a run that completed, so having an end must not by itself be
    // taken for a stop.
    completed.end = RunEnd{};
    EXPECT_FALSE(
        HasFinding(DeviceFindings(completed, SummarizeBlocks(completed.blocks), false, {}), FindingKind::Stopped));
}

}  // namespace
