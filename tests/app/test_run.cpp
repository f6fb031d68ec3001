// The bandwidth run behind the headless face, on the software device: the
// block count, each block's account in the log, the chart points, the
// failures that skip only what depends on them, and that every run gives its
// memory back and its buttons.
#include <QChart>
#include <QProgressBar>
#include <QPushButton>
#include <QXYSeries>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <ostream>

#include "UnitMain.h"
#include "app_test_support.h"
#include "form_fixture.h"
#include "headless_window.h"
#include "main_window.h"
#include "run_time.h"
#include "softgpu_fixture.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverMemory_version_022.h"
#include "unit_TKernelLaunchParameters_version_022.h"
#include "unit_cuda_driver_api_error_messages_version_015.h"

namespace {

constexpr std::int64_t MiB = 1 << 20;
// 134217728 bytes, the same figure the memory block size field starts with.
constexpr std::int64_t BlockSize = 128 * MiB;
// Small enough that a launch takes milliseconds on any machine.
constexpr const char* ShortEstimate = "268435456";
// What the software device's modelled clock adds to each launch besides its bytes.
constexpr double ModelLaunchLatencyMilliseconds = 0.005;

// The base of the run tests. A test changes the device's settings, calls Create, arms failures if
// it needs them, and calls Run, which also checks what has to hold after a run however it ended.
class RunTest : public FormFixture {
protected:
    // Sets the device up; the fields take the test's values afterwards.
    void Create(const std::string& blockSize = std::to_string(BlockSize), const std::string& rounds = "2",
                const std::string& estimate = ShortEstimate) {
        // The form has to exist before the set-up, and the fields are filled last. A failed
        // assertion in this helper leaves the helper alone, not the test that called it, so the
        // test carries on with fields not yet filled.
        CreateForm();
        ASSERT_TRUE(form->CudaSetup()) << ::testing::PrintToString(face->LogLines());
        face->SetFieldText(WindowField::MemoryBlockSize, blockSize);
        face->SetFieldText(WindowField::Rounds, rounds);
        face->SetFieldText(WindowField::EstimatedBandwidth, estimate);
    }

    // Clicks the button and waits, because the run goes on after the click returns. The checks
    // cover refused and failed runs as well: buttons enabled again, no blocks held, progress
    // hidden.
    void Run() {
        // The count is compared with what it was before, not with zero, since a test may hold
        // memory of its own during the run, as the one with the filler does.
        const long long allocations = Query("allocations");
        form->ButtonRunClick();
        form->WaitUntilIdle();
        EXPECT_TRUE(face->ButtonEnabled(WindowButton::Run));
        EXPECT_TRUE(face->ButtonEnabled(WindowButton::SaveChartToFile));
        EXPECT_EQ(form->MemoryBlockCount(), 0u);
        EXPECT_EQ(Query("allocations"), allocations) << "every block is freed when the run ends";
        EXPECT_EQ(face->ProgressBlockCount(), 0) << "the progress indicator is hidden again";
    }

    // The series stand in the order of the runs: index 0 belongs to the first run that got as far
    // as making one. The reference points into the face and is good only while that face lives.
    const std::vector<HeadlessWindow::Series>& SeriesOf(WindowChart chart) const {
        return face->ChartData(chart).series;
    }

    // The lines of block n: from its empty line up to the next block's.
    Lines BlockLines(int number) const {
        // The whole line is compared, so block 1 is not mistaken for block 10. The header becomes
        // element 0 of the result, and the figures the tests check by index start at 1.
        const std::string header = "Memory Block Number: " + std::to_string(number);
        auto begin = std::find(Log().begin(), Log().end(), header);
        // A block that was not logged gives an empty list, so tests check the size before they
        // index into it.
        if (begin == Log().end()) return {};
        auto end = std::find_if(begin + 1, Log().end(),
                                [](const std::string& line) { return line.rfind("Memory Block Number: ", 0) == 0; });
        // The last block has no header after it, so its lines run to the end of the log, including
        // whatever the run reports when it ends.
        if (end != Log().end()) --end;  // the next block's empty line
        return Lines(begin, end);
    }

