// The logic behind the headless face: the three reporting operations, the
// title and estimate arithmetic, the kernel file lookup, and saving the
// chart without any window.
#include <QImage>
#include <map>

#include "UnitMain.h"
#include "app_test_support.h"
#include "headless_window.h"
#include "run_constants.h"
#include "run_listeners.h"
#include "unit_TCudaDriverLibrary_version_022.h"

namespace {

using app_test::ScratchDirectory;

// The whole log is compared, so an extra or missing line fails as surely as a wrong order. The
// empty report must leave a line of its own, because a run separates its blocks with such lines.
TEST(Reporting, EachOperationAppendsItsLinesInCallOrder) {
    HeadlessWindow face;
    TFormMain form(face);
    TCudaDriverLibrary fresh;  // its last result is still 8888
    form.Report("");
    form.ReportError("Rounds is invalid: abc");
    form.ReportCudaError("mCudaContext.Open", fresh);
    form.Report("plain");
    // One ReportCudaError call accounts for four of these lines: the name it was given, then the
    // code, the string and the description. The description is asked of the same object, so its
    // wording is not fixed here.
    const std::vector<std::string> expected = {
        "",
        "Error: Rounds is invalid: abc",
        "mCudaContext.Open",
        "Cuda Error Code: 8888",
        "Cuda Error String: NO_CUDA_ERROR",
        "Cuda Error Description: " + fresh.CudaErrorDescription(),
        "plain",
    };
    EXPECT_EQ(face.LogLines(), expected);
    // The expected line was built from this same description, so an empty one would pass the
    // comparison above unnoticed.
    EXPECT_FALSE(fresh.CudaErrorDescription().empty());
}

// A tie goes to the even neighbour: 1.5 gives 2, but 2.5 also gives 2, where rounding half up
// would give 3. One byte past 1.5 GiB is no tie and goes up to 2 in the ordinary way.
TEST(TitleLines, GibibytesRoundHalvesToEven) {
    struct Case {
        std::uint64_t bytes;
        std::int64_t shown;
    };
    const Case cases[] = {
        {0, 0},
        {1073741824ull * 3 / 2, 2},  // 1.5 GiB
        {1073741824ull * 5 / 2, 2},  // 2.5 GiB
        {1073741824ull * 7 / 2, 4},  // 3.5 GiB
        {4294967295ull, 4},          // just under 4 GiB
        {536870912ull, 0},           // 0.5 GiB
        {1073741824ull * 80, 80},    // beyond 32 bits
        {1073741824ull * 3 / 2 + 1, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(GibibytesRounded(c.bytes), c.shown) << c.bytes;
}

// The expected values follow clock * 1000 * width / 4, as in 9501000 * 1000 * 384 / 4 =
// 912096000000. With 1 and 1 the result is 250; dividing the width by 4 first in whole numbers
// would give 0.
TEST(Estimate, SixtyFourBitArithmetic) {
    struct Case {
        int clockInKhz;
        int busWidth;
        std::int64_t expected;
    };
    // In the last case the product passes the 64-bit range before the division, so it is held at
    // this value and then divided, which gives a quarter of it.
    constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {1 << 22, 256, (std::int64_t{1} << 28) * 1000},  // the clock in hertz exceeds 2^31 - 1
        {9501000, 384, 912096000000},
        {0, 256, 0},
        {1, 1, 250},
        {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), Largest / 4},  // held, not wrapped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EstimateBandwidth(c.clockInKhz, c.busWidth), c.expected) << c.clockInKhz << " x " << c.busWidth;
    }
}

// The directories are tried in their order, and an empty path stands for the current one, so a
// file found there comes back as its bare name. The relative names below rely on the scratch
// directory being the working folder.
TEST(KernelModule, CurrentDirectoryFirstThenTheExecutables) {
    ScratchDirectory scratch;
    const std::filesystem::path beside = scratch.Path() / "beside";
    std::filesystem::create_directory(beside);
    const std::vector<std::filesystem::path> directories{std::filesystem::path(), beside};

    EXPECT_EQ(KernelModulePath(directories), "QelKernelV3.ptx");  // nowhere: the driver reports it
    // The temporary stream closes at the end of the statement, so the file is there for the lookup
    // on the next line.
    std::ofstream(beside / "QelKernelV3.ptx") << "//";
    EXPECT_EQ(KernelModulePath(directories), (beside / "QelKernelV3.ptx").string());
    // Both places hold the file now, and the current directory must win because it comes first in
    // the list.
    std::ofstream("QelKernelV3.ptx") << "//";
    EXPECT_EQ(KernelModulePath(directories), "QelKernelV3.ptx");

    const std::vector<std::filesystem::path> defaults = DefaultKernelModuleDirectories();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_TRUE(defaults[0].empty());
    // The second default is the folder of the running executable, recognised by the test program
    // lying in it.
    EXPECT_TRUE(std::filesystem::exists(defaults[1] / "test_app"));
}

TEST(HeadlessWindow, StartsWithTheDefaultsAndKeepsWhatItIsGiven) {
    HeadlessWindow face;
    EXPECT_EQ(face.FieldText(WindowField::MemoryBlockSize), "134217728");
    EXPECT_EQ(face.FieldText(WindowField::Rounds), "2");
    EXPECT_EQ(face.FieldText(WindowField::EstimatedBandwidth), "0");
    EXPECT_TRUE(face.ButtonEnabled(WindowButton::Run));
    EXPECT_TRUE(face.ButtonEnabled(WindowButton::SaveChartToFile));
    face.SetButtonEnabled(WindowButton::SaveChartToFile, false);
    EXPECT_FALSE(face.ButtonEnabled(WindowButton::SaveChartToFile));
    EXPECT_TRUE(face.ButtonEnabled(WindowButton::Run));

    // Series are numbered from 0 within a chart. The point below goes to number 1, so that a face
    // which ignored the number would be caught by series 0 not being empty.
    EXPECT_EQ(face.NewSeries(WindowChart::Overhead), 0);
    EXPECT_EQ(face.NewSeries(WindowChart::Overhead), 1);
    face.AddXY(WindowChart::Overhead, 1, 1.0, -65536.0, "1", SeriesOwnColour);
    face.AddXY(WindowChart::Overhead, 7, 1.0, 1.0, "1", SeriesOwnColour);  // no such series: ignored
    const HeadlessWindow::Chart& overhead = face.ChartData(WindowChart::Overhead);
    ASSERT_EQ(overhead.series.size(), 2u);
    EXPECT_TRUE(overhead.series[0].empty());
    ASSERT_EQ(overhead.series[1].size(), 1u);
    EXPECT_EQ(overhead.series[1][0].y, -65536.0);
    EXPECT_EQ(overhead.series[1][0].label, "1");
    EXPECT_TRUE(face.ChartData(WindowChart::Bandwidth).series.empty());
}

// The form writes both files under relative names, hence the scratch directory. Only the bandwidth
// chart is saved, which the title given to the overhead chart proves by its absence from the
// metafile.
TEST(HeadlessWindow, SavesTheBandwidthChartWithoutAWindow) {
    ScratchDirectory scratch;
    HeadlessWindow face;
    TFormMain form(face);
    face.AddTitleLine(WindowChart::Bandwidth, "Device: Headless");
    face.AddTitleLine(WindowChart::Overhead, "Not saved");
    const int series = face.NewSeries(WindowChart::Bandwidth);
    face.AddXY(WindowChart::Bandwidth, series, 1, 3e11, "1", SeriesOwnColour);
    form.ButtonSaveChartToFileClick();
    EXPECT_TRUE(face.LogLines().empty());

    // An image that cannot be loaded has the size 0 x 0, so the size check also covers a missing
    // or unreadable file.
    const QImage bitmap(QStringLiteral("Bandwidth.bmp"), "BMP");
    EXPECT_EQ(bitmap.size(), QSize(charts::DefaultChartWidth, charts::DefaultChartHeight));
    const app_test::Wmf wmf = app_test::ParseWmf(app_test::ReadFile("Bandwidth.wmf"));
    ASSERT_EQ(wmf.error, "");
    const std::vector<std::string> texts = wmf.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Device: Headless"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Not saved"), texts.end());

    // A later save writes the same two names again.
    std::filesystem::remove("Bandwidth.bmp");
    // The metafile from the first save is still in place, so this save meets one name that exists
    // and one that does not.
    form.ButtonSaveChartToFileClick();
    EXPECT_TRUE(std::filesystem::is_regular_file("Bandwidth.bmp"));
}

