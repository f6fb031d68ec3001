/*
 * Builds the window in code from the tables below and sits between the user and the run logic in
 * mForm: clicks and device choices go to mForm, and changes to the display come back through the
 * other methods. Work handed to Post is queued under a mutex and carried out in order on the
 * window's thread, in short slices. Log lines, chart points and progress then wait a second time,
 * in plain members of that thread, until one shared refresh timer shows them together. Chart
 * access draws the waiting points first, so that nobody works on a chart that lacks them.
 * Construction lays out the widgets before mForm exists, and destruction ends mForm while they
 * still stand.
 */
#include "main_window.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QTextCursor>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "UnitMain.h"
#include "chart_files.h"
#include "chart_look.h"
#include "run_charts.h"
#include "run_time.h"

namespace {

// The panel's height is fixed and the layout has neither margins nor spacing, so at the first size
// the tabs get 413 - 38 = 375 pixels, and a taller window gives the rest to them as well.
constexpr int PanelHeight = 38;
constexpr int ClientWidth = 632;
constexpr int ClientHeight = 413;
// The findings list under the bandwidth chart: four entries high, which
// leaves the chart most of the window at its first size.
constexpr int FindingsHeight = 60;
constexpr const char* NoRunYet = "Findings of a run show here.";
constexpr const char* RunGoingOn = "Findings of this run show here after it, or after each pass of a soak.";
constexpr const char* NoFindings = "No findings: every block measured, none faulty, slow or throttled.";
// How near a point the pointer must be for its block's tooltip, in pixels.
constexpr qreal TipReach = 8;
// Shared by the text fields and the device list, and used to centre each label vertically on the
// control beside it.
constexpr int EditHeight = 21;
constexpr int LabelSpacing = 3;
constexpr int FieldsMargin = 4;

// One row for each button on the panel: the key is its index in mButtons, the name becomes the Qt
// object name, and the geometry is relative to the panel.
struct ButtonLayout {
    WindowButton button;
    const char* name;
    const char* caption;
    QRect geometry;
};
// Wide enough for "Block n of m · pass p of q · time left".
constexpr QRect ProgressGeometry(296, 8, 330, 21);
// The controls stand 6 pixels apart: Run ends at 15 + 75 = 90 and the next starts at 96, that one
// ends at 209 and Stop starts at 215, Stop ends at 290 and the progress bar starts at 296. The bar
// ends at 626 of the 632 pixels of the first width, so a wider button means moving everything to
// its right.
constexpr std::array<ButtonLayout, 3> Buttons = {{
    {WindowButton::Run, "ButtonRun", "Run", QRect(15, 6, 75, 25)},
    {WindowButton::SaveChartToFile, "ButtonSaveChartToFile", "Save Chart To File", QRect(96, 6, 113, 25)},
    {WindowButton::Stop, "ButtonStop", "Stop", QRect(215, 6, 75, 25)},
}};
// How long the window carries out a run's changes before it looks at input
// again: well below what a user notices.
constexpr qint64 ApplySliceMilliseconds = 5;
// How often a run's new points and log lines are shown: smooth to the eye,
// and a small share of the window's time.
constexpr int RefreshMilliseconds = 50;
// The most log lines one refresh adds to the pane: a burst of lines is
// shown over several turns of the event loop, input handled between them.
constexpr std::size_t MostLogLinesARefresh = 1000;

// Decides what BuildLayout puts on a page. The object names do not tell the pages' order or
// content, so the code goes by this value instead.
enum class PageContent { Fields, BandwidthChart, OverheadChart, Log };
struct PageLayout {
    const char* name;
    const char* caption;
    PageContent content;
};
// The tabs appear in this order, and StartPage is an index into it: moving a row means adjusting
// that number too.
constexpr std::array<PageLayout, 4> Pages = {{
    {"TabSheet1", "Setup", PageContent::Fields},
    {"Bandwidth", "Bandwidth", PageContent::BandwidthChart},
    {"TabSheet3", "Overhead", PageContent::OverheadChart},
    {"TabSheet2", "Log", PageContent::Log},
}};
constexpr int StartPage = 1;

// One row for each input: the field with its label to the left and its note to the right. The
// points are positions before BuildFields shifts them, and the label has none because it is placed
// from the field and its own width.
struct FieldLayout {
    WindowField field;
    const char* name;
    const char* caption;
    QPoint at;
    int width;
    const char* noteName;
    const char* note;
    QPoint noteAt;
};
constexpr std::array<FieldLayout, WindowFieldCount> Fields = {{
    {WindowField::MemoryBlockSize, "LabeledEditMemoryBlockSize", "Memory Block Size:", QPoint(112, 11), 161, "Label3",
     "bytes", QPoint(279, 13)},
    {WindowField::Rounds, "LabeledEditRounds", "Rounds:", QPoint(112, 38), 59, "Label2",
     "(Warm up rounds, last round will be measured)", QPoint(177, 42)},
    {WindowField::EstimatedBandwidth, "LabeledEditEstimatedBandwidth", "Estimated Bandwidth:", QPoint(112, 65), 161,
     "Label1", "bytes / sec", QPoint(280, 69)},
    {WindowField::Duration, "LabeledEditDuration", "Duration:", QPoint(112, 92), 80, "LabelDurationNote",
     "soak: passes until this time is up, as 30m or 2h; empty: one pass", QPoint(198, 96)},
}};

struct ChartPlace {
    WindowChart chart;
    const char* name;
};
// BuildLayout picks rows here by position, 0 for the bandwidth page and 1 for the overhead page,
// so the order must stay.
constexpr std::array<ChartPlace, 2> Charts = {{
    {WindowChart::Bandwidth, "ChartBandwidth"},
    {WindowChart::Overhead, "ChartOverhead"},
}};

// Turns an enumerator into an array index, for whichever enum is passed. The enumerators' values
// must therefore be valid indices of the arrays they are used on.
std::size_t At(auto key) { return static_cast<std::size_t>(key); }

// Makes the content fill the page without margins. Adding it to the page's layout also makes the
// page its parent, so the page deletes it.
QWidget* Filled(QWidget* page, QWidget* content) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return page;
}

}  // namespace

