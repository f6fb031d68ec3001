// Charts of many blocks: a series reduced to its columns' lowest and highest
// points, the markers over the plot, sparse block numbers on the X axis, the
// same chart whether points come one by one or all at once, and chart files
// written whole or not at all.
#include <sys/resource.h>

#include <QChart>
#include <QFontMetricsF>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLegend>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "app_test_support.h"
#include "chart_files.h"
#include "chart_look.h"
#include "headless_window.h"
#include "run_charts.h"
#include "run_constants.h"
#include "run_record.h"

namespace {

using app_test::ScratchDirectory;
using charts::ChartMarker;
using charts::ChartPoint;
using charts::PointMark;

constexpr double Normal = 4e10;

// Every block at about Normal, with the given exceptions.
std::vector<ChartPoint> Blocks(int count, const std::vector<ChartPoint>& exceptions = {}) {
    std::vector<ChartPoint> points;
    for (int block = 1; block <= count; ++block) {
        const auto same =
            std::find_if(exceptions.begin(), exceptions.end(), [&](const ChartPoint& p) { return p.x == block; });
        if (same != exceptions.end()) {
            if (std::isfinite(same->y)) points.push_back(*same);
            continue;
        }
        points.push_back(charts::PointOf(block, Normal + (block % 7) * 1e7, SeriesOwnColour));
    }
    return points;
}

ChartPoint Missing(int block) { return {double(block), std::nan(""), SeriesOwnColour, 0}; }

TEST(SeriesColumns, ASingleSlowBlockAmongThousandsStaysOnTheLine) {
    charts::SeriesColumns columns(1000);
    const ChartPoint slow = charts::PointOf(12345, 1e10, SeriesOwnColour);
    for (const ChartPoint& p : Blocks(48000, {slow})) columns.Add(p);
    const std::vector<ChartPoint> line = columns.Line();
    EXPECT_LE(line.size(), 3000u);
    EXPECT_GE(columns.ColumnWidth(), 48);
    EXPECT_NE(std::find(line.begin(), line.end(), slow), line.end());
    // Every column still reaches the highest value of its blocks.
    EXPECT_EQ(std::max_element(line.begin(), line.end(), [](auto& a, auto& b) { return a.y < b.y; })->y, Normal + 6e7);
    const std::vector<ChartMarker> markers = columns.Markers(true);
    EXPECT_EQ(markers, (std::vector<ChartMarker>{{PointMark::Slow, 12345, 12345}}));
}

TEST(SeriesColumns, MarkersForFaultySlowThrottledAndNotMeasuredBlocks) {
    struct Case {
        const char* what;
        int blocks;
        std::vector<ChartPoint> exceptions;
        bool markSlow;
        std::vector<ChartMarker> expected;
    };
    const std::vector<Case> cases = {
        {"faulty", 50, {charts::PointOf(17, Normal, ErrorColour)}, true, {{PointMark::Faulty, 17, 17}}},
        {"slow, below 80% of the median",
         50,
         {charts::PointOf(30, 0.79 * Normal, SeriesOwnColour)},
         true,
         {{PointMark::Slow, 30, 30}}},
        {"not slow at 81% of the median", 50, {charts::PointOf(30, 0.81 * Normal, SeriesOwnColour)}, true, {}},
        {"slow not asked for", 50, {charts::PointOf(30, 0.1 * Normal, SeriesOwnColour)}, false, {}},
        {"not measured, first blocks and two runs",
         20,
         {Missing(1), Missing(2), Missing(8), Missing(11), Missing(12)},
         true,
         {{PointMark::NotMeasured, 1, 2}, {PointMark::NotMeasured, 8, 8}, {PointMark::NotMeasured, 11, 12}}},
        {"faulty and slow",
         50,
         {charts::PointOf(5, 0.5 * Normal, ErrorColour)},
         true,
         {{PointMark::Faulty, 5, 5}, {PointMark::Slow, 5, 5}}},
        {"throttled", 50, {charts::PointOf(9, Normal, {SeriesOwnColour, true})}, true, {{PointMark::Throttled, 9, 9}}},
        // Slow because the GPU held it down, not for its memory.
        {"throttled and slow",
         50,
         {charts::PointOf(9, 0.5 * Normal, {SeriesOwnColour, true})},
         true,
         {{PointMark::Throttled, 9, 9}}},
        {"throttled and faulty stays faulty",
         50,
         {charts::PointOf(9, 0.5 * Normal, {ErrorColour, true})},
         true,
         {{PointMark::Faulty, 9, 9}, {PointMark::Throttled, 9, 9}}},
        // Thousands of blocks: one marker a column at most, gaps a column
        // apart as one.
        {"dense",
         40000,
         {charts::PointOf(1000, Normal, ErrorColour), charts::PointOf(1001, Normal, ErrorColour), Missing(30000),
          Missing(30002)},
         true,
         {{PointMark::Faulty, 1000, 1000}, {PointMark::NotMeasured, 30000, 30002}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        charts::SeriesColumns columns(1000);
        for (const ChartPoint& p : Blocks(c.blocks, c.exceptions)) columns.Add(p);
        EXPECT_EQ(columns.Markers(c.markSlow), c.expected);
    }
}

// Points in any order, and columns widened on the way or not, come to the
// same columns; the median is the run record's.
TEST(SeriesColumns, OrderOfPointsDoesNotMatter) {
    std::vector<ChartPoint> points = Blocks(9000, {charts::PointOf(4321, 1e9, ErrorColour), Missing(77)});
    std::mt19937 random(7);
    for (ChartPoint& p : points) p.y += double(random() % 1000) * 1e6;
    charts::SeriesColumns inOrder(500);
    for (const ChartPoint& p : points) inOrder.Add(p);
    std::shuffle(points.begin(), points.end(), random);
    charts::SeriesColumns shuffled(500);
    for (const ChartPoint& p : points) shuffled.Add(p);
    EXPECT_EQ(inOrder.Line(), shuffled.Line());
    EXPECT_EQ(inOrder.Markers(true), shuffled.Markers(true));
    std::vector<double> values;
    for (const ChartPoint& p : points) values.push_back(p.y);
    EXPECT_EQ(inOrder.Median(), Median(values));
    values.pop_back();
    charts::SeriesColumns odd(500);
    for (std::size_t i = 0; i < values.size(); ++i) odd.Add(points[i]);
    EXPECT_EQ(odd.Median(), Median(values));
}

class ChartDrawing : public ::testing::Test {
protected:
    void SetUp() override { app_test::EnsureApplication(); }

    static std::unique_ptr<QChart> Drawn(const std::vector<ChartPoint>& points, QSize size) {
        auto chart = charts::MakeChart(WindowChart::Bandwidth, charts::DefaultLegendWidth, size.width());
        charts::AddPoints(*chart, charts::NewSeries(*chart), points);
        return chart;
    }

    // Renders the chart as its BMP file would hold it.
    static QImage Render(QChart& chart, QSize size) {
        std::string error;
        EXPECT_TRUE(charts::SaveBitmap(chart, size, "chart.bmp", error)) << error;
        return QImage(QStringLiteral("chart.bmp"), "BMP");
    }

    // Whether a pixel of about this colour lies within the box around at.
    static bool ColourNear(const QImage& image, QPointF at, QRgb colour, int across, int up, int down) {
        for (int y = int(at.y()) - up; y <= int(at.y()) + down; ++y) {
            for (int x = int(at.x()) - across; x <= int(at.x()) + across; ++x) {
                if (!image.valid(x, y)) continue;
                const QRgb pixel = image.pixel(x, y);
                if (std::abs(qRed(pixel) - qRed(colour)) < 40 && std::abs(qGreen(pixel) - qGreen(colour)) < 40 &&
                    std::abs(qBlue(pixel) - qBlue(colour)) < 40)
                    return true;
            }
        }
        return false;
    }

    ScratchDirectory scratch;
};

// One slow block among 12,032 reaches down as a spike in its pixel column;
// faulty, slow and unmeasured blocks have their markers at the plot's edges.
TEST_F(ChartDrawing, ASingleSlowBlockAndTheMarkersShowInTheImage) {
    const QSize size = charts::FileSize(12032);
    std::vector<ChartPoint> exceptions = {charts::PointOf(5000, 1e10, SeriesOwnColour),
                                          charts::PointOf(8000, Normal, ErrorColour)};
    for (int block = 10000; block < 10100; ++block) exceptions.push_back(Missing(block));
    const std::unique_ptr<QChart> chart = Drawn(Blocks(12032, exceptions), size);
    const QImage image = Render(*chart, size);
    ASSERT_EQ(image.size(), size);
    QAbstractSeries* series = chart->series().front();
    const QRgb line = qobject_cast<QLineSeries*>(series)->color().rgb();
    const QRectF plot = chart->plotArea();

    EXPECT_TRUE(ColourNear(image, chart->mapToPosition(QPointF(5000, 1e10), series), line, 1, 2, 2));
    EXPECT_TRUE(ColourNear(image, chart->mapToPosition(QPointF(5000, 2.5e10), series), line, 1, 0, 0));
    EXPECT_FALSE(ColourNear(image, chart->mapToPosition(QPointF(3000, 2.5e10), series), line, 1, 2, 2));

    const double faultyX = chart->mapToPosition(QPointF(8000, Normal), series).x();
    EXPECT_TRUE(ColourNear(image, QPointF(faultyX, plot.top()), ErrorColour, 1, 0, 4));
    EXPECT_TRUE(ColourNear(image, QPointF(chart->mapToPosition(QPointF(5000, 0), series).x(), plot.bottom()), 0xE08A00,
                           1, 4, 0));
    for (const int block : {10000, 10050, 10099}) {
        const double x = chart->mapToPosition(QPointF(block, 0), series).x();
        EXPECT_TRUE(ColourNear(image, QPointF(x, plot.bottom() - 2), 0x8C8C8C, 1, 1, 1)) << block;
    }
    EXPECT_FALSE(ColourNear(image, QPointF(chart->mapToPosition(QPointF(2000, 0), series).x(), plot.bottom() - 2),
                            0x8C8C8C, 1, 1, 1));
}

// 48,000 block numbers at the window's size and at the file's: round
// numbers, each tick labelled, no two labels overlapping.
TEST_F(ChartDrawing, BlockNumbersAreRoundAndDoNotOverlap) {
    for (const QSize size : {QSize(charts::DefaultChartWidth, charts::DefaultChartHeight), charts::FileSize(48000)}) {
        SCOPED_TRACE(size.width());
        const std::unique_ptr<QChart> chart = Drawn(Blocks(48000), size);
        Render(*chart, size);
        const auto* axis = qobject_cast<QValueAxis*>(chart->axes(Qt::Horizontal).front());
        const double interval = axis->tickInterval();
        struct Label {
            double value;
            double centre;
            double width;
        };
        std::vector<Label> labels;
        QList<QGraphicsItem*> items = chart->childItems();
        while (!items.isEmpty()) {
            QGraphicsItem* item = items.takeFirst();
            items.append(item->childItems());
            const auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(item);
            if (text == nullptr || !text->isVisible()) continue;
            bool number = false;
            const double value = text->toPlainText().toDouble(&number);
            const QRectF box = text->sceneBoundingRect();
            if (!number || box.top() < chart->plotArea().bottom()) continue;
            const double width = QFontMetricsF(text->font()).horizontalAdvance(text->toPlainText());
            labels.push_back({value, box.center().x(), width});
        }
        std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.centre < b.centre; });
        const int ticks = int(std::floor(axis->max() / interval) - std::ceil(axis->min() / interval)) + 1;
        EXPECT_GE(ticks, 3);
        EXPECT_LE(ticks, 12);
        ASSERT_EQ(int(labels.size()), ticks);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(std::fmod(labels[i].value, interval), 0) << labels[i].value;
            if (i > 0) {
                EXPECT_GT(labels[i].centre - labels[i - 1].centre, (labels[i].width + labels[i - 1].width) / 2 + 4)
                    << labels[i - 1].value << " and " << labels[i].value;
            }
        }
        // A round interval: 1, 2 or 5 times a power of ten.
        const double leading = interval / std::pow(10.0, std::floor(std::log10(interval)));
        EXPECT_TRUE(leading == 1 || leading == 2 || leading == 5) << interval;
    }
}

