// A chart saved as a file: a bitmap (BMP, or PNG by the file name) or a
// 16-bit Windows Metafile, each rendered from the chart's own drawing, in
// memory, then written whole or not at all (WriteWholeFile).
#pragma once

#include <QSize>
#include <string>
#include <vector>

class QChart;

namespace charts {

enum class ChartFileKind { Bitmap, Metafile };
struct ChartFileRequest {
    ChartFileKind kind;
    std::string path;
};

// Makes sure a QApplication exists for drawing: starts one on the offscreen
// platform when there is none. False (with the reason) when the process has
// an application that cannot draw.
bool EnsureDrawingApplication(std::string& error);

// Both render the chart at the given size. The bitmap is a BMP unless the
// file name's suffix names another image format (".png"); a PNG image is
// laid out for a reader at a glance (ChartLayout::Wide, ImageSize), the
// BMP and the metafile as they have always been (ChartLayout::Classic). On failure the
// error names the file and the reason, as WriteWholeFile's do ("cannot
// write <path>: No space left on device").
bool SaveBitmap(QChart& chart, QSize size, const std::string& path, std::string& error);
bool SaveMetafile(QChart& chart, QSize size, const std::string& path, std::string& error);
// Each file in turn, stopping at the first that fails, whose error it gives.
bool SaveFiles(QChart& chart, QSize size, const std::vector<ChartFileRequest>& files, std::string& error);

}  // namespace charts
