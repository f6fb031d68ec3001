// The Qt window under the offscreen platform: layout, defaults, captions,
// resizing, the log, and saving the bandwidth chart to both files.
#include <QAbstractAxis>
#include <QApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <cstdlib>
#include <limits>
#include <optional>

#include "UnitMain.h"
#include "app_test_support.h"
#include "chart_look.h"
#include "main_window.h"
#include "run_charts.h"
#include "softgpu_fixture.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

using app_test::ScratchDirectory;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_test::EnsureApplication();
        // No driver library: the set-up stops at its first step.
        cudadriver::ResetCudaDriverBinding();
        window = std::make_unique<MainWindow>();
        window->show();
        window->Settle();
    }
    void TearDown() override { window.reset(); }

    template <typename T>
    T* Find(const char* name) const {
        T* found = window->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::unique_ptr<MainWindow> window;
};

// Without a size of the user's, the window opens where the plot has room
// beside both right-hand axes, within the screen.
TEST_F(WindowTest, CaptionAndClientSize) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Veloria (0.05)"));
    EXPECT_EQ(window->size(), QSize(632, 413));
}

TEST_F(WindowTest, PagesStandInOrderWithBandwidthShown) {
    auto* pages = Find<QTabWidget>("PageControl1");
    ASSERT_NE(pages, nullptr);
    const std::vector<std::pair<QString, QString>> expected = {
        {"TabSheet1", "Setup"}, {"Bandwidth", "Bandwidth"}, {"TabSheet3", "Overhead"}, {"TabSheet2", "Log"}};
    ASSERT_EQ(pages->count(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pages->widget(i)->objectName(), expected[static_cast<std::size_t>(i)].first);
        EXPECT_EQ(pages->tabText(i), expected[static_cast<std::size_t>(i)].second);
    }
    EXPECT_EQ(pages->tabText(pages->currentIndex()), QStringLiteral("Bandwidth"));
}

struct FieldPlace {
    const char* name;
    const char* caption;
    const char* text;
    QRect geometry;  // as the window was laid out
    const char* note;
    const char* noteText;
    QPoint noteAt;
};
const FieldPlace Fields[] = {
    {"LabeledEditMemoryBlockSize", "Memory Block Size:", "134217728", QRect(112, 11, 161, 21), "Label3", "bytes",
     QPoint(279, 13)},
    {"LabeledEditRounds", "Rounds:", "2", QRect(112, 38, 59, 21), "Label2",
     "(Warm up rounds, last round will be measured)", QPoint(177, 42)},
    // Without a driver the set-up never reaches the estimate.
    {"LabeledEditEstimatedBandwidth", "Estimated Bandwidth:", "0", QRect(112, 65, 161, 21), "Label1", "bytes / sec",
     QPoint(280, 69)},
};

TEST_F(WindowTest, FieldsHoldTheirDefaultsCaptionsAndTabOrder) {
    const QWidget* previous = nullptr;
    for (const FieldPlace& field : Fields) {
        SCOPED_TRACE(field.name);
        auto* edit = Find<QLineEdit>(field.name);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(), QString::fromUtf8(field.text));
        auto* label = Find<QLabel>((std::string(field.name) + "Label").c_str());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QString::fromUtf8(field.caption));
        EXPECT_EQ(label->buddy(), edit);
        auto* note = Find<QLabel>(field.note);
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text(), QString::fromUtf8(field.noteText));
        if (previous != nullptr) {
            // Tab order: the next widget that takes the tab key.
            QWidget* next = previous->nextInFocusChain();
            while (!(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
            EXPECT_EQ(next, edit);
        }
        previous = edit;
    }
}