    // Takes the first line that begins with the prefix, so after several runs it gives the first
    // run's figure. A missing line fails the test and gives 0, and the caller carries on with
    // that.
    std::uint64_t LoggedValue(const std::string& prefix) const {
        for (const std::string& line : Log()) {
            // A search backwards from position 0 can match only at the start of the line, so
            // "Memory Free: " does not find "NewMemoryFree: ".
            if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
        }
        ADD_FAILURE() << "no line " << prefix;
        return 0;
    }
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(RunTest, DefaultBlocksEachWithItsAccountAndTwoPoints) {
    Create();
    Run();
    const std::uint64_t free = LoggedValue("Memory Free: ");
    // Whole-number division: a remainder smaller than a block is left unused. The count is right
    // here because an allocation takes exactly its size on this device, as the overhead of 0 below
    // confirms.
    const int blocks = static_cast<int>(free / BlockSize);
    ASSERT_GT(blocks, 1);
    EXPECT_EQ(Log()[0], "Memory Total: " + std::to_string(LoggedValue("Memory Total: ")));
    EXPECT_EQ(Log()[2], "Memory Blocks:" + std::to_string(blocks));
    // An element is 16 bytes, so the block has 8388608 items and the estimate 16777216. The launch
    // is sized by the estimate, which is why the problem size below is the larger of the two.
    EXPECT_EQ(form->MemoryBlockItemCount(), BlockSize / 16);
    EXPECT_EQ(form->EstimatedBandwidthItemCount(), 268435456 / 16);

    // Carried from block to block: what one block leaves free has to be what the next one starts
    // from.
    std::uint64_t freeMemory = free;
    for (int n = 1; n <= blocks; ++n) {
        const Lines lines = BlockLines(n);
        // 21 lines: the header, three on memory, fifteen on the launch shape and one time for each
        // of the two rounds. So the shape is at 4 to 18 and the times at 19 and 20.
        ASSERT_EQ(lines.size(), 1u + 3 + 15 + 2) << "block " << n << ": " << ::testing::PrintToString(lines);
        const std::uint64_t newFree = freeMemory - BlockSize;
        EXPECT_EQ(lines[1], "NewMemoryFree: " + std::to_string(newFree));
        EXPECT_EQ(lines[2], "FreeMemory: " + std::to_string(freeMemory));
        EXPECT_EQ(lines[3], "Overhead: 0");
        EXPECT_EQ(lines[4], "ParaCudaKernel.Parameters.ProblemSize: 16777216");
        EXPECT_EQ(lines[5], "ParaCudaKernel.Parameters.CalculateOptimalDimensions successfull.");
        EXPECT_TRUE(StartsWith(lines[6], "ParaCudaKernel.Parameters.ComputeCapability: "));
        EXPECT_TRUE(StartsWith(lines[18], "ParaCudaKernel.Parameters.RemainingProblemSize: "));
        EXPECT_TRUE(StartsWith(lines[19], "mCudaKernelExecutionTimeInMilliseconds: "));
        EXPECT_TRUE(StartsWith(lines[20], "mCudaKernelExecutionTimeInMilliseconds: "));
        freeMemory = newFree;
    }

    ASSERT_EQ(SeriesOf(WindowChart::Bandwidth).size(), 1u);
    ASSERT_EQ(SeriesOf(WindowChart::Overhead).size(), 1u);
    const HeadlessWindow::Series& bandwidth = SeriesOf(WindowChart::Bandwidth)[0];
    const HeadlessWindow::Series& overhead = SeriesOf(WindowChart::Overhead)[0];
    ASSERT_EQ(bandwidth.size(), static_cast<std::size_t>(blocks));
    ASSERT_EQ(overhead.size(), static_cast<std::size_t>(blocks));
    for (int n = 1; n <= blocks; ++n) {
        const auto& point = bandwidth[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(point.x, n);
        EXPECT_EQ(point.label, std::to_string(n));
        EXPECT_EQ(point.colour, SeriesOwnColour);
        EXPECT_GT(point.y, 0.0);
        EXPECT_EQ(overhead[static_cast<std::size_t>(n - 1)].y, 0.0);
    }
    // The last block's point is the estimate over its last measured time.
    EXPECT_DOUBLE_EQ(bandwidth.back().y,
                     268435456.0 / static_cast<double>(form->CudaKernelExecutionTimeInMilliseconds()) * 1000.0);
    // One repaint for each block, so the charts grow while the run goes on.
    EXPECT_EQ(face->RepaintCount(), blocks);
    // Each block's launch read the estimate's worth of elements, twice.
    EXPECT_EQ(Query("kernel_bytes_read"), 2LL * blocks * 268435456);
}

// A plain run's whole log, line for line: nothing from a set-up that
// succeeds, the memory and the block count, then each block's account. The
// figures come from the device's settings: its memory less the context's
// share, what each allocation takes (whole granules and the extra bytes),
// the launch shape from the device's and the kernel's limits, and each
// launch's time on the modelled clock.
TEST_F(RunTest, APlainRunLogsItsAccountAndNothingElseLineForLine) {
    // With 17 MiB of memory and 4 MiB for the context, 13 MiB are free. That is three whole
    // blocks, and the spare 1 MiB covers the 64 KiB that each allocation takes on top.
    constexpr std::int64_t Block = 4 * MiB;
    ASSERT_TRUE(Set("memory_size", "17M"));
    ASSERT_TRUE(Set("context_share", "4M"));
    ASSERT_TRUE(Set("allocation_extra", "64K"));
    ASSERT_TRUE(Set("clock", "model"));
    Create(std::to_string(Block), "2", ShortEstimate);
    EXPECT_EQ(Log(), Lines{}) << "a set-up that succeeds logs nothing";
    Run();

    const auto text = [](auto number) { return std::to_string(number); };
    const std::int64_t total = Query("memory_size");
    const std::int64_t free = total - Query("context_share");
    const std::int64_t granularity = Query("granularity");
    // Rounds the block up to whole granules and adds the extra bytes. When the granule divides 4
    // MiB evenly this gives 4194304 + 65536 = 4259840, and the logged overhead is -65536.
    const std::int64_t taken = (Block + granularity - 1) / granularity * granularity + Query("allocation_extra");
    const std::int64_t blocks = free / Block;
    // The run counts blocks by their size and not by what they take. Both premises are needed, or
    // the last block could fail to allocate and the expected log would be a different one.
    ASSERT_EQ(blocks, 3) << "premise: a small run";
    ASSERT_LE(blocks * taken, free) << "premise: every block is allocated";
    const std::int64_t items = std::stoll(ShortEstimate) / 16;

    // The launch shape for the estimate's items, from the limits the run
    // takes them from.
    TCudaDriverDevice device;
    ASSERT_TRUE(device.GetHandle(0) && device.GetComputeCapability() && device.GetAttributes());
    const TCudaDriverDeviceComputeCapability capability = device.ComputeCapability();
    const PCudaDriverDeviceAttributes limits = device.Attributes();
    // The expected shape is worked out by the same class the run uses. This checks that the run
    // hands over the right limits and logs each result under its own name, not that the shape
    // itself is the best one.
    TKernelLaunchParameters shape;
    shape.SetProblemSize(items);
    shape.SetMaxThreadsPerBlock(form->CudaKernelBandwidth()->Attributes()->mMaxThreadsPerBlock);
    shape.SetComputeCapabilityMajor(capability.mMajor);
    shape.SetComputeCapabilityMinor(capability.mMinor);
    shape.SetMaxThreadWidth(limits->mMaxBlockDimensionX);
    shape.SetMaxThreadHeight(limits->mMaxBlockDimensionY);
    shape.SetMaxThreadDepth(limits->mMaxBlockDimensionZ);
    shape.SetMaxBlockWidth(limits->mMaxGridDimensionX);
    shape.SetMaxBlockHeight(limits->mMaxGridDimensionY);
    shape.SetMaxBlockDepth(limits->mMaxGridDimensionZ);
    // The results read below are set by this call, so it has to come after the limits and before
    // the lines are put together.
    ASSERT_TRUE(shape.CalculateOptimalDimensions());
    const std::string parameters = "ParaCudaKernel.Parameters.";
    // The texts have to match to the letter, the spelling of "successfull" included.
    const Lines shapeLines = {
        parameters + "ProblemSize: " + text(items),
        parameters + "CalculateOptimalDimensions successfull.",
        parameters + "ComputeCapability: " + text(capability.mMajor) + "." + text(capability.mMinor),
        parameters + "MaxResidentThreadsPerMultiProcessor: " + text(shape.MaxResidentThreadsPerMultiProcessor()),
        parameters + "MaxResidentWarpsPerMultiProcessor: " + text(shape.MaxResidentWarpsPerMultiProcessor()),
        parameters + "MaxResidentBlocksPerMultiProcessor: " + text(shape.MaxResidentBlocksPerMultiProcessor()),
        parameters + "OptimalThreadsPerBlock: " + text(shape.OptimalThreadsPerBlock()),
        parameters + "OptimalWarpsPerBlock: " + text(shape.OptimalWarpsPerBlock()),
        parameters + "ThreadWidth: " + text(shape.ThreadWidth()),
        parameters + "ThreadHeight: " + text(shape.ThreadHeight()),
        parameters + "ThreadDepth: " + text(shape.ThreadDepth()),
        parameters + "BlockWidth: " + text(shape.BlockWidth()),
        parameters + "BlockHeight: " + text(shape.BlockHeight()),
        parameters + "BlockDepth: " + text(shape.BlockDepth()),
        parameters + "RemainingProblemSize: " + text(shape.RemainingProblemSize()),
    };
    // Each launch reads the estimate's items at the modelled bandwidth.
    const double milliseconds = ModelLaunchLatencyMilliseconds +
                                static_cast<double>(items * 16) / static_cast<double>(Query("bandwidth")) * 1000.0;
    const std::string time =
        "mCudaKernelExecutionTimeInMilliseconds: " + text(static_cast<std::int64_t>(std::nearbyint(milliseconds)));

    Lines expected = {"Memory Total: " + text(total), "Memory Free: " + text(free), "Memory Blocks:" + text(blocks)};
    std::int64_t freeMemory = free;
    for (std::int64_t n = 1; n <= blocks; ++n) {
        const std::int64_t newFree = freeMemory - taken;
        // The line for the new free memory comes before the one for the old. The overhead is the
        // size asked for less the size taken, so it is negative when an allocation takes more.
        expected.insert(expected.end(), {"", "Memory Block Number: " + text(n), "NewMemoryFree: " + text(newFree),
                                         "FreeMemory: " + text(freeMemory), "Overhead: " + text(Block - taken)});
        expected.insert(expected.end(), shapeLines.begin(), shapeLines.end());
        // Both rounds read the same bytes on the modelled clock, so their times are equal.
        expected.insert(expected.end(), {time, time});
        freeMemory = newFree;
    }
    // Going line by line names the lines that differ. The shorter length keeps the loop inside
    // both lists, and the size check after it catches lines that are missing or too many.
    for (std::size_t i = 0; i < std::min(Log().size(), expected.size()); ++i) {
        EXPECT_EQ(Log()[i], expected[i]) << "line " << i + 1;
    }
    EXPECT_EQ(Log().size(), expected.size()) << ::testing::PrintToString(Log());
}

// The record holds, per block, what the log and the charts show: the
// overhead logged and charted, every round's time as the log rounds it, and
// the bandwidth point.
TEST_F(RunTest, TheRecordHoldsWhatTheLogAndTheChartsShow) {
    // After the context's share 384 MiB are free, which is three blocks of 128 MiB with nothing
    // over.
    ASSERT_TRUE(Set("memory_size", "448M"));
    Create(std::to_string(BlockSize), "3");
    Run();
    const RunRecord& record = form->Record();
    EXPECT_EQ(record.parameters.memoryBlockSize, BlockSize);
    EXPECT_EQ(record.parameters.rounds, 3);
    EXPECT_EQ(record.parameters.estimatedBandwidth, 268435456);
    const int blocks = static_cast<int>(LoggedValue("Memory Free: ") / BlockSize);
    ASSERT_EQ(blocks, 3);
    EXPECT_EQ(record.memoryBlockCount, blocks);
    ASSERT_EQ(record.blocks.size(), 3u);
    const HeadlessWindow::Series& bandwidth = SeriesOf(WindowChart::Bandwidth).at(0);
    const HeadlessWindow::Series& overhead = SeriesOf(WindowChart::Overhead).at(0);
    ASSERT_EQ(bandwidth.size(), 3u);
    ASSERT_EQ(overhead.size(), 3u);
    for (int n = 1; n <= blocks; ++n) {
        SCOPED_TRACE(n);
        const BlockRecord& block = record.blocks[static_cast<std::size_t>(n - 1)];
        const Lines lines = BlockLines(n);
        ASSERT_EQ(lines.size(), 1u + 3 + 15 + 3);
        EXPECT_EQ(block.number, n);
        // A missing overhead would turn into -1 here and show up as a line that differs from the
        // log.
        EXPECT_EQ("Overhead: " + std::to_string(block.overhead.value_or(-1)), lines[3]);
        EXPECT_EQ(static_cast<double>(*block.overhead), overhead[static_cast<std::size_t>(n - 1)].y);
        EXPECT_EQ(block.bandwidth, bandwidth[static_cast<std::size_t>(n - 1)].y);
        ASSERT_EQ(block.roundMilliseconds.size(), 3u);
        for (std::size_t round = 0; round < 3; ++round) {
            ASSERT_TRUE(block.roundMilliseconds[round]);
            EXPECT_EQ(lines[19 + round],
                      "mCudaKernelExecutionTimeInMilliseconds: " +
                          std::to_string(static_cast<long long>(std::nearbyint(*block.roundMilliseconds[round]))));
        }
        // The bandwidth uses the last round alone; the earlier ones are warm-up and do not enter
        // into it, not even as an average.
        EXPECT_DOUBLE_EQ(*block.bandwidth, 268435456.0 / *block.roundMilliseconds.back() * 1000.0);
    }
}

// Where a block got no value, the record has none: a failed allocation gives
// an entry with nothing measured, a failed round a missing time.
TEST_F(RunTest, TheRecordKeepsWhatABlockDidNotGet) {
    ASSERT_TRUE(Set("memory_size", "448M"));
    // Each block now takes 130 MiB of the 384 that are free. The run still counts three blocks,
    // but two of them leave 124 MiB, too little for the third.
    ASSERT_TRUE(Set("allocation_extra", "2M"));
    Create(std::to_string(BlockSize), "2");
    // Launches are counted through the whole run, with two for each block. Call 1 is therefore the
    // first block's warm-up, and call 4 the second block's measured round.
    ASSERT_TRUE(Fail("cuLaunchKernel", 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES));
    ASSERT_TRUE(Fail("cuLaunchKernel", 4, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES));
    Run();
    const RunRecord& record = form->Record();
    ASSERT_EQ(record.memoryBlockCount, 3);
    ASSERT_EQ(record.blocks.size(), 3u);
    const BlockRecord& first = record.blocks[0];
    EXPECT_EQ(first.overhead, -2097152);
    ASSERT_EQ(first.roundMilliseconds.size(), 2u);
    EXPECT_FALSE(first.roundMilliseconds[0]) << "the warm-up round failed";
    EXPECT_TRUE(first.roundMilliseconds[1]);
    EXPECT_TRUE(first.bandwidth);
    const BlockRecord& second = record.blocks[1];
    ASSERT_EQ(second.roundMilliseconds.size(), 2u);
    EXPECT_TRUE(second.roundMilliseconds[0]);
    EXPECT_FALSE(second.roundMilliseconds[1]) << "the measured round failed";
    // The warm-up time is there, but the run does not fall back on it: without the last round
    // there is no bandwidth.
    EXPECT_FALSE(second.bandwidth);
    EXPECT_EQ(second.overhead, -2097152);
    const BlockRecord& third = record.blocks[2];
    EXPECT_EQ(third.number, 3);
    // The third block still has its entry, with its number and nothing measured, so the record's
    // list stays in step with the block count.
    EXPECT_FALSE(third.overhead || third.bandwidth);
    EXPECT_TRUE(third.roundMilliseconds.empty());
    EXPECT_TRUE(AnyBlockMeasured(record));
}

// Each run replaces the run part of the record; one that ends on its fields
// records what it read and no blocks.
TEST_F(RunTest, EachRunReplacesTheRecordOfTheLast) {
    ASSERT_TRUE(Set("memory_size", "320M"));
    Create(std::to_string(BlockSize), "1");
    Run();
    ASSERT_EQ(form->Record().blocks.size(), 2u);
    // The other fields are recorded even when one cannot be read. 2147483648 is one more than 32
    // bits with a sign can hold, so it leaves no value, while 0 can be read and is recorded
    // although the run refuses it.
    const struct {
        const char* blockSize;
        const char* rounds;
        std::optional<std::int32_t> recordedBlockSize;
        std::optional<std::int32_t> recordedRounds;
    } cases[] = {
        {"134217728", "abc", BlockSize, std::nullopt},
        {"2147483648", "1", std::nullopt, 1},
        {"0", "1", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.blockSize) + " " + c.rounds);
        face->SetFieldText(WindowField::MemoryBlockSize, c.blockSize);
        face->SetFieldText(WindowField::Rounds, c.rounds);
        Run();
        const RunRecord& record = form->Record();
        EXPECT_EQ(record.parameters.memoryBlockSize, c.recordedBlockSize);
        EXPECT_EQ(record.parameters.rounds, c.recordedRounds);
        EXPECT_EQ(record.parameters.estimatedBandwidth, 268435456);
        // No count at all, which is different from a count of 0: the run ended before it asked for
        // the memory.
        EXPECT_FALSE(record.memoryBlockCount);
        EXPECT_TRUE(record.blocks.empty());
        EXPECT_FALSE(AnyBlockMeasured(record));
        EXPECT_TRUE(record.setupSucceeded) << "the set-up part stays";
    }
}

TEST_F(RunTest, AnExtraGranulePerAllocationShowsAsOverheadAndTheLastBlockFails) {
    ASSERT_TRUE(Set("memory_size", "576M"));
    ASSERT_TRUE(Set("allocation_extra", "2M"));
    Create(std::to_string(BlockSize), "1");
    Run();
    ASSERT_EQ(LoggedValue("Memory Free: "), 4u * BlockSize) << "premise: room for exactly four blocks";
    // Three blocks take 390 of the 512 MiB, which leaves 122 for a fourth that needs more than
    // 128. The overhead of the others is 134217728 - 136314880 = -2097152.
    for (int n = 1; n <= 3; ++n) {
        const Lines lines = BlockLines(n);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[3], "Overhead: -2097152") << "block " << n;
    }
    // The driver's result tells a full device from a faulty one.
    EXPECT_EQ(BlockLines(4), (Lines{"Memory Block Number: 4",
                                    "Error: Memory Block Allocation Failed: TCudaDriverMemory.SetSize: "
                                    "AllocateMemory( 134217728 ) failed.",
                                    "Cuda Error Code: 2", "Cuda Error String: CUDA_ERROR_OUT_OF_MEMORY"}));
    // The record joins the message and the error's name in one text, without the prefix the log
    // puts in front.
    EXPECT_EQ(form->Record().blocks.at(3).failure,
              "TCudaDriverMemory.SetSize: AllocateMemory( 134217728 ) failed. CUDA_ERROR_OUT_OF_MEMORY");
    // The failed block adds no point to either chart, not a point at zero.
    EXPECT_EQ(SeriesOf(WindowChart::Overhead)[0].size(), 3u);
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth)[0].size(), 3u);
}

