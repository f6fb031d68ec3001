// The logic behind the headless face: the three reporting operations, the
// title and estimate arithmetic, the kernel file lookup, and saving the
// chart without any window.
#include <QImage>

#include "UnitMain.h"
#include "app_test_support.h"
#include "headless_window.h"
#include "unit_TCudaDriverLibrary_version_022.h"

namespace {

using app_test::ScratchDirectory;

TEST(Reporting, EachOperationAppendsItsLinesInCallOrder) {
    HeadlessWindow face;
    TFormMain form(face);
    TCudaDriverLibrary fresh;  // its last result is still 8888
    form.Report("");
    form.ReportError("Rounds is invalid: abc");
    form.ReportCudaError("mCudaContext.Open", fresh);
    form.Report("plain");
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
    EXPECT_FALSE(fresh.CudaErrorDescription().empty());
}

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

TEST(Estimate, SixtyFourBitArithmetic) {
    struct Case {
        int clockInKhz;
        int busWidth;
        std::int64_t expected;
    };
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

TEST(KernelModule, CurrentDirectoryFirstThenTheExecutables) {
    ScratchDirectory scratch;
    const std::filesystem::path beside = scratch.Path() / "beside";
    std::filesystem::create_directory(beside);
    const std::vector<std::filesystem::path> directories{std::filesystem::path(), beside};

    EXPECT_EQ(KernelModulePath(directories), "QelKernelV3.ptx");  // nowhere: the driver reports it
    std::ofstream(beside / "QelKernelV3.ptx") << "//";
    EXPECT_EQ(KernelModulePath(directories), (beside / "QelKernelV3.ptx").string());
    std::ofstream("QelKernelV3.ptx") << "//";
    EXPECT_EQ(KernelModulePath(directories), "QelKernelV3.ptx");

    const std::vector<std::filesystem::path> defaults = DefaultKernelModuleDirectories();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_TRUE(defaults[0].empty());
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

    const QImage bitmap(QStringLiteral("Bandwidth.bmp"), "BMP");
    EXPECT_EQ(bitmap.size(), QSize(charts::DefaultChartWidth, charts::DefaultChartHeight));
    const app_test::Wmf wmf = app_test::ParseWmf(app_test::ReadFile("Bandwidth.wmf"));
    ASSERT_EQ(wmf.error, "");
    const std::vector<std::string> texts = wmf.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Device: Headless"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Not saved"), texts.end());

    // A later save writes the same two names again.
    std::filesystem::remove("Bandwidth.bmp");
    form.ButtonSaveChartToFileClick();
    EXPECT_TRUE(std::filesystem::is_regular_file("Bandwidth.bmp"));
}

}  // namespace