// Whatever width the labels' font gives them, every label shows whole, to
// the left of its field and level with it; the fields stay one column with
// their notes beside them as laid out, all within the page; and the column
// moves right only as far as the widest label needs.
TEST_F(WindowTest, FieldColumnShowsEveryLabelWhole) {
    std::string labelSelector;
    for (const FieldPlace& field : Fields) {
        labelSelector += (labelSelector.empty() ? "QLabel#" : ", QLabel#") + std::string(field.name) + "Label";
    }
    const struct {
        const char* what;
        std::string styleSheet;
        std::optional<bool> moves;  // unset where it depends on this machine's fonts
    } cases[] = {
        {"labels in a small font", labelSelector + " { font-size: 5pt; }", false},
        {"the window's own font", "", std::nullopt},
        // Large enough to widen the labels past the column, small enough
        // for a label to fit the rows' spacing with any of the fonts.
        {"labels in a large font", labelSelector + " { font-size: 12pt; }", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The labels keep the font while they are measured here too.
        struct StyleSheet {
            explicit StyleSheet(const std::string& sheet) { qApp->setStyleSheet(QString::fromStdString(sheet)); }
            ~StyleSheet() { qApp->setStyleSheet(QString()); }
        } styleSheet(c.styleSheet);
        window = std::make_unique<MainWindow>();
        window->show();
        window->Settle();
        const QWidget* page = Find<QWidget>("TabSheet1");
        ASSERT_NE(page, nullptr);
        std::vector<const QLabel*> labels;
        int shift = 0;
        int leftmostLabel = std::numeric_limits<int>::max();
        for (const FieldPlace& field : Fields) {
            SCOPED_TRACE(field.name);
            auto* edit = Find<QLineEdit>(field.name);
            auto* label = Find<QLabel>((std::string(field.name) + "Label").c_str());
            auto* note = Find<QLabel>(field.note);
            ASSERT_TRUE(edit && label && note);
            if (labels.empty()) shift = edit->x() - field.geometry.x();
            // One column, moved as a whole.
            EXPECT_EQ(edit->geometry(), field.geometry.translated(shift, 0));
            EXPECT_EQ(note->pos(), field.noteAt + QPoint(shift, 0));
            // The label whole, left of its field, level with it.
            EXPECT_GE(label->x(), 0);
            EXPECT_GE(label->width(), label->sizeHint().width());
            EXPECT_GE(label->height(), label->sizeHint().height());
            EXPECT_LT(label->geometry().right(), edit->geometry().left());
            EXPECT_LE(std::abs(label->geometry().center().y() - edit->geometry().center().y()), 1);
            // The note whole, right of its field, within the page.
            EXPECT_GT(note->geometry().left(), edit->geometry().right());
            EXPECT_GE(note->width(), note->sizeHint().width());
            EXPECT_LE(note->geometry().right(), page->width());
            for (const QLabel* other : labels) EXPECT_FALSE(label->geometry().intersects(other->geometry()));
            labels.push_back(label);
            leftmostLabel = std::min(leftmostLabel, label->x());
        }
        EXPECT_GE(shift, 0) << "the fields never move left of where they were laid out";
        if (c.moves) {
            EXPECT_EQ(shift > 0, *c.moves);
        }
        // Where it moved, no further than needed: the widest label then
        // starts at the page's margin.
        if (shift > 0) {
            EXPECT_EQ(leftmostLabel, 4);
        }
    }
}

TEST_F(WindowTest, BottomPanelHoldsTheTwoButtons) {
    auto* panel = Find<QFrame>("Panel1");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->height(), 38);
    EXPECT_EQ(panel->geometry().bottom(), window->rect().bottom());
    auto* run = Find<QPushButton>("ButtonRun");
    auto* save = Find<QPushButton>("ButtonSaveChartToFile");
    ASSERT_TRUE(run && save);
    EXPECT_EQ(run->text(), QStringLiteral("Run"));
    EXPECT_EQ(run->geometry(), QRect(15, 6, 75, 25));
    EXPECT_EQ(save->text(), QStringLiteral("Save Chart To File"));
    EXPECT_EQ(save->geometry(), QRect(96, 6, 113, 25));
    EXPECT_TRUE(run->isEnabled() && save->isEnabled());
    window->SetButtonEnabled(WindowButton::Run, false);
    EXPECT_FALSE(run->isEnabled());
    EXPECT_TRUE(save->isEnabled());
}

// The bar beside the buttons gives the run's estimate with the time left; a
// long soak's text that would not fit leaves the estimate to the tooltip.
TEST_F(WindowTest, ProgressGivesTheEstimateWhereItFits) {
    auto* bar = Find<QProgressBar>("ProgressRun");
    ASSERT_NE(bar, nullptr);
    const struct {
        RunProgress progress;
        const char* shown;
        const char* tip;
    } cases[] = {
        {{3, 8, 1, 1, 1.9, 2.1},
         "Block 3 of 8 \u00b7 estimated 2.1 s \u00b7 1.9 s left",
         "Block 3 of 8 \u00b7 estimated 2.1 s \u00b7 1.9 s left"},
        {{30, 100, 2, 14, 4800.0, 7500.0},
         "Block 30 of 100 \u00b7 pass 2 of 14 \u00b7 1 h 20 min left",
         "Block 30 of 100 \u00b7 pass 2 of 14 \u00b7 estimated 2 h 05 min \u00b7 1 h 20 min left"},
    };
    for (const auto& each : cases) {
        window->ShowProgress(each.progress);
        window->ApplyPosted();
        EXPECT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->format(), QString::fromUtf8(each.shown));
        EXPECT_EQ(bar->toolTip(), QString::fromUtf8(each.tip));
        EXPECT_LE(QFontMetrics(bar->font()).horizontalAdvance(bar->format()), bar->contentsRect().width())
            << each.shown;
    }
    window->ShowProgress(RunProgress{});
    window->ApplyPosted();
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(WindowTest, ChartsStartEmptyWithTheirAxisTitles) {
    struct Expected {
        WindowChart chart;
        const char* name;
        const char* left;
    };
    for (const Expected& e : {Expected{WindowChart::Bandwidth, "ChartBandwidth", "Bandwidth (Bytes/Second)"},
                              Expected{WindowChart::Overhead, "ChartOverhead", "Bytes"}}) {
        SCOPED_TRACE(e.name);
        auto* view = Find<QChartView>(e.name);
        ASSERT_NE(view, nullptr);
        QChart& chart = window->Chart(e.chart);
        EXPECT_EQ(view->chart(), &chart);
        EXPECT_TRUE(chart.series().isEmpty());
        EXPECT_TRUE(chart.title().isEmpty());
        ASSERT_EQ(chart.axes(Qt::Horizontal).size(), 1);
        ASSERT_EQ(chart.axes(Qt::Vertical).size(), 1);
        EXPECT_EQ(chart.axes(Qt::Horizontal).front()->titleText(), QStringLiteral("Memory Block Number"));
        EXPECT_EQ(chart.axes(Qt::Vertical).front()->titleText(), QString::fromUtf8(e.left));
        EXPECT_EQ(chart.legend()->alignment(), Qt::AlignRight);
    }
}