// 2147483647 is the largest size the field accepts. A count of 0 is not an error: the run goes
// through with nothing to do, and its series are made before the first block.
TEST_F(RunTest, FreeMemorySmallerThanTheBlockGivesNoBlocksButTwoEmptySeries) {
    Create("2147483647");
    Run();
    ASSERT_EQ(Log().size(), 3u);
    EXPECT_EQ(Log()[2], "Memory Blocks:0");
    ASSERT_EQ(SeriesOf(WindowChart::Bandwidth).size(), 1u);
    ASSERT_EQ(SeriesOf(WindowChart::Overhead).size(), 1u);
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth)[0].empty());
    EXPECT_TRUE(SeriesOf(WindowChart::Overhead)[0].empty());
}

TEST_F(RunTest, OneRoundIsTheMeasuredOne) {
    ASSERT_TRUE(Set("memory_size", "320M"));
    Create(std::to_string(BlockSize), "1");
    Run();
    const Lines lines = BlockLines(1);
    // One line fewer than with two rounds. Two blocks of one round each also make two launches in
    // all, so no hidden warm-up is added.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_TRUE(StartsWith(lines.back(), "mCudaKernelExecutionTimeInMilliseconds: "));
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth)[0].size(), 2u);
    EXPECT_EQ(Query("kernel_launches"), 2);
}

