// The look of the window's two charts: axes, title lines, legend, palette,
// and the points of their series. The Qt window draws its charts with these;
// the headless window rebuilds a chart with them when it saves one.
#pragma once

#include <QSize>
#include <memory>
#include <string>
#include <vector>

#include "chart_columns.h"
#include "window_face.h"

class QChart;

namespace charts {

// The on-screen size of a chart in the window as it opens, used where there
// is no screen.
inline constexpr int DefaultChartWidth = 624;
inline constexpr int DefaultChartHeight = 343;
// Room for the legend's entries ("Run 10") beside the plot area.
inline constexpr int DefaultLegendWidth = 80;
// The most columns a series' line holds in the window: about one a pixel of
// a wide window, so that adding a point costs the same all run long.
inline constexpr int DefaultColumns = 512;

// A chart set up as both charts of the window are: two-dimensional, framed
// title with no text, legend at the top of the right side, the palette, and
// the two axis titles. Its series' lines hold at most `columns` columns of
// points (see SeriesColumns). Needs a QApplication.
std::unique_ptr<QChart> MakeChart(WindowChart which, int legendWidth = DefaultLegendWidth,
                                  int columns = DefaultColumns);

// The size a chart is saved at for this many blocks: the window's, wider
// (and a little taller) as blocks grow, up to a cap that keeps the metafile
// within its 16-bit coordinates.
QSize FileSize(double blocks);

std::vector<std::string> TitleLines(const QChart& chart);
void AddTitleLine(QChart& chart, const std::string& line);
void ClearTitleLines(QChart& chart);

// A new line series in the palette's next colour; returns its index.
int NewSeries(QChart& chart);
int SeriesCount(const QChart& chart);
// The series' entry in the legend, "Run <n>" unless named otherwise.
void SetSeriesName(QChart& chart, int series, const std::string& name);
// A point of its own colour is a block with errors: drawn in its colour on
// the line and marked faulty over the plot.
void AddXY(QChart& chart, int series, double x, double y, ChartColour colour);
ChartPoint PointOf(double x, double y, ChartColour colour);
// Many points at once, the line and the axes updated once for all of them:
// the same chart as adding them one by one.
void AddPoints(QChart& chart, int series, const std::vector<ChartPoint>& points);
// What the chart marks over the plot for the series.
std::vector<ChartMarker> Markers(const QChart& chart, int series);

}  // namespace charts
