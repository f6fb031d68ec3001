// The look of the window's two charts and the two files a chart is saved to.
// The Qt window draws its charts with these; the headless window rebuilds a
// chart with them when it has to save one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QSize>

#include "window_face.h"

class QChart;

namespace chart_drawing {

// The on-screen size of a chart in the window as it opens, used where there
// is no screen.
inline constexpr int DefaultChartWidth = 624;
inline constexpr int DefaultChartHeight = 343;

// Makes sure a QApplication exists for drawing: starts one on the offscreen
// platform when there is none. False (with the reason) when the process has
// an application that cannot draw.
bool EnsureDrawingApplication(std::string& error);

// A chart set up as both charts of the window are: two-dimensional, framed
// title with no text, legend at the top of the right side, the palette, and
// the two axis titles. Needs a QApplication.
std::unique_ptr<QChart> MakeChart(WindowChart which);

std::vector<std::string> TitleLines(const QChart& chart);
void AddTitleLine(QChart& chart, const std::string& line);

// A new line series in the palette's next colour; returns its index.
int NewSeries(QChart& chart);
int SeriesCount(const QChart& chart);
void AddXY(QChart& chart, int series, double x, double y, ChartColour colour);

// Both render the chart's own drawing at the given size. The bitmap is a
// BMP unless the file name's suffix names another image format (".png").
bool SaveBitmap(QChart& chart, QSize size, const std::string& path, std::string& error);
bool SaveMetafile(QChart& chart, QSize size, const std::string& path, std::string& error);

}  // namespace chart_drawing
