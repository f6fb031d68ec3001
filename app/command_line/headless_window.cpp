/*
 * Holds in memory what a window would show, and turns one of its charts into a drawing only when a
 * save is asked for. Callers get an index from NewSeries or NewSideSeries and then add points
 * under it. The save methods go through BuildChart, which makes a new QChart from the stored data
 * each time. Since it changes none of that data, a chart can be saved repeatedly and can grow
 * between saves.
 */
#include "headless_window.h"

#include <QChart>
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "UnitMain.h"
#include "chart_files.h"
#include "chart_look.h"

HeadlessWindow::HeadlessWindow() {
    // Fields outside this list start as empty strings.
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
    // The index is the place in the vector, so the first series is 0. Series are only ever
    // appended, which keeps indexes handed out earlier valid.
    return static_cast<int>(ChartOf(chart).series.size()) - 1;
}

void HeadlessWindow::AddXY(WindowChart chart, int series, double x, double y, const std::string& label,
                           PointStyle style) {
    std::vector<Series>& all = ChartOf(chart).series;
    // A point for an index that NewSeries never returned is dropped without an error. The negative
    // test comes first because the cast would turn -1 into a huge number.
    if (series < 0 || static_cast<std::size_t>(series) >= all.size()) return;
    all[static_cast<std::size_t>(series)].push_back(Point{x, y, label, style.colour, style.throttled, style.ecc});
}

void HeadlessWindow::SetPoints(WindowChart chart, int series, const std::vector<WindowFace::ChartedPoint>& points) {
    std::vector<Series>& all = ChartOf(chart).series;
    if (series < 0 || static_cast<std::size_t>(series) >= all.size()) return;
    Series& replaced = all[static_cast<std::size_t>(series)];
    // The old points go but the series keeps its index and name; an empty list leaves an empty
    // series.
    replaced.clear();
    for (const WindowFace::ChartedPoint& p : points)
        replaced.push_back(Point{p.x, p.y, p.label, p.style.colour, p.style.throttled, p.style.ecc});
}

int HeadlessWindow::NewSideSeries(WindowChart chart, int runSeries, const std::string& axisTitle,
                                  const std::string& name) {
    std::vector<SideSeries>& side = ChartOf(chart).sideSeries;
    // The run index is stored unchecked. BuildChart still draws a side line whose run does not
    // exist, after all the runs.
    side.push_back({runSeries, axisTitle, name, {}});
    return static_cast<int>(side.size()) - 1;
}

void HeadlessWindow::AddSideXY(WindowChart chart, int sideSeries, double x, double y) {
    std::vector<SideSeries>& side = ChartOf(chart).sideSeries;
    if (sideSeries < 0 || static_cast<std::size_t>(sideSeries) >= side.size()) return;
    side[static_cast<std::size_t>(sideSeries)].points.emplace_back(x, y);
}

void HeadlessWindow::SetSeriesName(WindowChart chart, int series, const std::string& name) {
    Chart& data = ChartOf(chart);
    if (series < 0 || static_cast<std::size_t>(series) >= data.series.size()) return;
    // Names are stored apart from the series and may lag behind them. Naming series 2 of 4 grows
    // the list to 4, with empty entries for the unnamed ones.
    data.seriesNames.resize(data.series.size());
    data.seriesNames[static_cast<std::size_t>(series)] = name;
}

std::unique_ptr<QChart> HeadlessWindow::BuildChart(WindowChart chart, QSize& size, std::string& error) const {
    // Qt needs its application object before a chart can be made, so this comes first. On failure
    // size is left as it was.
    if (!charts::EnsureDrawingApplication(error)) return nullptr;
    const Chart& data = ChartOf(chart);
    // Lowest and highest x over the run series; it stays empty when there are no points. Side
    // lines do not widen it.
    std::optional<std::pair<double, double>> blocks;
    for (const Series& series : data.series) {
        for (const Point& p : series) {
            blocks =
                blocks ? std::pair{std::min(blocks->first, p.x), std::max(blocks->second, p.x)} : std::pair{p.x, p.x};
        }
    }
    // A set, because side lines with the same axis title count as one axis: three lines under two
    // titles give 2.
    std::set<std::string> sideAxes;
    for (const SideSeries& side : data.sideSeries) sideAxes.insert(side.axisTitle);
    // Both ends count, so x from 0 to 99 makes 100 blocks; a chart without points passes 0.
    size = charts::FileSize(blocks ? blocks->second - blocks->first + 1 : 0, static_cast<int>(sideAxes.size()));
    // About a column of points to a pixel of the file.
    std::unique_ptr<QChart> drawn = charts::MakeChart(chart, charts::DefaultLegendWidth, size.width());
    for (const std::string& line : data.titleLines) charts::AddTitleLine(*drawn, line);
    // Each side line right after its run's series, as the window added them,
    // so that the legend reads the same.
    const auto addSideSeries = [&](const SideSeries& side) {
        // The run's own series must already be in the drawing when this is called for an existing
        // run.
        const int index = charts::NewSideSeries(*drawn, side.runSeries, side.axisTitle, side.name);
        std::vector<charts::ChartPoint> points;
        points.reserve(side.points.size());
        for (const auto& [x, y] : side.points) points.push_back(charts::PointOf(x, y, SeriesOwnColour));
        charts::AddSidePoints(*drawn, index, points);
    };
    for (std::size_t s = 0; s < data.series.size(); ++s) {
        const int index = charts::NewSeries(*drawn);
        // Without a stored name the series keeps the one the drawing gave it.
        if (s < data.seriesNames.size() && !data.seriesNames[s].empty()) {
            charts::SetSeriesName(*drawn, index, data.seriesNames[s]);
        }
        std::vector<charts::ChartPoint> points;
        points.reserve(data.series[s].size());
        // The label of a point stays in memory and is not passed to the drawing.
        for (const Point& p : data.series[s])
            points.push_back(charts::PointOf(p.x, p.y, {p.colour, p.throttled, p.ecc}));
        charts::AddPoints(*drawn, index, points);
        for (const SideSeries& side : data.sideSeries) {
            // Compares the drawing's index with the stored run index, so both must count alike
            // from 0.
            if (side.runSeries == index) addSideSeries(side);
        }
    }
    // What the loop above could not match, such as a run index of -1, goes last so that no side
    // line is lost.
    for (const SideSeries& side : data.sideSeries) {
        if (side.runSeries < 0 || static_cast<std::size_t>(side.runSeries) >= data.series.size()) addSideSeries(side);
    }
    return drawn;
}

bool HeadlessWindow::SaveChartFiles(WindowChart chart, const std::vector<charts::ChartFileRequest>& files,
                                    std::string& error) {
    QSize size;
    const std::unique_ptr<QChart> drawn = BuildChart(chart, size, error);
    // A null chart skips the save, and error then holds the reason from BuildChart.
    return drawn && charts::SaveFiles(*drawn, size, files, error);
}

bool HeadlessWindow::SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) {
    QSize size;
    const std::unique_ptr<QChart> drawn = BuildChart(chart, size, error);
    return drawn && charts::SaveBitmap(*drawn, size, path, error);
}

bool HeadlessWindow::SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) {
    QSize size;
    const std::unique_ptr<QChart> drawn = BuildChart(chart, size, error);
    return drawn && charts::SaveMetafile(*drawn, size, path, error);
}
