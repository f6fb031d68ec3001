// A chart saved as a file: a bitmap (BMP, or PNG by the file name) or a
// 16-bit Windows Metafile, each rendered from the chart's own drawing.
#pragma once

#include <QSize>
#include <string>

class QChart;

namespace charts {

// Makes sure a QApplication exists for drawing: starts one on the offscreen
// platform when there is none. False (with the reason) when the process has
// an application that cannot draw.
bool EnsureDrawingApplication(std::string& error);

// Both render the chart at the given size. The bitmap is a BMP unless the
// file name's suffix names another image format (".png").
bool SaveBitmap(QChart& chart, QSize size, const std::string& path, std::string& error);
bool SaveMetafile(QChart& chart, QSize size, const std::string& path, std::string& error);

}  // namespace charts