// 15 bytes are 15 / 16 = 0 elements, and a launch shape cannot be worked out for none. The
// overhead comes from the allocation, which is over by then, so it is charted all the same.
TEST_F(RunTest, AnEstimateBelowOneElementChartsOverheadOnly) {
    ASSERT_TRUE(Set("memory_size", "320M"));
    Create(std::to_string(BlockSize), "2", "15");
    Run();
    for (int n = 1; n <= 2; ++n) {
        const Lines lines = BlockLines(n);
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
                  (Lines{"ParaCudaKernel.Parameters.ProblemSize: 0",
                         "ParaCudaKernel.Parameters.CalculateOptimalDimensions failed.",
                         "Error: CalculateOptimalDimensions( mCudaKernelBandwidth ) failed"}));
    }
    EXPECT_EQ(SeriesOf(WindowChart::Overhead)[0].size(), 2u);
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth)[0].empty());
    EXPECT_EQ(Query("kernel_launches"), 0);
}

// The block is 1024 granules of 128 KiB and a half. It is rounded up to 1025, so 65536 bytes more
// are taken than were asked for.
TEST_F(RunTest, AnAllocationRoundedUpByHalfAGranuleShowsMinus65536) {
    ASSERT_TRUE(Set("memory_size", "320M"));
    ASSERT_TRUE(Set("granularity", "128K"));
    Create(std::to_string(BlockSize + 65536), "1");
    Run();
    const Lines lines = BlockLines(1);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Overhead: -65536");
    EXPECT_EQ(SeriesOf(WindowChart::Overhead)[0][0].y, -65536.0);
}

