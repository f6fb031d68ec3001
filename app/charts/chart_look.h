// The look of the window's two charts: axes, title lines, legend, palette,
// and the points of their series. The Qt window draws its charts with these;
// the headless window rebuilds a chart with them when it saves one.
#pragma once

#include <QColor>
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

// Where a chart keeps its legend and the key of its markers: in the window,
// the legend beside the plot and the key in a row under it; as the bitmap
// and the metafile have always held it, the legend beside the plot and no
// key; in a PNG image, the legend and the key in rows under the plot, which
// then takes the width. Charts are made for the window.
enum class ChartLayout { Window, Classic, Wide };
void SetLayout(QChart& chart, ChartLayout layout);
ChartLayout Layout(const QChart& chart);
// The key's words, in order: the markers the chart can draw.
std::vector<std::string> MarkerKey(const QChart& chart);
QColor MarkerColour(PointMark mark);

// Shows these blocks as bands across the plot, in place of those before;
// none: no band.
void Highlight(QChart& chart, std::vector<int> blocks);
std::vector<int> HighlightedBlocks(const QChart& chart);

// The colour of the right-hand axis of that title, its lines' and its
// title's; invalid without one.
QColor SideAxisColour(const QChart& chart, const std::string& axisTitle);

// The size a chart is saved at for this many blocks: the window's, wider
// (and a little taller) as blocks grow, up to a cap that keeps the metafile
// within its 16-bit coordinates; wider again for right-hand axes, so that
// the plot keeps its width and the left-hand axis its labels.
QSize FileSize(double blocks, int sideAxes = 0);
// The image a chart of that size is drawn in, in the layout: taller for the
// rows under a wide layout's plot.
QSize ImageSize(QSize chartSize, ChartLayout layout);

std::vector<std::string> TitleLines(const QChart& chart);
void AddTitleLine(QChart& chart, const std::string& line);
void ClearTitleLines(QChart& chart);

// A new line series in the palette's next colour; returns its index.
int NewSeries(QChart& chart);
// The runs' series, without the side lines.
int SeriesCount(const QChart& chart);
// The series' entry in the legend, "Run <n>" unless named otherwise.
void SetSeriesName(QChart& chart, int series, const std::string& name);
// The series' line in this colour rather than the palette's.
void SetSeriesColour(QChart& chart, int series, ChartColour colour);
// Whether the legend has an entry for the series (it has one as made).
void ShowInLegend(QChart& chart, int series, bool shown);
// The legend's entries, in order, without those of series left out of it.
std::vector<std::string> LegendEntries(const QChart& chart);
// A point of its own colour is a block with errors: drawn in its colour on
// the line and marked faulty over the plot; a throttled one is marked so.
void AddXY(QChart& chart, int series, double x, double y, PointStyle style);
ChartPoint PointOf(double x, double y, PointStyle style);
// Many points at once, the line and the axes updated once for all of them:
// the same chart as adding them one by one.
void AddPoints(QChart& chart, int series, const std::vector<ChartPoint>& points);
// The series' points replaced by these, the line and the axes updated once.
void SetPoints(QChart& chart, int series, const std::vector<ChartPoint>& points);
// What the chart marks over the plot for the series.
std::vector<ChartMarker> Markers(const QChart& chart, int series);

// A line of another quantity beside a run's series (WindowFace::
// NewSideSeries): on the right-hand axis of that title, made for the first
// line that asks for it, in the axis's own colour and dashes. Its
// index among the side lines, which SeriesCount and the runs' indices leave
// out.
int NewSideSeries(QChart& chart, int runSeries, const std::string& axisTitle, const std::string& name);
int SideSeriesCount(const QChart& chart);
// The right-hand axes' titles, in the order they were made.
std::vector<std::string> SideAxisTitles(const QChart& chart);
void AddSidePoints(QChart& chart, int sideSeries, const std::vector<ChartPoint>& points);
// The points the side line draws.
std::vector<ChartPoint> SideLine(const QChart& chart, int sideSeries);

}  // namespace charts