// What the window builds point by point and what a saved file builds at
// once, in either order, is the same chart.
TEST_F(ChartDrawing, PointsOneByOneOrAllAtOnceMakeTheSameChart) {
    std::vector<ChartPoint> points = Blocks(
        6000, {charts::PointOf(4000, 1e9, SeriesOwnColour), charts::PointOf(2500, Normal, ErrorColour), Missing(3)});
    auto oneByOne = charts::MakeChart(WindowChart::Bandwidth);
    const int series = charts::NewSeries(*oneByOne);
    for (const ChartPoint& p : points) charts::AddXY(*oneByOne, series, p.x, p.y, p.colour);
    auto atOnce = charts::MakeChart(WindowChart::Bandwidth);
    charts::AddPoints(*atOnce, charts::NewSeries(*atOnce), points);
    std::reverse(points.begin(), points.end());
    auto reversed = charts::MakeChart(WindowChart::Bandwidth);
    charts::AddPoints(*reversed, charts::NewSeries(*reversed), points);

    const auto line = [](const QChart& chart) { return qobject_cast<QLineSeries*>(chart.series().front()); };
    const auto axis = [](const QChart& chart, Qt::Orientation o) {
        return qobject_cast<QValueAxis*>(chart.axes(o).front());
    };
    EXPECT_LE(line(*oneByOne)->count(), 3 * charts::DefaultColumns);
    EXPECT_FALSE(line(*oneByOne)->pointsConfiguration().isEmpty());
    EXPECT_FALSE(charts::Markers(*oneByOne, series).empty());
    for (const QChart* other : {atOnce.get(), reversed.get()}) {
        EXPECT_EQ(line(*oneByOne)->points(), line(*other)->points());
        EXPECT_EQ(line(*oneByOne)->pointsConfiguration(), line(*other)->pointsConfiguration());
        EXPECT_EQ(charts::Markers(*oneByOne, series), charts::Markers(*other, 0));
        for (const Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
            EXPECT_EQ(axis(*oneByOne, o)->min(), axis(*other, o)->min());
            EXPECT_EQ(axis(*oneByOne, o)->max(), axis(*other, o)->max());
            EXPECT_EQ(axis(*oneByOne, o)->tickCount(), axis(*other, o)->tickCount());
            EXPECT_EQ(axis(*oneByOne, o)->tickInterval(), axis(*other, o)->tickInterval());
        }
    }
}