// A field that is not a number is named together with its text; numbers that are not positive
// share one message. Spaces, exponents and trailing letters are refused. The block size has to fit
// 32 bits and the estimate 64, and the cases try the first value beyond each.
TEST_F(RunTest, InvalidFieldsEndTheRunWithOneLine) {
    const struct {
        const char* blockSize;
        const char* rounds;
        const char* estimate;
        const char* line;
    } cases[] = {
        {"12x", "2", "100", "Error: MemoryBlockSize is invalid: 12x"},
        {"2147483648", "2", "100", "Error: MemoryBlockSize is invalid: 2147483648"},
        {"", "2", "100", "Error: MemoryBlockSize is invalid: "},
        {"134217728", "abc", "100", "Error: Rounds is invalid: abc"},
        {"134217728", " 2", "100", "Error: Rounds is invalid:  2"},
        {"134217728", "2", "1e9", "Error: EstimatedBandwidth is invalid: 1e9"},
        {"134217728", "2", "9223372036854775808", "Error: EstimatedBandwidth is invalid: 9223372036854775808"},
        {"0", "2", "100", "Error: MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0"},
        {"134217728", "-1", "100", "Error: MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0"},
        {"134217728", "2", "-5", "Error: MemoryBlockSize, Rounds, EstimatedBandwidth must all be greater than 0"},
    };
    Create();
    for (const auto& c : cases) {
        // The log grows from run to run, so only the lines added after this point belong to the
        // case.
        const std::size_t before = Log().size();
        face->SetFieldText(WindowField::MemoryBlockSize, c.blockSize);
        face->SetFieldText(WindowField::Rounds, c.rounds);
        face->SetFieldText(WindowField::EstimatedBandwidth, c.estimate);
        Run();
        EXPECT_EQ(Lines(Log().begin() + static_cast<long>(before), Log().end()), Lines{c.line});
    }
    // A refused run adds no series, so the charts do not fill up with empty ones.
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth).empty());
    EXPECT_TRUE(SeriesOf(WindowChart::Overhead).empty());
    // A sign in front is still a number.
    ASSERT_TRUE(Set("memory_size", "192M"));
    face->SetFieldText(WindowField::MemoryBlockSize, "+134217728");
    face->SetFieldText(WindowField::Rounds, "+1");
    face->SetFieldText(WindowField::EstimatedBandwidth, ShortEstimate);
    Run();
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth).size(), 1u);
}

// Finding two blocks again the second time also shows that the first run gave its memory back. Its
// points must stay as they were.
TEST_F(RunTest, ASecondRunAddsASecondSeriesToEachChart) {
    ASSERT_TRUE(Set("memory_size", "320M"));
    Create(std::to_string(BlockSize), "1");
    Run();
    Run();
    ASSERT_EQ(SeriesOf(WindowChart::Bandwidth).size(), 2u);
    ASSERT_EQ(SeriesOf(WindowChart::Overhead).size(), 2u);
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth)[0].size(), 2u);
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth)[1].size(), 2u);
}

// One way to spoil the kernel file: the text to look for, which has to match the file exactly,
// tabs included, what replaces it, and the log line that each failed launch must then leave.
struct Breakage {
    const char* name;
    const char* original;
    const char* broken;
    const char* code;  // outside every allocation, or another element inside
};

// Found by the test library through its name and arguments; without it a failing case would be
// printed as raw bytes.
void PrintTo(const Breakage& value, std::ostream* out) { *out << value.name; }

class BrokenKernelRun : public RunTest, public ::testing::WithParamInterface<Breakage> {};

// A broken copy of the kernel file in the working folder is what the run
// loads; the software device checks each launch against the file's code, so
// every launch fails and no block gets a bandwidth.
TEST_P(BrokenKernelRun, FailsEveryLaunchAndChartsNoBandwidth) {
    const Breakage& breakage = GetParam();
    // The folder and the spoilt file are in place before Create, so whichever later step loads the
    // kernel finds this copy first.
    app_test::ScratchDirectory folder;
    std::string text = app_test::ReadText(std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx");
    const std::size_t at = text.find(breakage.original);
    // If the kernel's text changes and the pattern is gone, the test stops here. Otherwise the
    // replacement would throw for a position that does not exist.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(breakage.original).size(), breakage.broken);
    std::ofstream(folder.Path() / "QelKernelV3.ptx") << text;
    ASSERT_TRUE(Set("memory_size", "320M"));
    Create();
    const long long launches = Query("kernel_launches");
    Run();
    const int blocks = static_cast<int>(LoggedValue("Memory Free: ") / BlockSize);
    ASSERT_GT(blocks, 0);
    for (int n = 1; n <= blocks; ++n) {
        const Lines lines = BlockLines(n);
        // Two rounds, both tried: a failed warm-up does not cut the block short, so each message
        // appears twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "mCudaKernel.Launch"), 2) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), breakage.code), 2) << ::testing::PrintToString(lines);
    }
    ASSERT_EQ(SeriesOf(WindowChart::Bandwidth).size(), 1u);
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth)[0].empty());
    // The device counts the launches it carried out, so the refused ones change neither this
    // figure nor the bytes read.
    EXPECT_EQ(Query("kernel_launches"), launches);
    EXPECT_EQ(Query("kernel_bytes_read"), 0);
}