// A run's blocks on the charts: throttled and faulty points, and the GPU's
// memory clock and temperature as lines of their own once a block has them.
TEST(FaceListener, ChartsTheGpusReadingsBesideTheRunThatHasThem) {
    HeadlessWindow face;
    FaceListener listener(face);
    // Makes a block with an overhead of 0 and no readings; each case below sets just the readings
    // it is about.
    const auto block = [](int number, std::optional<double> bandwidth) {
        BlockRecord record;
        record.number = number;
        record.bandwidth = bandwidth;
        record.overhead = 0;
        return record;
    };
    // A run without the GPU's readings.
    listener.OnRunStarted({0, {}, 2, {}});
    listener.OnBlockMeasured(block(1, 4e11));
    listener.OnBlockMeasured(block(2, 4e11));
    EXPECT_TRUE(face.ChartData(WindowChart::Bandwidth).sideSeries.empty());

    // A run with them: the second block's launch failed, its readings stay.
    listener.OnRunStarted({0, {}, 3, {}});
    BlockRecord first = block(1, 4e11);
    first.memoryClockLowest = 1593;
    first.temperatureHighest = 60;
    // Reasons that were read and are 0 mean an unthrottled point, which is not the same as reasons
    // that were not read.
    first.clockEventReasons = 0;
    BlockRecord failed = block(2, std::nullopt);
    failed.overhead.reset();
    failed.memoryClockLowest = 1215;
    failed.temperatureHighest = 85;
    // This block has no memory clock, so the clock line ends at block 2 while the temperature line
    // goes on to block 3.
    BlockRecord held = block(3, 1e11);
    held.errors = 4;
    held.clockEventReasons = 0x40;
    held.temperatureHighest = 90;
    for (const BlockRecord& record : {first, failed, held}) listener.OnBlockMeasured(record);

    const HeadlessWindow::Chart& chart = face.ChartData(WindowChart::Bandwidth);
    ASSERT_EQ(chart.series.size(), 2u);
    // Three blocks give two points, since the failed one has no bandwidth; it still adds to both
    // side lines.
    ASSERT_EQ(chart.series[1].size(), 2u);
    EXPECT_EQ(chart.series[1][0].colour, SeriesOwnColour);
    EXPECT_FALSE(chart.series[1][0].throttled);
    // The error colour takes precedence, and the throttling is kept in a flag of its own, so
    // neither hides the other.
    EXPECT_EQ(chart.series[1][1].colour, ErrorColour);  // faulty and throttled both
    EXPECT_TRUE(chart.series[1][1].throttled);
    ASSERT_EQ(chart.sideSeries.size(), 2u);
    const struct {
        const char* name;
        const char* axis;
        std::vector<std::pair<double, double>> points;
    } expected[] = {
        {"Memory clock \u00b7 Run 2", "Memory Clock (MHz)", {{1, 1593}, {2, 1215}}},
        {"Temperature \u00b7 Run 2", "Temperature (\u00b0C)", {{1, 60}, {2, 85}, {3, 90}}},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(chart.sideSeries[i].name, expected[i].name);
        EXPECT_EQ(chart.sideSeries[i].axisTitle, expected[i].axis);
        // Runs are named from 1 but their series are counted from 0, so the lines of "Run 2"
        // belong to series 1.
        EXPECT_EQ(chart.sideSeries[i].runSeries, 1);
        EXPECT_EQ(chart.sideSeries[i].points, expected[i].points);
    }
    // The overhead chart has nothing of the GPU.
    EXPECT_TRUE(face.ChartData(WindowChart::Overhead).sideSeries.empty());
}