// The layout comes first because mForm takes this window as its face and may use the widgets as
// soon as it is at work. FormCreate comes after the assignment, so that a change the set-up causes
// finds mForm in place.
MainWindow::MainWindow(std::vector<std::filesystem::path> kernelDirectories) {
    BuildLayout();
    mForm = std::make_unique<TFormMain>(*this, std::move(kernelDirectories));
    mForm->FormCreate();
}

MainWindow::MainWindow() : MainWindow(DefaultKernelModuleDirectories()) {}

MainWindow::~MainWindow() {
    // The tear-down still reports into the log, so it runs while every
    // widget is there.
    mForm->FormDestroy();
    // FormDestroy has waited for the engine, so its last changes are in the queue by now. No event
    // loop will run for this window again, so they are carried out here directly.
    ApplyPosted();
    mForm.reset();
}

// Hands a change to the window's thread and returns without waiting for it. The mutex guards the
// queue and mApplyQueued together, so changes from several threads keep the order in which they
// were added.
void MainWindow::Post(std::function<void()> change) {
    bool queue = false;
    {
        std::lock_guard lock(mPostedMutex);
        mPosted.push_back(std::move(change));
        // Only the caller that finds no call on its way queues one. A burst of 1000 changes thus
        // puts a single event into the event loop, not 1000.
        queue = !mApplyQueued;
        mApplyQueued = true;
    }
    if (queue)
        QMetaObject::invokeMethod(
            this, [this] { ApplyPostedForAWhile(); }, Qt::QueuedConnection);
}

// Carries out changes from the front of the queue until it is empty or the slice is used up. One
// long change can overrun the slice, since the time is looked at only between changes.
void MainWindow::ApplyPostedForAWhile() {
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        std::function<void()> change;
        {
            std::lock_guard lock(mPostedMutex);
            if (mPosted.empty()) {
                // Cleared under the same lock that found the queue empty. Were the lock released
                // in between, a change posted at that moment would see the flag still set, queue
                // no call, and lie there until a later one came.
                mApplyQueued = false;
                return;
            }
            // The flag stays set on this way out, because the call queued below takes over the
            // rest. Post therefore adds no second one.
            if (slice.elapsed() >= ApplySliceMilliseconds) break;
            change = std::move(mPosted.front());
            mPosted.pop_front();
        }
        // Run without the lock: a change may itself call Post, which would deadlock on the held
        // mutex, and other threads can go on posting during a slow one.
        change();
    }
    // More is waiting: after the input that came meanwhile.
    QMetaObject::invokeMethod(
        this, [this] { ApplyPostedForAWhile(); }, Qt::QueuedConnection);
}