TEST_F(WindowTest, LogIsReadOnlyAndHoldsOnlyWhatTheSetUpReported) {
    auto* memo = Find<QPlainTextEdit>("MemoLog");
    ASSERT_NE(memo, nullptr);
    EXPECT_TRUE(memo->isReadOnly());
    // No driver library: the four lines of the failed first step.
    ASSERT_EQ(window->LogLines().size(), 4u);
    EXPECT_EQ(window->LogLines()[0], "mCudaLibrary.Initialize");
    EXPECT_EQ(memo->toPlainText().toStdString(), window->LogLines()[0] + "\n" + window->LogLines()[1] + "\n" +
                                                     window->LogLines()[2] + "\n" + window->LogLines()[3]);
    window->Form().Report("");
    window->Form().Report("after the empty line");
    window->Settle();
    EXPECT_EQ(memo->document()->blockCount(), 6);
    EXPECT_TRUE(memo->toPlainText().endsWith(QStringLiteral("\n\nafter the empty line")));
}

// The findings list under the bandwidth chart: a placeholder before a run,
// one entry per finding with its blocks, and a word that all is well.
TEST_F(WindowTest, FindingsListShowsEachFindingAndChoosingOneShowsItsBlocks) {
    auto* list = Find<QListWidget>("ListFindings");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    EXPECT_FALSE(list->item(0)->flags() & Qt::ItemIsSelectable);
    window->ShowFindings({{"memory errors: 7 in blocks 2, 5", "memory errors: 7 in blocks 2, 5", {2, 5}},
                          {"throttled blocks: 9", "throttled blocks: 9", {9}}});
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("memory errors: 7 in blocks 2, 5"));
    list->setCurrentRow(1);
    EXPECT_EQ(charts::HighlightedBlocks(window->Chart(WindowChart::Bandwidth)), std::vector<int>{9});
    EXPECT_EQ(charts::HighlightedBlocks(window->Chart(WindowChart::Overhead)), std::vector<int>{9});
    // A run that starts leaves nothing of the earlier one's.
    window->ShowFindingsPending();
    ASSERT_EQ(list->count(), 1);
    EXPECT_FALSE(list->item(0)->flags() & Qt::ItemIsSelectable);
    EXPECT_TRUE(charts::HighlightedBlocks(window->Chart(WindowChart::Bandwidth)).empty());
    window->ShowFindings({});
    ASSERT_EQ(list->count(), 1);
    EXPECT_TRUE(list->item(0)->text().startsWith(QStringLiteral("No findings")));
}

TEST_F(WindowTest, ChartsAndLogFillTheirPagesWhenResized) {
    window->resize(900, 700);
    auto* pages = Find<QTabWidget>("PageControl1");
    for (int i = 1; i < 4; ++i) {
        pages->setCurrentIndex(i);
        window->Repaint();
        QWidget* page = pages->widget(i);
        ASSERT_EQ(page->children().size(), 2);  // its layout and its one widget
        const auto* content = page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).front();
        EXPECT_EQ(content->geometry(), page->rect()) << page->objectName().toStdString();
    }
    EXPECT_GT(pages->widget(1)->width(), 850);
    EXPECT_EQ(Find<QFrame>("Panel1")->height(), 38);
}

TEST_F(WindowTest, SeriesTakeSuccessivePaletteColours) {
    const int first = window->NewSeries(WindowChart::Bandwidth);
    const int second = window->NewSeries(WindowChart::Bandwidth);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    window->AddXY(WindowChart::Bandwidth, second, 1, 2.5e11, "1", SeriesOwnColour);
    QChart& chart = window->Chart(WindowChart::Bandwidth);
    ASSERT_EQ(chart.series().size(), 2);
    const auto* a = qobject_cast<QXYSeries*>(chart.series()[0]);
    const auto* b = qobject_cast<QXYSeries*>(chart.series()[1]);
    EXPECT_NE(a->color(), b->color());
    EXPECT_EQ(b->count(), 1);
    EXPECT_EQ(a->count(), 0);
    EXPECT_TRUE(window->Chart(WindowChart::Overhead).series().isEmpty());
}

