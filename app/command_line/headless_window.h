// The window without a display: keeps the field texts, the log, the button
// states, the chart titles and series in memory. It draws a chart only to
// save it, offscreen.
#pragma once

#include <QSize>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chart_files.h"
#include "window_face.h"

class QChart;

class HeadlessWindow : public WindowFace {
public:
    struct Point {
        double x;
        double y;
        std::string label;
        ChartColour colour;
        bool throttled = false;
        bool ecc = false;
    };
    using Series = std::vector<Point>;
    // A line of another quantity beside a run's series.
    struct SideSeries {
        int runSeries;
        std::string axisTitle;
        std::string name;
        std::vector<std::pair<double, double>> points;  // x, y
    };
    struct Chart {
        std::vector<std::string> titleLines;
        std::vector<Series> series;
        // A name given to a series by index; empty: "Run <n>".
        std::vector<std::string> seriesNames;
        std::vector<SideSeries> sideSeries;
    };

    HeadlessWindow();

    std::string FieldText(WindowField field) const override;
    void SetFieldText(WindowField field, const std::string& text) override;
    void AppendLogLine(const std::string& line) override;
    void SetButtonEnabled(WindowButton button, bool enabled) override;
    void SetInputsEnabled(bool enabled) override { mInputsEnabled = enabled; }
    bool InputsEnabled() const { return mInputsEnabled; }
    void SetDeviceList(const std::vector<std::string>& devices, int chosen) override {
        mDevices = devices;
        mChosenDevice = chosen;
    }
    const std::vector<std::string>& DeviceList() const { return mDevices; }
    int ChosenDevice() const { return mChosenDevice; }
    void ShowGpuReadings(const std::string& text) override { mGpuReadings = text; }
    const std::string& GpuReadings() const { return mGpuReadings; }
    bool VerifyMemory() const override { return mVerify; }
    void SetVerifyMemory(bool verify) override { mVerify = verify; }
    bool ThoroughCheck() const override { return mThorough; }
    void SetThoroughCheck(bool thorough) override { mThorough = thorough; }
    void AddTitleLine(WindowChart chart, const std::string& line) override;
    void ClearTitleLines(WindowChart chart) override { ChartOf(chart).titleLines.clear(); }
    int NewSeries(WindowChart chart) override;
    void AddXY(WindowChart chart, int series, double x, double y, const std::string& label, PointStyle style) override;
    void SetSeriesName(WindowChart chart, int series, const std::string& name) override;
    void SetPoints(WindowChart chart, int series, const std::vector<WindowFace::ChartedPoint>& points) override;
    int NewSideSeries(WindowChart chart, int runSeries, const std::string& axisTitle, const std::string& name) override;
    void AddSideXY(WindowChart chart, int sideSeries, double x, double y) override;
    void Repaint() override { ++mRepaintCount; }
    void ShowProgress(const RunProgress& progress) override { mProgress = progress; }
    bool SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) override;
    bool SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) override;
    // Builds the chart once and saves it to each file in turn, at the size
    // its block count asks for; stops at the first file that fails, whose
    // error then starts with its path ("<path>: <reason>").
    bool SaveChartFiles(WindowChart chart, const std::vector<charts::ChartFileRequest>& files, std::string& error);

    const std::vector<std::string>& LogLines() const { return mLog; }
    bool ButtonEnabled(WindowButton button) const { return mButtons[static_cast<std::size_t>(button)]; }
    const Chart& ChartData(WindowChart chart) const { return mCharts[static_cast<std::size_t>(chart)]; }
    int RepaintCount() const { return mRepaintCount; }
    int ProgressBlock() const { return mProgress.block; }
    int ProgressBlockCount() const { return mProgress.blockCount; }
    const RunProgress& Progress() const { return mProgress; }

private:
    Chart& ChartOf(WindowChart chart) { return mCharts[static_cast<std::size_t>(chart)]; }
    const Chart& ChartOf(WindowChart chart) const { return mCharts[static_cast<std::size_t>(chart)]; }
    // The chart as the window would show it, its points added all at once,
    // and the size to save it at; null (with the reason) when nothing can draw.
    std::unique_ptr<QChart> BuildChart(WindowChart chart, QSize& size, std::string& error) const;

    std::array<std::string, WindowFieldCount> mFields;
    std::vector<std::string> mLog;
    std::array<bool, 3> mButtons{true, true, false};
    bool mInputsEnabled = true;
    std::array<Chart, 2> mCharts;
    int mRepaintCount = 0;
    RunProgress mProgress;
    bool mVerify = false;
    bool mThorough = false;
    std::string mGpuReadings;
    std::vector<std::string> mDevices;
    int mChosenDevice = 0;
};