// A run of a single block draws its point, which a line of one point would
// not.
TEST_F(ChartDrawing, ASingleBlockDrawsAPoint) {
    const QSize size(charts::DefaultChartWidth, charts::DefaultChartHeight);
    const std::unique_ptr<QChart> chart = Drawn({charts::PointOf(1, Normal, SeriesOwnColour)}, size);
    const QImage image = Render(*chart, size);
    auto* line = qobject_cast<QLineSeries*>(chart->series().front());
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->pointsVisible());
    EXPECT_TRUE(ColourNear(image, chart->mapToPosition(QPointF(1, Normal), line), line->color().rgb(), 2, 2, 2));
    // A second point makes it a line again.
    charts::AddXY(*chart, 0, 2, Normal, SeriesOwnColour);
    EXPECT_FALSE(line->pointsVisible());
}

// Runs in colours a colour-blind reader tells apart, none a marker's or a
// right-hand axis's; each right-hand axis's title in its lines' colour.
TEST_F(ChartDrawing, RunsAndReadingsTakeColoursOfTheirOwn) {
    const std::unique_ptr<QChart> chart = charts::MakeChart(WindowChart::Bandwidth);
    std::set<QRgb> runs;
    constexpr int Runs = 5;
    for (int run = 0; run < Runs; ++run) {
        const int series = charts::NewSeries(*chart);
        runs.insert(qobject_cast<QLineSeries*>(chart->series().value(series))->color().rgb());
    }
    EXPECT_EQ(runs.size(), std::size_t{Runs});
    std::set<QRgb> others;
    for (int mark = 0; mark < charts::PointMarkCount; ++mark)
        others.insert(charts::MarkerColour(static_cast<PointMark>(mark)).rgb());
    const int clock = charts::NewSideSeries(*chart, 0, "Memory Clock (MHz)", "Memory clock");
    const int heat = charts::NewSideSeries(*chart, 0, "Temperature (\u00b0C)", "Temperature");
    charts::NewSideSeries(*chart, 1, "Memory Clock (MHz)", "Memory clock \u00b7 Run 2");
    const QColor clockColour = charts::SideAxisColour(*chart, "Memory Clock (MHz)");
    const QColor heatColour = charts::SideAxisColour(*chart, "Temperature (\u00b0C)");
    ASSERT_TRUE(clockColour.isValid() && heatColour.isValid());
    EXPECT_NE(clockColour, heatColour);
    others.insert(clockColour.rgb());
    others.insert(heatColour.rgb());
    for (const QRgb colour : runs) EXPECT_FALSE(others.contains(colour)) << std::hex << colour;
    // Each side line in its axis's colour, whichever run it belongs to.
    std::vector<QColor> sideColours;
    for (QAbstractSeries* series : chart->series()) {
        auto* line = qobject_cast<QLineSeries*>(series);
        if (line->name().startsWith(QStringLiteral("Memory clock"))) sideColours.push_back(line->pen().color());
        if (line->name() == QStringLiteral("Temperature")) {
            EXPECT_EQ(line->pen().color(), heatColour);
        }
    }
    EXPECT_EQ(sideColours, (std::vector<QColor>{clockColour, clockColour}));
    EXPECT_EQ(clock, 0);
    EXPECT_EQ(heat, 1);
}