// The wait must come first: once the engine is idle, what it posted for the requests so far is in
// the queue, and one pass over the queue brings the window up to date.
void MainWindow::Settle() {
    mForm->WaitUntilIdle();
    ApplyPosted();
}

// Empties the whole queue at once, with no time limit. It leaves mApplyQueued alone: if a call is
// still waiting in the event loop, that call finds the queue empty and clears the flag itself.
void MainWindow::ApplyPosted() {
    // Whatever is applied is shown at once too.
    const struct ShowAtEnd {
        MainWindow& window;
        // Runs on the return below, after the last change, so the size counts the lines those
        // changes added. Passing the full count lifts the limit a refresh has on log lines.
        ~ShowAtEnd() { window.ShowPending(window.mLogLines.size()); }
    } showAtEnd{*this};
    for (;;) {
        std::function<void()> change;
        {
            std::lock_guard lock(mPostedMutex);
            if (mPosted.empty()) return;
            change = std::move(mPosted.front());
            mPosted.pop_front();
        }
        change();
    }
}

// Works in two passes: the first creates the widgets and measures the labels, the second places
// them. The shift depends on the widest label, which is known only after all of them have been
// made.
void MainWindow::BuildFields(QWidget* page) {
    struct Placed {
        const FieldLayout& layout;
        QLineEdit* edit;
        QLabel* label;
        QLabel* note;
    };
    std::vector<Placed> placed;
    int widestLabel = 0;
    for (const FieldLayout& field : Fields) {
        auto* edit = new QLineEdit(QString::fromStdString(FieldDefaultText(field.field)), page);
        edit->setObjectName(QString::fromUtf8(field.name));
        auto* label = new QLabel(QString::fromUtf8(field.caption), page);
        label->setObjectName(QString::fromUtf8(field.name) + QStringLiteral("Label"));
        label->setBuddy(edit);
        label->adjustSize();
        auto* note = new QLabel(QString::fromUtf8(field.note), page);
        note->setObjectName(QString::fromUtf8(field.noteName));
        note->adjustSize();
        widestLabel = std::max(widestLabel, label->width());
        placed.push_back({field, edit, label, note});
        mFields[At(field.field)] = edit;
    }
    // The positions suit the font the window was laid out for; where the
    // labels come out wider, the fields and their notes move right together
    // so that no label is cut off.
    const int left = std::min_element(Fields.begin(), Fields.end(), [](const FieldLayout& a, const FieldLayout& b) {
                         return a.at.x() < b.at.x();
                     })->at.x();
    // With the leftmost field at 112, a widest label of 105 pixels needs 4 + 105 + 3 = 112 and
    // nothing moves. One of 120 needs 127, so the fields and notes move right by 15 and that label
    // starts at 127 - 3 - 120 = 4, the margin. A narrower label never moves them left.
    const QPoint shift(std::max(0, FieldsMargin + widestLabel + LabelSpacing - left), 0);
    for (const Placed& p : placed) {
        p.edit->setGeometry(QRect(p.layout.at + shift, QSize(p.layout.width, EditHeight)));
        p.label->move(p.edit->x() - LabelSpacing - p.label->width(),
                      p.edit->y() + (EditHeight - p.label->height()) / 2);
        p.note->move(p.layout.noteAt + shift);
    }
    // Below the fields, in their column.
    const int below = std::max_element(placed.begin(), placed.end(),
                                       [](const Placed& a, const Placed& b) { return a.edit->y() < b.edit->y(); })
                          ->edit->geometry()
                          .bottom();
    mVerify = new QCheckBox(QStringLiteral("Verify memory contents"), page);
    mVerify->setObjectName(QStringLiteral("CheckBoxVerifyMemory"));
    mVerify->adjustSize();
    mVerify->move(left + shift.x(), below + 8);
    // Thorough is a check too: choosing it checks the box beside it.
    mThorough = new QCheckBox(QStringLiteral("Thorough"), page);
    mThorough->setObjectName(QStringLiteral("CheckBoxThorough"));
    mThorough->setToolTip(
        QStringLiteral("Adds moving inversions, walking ones and random data to the check, and tells stuck errors from "
                       "transient ones"));
    mThorough->adjustSize();
    mThorough->move(mVerify->geometry().right() + 16, mVerify->y());
    // Together with the connection below this keeps one rule: Thorough is never left checked
    // without the verify box. It holds for the setters as well as for clicks. The two cannot call
    // each other endlessly, because toggled is emitted only when a state really changes.
    connect(mThorough, &QCheckBox::toggled, this, [this](bool thorough) {
        if (thorough) mVerify->setChecked(true);
    });
    connect(mVerify, &QCheckBox::toggled, this, [this](bool verify) {
        if (!verify) mThorough->setChecked(false);
    });
    // The device list, labelled like the fields, below the check box.
    mDevices = new QComboBox(page);
    mDevices->setObjectName(QStringLiteral("ComboBoxDevice"));
    mDevices->setGeometry(QRect(QPoint(left + shift.x(), mVerify->geometry().bottom() + 8), QSize(260, EditHeight)));
    auto* label = new QLabel(QStringLiteral("Device:"), page);
    label->setObjectName(QStringLiteral("ComboBoxDeviceLabel"));
    label->setBuddy(mDevices);
    label->adjustSize();
    label->move(mDevices->x() - LabelSpacing - label->width(), mDevices->y() + (EditHeight - label->height()) / 2);
    // Whether the set-up found the GPU's own readings, under the list.
    mGpuReadings = new QLabel(page);
    mGpuReadings->setObjectName(QStringLiteral("LabelGpuReadings"));
    mGpuReadings->setWordWrap(true);
    mGpuReadings->setGeometry(QRect(QPoint(left + shift.x(), mDevices->geometry().bottom() + 8), QSize(420, 48)));
    mGpuReadings->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The activated signal comes from a user's choice, not from setCurrentIndex, so filling the
    // list in SetDeviceList does not ask for a device again. The list's index is passed on as the
    // device number, so the entries must stand in device order.
    connect(mDevices, &QComboBox::activated, this, [this](int index) {
        if (mForm) mForm->ChooseDevice(index);
    });
}

