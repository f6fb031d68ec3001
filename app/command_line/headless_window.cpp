#include "headless_window.h"

#include <QChart>

#include "chart_files.h"
#include "chart_look.h"

HeadlessWindow::HeadlessWindow() {
    for (WindowField field : {WindowField::MemoryBlockSize, WindowField::Rounds, WindowField::EstimatedBandwidth}) {
        mFields[static_cast<std::size_t>(field)] = FieldDefaultText(field);
    }
}

std::string HeadlessWindow::FieldText(WindowField field) const { return mFields[static_cast<std::size_t>(field)]; }

void HeadlessWindow::SetFieldText(WindowField field, const std::string& text) {
    mFields[static_cast<std::size_t>(field)] = text;
}

void HeadlessWindow::AppendLogLine(const std::string& line) { mLog.push_back(line); }

void HeadlessWindow::SetButtonEnabled(WindowButton button, bool enabled) {
    mButtons[static_cast<std::size_t>(button)] = enabled;
}

void HeadlessWindow::AddTitleLine(WindowChart chart, const std::string& line) {
    ChartOf(chart).titleLines.push_back(line);
}

int HeadlessWindow::NewSeries(WindowChart chart) {
    ChartOf(chart).series.emplace_back();
    return static_cast<int>(ChartOf(chart).series.size()) - 1;
}

void HeadlessWindow::AddXY(WindowChart chart, int series, double x, double y, const std::string& label,
                           ChartColour colour) {
    std::vector<Series>& all = ChartOf(chart).series;
    if (series < 0 || static_cast<std::size_t>(series) >= all.size()) return;
    all[static_cast<std::size_t>(series)].push_back(Point{x, y, label, colour});
}

void HeadlessWindow::SetSeriesName(WindowChart chart, int series, const std::string& name) {
    Chart& data = ChartOf(chart);
    if (series < 0 || static_cast<std::size_t>(series) >= data.series.size()) return;
    data.seriesNames.resize(data.series.size());
    data.seriesNames[static_cast<std::size_t>(series)] = name;
}

// Rebuilds the chart as the window would show it, then saves that.
template <typename Save>
bool HeadlessWindow::SaveChart(WindowChart chart, const std::string& path, std::string& error, Save save) {
    if (!charts::EnsureDrawingApplication(error)) return false;
    const std::unique_ptr<QChart> drawn = charts::MakeChart(chart);
    const Chart& data = ChartOf(chart);
    for (const std::string& line : data.titleLines) charts::AddTitleLine(*drawn, line);
    for (std::size_t s = 0; s < data.series.size(); ++s) {
        const int index = charts::NewSeries(*drawn);
        if (s < data.seriesNames.size() && !data.seriesNames[s].empty()) {
            charts::SetSeriesName(*drawn, index, data.seriesNames[s]);
        }
        for (const Point& p : data.series[s]) charts::AddXY(*drawn, index, p.x, p.y, p.colour);
    }
    return save(*drawn, QSize(charts::DefaultChartWidth, charts::DefaultChartHeight), path, error);
}

bool HeadlessWindow::SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) {
    return SaveChart(chart, path, error, charts::SaveBitmap);
}

bool HeadlessWindow::SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) {
    return SaveChart(chart, path, error, charts::SaveMetafile);
}