// The key names every marker the chart draws, ECC errors among them; the
// overhead chart marks no slow blocks.
TEST_F(ChartDrawing, TheKeyNamesTheMarkers) {
    const std::unique_ptr<QChart> bandwidth = charts::MakeChart(WindowChart::Bandwidth);
    EXPECT_EQ(charts::MarkerKey(*bandwidth),
              (std::vector<std::string>{"faulty", "slow", "throttled", "ECC errors", "not measured"}));
    const std::unique_ptr<QChart> overhead = charts::MakeChart(WindowChart::Overhead);
    EXPECT_EQ(charts::MarkerKey(*overhead),
              (std::vector<std::string>{"faulty", "throttled", "ECC errors", "not measured"}));
    // A block whose GPU counted ECC errors is marked, apart from one with
    // errors of the check.
    const int series = charts::NewSeries(*bandwidth);
    charts::AddPoints(*bandwidth, series,
                      Blocks(20, {charts::PointOf(4, Normal, {SeriesOwnColour, false, true}),
                                  charts::PointOf(9, Normal, {ErrorColour, false, true})}));
    EXPECT_EQ(charts::Markers(*bandwidth, series),
              (std::vector<ChartMarker>{{PointMark::Ecc, 4, 4}, {PointMark::Faulty, 9, 9}, {PointMark::Ecc, 9, 9}}));
}