void MainWindow::SetDeviceList(const std::vector<std::string>& devices, int chosen) {
    const QSignalBlocker quiet(mDevices);
    mDevices->clear();
    for (const std::string& device : devices) mDevices->addItem(QString::fromStdString(device));
    // A number past the end selects nothing: with two devices found, 1 selects the second, while 2
    // gives -1 and leaves the box blank.
    mDevices->setCurrentIndex(chosen < mDevices->count() ? chosen : -1);
}

void MainWindow::ShowGpuReadings(const std::string& text) { mGpuReadings->setText(QString::fromStdString(text)); }

bool MainWindow::VerifyMemory() const { return mVerify->isChecked(); }

void MainWindow::SetVerifyMemory(bool verify) { mVerify->setChecked(verify); }

bool MainWindow::ThoroughCheck() const { return mThorough->isChecked(); }

void MainWindow::SetThoroughCheck(bool thorough) { mThorough->setChecked(thorough); }

void MainWindow::BuildLayout() {
    setObjectName(QStringLiteral("FormMain"));
    // The version macro must be a string literal, since it is joined to its neighbours at compile
    // time.
    setWindowTitle(QStringLiteral("Veloria (" VELORIA_VERSION ")"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);

    mPages = new QTabWidget(this);
    mPages->setObjectName(QStringLiteral("PageControl1"));
    for (const PageLayout& layout : Pages) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromUtf8(layout.name));
        switch (layout.content) {
            case PageContent::Fields:
                BuildFields(page);
                break;
            case PageContent::BandwidthChart:
            case PageContent::OverheadChart: {
                const ChartPlace& place = Charts[layout.content == PageContent::BandwidthChart ? 0 : 1];
                // The view takes ownership of the chart, hence the release. Everything else
                // reaches the chart through the view in mCharts.
                auto* view = new QChartView(charts::MakeChart(place.chart).release());
                view->setObjectName(QString::fromUtf8(place.name));
                view->setRenderHint(QPainter::Antialiasing);
                mCharts[At(place.chart)] = view;
                if (layout.content == PageContent::OverheadChart) {
                    Filled(page, view);
                    break;
                }
                // The run's findings under its chart.
                view->viewport()->installEventFilter(this);
                auto* split = new QSplitter(Qt::Vertical);
                split->setObjectName(QStringLiteral("SplitterBandwidth"));
                split->setChildrenCollapsible(false);
                split->addWidget(view);
                mFindings = new QListWidget;
                mFindings->setObjectName(QStringLiteral("ListFindings"));
                mFindings->setSelectionMode(QAbstractItemView::SingleSelection);
                mFindings->addItem(QString::fromUtf8(NoRunYet));
                mFindings->item(0)->setFlags(Qt::NoItemFlags);
                split->addWidget(mFindings);
                // Only the chart stretches, so extra height goes to it and the list keeps its own.
                split->setStretchFactor(0, 1);
                split->setSizes({1000, FindingsHeight});
                // The chart has the page to itself until a run has findings
                // to list: the window's first size leaves no room to spare.
                mFindings->hide();
                // Marks the selected finding's blocks in both charts. The numbers come from the
                // item's user data, where ShowFindings put them; with nothing selected the list is
                // empty, which takes the marks away.
                connect(mFindings, &QListWidget::itemSelectionChanged, this, [this] {
                    std::vector<int> blocks;
                    for (const QListWidgetItem* item : mFindings->selectedItems()) {
                        for (const QVariant& block : item->data(Qt::UserRole).toList()) blocks.push_back(block.toInt());
                    }
                    for (WindowChart chart : {WindowChart::Bandwidth, WindowChart::Overhead})
                        charts::Highlight(Chart(chart), blocks);
                });
                Filled(page, split);
                break;
            }
            case PageContent::Log:
                mLog = new QPlainTextEdit;
                mLog->setObjectName(QStringLiteral("MemoLog"));
                mLog->setReadOnly(true);
                mLog->setLineWrapMode(QPlainTextEdit::NoWrap);
                // Nothing to undo in a read-only log: no record of each line.
                mLog->document()->setUndoRedoEnabled(false);
                Filled(page, mLog);
                break;
        }
        // The page was created without a parent; the tab widget becomes its owner here.
        mPages->addTab(page, QString::fromUtf8(layout.caption));
    }
    mPages->setCurrentIndex(StartPage);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setFixedHeight(PanelHeight);
    for (const ButtonLayout& layout : Buttons) {
        auto* button = new QPushButton(QString::fromUtf8(layout.caption), panel);
        button->setObjectName(QString::fromUtf8(layout.name));
        button->setGeometry(layout.geometry);
        mButtons[At(layout.button)] = button;
    }
    connect(mButtons[At(WindowButton::Run)], &QPushButton::clicked, this, [this] { mForm->ButtonRunClick(); });
    connect(mButtons[At(WindowButton::SaveChartToFile)], &QPushButton::clicked, this,
            [this] { mForm->ButtonSaveChartToFileClick(); });
    connect(mButtons[At(WindowButton::Stop)], &QPushButton::clicked, this, [this] { mForm->ButtonStopClick(); });
    // Beside the buttons: which block of how many a run is measuring.
    mProgress = new QProgressBar(panel);
    mProgress->setObjectName(QStringLiteral("ProgressRun"));
    mProgress->setGeometry(ProgressGeometry);
    mProgress->setFormat(QStringLiteral("Block %v of %m"));
    mProgress->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mPages, 1);
    layout->addWidget(panel);

    resize(ClientWidth, ClientHeight);
    if (const QScreen* desktop = screen()) {
        // Centred in the part of the screen that bars and docks leave free. For a free area of
        // 1920 by 1040 at the origin the centres are (959, 519) and (315, 206), so the window goes
        // to (644, 313).
        move(desktop->availableGeometry().center() - rect().center());
    }
}