// Side lines wait with the runs' points for the next redraw, and keep out
// of the runs' series and their indices; a throttled point is marked.
TEST_F(WindowTest, SideLinesAndThrottledPointsReachTheChart) {
    const int run = window->NewSeries(WindowChart::Bandwidth);
    const int clock =
        window->NewSideSeries(WindowChart::Bandwidth, run, "Memory Clock (MHz)", "Memory clock \u00b7 Run 1");
    EXPECT_EQ(clock, 0);
    for (int n = 1; n <= 4; ++n) {
        window->AddXY(WindowChart::Bandwidth, run, n, 1e11, std::to_string(n), {SeriesOwnColour, n == 3});
        window->AddSideXY(WindowChart::Bandwidth, clock, n, 1500 + n);
    }
    EXPECT_EQ(window->NewSeries(WindowChart::Bandwidth), 1);
    QChart& chart = window->Chart(WindowChart::Bandwidth);
    EXPECT_EQ(charts::SeriesCount(chart), 2);
    EXPECT_EQ(charts::SideAxisTitles(chart), std::vector<std::string>{"Memory Clock (MHz)"});
    const std::vector<charts::ChartPoint> line = charts::SideLine(chart, clock);
    ASSERT_EQ(line.size(), 4u);
    EXPECT_EQ(line.back().y, 1504);
    EXPECT_EQ(charts::Markers(chart, run), (std::vector<charts::ChartMarker>{{charts::PointMark::Throttled, 3, 3}}));
    // The legend in the order the lines came.
    ASSERT_EQ(chart.series().size(), 3);
    EXPECT_EQ(chart.series()[1]->name(), QStringLiteral("Memory clock \u00b7 Run 1"));
    EXPECT_EQ(chart.series()[2]->name(), QStringLiteral("Run 2"));
}

TEST_F(WindowTest, SaveWritesTheBitmapAtTheChartsSizeAndTheMetafile) {
    ScratchDirectory scratch;
    window->AddTitleLine(WindowChart::Bandwidth, "Device: Test Device");
    window->AddTitleLine(WindowChart::Bandwidth, "Memory: 2 GB");
    const int series = window->NewSeries(WindowChart::Bandwidth);
    window->NewSeries(WindowChart::Bandwidth);
    window->NewSeries(WindowChart::Bandwidth);
    for (int n = 1; n <= 4; ++n)
        window->AddXY(WindowChart::Bandwidth, series, n, 1e11 + n * 1e9, std::to_string(n), SeriesOwnColour);
    const std::size_t lines = window->LogLines().size();
    window->Form().ButtonSaveChartToFileClick();
    EXPECT_EQ(window->LogLines().size(), lines);

    const QImage bitmap(QStringLiteral("Bandwidth.bmp"), "BMP");
    ASSERT_FALSE(bitmap.isNull());
    EXPECT_EQ(bitmap.size(), window->Chart(WindowChart::Bandwidth).size().toSize());
    EXPECT_EQ(bitmap.pixel(1, 1) & 0xFFFFFF, 0xFFFFFFu);

    const app_test::Wmf wmf = app_test::ParseWmf(app_test::ReadFile("Bandwidth.wmf"));
    ASSERT_EQ(wmf.error, "");
    const std::vector<std::string> texts = wmf.Texts();
    for (const char* expected :
         {"Device: Test Device", "Memory: 2 GB", "Memory Block Number", "Bandwidth (Bytes/Second)"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    }
    EXPECT_FALSE(wmf.All(0x0325).empty());  // the series and the grid as polylines
}

TEST_F(WindowTest, RealReaderConvertsTheMetafile) {
    // The reader is part of the test set-up, not optional: without it the
    // metafile would go untested by any real reader.
    ASSERT_EQ(std::system("command -v wmf2svg > /dev/null 2>&1"), 0)
        << "wmf2svg (Debian's libwmf-bin, which scripts/install-deps installs) is missing";
    ScratchDirectory scratch;
    window->AddTitleLine(WindowChart::Bandwidth, "Device: Test Device");
    window->AddTitleLine(WindowChart::Bandwidth, "Memory: 2 GB");
    window->Form().ButtonSaveChartToFileClick();
    ASSERT_EQ(std::system("wmf2svg -o Bandwidth.svg Bandwidth.wmf > wmf2svg.log 2>&1"), 0)
        << app_test::ReadText("wmf2svg.log");
    const std::string svg = app_test::ReadText("Bandwidth.svg");
    for (const char* expected :
         {">Device: Test Device<", ">Memory: 2 GB<", ">Memory Block Number<", ">Bandwidth (Bytes/Second)<"}) {
        EXPECT_NE(svg.find(expected), std::string::npos) << expected;
    }
}

// A file that cannot be written becomes one error line; nothing after it is
// written.
TEST_F(WindowTest, FailedSaveIsOneErrorLine) {
    struct Case {
        const char* blocked;
        const char* line;
        bool bitmapWritten;
    };
    for (const Case& c : {Case{"Bandwidth.bmp", "Error: Saving the chart to Bandwidth.bmp failed: ", false},
                          Case{"Bandwidth.wmf", "Error: Saving the chart to Bandwidth.wmf failed: ", true}}) {
        SCOPED_TRACE(c.blocked);
        ScratchDirectory scratch;
        std::filesystem::create_directory(c.blocked);  // a directory where the file should go
        const std::size_t lines = window->LogLines().size();
        window->Form().ButtonSaveChartToFileClick();
        window->Settle();
        ASSERT_EQ(window->LogLines().size(), lines + 1);
        EXPECT_EQ(window->LogLines().back().rfind(c.line, 0), 0u) << window->LogLines().back();
        EXPECT_EQ(std::filesystem::is_regular_file("Bandwidth.bmp"), c.bitmapWritten);
        EXPECT_FALSE(std::filesystem::is_regular_file("Bandwidth.wmf"));
    }
}

// Charts a person can read: bytes as whole numbers with thousands separators,
// each run a named series in the legend, a faulty block's point marked.
TEST_F(WindowTest, ChartAxisLabelsLegendAndMarkedPoints) {
    const std::unique_ptr<QChart> chart = charts::MakeChart(WindowChart::Bandwidth);
    for (int run = 0; run < 2; ++run) {
        const int series = charts::NewSeries(*chart);
        for (int block = 1; block <= 4; ++block)
            charts::AddXY(*chart, series, block, 4e10 + 1e9 * block * (run + 1),
                          block == 3 ? ErrorColour : SeriesOwnColour);
    }
    QStringList names;
    for (const QLegendMarker* marker : chart->legend()->markers()) names << marker->label();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Run 1"), QStringLiteral("Run 2")}));

    auto* y = qobject_cast<QCategoryAxis*>(chart->axes(Qt::Vertical).value(0));
    ASSERT_NE(y, nullptr);
    const QStringList labels = y->categoriesLabels();
    ASSERT_GE(labels.size(), 2);
    for (const QString& label : labels) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^-?\\d{1,3}(,\\d{3})*$")).match(label).hasMatch())
            << label.toStdString();
    }
    // The labels span the points.
    EXPECT_LE(y->min(), 4.1e10);
    EXPECT_GE(y->max(), 4.8e10);
    // A point near zero takes the axis down to zero, not below it.
    const std::unique_ptr<QChart> low = charts::MakeChart(WindowChart::Bandwidth);
    const int only = charts::NewSeries(*low);
    charts::AddXY(*low, only, 1, 1e8, SeriesOwnColour);
    charts::AddXY(*low, only, 2, 1.4e10, SeriesOwnColour);
    const auto* lowAxis = qobject_cast<QCategoryAxis*>(low->axes(Qt::Vertical).value(0));
    ASSERT_NE(lowAxis, nullptr);
    EXPECT_EQ(lowAxis->min(), 0);

    const auto* first = qobject_cast<QLineSeries*>(chart->series().value(0));
    ASSERT_NE(first, nullptr);
    const auto marked = first->pointConfiguration(2);
    EXPECT_EQ(marked.value(QXYSeries::PointConfiguration::Color).value<QColor>(), QColor(ErrorColour));
    EXPECT_TRUE(marked.value(QXYSeries::PointConfiguration::Visibility).toBool());
    EXPECT_TRUE(first->pointConfiguration(1).isEmpty());
}