// A point's tooltip: every reading its block has, in words, and only those;
// a block idle for its own reasons is not throttled.
TEST(BlockTip, GivesTheBlocksReadings) {
    BlockRecord full;
    full.number = 7;
    full.bandwidth = 12.5e9;
    full.overhead = 2097152;
    full.errors = 3;
    full.errorsStuck = 3;
    full.errorsTransient = 0;
    full.clockEventReasons = 0x1 | 0x4 | 0x20;
    full.eccCorrected = 5;
    full.eccUncorrected = 1;
    full.memoryClockLowest = 800;
    full.memoryClockHighest = 1250;
    full.smClockLowest = 1500;
    full.smClockHighest = 1500;
    full.temperatureHighest = 71;
    BlockRecord idle;
    idle.number = 3;
    idle.clockEventReasons = 0x1;
    idle.failure = "the launch failed";
    const struct {
        const char* what;
        BlockRecord block;
        const char* text;
    } cases[] = {
        {"every reading", full,
         "Block 7\nBandwidth: 12.50 GB/s\nOverhead: 2,097,152 bytes\nErrors: 3 (3 stuck, 0 transient)\n"
         "Throttled: SW power cap, SW thermal slowdown\nECC errors: 5 corrected, 1 uncorrected\n"
         "Memory clock: 800\u20131,250 MHz\nSM clock: 1,500 MHz\nTemperature: 71 \u00b0C"},
        {"not measured, idle", idle, "Block 3\nBandwidth: not measured\nThrottled: no\nthe launch failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(charts::BlockTipText(c.block), c.text) << c.what;
}

// A PNG image puts its legend under the plot, which takes the width; the
// BMP keeps its legend beside the plot, as it always had it.
TEST_F(ChartDrawing, PngImagesGiveThePlotTheWidth) {
    const QSize size = charts::FileSize(200, 2);
    const std::unique_ptr<QChart> chart = Drawn(Blocks(200), size);
    for (const char* title : {"Memory Clock (MHz)", "Temperature (\u00b0C)"}) {
        const int side = charts::NewSideSeries(*chart, 0, title, std::string(title) + " \u00b7 Run 1");
        charts::AddSidePoints(*chart, side, {charts::PointOf(1, 1500, SeriesOwnColour)});
    }
    std::string error;
    ASSERT_TRUE(charts::SaveBitmap(*chart, size, "wide.png", error)) << error;
    const qreal widePlot = chart->plotArea().width();
    EXPECT_EQ(chart->legend()->alignment(), Qt::AlignBottom);
    EXPECT_GT(chart->legend()->geometry().top(), chart->plotArea().bottom());
    ASSERT_TRUE(charts::SaveBitmap(*chart, size, "classic.bmp", error)) << error;
    const qreal classicPlot = chart->plotArea().width();
    EXPECT_EQ(chart->legend()->alignment(), Qt::AlignRight);
    EXPECT_GT(widePlot, classicPlot + 100);
    EXPECT_GT(widePlot, size.width() * 0.6);
    EXPECT_EQ(QImage(QStringLiteral("classic.bmp"), "BMP").size(), size);
}

// The soft limit on the size of files this process writes, for a while.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &mPrevious);
        mSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = mPrevious;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mPrevious);
        std::signal(SIGXFSZ, mSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit mPrevious{};
    void (*mSignal)(int) = nullptr;
};

std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename());
    return entries;
}