// The first copy doubles the step between elements, so element n is looked for at byte 32 * n and
// the upper half falls beyond the block. The second stays inside the block but reads the same
// element throughout, so it has to give a different code.
INSTANTIATE_TEST_SUITE_P(Copies, BrokenKernelRun,
                         ::testing::Values(Breakage{"AddressScaledWrong", "%offset, %element, 16;",
                                                    "%offset, %element, 32;", "Cuda Error Code: 700"},
                                           Breakage{"AlwaysElementZero", "min.u32 \t%element, %r2, %r2c;",
                                                    "mov.u32 %element, 0;", "Cuda Error Code: 719"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(RunTest, ALaunchFailingInAWarmUpRoundStillChartsTheLastRound) {
    ASSERT_TRUE(Set("memory_size", "192M"));
    Create(std::to_string(BlockSize), "2");
    ASSERT_TRUE(Fail("cuLaunchKernel", 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES));
    Run();
    const Lines lines = BlockLines(1);
    // 25 lines: the usual 19 before the first round, five for the round that failed, and the time
    // of the round that succeeded.
    ASSERT_EQ(lines.size(), 1u + 3 + 15 + 5 + 1);
    EXPECT_EQ(
        Lines(lines.begin() + 19, lines.end() - 1),
        (Lines{"mCudaKernel.Launch", "Cuda Error Code: 701", "Cuda Error String: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES",
               "Cuda Error Description: " +
                   std::string(cudadriver::CudaErrorToDescription(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES)),
               "Error: ExecuteKernel( mCudaKernelBandwidth ) failed"}));
    EXPECT_TRUE(StartsWith(lines.back(), "mCudaKernelExecutionTimeInMilliseconds: "));
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth)[0].size(), 1u);
}

TEST_F(RunTest, FailuresInsideABlockSkipOnlyWhatDependsOnThem) {
    ASSERT_TRUE(Set("memory_size", "192M"));
    Create(std::to_string(BlockSize), "1");
    // The second memory query and the synchronisation fail, the launch not.
    ASSERT_TRUE(Fail("cuMemGetInfo", 2, CUDA_ERROR_UNKNOWN));
    ASSERT_TRUE(Fail("cuCtxSynchronize", 1, CUDA_ERROR_UNKNOWN));
    Run();
    // The failures stand where the three memory lines would be. The synchronisation comes first,
    // and its failure does not keep the memory query from being tried.
    const Lines lines = BlockLines(1);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 7),
              (Lines{"Error: Synchronize failed.", "Cuda Error Code: 999", "Cuda Error String: CUDA_ERROR_UNKNOWN",
                     "Error: GetMemoryInformation failed.", "Cuda Error Code: 999",
                     "Cuda Error String: CUDA_ERROR_UNKNOWN"}));
    // The overhead needs the second query, so it is missing. The launch does not, so the block is
    // still timed and charted.
    EXPECT_TRUE(SeriesOf(WindowChart::Overhead)[0].empty());
    EXPECT_EQ(SeriesOf(WindowChart::Bandwidth)[0].size(), 1u);
}

// After a failed memory query the free memory is not known: the next block
// gets no overhead rather than one counted from stale numbers.
TEST_F(RunTest, AFailedMemoryQueryLeavesTheNextOverheadEmpty) {
    ASSERT_TRUE(Set("memory_size", "448M"));
    Create(std::to_string(BlockSize), "1");
    // Query 1 opens the run and one more follows each block. An overhead needs the figure before
    // and after its block: the first block lacks the one after, the second the one before, and the
    // third has both.
    ASSERT_TRUE(Fail("cuMemGetInfo", 2, CUDA_ERROR_UNKNOWN));
    Run();
    const RunRecord record = form->Record();
    ASSERT_EQ(record.blocks.size(), 3u);
    EXPECT_FALSE(record.blocks[0].overhead);
    EXPECT_FALSE(record.blocks[1].overhead);
    EXPECT_EQ(BlockLines(2)[2], "FreeMemory: not known; the previous memory query failed");
    EXPECT_EQ(record.blocks[2].overhead, 0);
    EXPECT_EQ(SeriesOf(WindowChart::Overhead)[0].size(), 1u);
}

// Without the free memory there is no block count, so the run ends before it makes a series. The
// whole log is compared, which shows that no totals are logged either.
TEST_F(RunTest, AFailedFirstMemoryQueryEndsTheRun) {
    Create();
    ASSERT_TRUE(Fail("cuMemGetInfo", 1, CUDA_ERROR_UNKNOWN));
    Run();
    EXPECT_EQ(Log(), (Lines{"Error: GetMemoryInformation failed.", "Cuda Error Code: 999",
                            "Cuda Error String: CUDA_ERROR_UNKNOWN"}));
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth).empty());
}

TEST_F(RunTest, MoreBlocksThanA32BitCountIsRefused) {
    ASSERT_TRUE(Set("memory_size", "3G"));
    ASSERT_TRUE(Set("granularity", "256"));
    Create("1");
    Run();
    ASSERT_EQ(Log().size(), 4u);
    // A block of 1 byte takes a whole granule of 256, and the run says so when the two sizes
    // differ. The refusal comes after that line and before any series is made.
    EXPECT_EQ(Log()[2], "Memory Block Allocation: 256 bytes each");
    EXPECT_TRUE(StartsWith(Log()[3], "Error: Memory Blocks:")) << Log()[3];
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth).empty());
}

