#include "chart_files.h"

#include <QApplication>
#include <QBuffer>
#include <QChart>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <map>

#include "chart_look.h"
#include "whole_file.h"
#include "wmf_paint_device.h"

namespace charts {
namespace {

// A PNG image is laid out for a reader at a glance; the bitmap and the
// metafile keep the layout they have always had.
ChartLayout LayoutFor(const std::string& path, ChartFileKind kind) {
    if (kind == ChartFileKind::Metafile) return ChartLayout::Classic;
    return QFileInfo(QString::fromStdString(path)).suffix().toLower() == QStringLiteral("png") ? ChartLayout::Wide
                                                                                               : ChartLayout::Classic;
}

// Renders the chart alone, at the given size and in the layout, into any
// paint device. A chart shown in a window gets its own layout back.
void RenderChart(QChart& chart, QSize size, ChartLayout layout, QPaintDevice& device) {
    std::unique_ptr<QGraphicsScene> ownScene;
    if (chart.scene() == nullptr) {
        ownScene = std::make_unique<QGraphicsScene>();
        ownScene->addItem(&chart);
    }
    const QRectF previous = chart.geometry();
    const ChartLayout previousLayout = Layout(chart);
    const QRectF target(0, 0, size.width(), size.height());
    chart.setGeometry(QRectF(chart.pos(), target.size()));
    SetLayout(chart, layout);
    // Title and series changes are laid out on a later event; the file must
    // show them now.
    if (QGraphicsLayout* items = chart.layout()) items->activate();
    QPainter painter(&device);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    chart.scene()->render(&painter, target, chart.mapRectToScene(QRectF(QPointF(0, 0), target.size())),
                          Qt::IgnoreAspectRatio);
    painter.end();
    if (ownScene) {
        ownScene->removeItem(&chart);
    } else {
        SetLayout(chart, previousLayout);
        chart.setGeometry(previous);
    }
}

QImage RenderImage(QChart& chart, QSize chartSize, ChartLayout layout) {
    const QSize size = ImageSize(chartSize, layout);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    RenderChart(chart, size, layout, image);
    return image;
}

// BMP, unless the file name asks for another format the writer knows.
// Encoded in memory first, so that the file is written by the one writer of
// whole files.
bool WriteImage(const QImage& image, const std::string& path, std::string& error) {
    QByteArray format = QFileInfo(QString::fromStdString(path)).suffix().toLower().toLatin1();
    if (!QImageWriter::supportedImageFormats().contains(format)) format = "bmp";
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image)) {
        error = "cannot write " + path + ": " + writer.errorString().toStdString();
        return false;
    }
    return WriteWholeFile(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), error);
}

}  // namespace

bool EnsureDrawingApplication(std::string& error) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) return true;
    if (QCoreApplication::instance() != nullptr) {
        error = "the program's application object cannot draw charts";
        return false;
    }
    // Lives for the rest of the process, like any program's application.
    static int argc = 3;
    static char name[] = "veloria", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static QApplication* const application = new QApplication(argc, argv);
    return application != nullptr;
}

bool SaveBitmap(QChart& chart, QSize size, const std::string& path, std::string& error) {
    return WriteImage(RenderImage(chart, size, LayoutFor(path, ChartFileKind::Bitmap)), path, error);
}

bool SaveMetafile(QChart& chart, QSize size, const std::string& path, std::string& error) {
    WmfPaintDevice device(size);
    RenderChart(chart, size, ChartLayout::Classic, device);
    const QByteArray bytes = device.Bytes();
    return WriteWholeFile(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), error);
}

bool SaveFiles(QChart& chart, QSize size, const std::vector<ChartFileRequest>& files, std::string& error) {
    // One drawing for all the bitmaps of a layout, whatever their formats.
    std::map<ChartLayout, QImage> images;
    for (const ChartFileRequest& file : files) {
        const ChartLayout layout = LayoutFor(file.path, file.kind);
        if (file.kind == ChartFileKind::Bitmap && !images.contains(layout))
            images[layout] = RenderImage(chart, size, layout);
        const bool saved = file.kind == ChartFileKind::Bitmap ? WriteImage(images[layout], file.path, error)
                                                              : SaveMetafile(chart, size, file.path, error);
        if (!saved) return false;
    }
    return true;
}

}  // namespace charts