void MainWindow::ShowFindingsPending() { ShowFindingsNote(RunGoingOn); }

// Empties the list and the highlights, then shows the note as its single entry. With null it only
// clears, which ShowFindings uses before adding real entries. The note cannot be selected, having
// no blocks to mark.
void MainWindow::ShowFindingsNote(const char* note) {
    // Clearing would otherwise report a changed selection in the middle of the update. As that
    // slot stays silent, the highlights are taken away by hand below.
    const QSignalBlocker quiet(mFindings);
    mFindings->clear();
    for (WindowChart chart : {WindowChart::Bandwidth, WindowChart::Overhead}) charts::Highlight(Chart(chart), {});
    if (note == nullptr) return;
    mFindings->addItem(QString::fromUtf8(note));
    mFindings->show();
    mFindings->item(0)->setFlags(Qt::NoItemFlags);
}

void MainWindow::ShowFindings(const std::vector<FoundItem>& findings) {
    ShowFindingsNote(findings.empty() ? NoFindings : nullptr);
    if (findings.empty()) return;
    mFindings->show();
    const QSignalBlocker quiet(mFindings);
    for (const FoundItem& finding : findings) {
        // Given the list as its parent, the item adds itself at the end and belongs to the list.
        auto* item = new QListWidgetItem(QString::fromStdString(finding.text), mFindings);
        item->setToolTip(QString::fromStdString(finding.wholeText));
        QVariantList blocks;
        blocks.reserve(static_cast<qsizetype>(finding.blocks.size()));
        for (const int block : finding.blocks) blocks.append(block);
        item->setData(Qt::UserRole, blocks);
        // A finding without blocks stays readable but cannot be selected, as there would be
        // nothing to mark in the charts.
        if (finding.blocks.empty()) item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
    }
}