// The window on the software device with two GPUs: the Setup page lists
// them, and choosing one sets it up in place of the other.
class WindowOnSoftGpu : public SoftGpuFixture {
protected:
    void SetUp() override {
        SoftGpuFixture::SetUp();
        app_test::EnsureApplication();
    }
};

TEST_F(WindowOnSoftGpu, DeviceListChoosesTheDeviceToSetUp) {
    ASSERT_TRUE(Set("device_count", "2"));
    ASSERT_TRUE(Set("device_name", "0@First GPU,1@Second GPU"));
    MainWindow window;
    window.show();
    window.Settle();
    auto* devices = window.findChild<QComboBox*>(QStringLiteral("ComboBoxDevice"));
    auto* label = window.findChild<QLabel*>(QStringLiteral("ComboBoxDeviceLabel"));
    auto* chart = window.findChild<QChartView*>(QStringLiteral("ChartBandwidth"));
    ASSERT_TRUE(devices && label && chart);
    EXPECT_EQ(label->text(), QStringLiteral("Device:"));
    ASSERT_EQ(devices->count(), 2);
    EXPECT_EQ(devices->itemText(0), QStringLiteral("0: First GPU"));
    EXPECT_EQ(devices->itemText(1), QStringLiteral("1: Second GPU"));
    EXPECT_EQ(devices->currentIndex(), 0);
    EXPECT_TRUE(chart->chart()->title().contains(QStringLiteral("First GPU")));

    emit devices->activated(1);
    window.Settle();
    EXPECT_EQ(devices->currentIndex(), 1);
    EXPECT_TRUE(chart->chart()->title().contains(QStringLiteral("Second GPU")));
    EXPECT_FALSE(chart->chart()->title().contains(QStringLiteral("First GPU")));
    // The first device's objects are gone; the second's context stands.
    EXPECT_EQ(Query("contexts"), 1);
    auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(run->isEnabled());
}