// A soak's blocks on the chart: the first pass as it comes, then from the
// second pass on each block's lowest, median and highest bandwidth, brought
// up to date after every pass.
TEST(FaceListener, ChartsASoakAfterEachPassFromTheSecond) {
    HeadlessWindow face;
    FaceListener listener(face);
    RunPlan plan;
    plan.durationSeconds = 60;
    plan.passCount = 3;
    listener.OnRunStarted({0, {}, 2, plan});
    std::map<int, BlockRecord> merged;
    // Plays one block of one pass. The pass number comes from the passes merged so far, so it has
    // to be worked out before MergePass adds this one. The listener is given the merged record,
    // which holds the earlier passes too.
    const auto pass = [&](int number, double bandwidth, std::int64_t errors) {
        BlockRecord record;
        record.number = number;
        record.pass = static_cast<int>(merged[number].passes.size()) + 1;
        record.bandwidth = bandwidth;
        record.errors = errors;
        MergePass(merged[number], record);
        listener.OnBlockStarted({number, 2, record.pass, 3, std::nullopt, std::nullopt});
        listener.OnBlockMeasured(merged[number]);
    };
    // A reference, so the checks below see the chart as it stands after each further pass.
    const HeadlessWindow::Chart& chart = face.ChartData(WindowChart::Bandwidth);
    const auto values = [&chart](std::size_t series) {
        std::vector<std::pair<double, double>> xy;
        for (const HeadlessWindow::Point& point : chart.series.at(series)) xy.emplace_back(point.x, point.y);
        return xy;
    };
    pass(1, 100, 0);
    pass(2, 200, 0);
    pass(1, 80, 0);
    pass(2, 220, 0);
    EXPECT_EQ(chart.series.size(), 1u) << "nothing to spread over yet";
    pass(1, 60, 2);  // the third pass begins: the second is charted
    ASSERT_EQ(chart.series.size(), 4u);
    EXPECT_EQ(chart.seriesNames.at(1), "Lowest \u00b7 Run 1");
    EXPECT_EQ(chart.seriesNames.at(3), "Highest \u00b7 Run 1");
    EXPECT_EQ(values(0), (std::vector<std::pair<double, double>>{{1, 100}, {2, 200}})) << "the first pass";
    // After two passes block 1 has 100 and 80, so its lowest is 80 and its median the mean, 90.
    // Its 60 is merged already but must not show yet.
    EXPECT_EQ(values(1), (std::vector<std::pair<double, double>>{{1, 80}, {2, 200}}));
    EXPECT_EQ(values(2), (std::vector<std::pair<double, double>>{{1, 90}, {2, 210}}))
        << "the third pass counts once it ends";
    pass(2, 150, 0);
    RunFinished finished;
    finished.passes = 3;
    // No later block starts after the last pass, so the end of the run is what brings that pass
    // onto the chart.
    listener.OnRunFinished(finished);
    ASSERT_EQ(chart.series.size(), 4u) << "the same lines, brought up to date";
    EXPECT_EQ(values(1), (std::vector<std::pair<double, double>>{{1, 60}, {2, 150}}));
    // With three passes the median is the middle value: 80 of 60, 80 and 100 for block 1, and 200
    // of 150, 200 and 220 for block 2.
    EXPECT_EQ(values(2), (std::vector<std::pair<double, double>>{{1, 80}, {2, 200}}));
    EXPECT_EQ(values(3), (std::vector<std::pair<double, double>>{{1, 100}, {2, 220}}));
    EXPECT_EQ(chart.series[1][0].colour, ErrorColour) << "block 1 had errors in its third pass";
    EXPECT_EQ(chart.series[1][1].colour, SeriesOwnColour);
}

}  // namespace