TEST_F(RunTest, ABlockWithoutAWholeElementIsNotLaunched) {
    ASSERT_TRUE(Set("context_share", "0"));
    ASSERT_TRUE(Set("memory_size", "1M"));
    ASSERT_TRUE(Set("granularity", "256"));
    Create("8", "1");
    // Leave one granule free, so that the run makes one block of 8 bytes;
    // allocated where the context is current.
    std::unique_ptr<TCudaDriverMemory> filler;
    form->Engine().Call([&filler] {
        filler = std::make_unique<TCudaDriverMemory>();
        // Takes 4095 of the 4096 granules in the 1 MiB that is free, as the context has no share
        // here.
        filler->SetSize(MiB - 256);
    });
    Run();
    // Released only after the run, so that the run finds a single granule, and through the engine
    // again, because freeing needs the current context as much as allocating does.
    form->Engine().Call([&filler] { filler.reset(); });
    ASSERT_EQ(LoggedValue("Memory Free: "), 256u);
    const Lines lines = BlockLines(1);
    // The launch shape is still logged, since it depends on the estimate and not on the block.
    // What stops the launch is the block's own size: 8 / 16 = 0 elements. The overhead is 8 - 256
    // = -248.
    ASSERT_EQ(lines.size(), 1u + 3 + 15 + 1);
    EXPECT_EQ(lines[3], "Overhead: -248");
    EXPECT_EQ(lines.back(), "Error: Memory Block holds no 16-byte element; the kernel is not launched");
    EXPECT_EQ(Query("kernel_launches"), 0);
    EXPECT_TRUE(SeriesOf(WindowChart::Bandwidth)[0].empty());
    EXPECT_EQ(SeriesOf(WindowChart::Overhead)[0].size(), 1u);
    // Each block takes a granule, so one is all the memory holds.
    EXPECT_NE(std::find(Log().begin(), Log().end(), "Memory Block Allocation: 256 bytes each"), Log().end());
    EXPECT_NE(std::find(Log().begin(), Log().end(), "Memory Blocks:1"), Log().end());
    EXPECT_TRUE(BlockLines(2).empty());
}

TEST_F(RunTest, BlocksInASlowRegionShowLowerBandwidth) {
    ASSERT_TRUE(Set("memory_size", "576M"));
    // User blocks rise from the arena's start, so the third block lies here.
    ASSERT_TRUE(Set("slow_region", "256M:128M:16"));
    // The device's modelled time, so that the host's load cannot move a block.
    ASSERT_TRUE(Set("clock", "model"));
    Create(std::to_string(BlockSize), "1", ShortEstimate);
    Run();
    const HeadlessWindow::Series& bandwidth = SeriesOf(WindowChart::Bandwidth).at(0);
    ASSERT_EQ(bandwidth.size(), 4u);
    const double typical = bandwidth[0].y;
    // Exact equality is possible only because the modelled clock gives the same time for the same
    // bytes.
    EXPECT_EQ(bandwidth[1].y, typical);
    EXPECT_EQ(bandwidth[3].y, typical);
    // Sixteen times the reading time, beside a launch latency of microseconds.
    EXPECT_NEAR(bandwidth[2].y * 16 / typical, 1.0, 1e-3);
    EXPECT_GT(Query("slow_bytes_read"), 0);
}

}  // namespace

namespace {

// The window's "Run" button starts the same run; its charts get the points.
TEST_F(RunTest, TheWindowsRunButtonMeasuresAndChartsTheBlocks) {
    // Widgets cannot be made before the application object exists. This test uses the window's own
    // form and not the one of the fixture, so Create and Run are not called.
    app_test::EnsureApplication();
    ASSERT_TRUE(Set("memory_size", "320M"));
    MainWindow window;
    window.show();
    window.Settle();
    ASSERT_TRUE(window.Form().CudaSetup());
    window.SetFieldText(WindowField::Rounds, "1");
    window.SetFieldText(WindowField::EstimatedBandwidth, ShortEstimate);
    auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));
    ASSERT_NE(run, nullptr);
    run->click();
    // The click only starts the run; Settle waits for it and for the window to take in its
    // results, so the checks below see the final state.
    window.Settle();
    EXPECT_TRUE(run->isEnabled());
    // The first block's account follows the block count at once.
    const Lines log(window.LogLines().begin(), window.LogLines().end());
    const auto blockCount = std::find(log.begin(), log.end(), "Memory Blocks:2");
    // If the line is missing, the distance is 0 and the test stops here, before the next line
    // would step past the end of the log.
    ASSERT_GE(std::distance(blockCount, log.end()), 3) << ::testing::PrintToString(log);
    EXPECT_EQ(Lines(blockCount + 1, blockCount + 3), (Lines{"", "Memory Block Number: 1"}));
    for (WindowChart chart : {WindowChart::Bandwidth, WindowChart::Overhead}) {
        const QList<QAbstractSeries*> series = window.Chart(chart).series();
        ASSERT_EQ(series.size(), 1);
        EXPECT_EQ(static_cast<QXYSeries*>(series[0])->count(), 2);
    }
    auto* progress = window.findChild<QProgressBar*>(QStringLiteral("ProgressRun"));
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->isVisible()) << "hidden again when the run ends";
    // The maximum and the text stay after the bar is hidden, so what it last showed can still be
    // checked.
    EXPECT_EQ(progress->maximum(), 2) << "it counted the run's blocks";
    EXPECT_TRUE(progress->format().startsWith(QStringLiteral("Block 2 of 2 \u00b7 ")))
        << progress->format().toStdString();
    EXPECT_TRUE(progress->format().endsWith(QStringLiteral(" left"))) << "with the time left";
    // The run's estimate, as its record keeps it.
    const RunRecord record = window.Form().Record();
    ASSERT_TRUE(record.plan && record.plan->estimatedSeconds);
    EXPECT_TRUE(progress->format().contains(
        QString::fromStdString(" \u00b7 estimated " + DurationText(*record.plan->estimatedSeconds) + " \u00b7 ")))
        << progress->format().toStdString();
    // The window is still open at this point, so the blocks were freed by the end of the run and
    // not by closing it.
    EXPECT_EQ(Query("allocations"), 0);
}