// The Setup page says whether the GPU's own readings are there, and the
// chart's title gives the peak they tell.
TEST_F(WindowOnSoftGpu, SetupPageSaysWhetherTheGpusReadingsAreThere) {
    for (const char* nvml : {VELORIA_SOFTGPU_NVML_PATH, "none"}) {
        SCOPED_TRACE(nvml);
        ChooseNvmlLibrary(nvml);
        MainWindow window;
        window.show();
        window.Settle();
        auto* readings = window.findChild<QLabel*>(QStringLiteral("LabelGpuReadings"));
        auto* chart = window.findChild<QChartView*>(QStringLiteral("ChartBandwidth"));
        ASSERT_TRUE(readings && chart);
        const bool available = std::string(nvml) != "none";
        EXPECT_EQ(readings->text().startsWith(QStringLiteral("GPU readings: not available (")), !available)
            << readings->text().toStdString();
        EXPECT_EQ(chart->chart()->title().contains(QStringLiteral("GPU: peak 20.0 GB/s")), available);
    }
    ChooseNvmlLibrary("");
}

// While a run of thousands of blocks goes on, the window takes clicks, its
// inputs are locked, and Stop ends the run within the block in progress,
// keeping the chart and the log.
TEST_F(WindowOnSoftGpu, StopEndsALongRunWithinOneBlock) {
    ASSERT_TRUE(Set("memory_size", "256M"));
    // Each launch takes a while, so that the run outlasts the test's clicks.
    ASSERT_TRUE(Set("kernel_delay_ms", "2"));
    // Blocks on the granularity, so that the memory holds thousands.
    ASSERT_TRUE(Set("granularity", "16K"));
    MainWindow window;
    window.show();
    window.Settle();
    ASSERT_TRUE(window.Form().CudaSetup());
    window.SetFieldText(WindowField::MemoryBlockSize, "49152");
    window.SetFieldText(WindowField::Rounds, "1");
    window.SetFieldText(WindowField::EstimatedBandwidth, "1048576");
    auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));
    auto* stop = window.findChild<QPushButton*>(QStringLiteral("ButtonStop"));
    auto* pages = window.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
    ASSERT_TRUE(run && stop && pages);
    EXPECT_FALSE(stop->isEnabled()) << "nothing to stop before a run";

    const long long launchesBefore = Query("kernel_launches");
    run->click();
    EXPECT_FALSE(run->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    for (const char* name : {"LabeledEditMemoryBlockSize", "LabeledEditRounds", "LabeledEditEstimatedBandwidth",
                             "LabeledEditDuration", "CheckBoxVerifyMemory", "CheckBoxThorough", "ComboBoxDevice"}) {
        const auto* input = window.findChild<QWidget*>(QString::fromUtf8(name));
        ASSERT_NE(input, nullptr) << name;
        EXPECT_FALSE(input->isEnabled()) << name << " is locked while the run goes on";
    }
    const auto logHas = [&window](const std::string& line) {
        return std::find(window.LogLines().begin(), window.LogLines().end(), line) != window.LogLines().end();
    };
    while (!logHas("Memory Block Number: 3")) {
        ASSERT_FALSE(run->isEnabled()) << "the run ended before the test could stop it";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // A click on the Log tab, through the event loop, is taken at once.
    QTabBar* tabs = pages->tabBar();
    const QPoint at = tabs->tabRect(3).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QCoreApplication::postEvent(
            tabs, new QMouseEvent(type, at, tabs->mapToGlobal(at), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(pages->currentIndex(), 3);
    EXPECT_FALSE(run->isEnabled()) << "during the run";

    // The window's record comes up to date in batches, so the engine may be
    // blocks ahead of it: what it shows now only bounds the stop from below.
    const std::size_t shownAtStop = window.Form().Record().blocks.size();
    stop->click();
    while (!run->isEnabled()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    window.Settle();

    const RunRecord record = window.Form().Record();
    ASSERT_TRUE(record.end);
    EXPECT_EQ(record.end->outcome, RunOutcome::Stopped);
    EXPECT_EQ(record.memoryBlockCount, 4096);
    ASSERT_TRUE(record.end->atBlock);
    const int stoppedAt = *record.end->atBlock;
    EXPECT_GE(stoppedAt, 3) << "block 3 had started before the click";
    EXPECT_GE(static_cast<std::size_t>(stoppedAt), shownAtStop);
    EXPECT_TRUE(logHas("Run stopped at memory block " + std::to_string(stoppedAt) + " of 4096"));
    // The block the stop reached is the last in the record: the one before
    // it when the stop came between blocks, else itself, marked stopped.
    ASSERT_FALSE(record.blocks.empty());
    EXPECT_TRUE(record.blocks.back().number == stoppedAt || record.blocks.back().number == stoppedAt - 1)
        << record.blocks.back().number << " after a stop at " << stoppedAt;
    // Before it, each block was measured, or found no memory left: the
    // device's granularity makes each small block cost 2 MiB, so that a slow
    // run reaches the end of the memory before the stop.
    for (std::size_t i = 0; i < record.blocks.size(); ++i) {
        const BlockRecord& block = record.blocks[i];
        EXPECT_EQ(block.number, static_cast<int>(i) + 1);
        if (block.number < stoppedAt) {
            EXPECT_TRUE(block.bandwidth || block.gap == CoverageGap::Allocation) << "block " << block.number;
        } else {
            EXPECT_FALSE(block.bandwidth) << "the stopped block";
        }
    }
    const auto measured = std::count_if(record.blocks.begin(), record.blocks.end(),
                                        [](const BlockRecord& block) { return block.bandwidth.has_value(); });
    // One round a block: a launch for each block before the stop, none after.
    EXPECT_EQ(Query("kernel_launches") - launchesBefore, measured);
    const auto* points = qobject_cast<QLineSeries*>(window.Chart(WindowChart::Bandwidth).series().value(0));
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->count(), measured) << "the chart keeps every point measured";
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("ComboBoxDevice"))->isEnabled());
    EXPECT_EQ(Query("allocations"), 0) << "the blocks are freed";
}

// The Setup page's Thorough choice and Duration field: a soak of two passes
// with the thorough check, charted as each block's lowest, median and
// highest bandwidth over the passes.
TEST_F(WindowOnSoftGpu, ThoroughAndDurationMakeASoak) {
    ASSERT_TRUE(Set("memory_size", "16M"));
    ASSERT_TRUE(Set("context_share", "0"));
    // A thorough pass of three 4 MiB blocks takes 19.5 s on this clock.
    ASSERT_TRUE(Set("clock", "model"));
    ASSERT_TRUE(Set("bandwidth", "16777216"));
    MainWindow window;
    window.show();
    window.Settle();
    window.SetFieldText(WindowField::MemoryBlockSize, "4194304");
    window.SetFieldText(WindowField::Rounds, "1");
    window.SetFieldText(WindowField::EstimatedBandwidth, "16777216");
    auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));
    auto* verify = window.findChild<QCheckBox*>(QStringLiteral("CheckBoxVerifyMemory"));
    auto* thorough = window.findChild<QCheckBox*>(QStringLiteral("CheckBoxThorough"));
    ASSERT_TRUE(run && verify && thorough);
    thorough->click();
    EXPECT_TRUE(verify->isChecked()) << "a thorough check is a check";
    verify->click();
    EXPECT_FALSE(thorough->isChecked()) << "no check, no thorough one";
    thorough->click();

    const auto runToEnd = [&] {
        run->click();
        while (!run->isEnabled()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        window.Settle();
    };
    window.SetFieldText(WindowField::Duration, "soon");
    runToEnd();
    EXPECT_NE(std::find(window.LogLines().begin(), window.LogLines().end(),
                        "Error: Duration is invalid: soon (as 30m, 2h, 1h30m, or seconds)"),
              window.LogLines().end());
    EXPECT_EQ(Query("kernel_launches"), 0);

    window.SetFieldText(WindowField::Duration, " 30s ");
    runToEnd();
    const RunRecord record = window.Form().Record();
    ASSERT_TRUE(record.plan && record.end);
    EXPECT_TRUE(record.plan->thorough);
    EXPECT_EQ(record.plan->durationSeconds, 30.0);
    EXPECT_EQ(record.end->passes, 2);
    ASSERT_EQ(record.blocks.size(), 3u);
    for (const BlockRecord& block : record.blocks) {
        EXPECT_EQ(block.passCount, 2);
        EXPECT_EQ(block.errors, 0);
        EXPECT_EQ(block.errorsByPattern[static_cast<std::size_t>(CheckPattern::Random)], 0);
    }
    QStringList names;
    for (const QAbstractSeries* series : window.Chart(WindowChart::Bandwidth).series()) {
        if (const auto* line = qobject_cast<const QLineSeries*>(series); line && line->count() == 3)
            names << line->name();
    }
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("Run 1"), QString::fromUtf8("Lowest \u00b7 Run 1"),
                           QString::fromUtf8("Median \u00b7 Run 1"), QString::fromUtf8("Highest \u00b7 Run 1")}));
}