// A file cut short (here by the file size limit, which holds for root too)
// leaves the old file as it was and nothing beside it; the error says why.
TEST_F(ChartDrawing, AFailedSaveKeepsTheOldFile) {
    const QSize size = charts::FileSize(3000);
    const std::unique_ptr<QChart> chart = Drawn(Blocks(3000), size);
    for (const charts::ChartFileRequest& file : {charts::ChartFileRequest{charts::ChartFileKind::Bitmap, "a.png"},
                                                 charts::ChartFileRequest{charts::ChartFileKind::Bitmap, "a.bmp"},
                                                 charts::ChartFileRequest{charts::ChartFileKind::Metafile, "a.wmf"}}) {
        SCOPED_TRACE(file.path);
        std::filesystem::remove_all(scratch.Path() / "out");
        std::filesystem::create_directory(scratch.Path() / "out");
        const std::filesystem::path path = scratch.Path() / "out" / file.path;
        std::ofstream(path) << "the previous chart";
        const charts::ChartFileRequest request{file.kind, path.string()};
        std::string error;
        bool saved = false;
        {
            const FileSizeLimit limit(4096);
            saved = charts::SaveFiles(*chart, size, {request}, error);
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(error.rfind("cannot write " + path.string() + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
        EXPECT_EQ(app_test::ReadText(path), "the previous chart");
        EXPECT_EQ(Entries(scratch.Path() / "out"), std::vector<std::filesystem::path>{file.path});

        // Without the limit the new file takes the old one's place.
        ASSERT_TRUE(charts::SaveFiles(*chart, size, {request}, error)) << error;
        EXPECT_GT(std::filesystem::file_size(path), 4096u);
        EXPECT_EQ(Entries(scratch.Path() / "out"), std::vector<std::filesystem::path>{file.path});
    }
    std::string error;
    EXPECT_FALSE(charts::SaveBitmap(*chart, size, (scratch.Path() / "no-such-folder" / "a.png").string(), error));
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

// The GPU's memory clock and temperature per block, each on a right-hand
// axis of its own beside the run's series, and a throttled block's marker.
TEST_F(ChartDrawing, ThrottledBlocksAndTheGpusReadingsOnAxesOfTheirOwn) {
    const QSize size = charts::FileSize(200, 2);
    EXPECT_GT(size.width(), charts::FileSize(200).width());
    EXPECT_EQ(size.height(), charts::FileSize(200).height());
    auto chart = charts::MakeChart(WindowChart::Bandwidth, charts::DefaultLegendWidth, size.width());
    const int run = charts::NewSeries(*chart);
    charts::AddPoints(*chart, run, Blocks(200, {charts::PointOf(50, 1e10, {SeriesOwnColour, true})}));
    const int clock = charts::NewSideSeries(*chart, run, "Memory Clock (MHz)", "Memory clock \u00b7 Run 1");
    const int temperature = charts::NewSideSeries(*chart, run, "Temperature (\u00b0C)", "Temperature \u00b7 Run 1");
    std::vector<ChartPoint> clocks, temperatures;
    for (int block = 1; block <= 200; ++block) {
        clocks.push_back(charts::PointOf(block, block == 50 ? 1215 : 1593, SeriesOwnColour));
        temperatures.push_back(charts::PointOf(block, 60 + block / 10, SeriesOwnColour));
    }
    charts::AddSidePoints(*chart, clock, clocks);
    charts::AddSidePoints(*chart, temperature, temperatures);

    // The runs' series and their indices are left alone.
    EXPECT_EQ(charts::SeriesCount(*chart), 1);
    EXPECT_EQ(charts::SideSeriesCount(*chart), 2);
    EXPECT_EQ(charts::SideAxisTitles(*chart),
              (std::vector<std::string>{"Memory Clock (MHz)", "Temperature (\u00b0C)"}));
    EXPECT_EQ(charts::Markers(*chart, run), (std::vector<ChartMarker>{{PointMark::Throttled, 50, 50}}));
    EXPECT_EQ(charts::SideLine(*chart, clock), clocks);
    QStringList names;
    for (const QAbstractSeries* series : chart->series()) names << series->name();
    EXPECT_EQ(names, (QStringList{"Run 1", "Memory clock \u00b7 Run 1", "Temperature \u00b7 Run 1"}));
    // Each axis around its own values; the left one still the bandwidth's.
    const QList<QAbstractAxis*> vertical = chart->axes(Qt::Vertical);
    ASSERT_EQ(vertical.size(), 3);
    const auto* left = qobject_cast<QValueAxis*>(vertical[0]);
    const auto* clockAxis = qobject_cast<QValueAxis*>(vertical[1]);
    const auto* temperatureAxis = qobject_cast<QValueAxis*>(vertical[2]);
    ASSERT_TRUE(left && clockAxis && temperatureAxis);
    EXPECT_EQ(left->alignment(), Qt::AlignLeft);
    EXPECT_GT(left->max(), Normal);
    EXPECT_EQ(clockAxis->alignment(), Qt::AlignRight);
    EXPECT_FALSE(clockAxis->isVisible());  // drawn by the chart, beside the plot
    EXPECT_TRUE(clockAxis->min() <= 1215 && clockAxis->min() > 0 && clockAxis->max() >= 1593 && clockAxis->max() < 2000)
        << clockAxis->min() << " " << clockAxis->max();
    EXPECT_TRUE(temperatureAxis->min() <= 60 && temperatureAxis->max() >= 80 && temperatureAxis->max() < 200);

    const QImage image = Render(*chart, size);
    const QRectF plot = chart->plotArea();
    const auto* runLine = qobject_cast<QLineSeries*>(chart->series()[0]);
    const auto* clockLine = qobject_cast<QLineSeries*>(chart->series()[1]);
    // The dip of the clock at block 50 on its own axis, in the axis's colour.
    EXPECT_EQ(clockLine->color(), charts::SideAxisColour(*chart, "Memory Clock (MHz)"));
    EXPECT_NE(clockLine->color(), runLine->color());
    EXPECT_NE(clockLine->color(), qobject_cast<QLineSeries*>(chart->series()[2])->color());
    EXPECT_TRUE(ColourNear(image, chart->mapToPosition(QPointF(50, 1215), chart->series()[1]), clockLine->color().rgb(),
                           2, 2, 2));
    // The throttled marker at the bottom edge, and no slow one.
    const double throttledX = chart->mapToPosition(QPointF(50, 0), chart->series()[0]).x();
    EXPECT_TRUE(ColourNear(image, QPointF(throttledX, plot.bottom()), 0x9C27B0, 1, 6, 0));
    EXPECT_FALSE(ColourNear(image, QPointF(throttledX, plot.bottom()), 0xE08A00, 3, 6, 0));
    // The scales' labels and titles are drawn beside the plot, and the
    // legend stands clear of them.
    for (const double value : {clockAxis->min(), clockAxis->max()}) {
        const double y = chart->mapToPosition(QPointF(1, value), chart->series()[1]).y();
        EXPECT_TRUE(ColourNear(image, QPointF(plot.right() + 14, y), clockAxis->labelsBrush().color().rgb(), 8, 3, 3))
            << value;
    }
    EXPECT_GT(chart->legend()->geometry().left(), plot.right() + 100);
    // The bandwidth's axis keeps its room in a file: the plot starts where
    // it would without the readings.
    const std::unique_ptr<QChart> plain =
        Drawn(Blocks(200, {charts::PointOf(50, 1e10, {SeriesOwnColour, true})}), size);
    Render(*plain, size);
    EXPECT_NEAR(plot.left(), plain->plotArea().left(), 2);
}

// Without the GPU's readings the chart is as it always was: one axis each
// way, the legend beside the plot.
TEST_F(ChartDrawing, NoReadingsNoSecondAxis) {
    const QSize size = charts::FileSize(200);
    const std::unique_ptr<QChart> chart = Drawn(Blocks(200), size);
    Render(*chart, size);
    EXPECT_EQ(chart->axes(Qt::Vertical).size(), 1);
    EXPECT_TRUE(charts::SideAxisTitles(*chart).empty());
    EXPECT_EQ(charts::SideSeriesCount(*chart), 0);
    EXPECT_EQ(chart->legend()->geometry().left(), chart->plotArea().right() + 8);
}

// The headless window keeps the side lines and draws them into its files,
// each beside its run's series.
TEST_F(ChartDrawing, HeadlessWindowSavesTheSideLinesToo) {
    HeadlessWindow face;
    const int run = face.NewSeries(WindowChart::Bandwidth);
    const int clock = face.NewSideSeries(WindowChart::Bandwidth, run, "Memory Clock (MHz)", "Memory clock");
    for (const ChartPoint& p : Blocks(40)) {
        face.AddXY(WindowChart::Bandwidth, run, p.x, p.y, "", {SeriesOwnColour, p.x == 7});
        face.AddSideXY(WindowChart::Bandwidth, clock, p.x, 1593 - p.x);
    }
    const HeadlessWindow::Chart& data = face.ChartData(WindowChart::Bandwidth);
    ASSERT_EQ(data.series.size(), 1u);
    ASSERT_EQ(data.sideSeries.size(), 1u);
    EXPECT_EQ(data.sideSeries[0].runSeries, run);
    EXPECT_EQ(data.sideSeries[0].points.size(), 40u);
    EXPECT_TRUE(data.series[0][6].throttled);
    EXPECT_FALSE(data.series[0][5].throttled);
    face.AddSideXY(WindowChart::Bandwidth, 3, 1, 1);  // no such line: ignored

    std::string error;
    ASSERT_TRUE(face.SaveChartFiles(
        WindowChart::Bandwidth,
        {{charts::ChartFileKind::Metafile, MetafileFileName}, {charts::ChartFileKind::Bitmap, BandwidthPngFileName}},
        error))
        << error;
    const std::vector<std::string> texts = app_test::ParseWmf(app_test::ReadFile(MetafileFileName)).Texts();
    for (const char* text : {"Memory Clock (MHz)", "Memory clock", "Run 1"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    }
    EXPECT_FALSE(QImage(QString::fromUtf8(BandwidthPngFileName)).isNull());
}

// The headless run's four files from two charts each built once, at the
// size their block count asks for.
TEST_F(ChartDrawing, HeadlessWindowSavesAChartToSeveralFiles) {
    HeadlessWindow face;
    face.AddTitleLine(WindowChart::Bandwidth, "Device: Many Blocks");
    const int bandwidth = face.NewSeries(WindowChart::Bandwidth);
    const int overhead = face.NewSeries(WindowChart::Overhead);
    for (const ChartPoint& p : Blocks(20000)) {
        face.AddXY(WindowChart::Bandwidth, bandwidth, p.x, p.y, "", p.colour);
        face.AddXY(WindowChart::Overhead, overhead, p.x, 2097152, "", SeriesOwnColour);
    }
    using charts::ChartFileKind;
    std::string error;
    ASSERT_TRUE(face.SaveChartFiles(WindowChart::Bandwidth,
                                    {{ChartFileKind::Bitmap, BitmapFileName},
                                     {ChartFileKind::Metafile, MetafileFileName},
                                     {ChartFileKind::Bitmap, BandwidthPngFileName}},
                                    error))
        << error;
    ASSERT_TRUE(face.SaveChartFiles(WindowChart::Overhead, {{ChartFileKind::Bitmap, OverheadPngFileName}}, error))
        << error;
    const QSize size = charts::FileSize(20000);
    EXPECT_GT(size.width(), charts::DefaultChartWidth);
    EXPECT_GT(size.height(), charts::DefaultChartHeight);
    EXPECT_EQ(QImage(QStringLiteral("Bandwidth.bmp"), "BMP").size(), size);
    // The PNG images have room under the plot for the legend and the key.
    const QSize png = charts::ImageSize(size, charts::ChartLayout::Wide);
    EXPECT_GE(png.height(), size.height());
    EXPECT_EQ(QImage(QStringLiteral("Bandwidth.png")).size(), png);
    EXPECT_EQ(QImage(QStringLiteral("Overhead.png")).size(), png);
    const app_test::Wmf wmf = app_test::ParseWmf(app_test::ReadFile(MetafileFileName));
    ASSERT_EQ(wmf.error, "");
    const std::vector<std::string> texts = wmf.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Device: Many Blocks"), texts.end());

    // The first file that fails stops the rest and is named.
    EXPECT_FALSE(face.SaveChartFiles(
        WindowChart::Overhead, {{ChartFileKind::Bitmap, "missing/Overhead.png"}, {ChartFileKind::Bitmap, "later.png"}},
        error));
    EXPECT_EQ(error.rfind("cannot write missing/Overhead.png: ", 0), 0u) << error;
    EXPECT_FALSE(std::filesystem::exists("later.png"));
}

}  // namespace
