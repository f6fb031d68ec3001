// The look of the window's two charts: axes, title lines, legend, palette,
// and the points of their series. The Qt window draws its charts with these;
// the headless window rebuilds a chart with them when it saves one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "window_face.h"

class QChart;

namespace charts {

// The on-screen size of a chart in the window as it opens, used where there
// is no screen.
inline constexpr int DefaultChartWidth = 624;
inline constexpr int DefaultChartHeight = 343;
// Room for the legend's entries ("Run 10") beside the plot area.
inline constexpr int DefaultLegendWidth = 80;

// A chart set up as both charts of the window are: two-dimensional, framed
// title with no text, legend at the top of the right side, the palette, and
// the two axis titles. Needs a QApplication.
std::unique_ptr<QChart> MakeChart(WindowChart which, int legendWidth = DefaultLegendWidth);

std::vector<std::string> TitleLines(const QChart& chart);
void AddTitleLine(QChart& chart, const std::string& line);
void ClearTitleLines(QChart& chart);

// A new line series in the palette's next colour; returns its index.
int NewSeries(QChart& chart);
int SeriesCount(const QChart& chart);
// The series' entry in the legend, "Run <n>" unless named otherwise.
void SetSeriesName(QChart& chart, int series, const std::string& name);
void AddXY(QChart& chart, int series, double x, double y, ChartColour colour);

}  // namespace charts