// A run over planted faults of the software device: a throttled block, one
// whose GPU counts ECC errors, a slow one and a faulty one. The findings
// list names each as the report would, with its blocks; choosing one shows
// them on the chart; the ECC block is marked; a point's tooltip gives its
// block's readings.
TEST_F(WindowOnSoftGpu, FindingsOfARunOverPlantedFaults) {
    ChooseNvmlLibrary(VELORIA_SOFTGPU_NVML_PATH);
    // Five 8 MiB blocks from 2 MiB on (the check's result takes the first
    // granule), under the modelled clock.
    for (const auto& [name, value] : {std::pair{"memory_size", "48M"},
                                      {"context_share", "0"},
                                      {"clock", "model"},
                                      {"throttle_region", "2M:8M:0x4"},
                                      {"ecc_region", "10M:8M:5"},
                                      {"slow_region", "18M:8M:4"},
                                      {"bad_region", "34M:8M:0x1"}})
        ASSERT_TRUE(Set(name, value)) << name;
    MainWindow window;
    window.show();
    window.Settle();
    window.SetFieldText(WindowField::MemoryBlockSize, "8388608");
    window.SetFieldText(WindowField::Rounds, "1");
    window.SetFieldText(WindowField::EstimatedBandwidth, "16777216");
    window.SetVerifyMemory(true);
    auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));
    auto* list = window.findChild<QListWidget*>(QStringLiteral("ListFindings"));
    ASSERT_TRUE(run && list);
    const std::size_t logLines = window.LogLines().size();
    run->click();
    while (!run->isEnabled()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    window.Settle();
    ASSERT_EQ(window.Form().Record().blocks.size(), 5u);

    const struct {
        const char* words;
        std::vector<int> blocks;
    } expected[] = {
        {"memory errors: ", {5}}, {"throttled blocks: ", {1}}, {"ECC errors in blocks: ", {2}}, {"slow blocks: ", {3}}};
    ASSERT_EQ(list->count(), static_cast<int>(std::size(expected)));
    for (int row = 0; row < list->count(); ++row) {
        const auto& each = expected[row];
        SCOPED_TRACE(each.words);
        const QListWidgetItem* item = list->item(row);
        EXPECT_TRUE(item->text().startsWith(QString::fromUtf8(each.words))) << item->text().toStdString();
        list->setCurrentRow(row);
        EXPECT_EQ(charts::HighlightedBlocks(window.Chart(WindowChart::Bandwidth)), each.blocks);
    }
    QChart& chart = window.Chart(WindowChart::Bandwidth);
    const std::vector<charts::ChartMarker> markers = charts::Markers(chart, 0);
    EXPECT_NE(std::find(markers.begin(), markers.end(), charts::ChartMarker{charts::PointMark::Ecc, 2, 2}),
              markers.end());

    // Over block 2's point its readings; away from it, nothing.
    window.resize(900, 600);
    QCoreApplication::processEvents();
    const RunRecord record = window.Form().Record();
    const BlockRecord& ecc = record.blocks[1];
    ASSERT_TRUE(ecc.bandwidth && ecc.eccCorrected);
    const QPointF point = chart.mapToPosition(QPointF(2, *ecc.bandwidth), chart.series().front());
    const std::string tip = window.BlockTipAt(point + QPointF(1, 2));
    EXPECT_EQ(tip, charts::BlockTipText(ecc));
    EXPECT_NE(tip.find("ECC errors: " + std::to_string(*ecc.eccCorrected) + " corrected, 0 uncorrected"),
              std::string::npos)
        << tip;
    EXPECT_EQ(window.BlockTipAt(point + QPointF(0, 40)), "");
    // The throttled block's tip says so, by the reasons its GPU gave when a
    // sample caught them, else by the violation time.
    const std::string throttledTip =
        window.BlockTipAt(chart.mapToPosition(QPointF(1, *record.blocks[0].bandwidth), chart.series().front()));
    EXPECT_EQ(throttledTip, charts::BlockTipText(record.blocks[0]));
    EXPECT_NE(throttledTip.find("\nThrottled: "), std::string::npos) << throttledTip;
    EXPECT_EQ(throttledTip.find("\nThrottled: no"), std::string::npos) << throttledTip;
    // The list and the tooltips add nothing to the log.
    for (std::size_t i = logLines; i < window.LogLines().size(); ++i)
        EXPECT_EQ(window.LogLines()[i].find("slow blocks"), std::string::npos);
    ChooseNvmlLibrary("");
}