// Takes a position in the chart's own coordinates and gives the text of the block there, or an
// empty string when there is no series, no such block, or no drawn value close by.
std::string MainWindow::BlockTipAt(QPointF at) const {
    QChart& chart = Chart(WindowChart::Bandwidth);
    if (chart.series().isEmpty() || !chart.plotArea().contains(at)) return {};
    QAbstractSeries* series = chart.series().front();
    const QPointF value = chart.mapToValue(at, series);
    // Block numbers are the whole values of the x axis, so the nearest one is meant: 12.4 gives
    // block 12 and 12.6 gives block 13.
    const int number = static_cast<int>(std::lround(value.x()));
    const std::optional<BlockRecord> block = mForm->Block(number);
    if (!block) return {};
    // Near the block's point on the run's line (its first pass), or on a
    // soak's lines.
    std::vector<double> values;
    if (!block->passes.empty() && block->passes.front().bandwidth) values.push_back(*block->passes.front().bandwidth);
    for (const auto& each : {block->bandwidth, block->bandwidthLowest, block->bandwidthMedian, block->bandwidthHighest})
        if (each) values.push_back(*each);
    // The block is the one under the pointer; its point, near it.
    const bool near = std::any_of(values.begin(), values.end(), [&](double y) {
        // Only the vertical distance counts, since rounding has already settled the block. It is
        // measured in pixels rather than in bandwidth, so the reach stays the same however the
        // axis is scaled: 8 pixels off still counts, 9 does not.
        return std::abs(chart.mapToPosition(QPointF(number, y), series).y() - at.y()) <= TipReach;
    });
    return near ? charts::BlockTipText(*block) : std::string();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip && watched == mCharts[At(WindowChart::Bandwidth)]->viewport()) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QChartView* view = mCharts[At(WindowChart::Bandwidth)];
        // The event's position belongs to the viewport; it goes through the scene to the chart,
        // the coordinates BlockTipAt works in.
        const QPointF at = view->chart()->mapFromScene(view->mapToScene(help->pos()));
        const std::string tip = BlockTipAt(at);
        if (tip.empty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), QString::fromStdString(tip), view->viewport());
        }
        // The event is used up even without a tip, so that no other tooltip handling follows.
        // Other events go on to the base class.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

std::string MainWindow::FieldText(WindowField field) const { return mFields[At(field)]->text().toStdString(); }

void MainWindow::SetFieldText(WindowField field, const std::string& text) {
    mFields[At(field)]->setText(QString::fromStdString(text));
}

void MainWindow::AppendLogLine(const std::string& line) {
    mLogLines.push_back(line);
    QueueRefresh(RefreshMilliseconds);
}

// Keeps at most one timer running. A request made while one is pending is dropped, even with a
// shorter delay, because that refresh will show its data too.
void MainWindow::QueueRefresh(int milliseconds) {
    if (mRefreshQueued) return;
    mRefreshQueued = true;
    QTimer::singleShot(milliseconds, this, [this] { Refresh(); });
}

