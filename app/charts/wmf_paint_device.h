// A paint device that records what a QPainter draws as a 16-bit Windows
// Metafile with the placeable header: pens, brushes, fonts, lines, polylines,
// polygons (paths are flattened), rectangles, text and images. Coordinates are
// kept at a finer grid than pixels so that anti-aliased drawing keeps its
// shape.
#pragma once

#include <QByteArray>
#include <QPaintDevice>
#include <QSize>
#include <memory>

class WmfPaintEngine;

class WmfPaintDevice : public QPaintDevice {
public:
    // The picture's size in pixels at 96 dots per inch.
    explicit WmfPaintDevice(QSize size);
    ~WmfPaintDevice() override;

    QPaintEngine* paintEngine() const override;

    // The whole file; complete once the painter has ended.
    QByteArray Bytes() const;

    // Metafile units per pixel.
    int Scale() const { return mScale; }
    QSize PixelSize() const { return mSize; }

protected:
    int metric(PaintDeviceMetric metric) const override;

private:
    QSize mSize;
    int mScale;
    std::unique_ptr<WmfPaintEngine> mEngine;
};
