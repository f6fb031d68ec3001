// The Qt face of the main window: the layout of the bottom panel, the four
// pages, the three fields, both charts and the log. It owns the window's
// logic (TFormMain), runs its set-up once the layout is built and its
// tear-down before any widget goes.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chart_look.h"
#include "window_face.h"

class QChart;
class QCheckBox;
class QComboBox;
class QChartView;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class TFormMain;

class MainWindow : public QWidget, public WindowFace {
public:
    // Builds the layout, then runs the GPU set-up (FormCreate).
    explicit MainWindow(std::vector<std::filesystem::path> kernelDirectories);
    MainWindow();
    ~MainWindow() override;

    std::string FieldText(WindowField field) const override;
    void SetFieldText(WindowField field, const std::string& text) override;
    void AppendLogLine(const std::string& line) override;
    void SetButtonEnabled(WindowButton button, bool enabled) override;
    void SetInputsEnabled(bool enabled) override;
    void SetDeviceList(const std::vector<std::string>& devices, int chosen) override;
    void ShowGpuReadings(const std::string& text) override;
    bool VerifyMemory() const override;
    void SetVerifyMemory(bool verify) override;
    bool ThoroughCheck() const override;
    void SetThoroughCheck(bool thorough) override;
    void AddTitleLine(WindowChart chart, const std::string& line) override;
    void ClearTitleLines(WindowChart chart) override;
    int NewSeries(WindowChart chart) override;
    void AddXY(WindowChart chart, int series, double x, double y, const std::string& label, PointStyle style) override;
    void SetSeriesName(WindowChart chart, int series, const std::string& name) override;
    int NewSideSeries(WindowChart chart, int runSeries, const std::string& axisTitle, const std::string& name) override;
    void AddSideXY(WindowChart chart, int sideSeries, double x, double y) override;
    void Repaint() override;
    void ShowProgress(const RunProgress& progress) override;
    void SetPoints(WindowChart chart, int series, const std::vector<WindowFace::ChartedPoint>& points) override;
    // Lists the findings beside the chart; choosing one shows its blocks on
    // both charts.
    void ShowFindings(const std::vector<FoundItem>& findings) override;
    void ShowFindingsPending() override;
    bool SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) override;
    bool SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) override;
    // Queues the change for the window's event loop.
    void Post(std::function<void()> change) override;
    // Carries out every queued change now, and shows what waits for a
    // refresh.
    void ApplyPosted();
    // Waits for the engine to carry out every request so far, then shows
    // what they changed.
    void Settle();

    TFormMain& Form() { return *mForm; }
    QChart& Chart(WindowChart chart) const;
    const std::deque<std::string>& LogLines() const { return mLogLines; }
    // The tooltip for the bandwidth chart at that point of the chart: the
    // latest run's block whose point is there, in lines (BlockTipText);
    // empty where no point is.
    std::string BlockTipAt(QPointF at) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void BuildFields(QWidget* page);
    // Empties the findings list and the charts' chosen blocks; a note, where
    // given, stands alone in the list.
    void ShowFindingsNote(const char* note);
    QSize ChartSize(WindowChart chart) const;
    // Carries out queued changes for a slice of time, then lets the event
    // loop handle input before the rest.
    void ApplyPostedForAWhile();

    std::array<QLineEdit*, WindowFieldCount> mFields{};
    QCheckBox* mVerify = nullptr;
    QCheckBox* mThorough = nullptr;
    QComboBox* mDevices = nullptr;
    QLabel* mGpuReadings = nullptr;
    std::array<QPushButton*, 3> mButtons{};
    std::array<QChartView*, 2> mCharts{};
    QTabWidget* mPages = nullptr;
    QPlainTextEdit* mLog = nullptr;
    QListWidget* mFindings = nullptr;
    QProgressBar* mProgress = nullptr;
    // A deque: a long run's log grows without ever moving the lines it has.
    std::deque<std::string> mLogLines;

    // A run's changes are shown once a refresh rather than as they come, so
    // that a run of many small blocks costs the window the same each
    // refresh however long it goes on: the log's new lines, the charts' new
    // points, the latest progress and the repaint.
    void QueueRefresh(int milliseconds);
    void Refresh();
    // Shows at most `most` of the lines not yet in the pane.
    void ShowPendingLog(std::size_t most);
    void ShowPendingProgress();
    void ShowPending(std::size_t mostLogLines);
    bool mRefreshQueued = false;
    bool mRepaintQueued = false;
    std::size_t mShownLogLines = 0;
    // The latest progress to show, and whether the bar hides after it.
    std::optional<RunProgress> mPendingProgress;
    bool mProgressHidePending = false;

    struct PendingPoint {
        int series;
        bool side;  // a side line's point, by its index among them
        charts::ChartPoint point;
    };
    void QueuePendingPoint(WindowChart chart, const PendingPoint& point);
    void DrawPendingPoints() const;
    mutable std::array<std::vector<PendingPoint>, 2> mPendingPoints;

    std::mutex mPostedMutex;
    std::deque<std::function<void()>> mPosted;
    bool mApplyQueued = false;

    std::unique_ptr<TFormMain> mForm;
};