void MainWindow::Refresh() {
    // Cleared before anything is shown, so that the request below, or one made while showing, can
    // start a new timer.
    mRefreshQueued = false;
    ShowPending(MostLogLinesARefresh);
    // The rest of a burst of lines after the input that came meanwhile.
    if (mShownLogLines < mLogLines.size()) QueueRefresh(0);
}

void MainWindow::ShowPending(std::size_t mostLogLines) {
    ShowPendingLog(mostLogLines);
    DrawPendingPoints();
    ShowPendingProgress();
    if (mRepaintQueued) {
        mRepaintQueued = false;
        update();
    }
}

// Moves at most the given number of lines into the pane. mShownLogLines counts those already there
// and never exceeds the number kept, so the unsigned subtraction below cannot wrap.
void MainWindow::ShowPendingLog(std::size_t most) {
    // With 200 of 1500 lines shown and a limit of 1000 this is 1200; with a limit of 5000 it is
    // 1500.
    const std::size_t end = mShownLogLines + std::min(most, mLogLines.size() - mShownLogLines);
    if (end == mShownLogLines) return;
    // Every line is a block of its own, the first one included, so that an
    // empty line is never lost. Laying the log out once for many lines costs
    // far less than once for each.
    QString text;
    for (std::size_t i = mShownLogLines; i < end; ++i) {
        if (i > 0) text += QLatin1Char('\n');
        text += QString::fromStdString(mLogLines[i]);
    }
    // Read-only stops the user's typing, not a cursor on the document, so the text can be added
    // this way.
    QTextCursor cursor(mLog->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    mShownLogLines = end;
    // Scrolls to the newest line, but only when lines were added, because the early return above
    // leaves the position alone.
    mLog->verticalScrollBar()->setValue(mLog->verticalScrollBar()->maximum());
}

void MainWindow::SetButtonEnabled(WindowButton button, bool enabled) { mButtons[At(button)]->setEnabled(enabled); }

void MainWindow::SetInputsEnabled(bool enabled) {
    for (QLineEdit* field : mFields) field->setEnabled(enabled);
    mVerify->setEnabled(enabled);
    mThorough->setEnabled(enabled);
    mDevices->setEnabled(enabled);
}

void MainWindow::SetSeriesName(WindowChart chart, int series, const std::string& name) {
    charts::SetSeriesName(Chart(chart), series, name);
}

// Every method that goes through here sees the queued points drawn first. Highlights, titles and
// saved pictures therefore match the data received so far, not the state at the last refresh.
QChart& MainWindow::Chart(WindowChart chart) const {
    DrawPendingPoints();
    return *mCharts[At(chart)]->chart();
}

// Const because reading a chart triggers it; the queues it empties are a cache of what is still to
// be drawn. Handing points over in batches keeps their order and saves a call for each one.
void MainWindow::DrawPendingPoints() const {
    for (std::size_t c = 0; c < mPendingPoints.size(); ++c) {
        std::vector<PendingPoint> pending;
        pending.swap(mPendingPoints[c]);
        // Reached through the view and not through Chart, which would call this method again.
        QChart& chart = *mCharts[c]->chart();
        // In runs of the same series, in the order they came.
        for (std::size_t i = 0; i < pending.size();) {
            std::vector<charts::ChartPoint> points;
            const int series = pending[i].series;
            const bool side = pending[i].side;
            // Run series and side series are numbered apart, so both the number and the kind must
            // match. Points of series 0, 0, 1, 0 become three batches of two, one and one. The
            // first point matches itself, so each turn of the outer loop moves on.
            for (; i < pending.size() && pending[i].series == series && pending[i].side == side; ++i) {
                points.push_back(pending[i].point);
            }
            if (side) {
                charts::AddSidePoints(chart, series, points);
            } else {
                charts::AddPoints(chart, series, points);
            }
        }
    }
}

void MainWindow::ClearTitleLines(WindowChart chart) { charts::ClearTitleLines(Chart(chart)); }

void MainWindow::AddTitleLine(WindowChart chart, const std::string& line) { charts::AddTitleLine(Chart(chart), line); }

int MainWindow::NewSeries(WindowChart chart) { return charts::NewSeries(Chart(chart)); }

void MainWindow::AddXY(WindowChart chart, int series, double x, double y, const std::string&, PointStyle style) {
    QueuePendingPoint(chart, {series, false, charts::PointOf(x, y, style)});
}

// Draws at once instead of waiting for the refresh, since it replaces the series' points rather
// than adding to them.
void MainWindow::SetPoints(WindowChart chart, int series, const std::vector<WindowFace::ChartedPoint>& points) {
    // Points still queued come first, so that these replace them too.
    DrawPendingPoints();
    std::vector<charts::ChartPoint> drawn;
    drawn.reserve(points.size());
    for (const WindowFace::ChartedPoint& p : points) drawn.push_back(charts::PointOf(p.x, p.y, p.style));
    charts::SetPoints(Chart(chart), series, drawn);
}

// The number returned is meant for AddSideXY; AddXY would take it as that of a run's series.
int MainWindow::NewSideSeries(WindowChart chart, int runSeries, const std::string& axisTitle, const std::string& name) {
    return charts::NewSideSeries(Chart(chart), runSeries, axisTitle, name);
}

void MainWindow::AddSideXY(WindowChart chart, int sideSeries, double x, double y) {
    QueuePendingPoint(chart, {sideSeries, true, charts::PointOf(x, y, SeriesOwnColour)});
}

void MainWindow::QueuePendingPoint(WindowChart chart, const PendingPoint& point) {
    mPendingPoints[At(chart)].push_back(point);
    QueueRefresh(RefreshMilliseconds);
}

// The run no longer holds the window's thread: the event loop paints, once
// a refresh.
void MainWindow::Repaint() {
    mRepaintQueued = true;
    QueueRefresh(RefreshMilliseconds);
}

// Only notes what to show. A block or block count of zero or less asks for the bar to be hidden.
void MainWindow::ShowProgress(const RunProgress& progress) {
    // A bar shown and hidden within one refresh still ends with that
    // progress as its range and text.
    if (progress.block <= 0 || progress.blockCount <= 0) {
        mProgressHidePending = true;
    } else {
        mPendingProgress = progress;
        // The later request wins: progress that arrives after a hide within the same refresh keeps
        // the bar visible.
        mProgressHidePending = false;
    }
    QueueRefresh(RefreshMilliseconds);
}

void MainWindow::ShowPendingProgress() {
    // Both requests are taken out before they are acted on, so the next refresh does not repeat
    // them. The hide is carried out last, after the range and text are set.
    const bool hide = std::exchange(mProgressHidePending, false);
    if (const std::optional<RunProgress> pending = std::exchange(mPendingProgress, std::nullopt)) {
        const RunProgress& progress = *pending;
        // The range goes first, because the bar ignores a value outside its current range: block
        // 40 of 50 would be lost on a bar still set to 20.
        mProgress->setRange(0, progress.blockCount);
        mProgress->setValue(progress.block);
        // A long soak's text may not fit the bar: the bar then leaves out the
        // run's estimate, which the tooltip still gives with the rest.
        const QString whole = QString::fromStdString(ProgressText(progress));
        QString shown = whole;
        const QFontMetrics metrics(mProgress->font());
        // Leaves an average character's width free on each side. With 330 pixels inside and
        // characters of 6, text up to 318 wide is shown whole and anything wider is shortened.
        if (metrics.horizontalAdvance(whole) > mProgress->contentsRect().width() - 2 * metrics.averageCharWidth()) {
            RunProgress shorter = progress;
            shorter.estimatedSeconds.reset();
            shown = QString::fromStdString(ProgressText(shorter));
        }
        // Percent signs of the text are the bar's own placeholders.
        mProgress->setFormat(shown.replace(QLatin1Char('%'), QStringLiteral("%%")));
        mProgress->setToolTip(whole);
        mProgress->show();
        mProgress->update();
    }
    if (hide) mProgress->hide();
}

// The size for a saved picture: the one on screen, or the default when the width or height is
// zero, as for a chart that has not been laid out yet.
QSize MainWindow::ChartSize(WindowChart chart) const {
    const QSize shown = Chart(chart).size().toSize();
    return shown.isEmpty() ? QSize(charts::DefaultChartWidth, charts::DefaultChartHeight) : shown;
}

bool MainWindow::SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) {
    return charts::SaveBitmap(Chart(chart), ChartSize(chart), path, error);
}

bool MainWindow::SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) {
    return charts::SaveMetafile(Chart(chart), ChartSize(chart), path, error);
}
