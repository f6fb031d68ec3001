// The GPU's own account of each block, read through the software device's
// management library while the window's logic runs: a throttled block and a
// block with corrected ECC errors told apart from healthy ones, in the log,
// the title and the record, and everything as before without the library.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_test_support.h"
#include "form_fixture.h"
#include "run_charts.h"

namespace {

using Lines = std::vector<std::string>;

// Five 8 MiB blocks on a 48 MiB device under the modelled clock, from 2 MiB
// on (the memory check's result takes the first granule): reading the first
// is throttled for the power cap, each launch over the second counts five
// corrected errors.
class GpuReadingsTest : public FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const auto& [name, value] : {std::pair{"memory_size", "48M"},
                                          {"context_share", "0"},
                                          {"clock", "model"},
                                          {"throttle_region", "2M:8M:0x4"},
                                          {"ecc_region", "10M:8M:5"}}) {
            ASSERT_TRUE(Set(name, value)) << name;
        }
    }
    void TearDown() override {
        FormFixture::TearDown();
        ChooseNvmlLibrary("");
    }

    void RunOnce(const char* nvml, bool verify = true, const std::string& duration = "") {
        ChooseNvmlLibrary(nvml);
        CreateForm();
        ASSERT_TRUE(form->CudaSetup()) << ::testing::PrintToString(Log());
        face->SetFieldText(WindowField::MemoryBlockSize, "8388608");
        face->SetFieldText(WindowField::EstimatedBandwidth, "16777216");
        face->SetFieldText(WindowField::Duration, duration);
        face->SetVerifyMemory(verify);
        form->ButtonRunClick();
        form->WaitUntilIdle();
    }

    Lines Matching(const std::string& prefix) const {
        Lines found;
        for (const std::string& line : Log()) {
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // The number of the block whose lines hold the line.
    int BlockOf(const std::string& line) const {
        int block = 0;
        for (const std::string& logged : Log()) {
            if (logged.rfind("Memory Block Number: ", 0) == 0) block = std::stoi(logged.substr(21));
            if (logged == line) return block;
        }
        return 0;
    }
};

TEST_F(GpuReadingsTest, TellsTheThrottledBlockAndTheBlockWithEccErrorsFromTheRest) {
    RunOnce(VELORIA_SOFTGPU_NVML_PATH);
    const RunRecord record = form->Record();
    ASSERT_TRUE(record.gpu && record.gpu->available) << (record.gpu ? record.gpu->unavailableReason : "");
    EXPECT_EQ(record.gpu->matchedBy, "uuid");
    EXPECT_EQ(face->GpuReadings(),
              std::string("GPU readings: ") + VELORIA_SOFTGPU_NVML_PATH + ", device found by uuid");
    // 1250 MHz on a 64-bit bus, two transfers a clock.
    EXPECT_EQ(record.gpu->peakBandwidth, 20e9);
    const auto& title = face->ChartData(WindowChart::Bandwidth).titleLines;
    EXPECT_NE(std::find(title.begin(), title.end(), "GPU: peak 20.0 GB/s (1250 MHz, 64-bit bus)"), title.end());

    ASSERT_EQ(record.blocks.size(), 5u);
    const long long eccLaunches = Query("ecc_launches");
    ASSERT_GT(eccLaunches, 0);
    for (const BlockRecord& block : record.blocks) {
        SCOPED_TRACE(block.number);
        ASSERT_TRUE(block.bandwidth);
        EXPECT_EQ(block.errors, 0) << "corrected errors leave the data intact";
        EXPECT_EQ(Throttled(block), block.number == 1);
        EXPECT_EQ(block.eccCorrected, block.number == 2 ? 5 * eccLaunches : 0);
        EXPECT_EQ(block.eccUncorrected, 0);
        EXPECT_EQ(block.thermalViolation, 0);
        // Sampled at the measured round's start and end at least.
        EXPECT_GE(block.gpuSamples.value_or(0), 2);
        EXPECT_TRUE(block.memoryClockLowest && block.memoryClockHighest && block.temperatureHighest &&
                    block.powerHighest && block.smClockLowest);
        EXPECT_EQ(block.peakShare, *block.bandwidth / 20e9);
    }
    // Only the throttled block's reads held the clocks down: the modelled
    // time of its measured launch, half of it spent over the plain speed.
    const BlockRecord& throttled = record.blocks[0];
    ASSERT_TRUE(throttled.powerViolation && throttled.roundMilliseconds.back());
    EXPECT_GT(*throttled.powerViolation, 0);
    EXPECT_LE(*throttled.powerViolation, *throttled.roundMilliseconds.back() * 1e6);
    for (std::size_t i = 1; i < record.blocks.size(); ++i) EXPECT_EQ(record.blocks[i].powerViolation, 0);
    // Read at half speed: the next block, alike but not throttled, twice as fast.
    EXPECT_NEAR(*record.blocks[2].bandwidth / *throttled.bandwidth, 2.0, 0.05);

    // One line each, in the block's own lines.
    const Lines throttledLines = Matching("Memory Block Throttled: ");
    ASSERT_EQ(throttledLines.size(), 1u) << ::testing::PrintToString(Log());
    // The reason shows when a sample fell while the read ran; the violation
    // time grows whenever it does.
    EXPECT_EQ(throttledLines[0].rfind("Memory Block Throttled: ", 0), 0u);
    EXPECT_NE(throttledLines[0].find("power violation "), std::string::npos) << throttledLines[0];
    EXPECT_EQ(throttledLines[0].find("thermal"), std::string::npos) << throttledLines[0];
    EXPECT_EQ(BlockOf(throttledLines[0]), 1);
    const Lines eccLines = Matching("Memory Block ECC Errors: ");
    ASSERT_EQ(eccLines.size(), 1u);
    EXPECT_EQ(eccLines[0], "Memory Block ECC Errors: " + std::to_string(5 * eccLaunches) + " corrected, 0 uncorrected");
    EXPECT_EQ(BlockOf(eccLines[0]), 2);

    // The device's counters before and after the run tell the same.
    ASSERT_TRUE(record.gpu->before && record.gpu->after);
    EXPECT_EQ(*record.gpu->after->eccCorrectedVolatile - *record.gpu->before->eccCorrectedVolatile, 5 * eccLaunches);
    EXPECT_EQ(record.gpu->after->eccEnabled, true);
    EXPECT_EQ(EccErrorsDuringRun(record), 5 * eccLaunches);
}

TEST_F(GpuReadingsTest, WithoutTheLibraryTheRunIsAsBefore) {
    for (const char* nvml : {"", nvml::NoLibrary, "/nonexistent/libnvidia-ml.so.1"}) {
        SCOPED_TRACE(nvml);
        RunOnce(nvml, false);
        const RunRecord record = form->Record();
        ASSERT_TRUE(record.gpu);
        EXPECT_FALSE(record.gpu->available);
        EXPECT_FALSE(record.gpu->unavailableReason.empty());
        EXPECT_EQ(face->GpuReadings(), "GPU readings: not available (" + record.gpu->unavailableReason + ")");
        EXPECT_FALSE(record.gpu->before || record.gpu->after);
        // Without the check's result buffer, one block more.
        ASSERT_EQ(record.blocks.size(), 6u);
        for (const BlockRecord& block : record.blocks) {
            EXPECT_TRUE(block.bandwidth);
#define VELORIA_EXPECT_MISSING(type, member, name) EXPECT_FALSE(block.member) << name;
            VELORIA_GPU_BLOCK_VALUES(VELORIA_EXPECT_MISSING)
#undef VELORIA_EXPECT_MISSING
        }
        // The log and the title are the ones a run always had.
        EXPECT_TRUE(Matching("Memory Block Throttled").empty());
        EXPECT_TRUE(Matching("Memory Block ECC").empty());
        for (const std::string& line : face->ChartData(WindowChart::Bandwidth).titleLines) {
            EXPECT_NE(line.rfind("GPU", 0), 0u) << line;
        }
        form.reset();
        face = std::make_unique<HeadlessWindow>();
    }
}

// The charts made from the record once the run is over are the window's own,
// byte for byte: the first pass's points with their throttled and faulty
// blocks, the GPU's readings on their axes, and a soak's lines over its
// passes.
struct ChartCase {
    const char* what;
    bool verify;
    const char* duration;
};

class ChartsFromTheRecord : public GpuReadingsTest, public ::testing::WithParamInterface<ChartCase> {};

TEST_P(ChartsFromTheRecord, AreTheWindows) {
    app_test::ScratchDirectory scratch;
    const ChartCase& c = GetParam();
    RunOnce(VELORIA_SOFTGPU_NVML_PATH, c.verify, c.duration);
    const RunRecord record = form->Record();
    ASSERT_FALSE(record.blocks.empty());
    if (*c.duration != '\0') {
        ASSERT_GT(record.end->passes, 1);
    }
    for (const WindowChart chart : {WindowChart::Bandwidth, WindowChart::Overhead}) {
        using charts::ChartFileKind;
        std::string error;
        ASSERT_TRUE(face->SaveChartFiles(
            chart, {{ChartFileKind::Bitmap, "window.png"}, {ChartFileKind::Metafile, "window.wmf"}}, error))
            << error;
        ASSERT_TRUE(charts::SaveRunChart(
            chart, record, face->ChartData(WindowChart::Bandwidth).titleLines,
            {{ChartFileKind::Bitmap, "record.png"}, {ChartFileKind::Metafile, "record.wmf"}}, error))
            << error;
        EXPECT_EQ(app_test::ReadFile("record.png"), app_test::ReadFile("window.png"));
        EXPECT_EQ(app_test::ReadFile("record.wmf"), app_test::ReadFile("window.wmf"));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ChartsFromTheRecord,
                         // A soak with the check as well costs minutes under the
                         // sanitizers; the two cover its charts' parts between them.
                         ::testing::Values(ChartCase{"OnePassWithTheCheck", true, ""}, ChartCase{"Soak", false, "1"}),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
