#include "chart_files.h"

#include <QApplication>
#include <QChart>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include "wmf_paint_device.h"

namespace charts {
namespace {

// Renders the chart alone, at the given size, into any paint device.
void RenderChart(QChart& chart, QSize size, QPaintDevice& device) {
    std::unique_ptr<QGraphicsScene> ownScene;
    if (chart.scene() == nullptr) {
        ownScene = std::make_unique<QGraphicsScene>();
        ownScene->addItem(&chart);
    }
    const QRectF previous = chart.geometry();
    const QRectF target(0, 0, size.width(), size.height());
    chart.setGeometry(QRectF(chart.pos(), target.size()));
    // Title and series changes are laid out on a later event; the file must
    // show them now.
    if (QGraphicsLayout* layout = chart.layout()) layout->activate();
    QPainter painter(&device);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    chart.scene()->render(&painter, target, chart.mapRectToScene(QRectF(QPointF(0, 0), target.size())),
                          Qt::IgnoreAspectRatio);
    painter.end();
    if (ownScene) {
        ownScene->removeItem(&chart);
    } else {
        chart.setGeometry(previous);
    }
}

// Writes through a temporary file in the same folder, renamed over the old
// file only once all of it is written; the system's reason on failure.
template <typename Write>
bool WriteWhole(const std::string& path, std::string& error, Write write) {
    QSaveFile file(QString::fromStdString(path));
    // Unbuffered: a buffered write that fails loses the system's reason, and
    // the save file would not know that it failed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = file.errorString().toStdString();
        return false;
    }
    std::string writeError;
    if (!write(file, writeError)) {
        // A write the system cut short gives no reason; the next one, at the
        // same place, does. The writer's own words are for the rest.
        if (file.error() == QFileDevice::NoError) file.write("", 1);
        error = file.error() != QFileDevice::NoError ? file.errorString().toStdString() : writeError;
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        error = file.errorString().toStdString();
        return false;
    }
    return true;
}

QImage RenderImage(QChart& chart, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    RenderChart(chart, size, image);
    return image;
}

// BMP, unless the file name asks for another format the writer knows.
bool WriteImage(const QImage& image, const std::string& path, std::string& error) {
    QByteArray format = QFileInfo(QString::fromStdString(path)).suffix().toLower().toLatin1();
    if (!QImageWriter::supportedImageFormats().contains(format)) format = "bmp";
    return WriteWhole(path, error, [&](QSaveFile& file, std::string& reason) {
        QImageWriter writer(&file, format);
        if (writer.write(image) && file.flush()) return true;
        reason = writer.errorString().toStdString();
        return false;
    });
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
    return WriteImage(RenderImage(chart, size), path, error);
}

bool SaveMetafile(QChart& chart, QSize size, const std::string& path, std::string& error) {
    WmfPaintDevice device(size);
    RenderChart(chart, size, device);
    const QByteArray bytes = device.Bytes();
    return WriteWhole(path, error, [&](QSaveFile& file, std::string& reason) {
        if (file.write(bytes) == bytes.size() && file.flush()) return true;
        reason = file.errorString().toStdString();
        return false;
    });
}

bool SaveFiles(QChart& chart, QSize size, const std::vector<ChartFileRequest>& files, std::string& error) {
    // One drawing for all the bitmaps, whatever their formats.
    QImage image;
    for (const ChartFileRequest& file : files) {
        std::string reason;
        if (file.kind == ChartFileKind::Bitmap && image.isNull()) image = RenderImage(chart, size);
        const bool saved = file.kind == ChartFileKind::Bitmap ? WriteImage(image, file.path, reason)
                                                              : SaveMetafile(chart, size, file.path, reason);
        if (!saved) {
            error = file.path + ": " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace charts