// Runs of two devices on one chart: each series names its device, and the
// title names the device measured last.
TEST_F(WindowOnSoftGpu, SeriesOfTwoDevicesNameTheirDevice) {
    ASSERT_TRUE(Set("device_count", "2"));
    ASSERT_TRUE(Set("device_name", "0@First GPU,1@Second GPU"));
    ASSERT_TRUE(Set("memory_size", "256M"));
    MainWindow window;
    window.show();
    window.Settle();
    window.SetFieldText(WindowField::MemoryBlockSize, "67108864");
    window.SetFieldText(WindowField::Rounds, "1");
    window.SetFieldText(WindowField::EstimatedBandwidth, "16777216");
    auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));
    auto* devices = window.findChild<QComboBox*>(QStringLiteral("ComboBoxDevice"));
    ASSERT_TRUE(run && devices);
    QChart& chart = window.Chart(WindowChart::Bandwidth);
    run->click();
    window.Settle();
    ASSERT_EQ(chart.series().size(), 1);
    EXPECT_EQ(chart.series()[0]->name(), QStringLiteral("Run 1"));

    emit devices->activated(1);
    window.Settle();
    EXPECT_TRUE(chart.title().contains(QStringLiteral("First GPU"))) << "the chart still shows only its runs";
    window.SetFieldText(WindowField::EstimatedBandwidth, "16777216");
    run->click();
    window.Settle();
    ASSERT_EQ(chart.series().size(), 2);
    EXPECT_EQ(chart.series()[0]->name(), QStringLiteral("Run 1 \u00b7 device 0"));
    EXPECT_EQ(chart.series()[1]->name(), QStringLiteral("Run 2 \u00b7 device 1"));
    EXPECT_EQ(window.Chart(WindowChart::Overhead).series()[1]->name(), QStringLiteral("Run 2 \u00b7 device 1"));
    EXPECT_TRUE(chart.title().contains(QStringLiteral("Second GPU")));
    EXPECT_FALSE(chart.title().contains(QStringLiteral("First GPU")));
}

}  // namespace