// A 16 MiB device with the check: three 4 MiB blocks beside its result.
class CheckedRunTest : public RunTest {
protected:
    // The base comes first, since it prepares the device these settings are for. With no share for
    // the context all 16 MiB are free: four blocks of 4 MiB when the check is off, one fewer when
    // its result needs room.
    void SetUp() override {
        RunTest::SetUp();
        ASSERT_TRUE(Set("memory_size", "16M"));
        ASSERT_TRUE(Set("context_share", "0"));
    }
};

// One driver call to fail during a run with the check on: which entry point, which of its calls,
// and the start of the line that must then appear in the first block's account.
struct CheckFailure {
    const char* name;
    bool thorough;
    const char* entry;
    int call;  // counted from the run's start
    const char* logged;
};

void PrintTo(const CheckFailure& value, std::ostream* out) { *out << value.name; }

class CheckFailureRun : public CheckedRunTest, public ::testing::WithParamInterface<CheckFailure> {};

// A check launch or copy that fails leaves the block without a check, says
// why, and still times the block; the blocks after it are checked as ever.
TEST_P(CheckFailureRun, FailsOnlyTheBlocksCheck) {
    const CheckFailure& failure = GetParam();
    Create("4194304", "1");
    face->SetVerifyMemory(true);
    face->SetThoroughCheck(failure.thorough);
    // Armed after Create, so that calls made by the set-up do not use up the count.
    ASSERT_TRUE(Fail(failure.entry, failure.call, CUDA_ERROR_UNKNOWN));
    Run();
    const RunRecord record = form->Record();
    ASSERT_EQ(record.blocks.size(), 3u);
    EXPECT_EQ(record.blocks[0].failure, "the memory check failed");
    // No value means the block was not checked, while 0 means it was checked and had no errors. A
    // failed check must not pass for a clean one.
    EXPECT_FALSE(record.blocks[0].errors);
    EXPECT_TRUE(record.blocks[0].bandwidth) << "the block is timed all the same";
    const Lines lines = BlockLines(1);
    // Only the start of the line is compared, since some of these failures add details after it.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return StartsWith(line, failure.logged); }),
              lines.end())
        << ::testing::PrintToString(lines);
    for (std::size_t i = 1; i < record.blocks.size(); ++i) {
        EXPECT_EQ(record.blocks[i].errors, 0) << i;
        EXPECT_TRUE(record.blocks[i].failure.empty()) << i;
    }
    // A failed check belongs to its block; the run as a whole still counts as completed.
    EXPECT_EQ(record.end->outcome, RunOutcome::Completed);
}

// The call numbers rest on the order in which the check makes its launches and copies, so a change
// to its steps moves them. Each case has to fall within the first block, because the test expects
// the failure there.
INSTANTIATE_TEST_SUITE_P(
    Checks, CheckFailureRun,
    ::testing::Values(
        // The quick check's second launch: its first check.
        CheckFailure{"QuickCheckLaunch", false, "cuLaunchKernel", 2, "Error: The memory check of the block failed"},
        // The eighth: a moving inversion downwards.
        CheckFailure{"MovingInversionLaunch", true, "cuLaunchKernel", 8, "Error: The memory check of the block failed"},
        CheckFailure{"ResultReset", false, "cuMemcpyHtoD", 2, "Error: The memory check of the block failed: "},
        CheckFailure{"ResultRead", true, "cuMemcpyDtoH", 5, "Error: The memory check of the block failed: "}),
    [](const auto& test) { return std::string(test.param.name); });

// Asks the run to stop as the given pass begins its second block.
class StoppingWindow : public HeadlessWindow {
public:
    // The pass is fixed here, but what to do is set later through the member below, since the form
    // to be stopped is made only once this face is in place.
    explicit StoppingWindow(int pass) : mPass(pass) {}
    std::function<void()> stop;
    void ShowProgress(const RunProgress& progress) override {
        // The base keeps the progress that Run checks at the end, so it has to be told before the
        // stop is asked for.
        HeadlessWindow::ShowProgress(progress);
        // An unset function is skipped, so progress shown before the test sets it does no harm.
        // The same block may report progress more than once, and each such report asks for the
        // stop again.
        if (progress.pass == mPass && progress.block == 2 && stop) stop();
    }

private:
    int mPass;
};

TEST_F(CheckedRunTest, AStoppedSoakKeepsEveryPassMeasured) {
    auto stopping = std::make_unique<StoppingWindow>(3);
    // The ownership moves to the fixture on the next line, so this reference is what still reaches
    // the member that is not part of the base class.
    StoppingWindow& window = *stopping;
    // The face is exchanged before Create makes the form, so that the form works with this one
    // from the start.
    face = std::move(stopping);
    ASSERT_TRUE(Set("clock", "model"));
    Create("4194304", "1", "16777216");
    window.stop = [this] { form->ButtonStopClick(); };
    // The hour merely keeps the passes coming; the run ends when the window asks it to in pass 3.
    // The modelled clock keeps the timings independent of the host.
    face->SetFieldText(WindowField::Duration, "1h");
    Run();
    const RunRecord record = form->Record();
    ASSERT_TRUE(record.end);
    EXPECT_EQ(record.end->outcome, RunOutcome::Stopped);
    EXPECT_EQ(record.end->reason, "stopped at memory block 2 of 4 in pass 3");
    // The pass that was under way counts too, although it reached just two of the four blocks.
    EXPECT_EQ(record.end->passes, 3);
    // Without the check, four blocks. The first had all three passes; the
    // second was stopped in its third, which got no bandwidth; the others had two.
    ASSERT_EQ(record.blocks.size(), 4u);
    EXPECT_EQ(record.blocks[0].passCount, 3);
    EXPECT_EQ(record.blocks[1].passCount, 3);
    // The stopped pass is kept as an entry without a bandwidth, so the count of 3 includes it and
    // the two earlier passes are not lost.
    EXPECT_FALSE(record.blocks[1].passes.back().bandwidth);
    EXPECT_EQ(record.blocks[1].failure, "stopped");
    EXPECT_EQ(record.blocks[2].passCount, 2);
    EXPECT_EQ(record.blocks[3].passCount, 2);
    // This constructor makes a list of one line, compared with the last line of the log. The log
    // names the block alone, while the reason in the record also names the pass.
    EXPECT_EQ(Lines(1, "Run stopped at memory block 2 of 4"), Lines(Log().end() - 1, Log().end()));
}

}  // namespace
