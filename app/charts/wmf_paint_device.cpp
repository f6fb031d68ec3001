/*
 * Turns what a QPainter draws into a 16-bit Windows metafile with a placeable header. The device
 * fixes the size and the units per pixel; its engine copies the painter's state as it changes and
 * makes metafile pens, brushes and fonts of it only when something is drawn. Most shapes pass
 * through one path routine that fills, then outlines, and does its own clipping, while simple
 * rectangles, text and images have records of their own. The headers need totals known only at the
 * end, so the bytes are put together when painting ends and are empty before that.
 */
#include "wmf_paint_device.h"

#include <QFontInfo>
#include <QImage>
#include <QPaintEngine>
#include <QPainterPath>
#include <QPixmap>
#include <QTextItem>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace {

constexpr int DotsPerInch = 96;
// Metafile units per pixel, as long as the picture fits 16-bit coordinates.
constexpr int PreferredScale = 10;

// Record functions of the 16-bit metafile format.
enum WmfFunction : std::uint16_t {
    META_EOF = 0x0000,
    META_SETBKMODE = 0x0102,
    META_SETMAPMODE = 0x0103,
    META_SETPOLYFILLMODE = 0x0106,
    META_SETTEXTCOLOR = 0x0209,
    META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C,
    META_SETTEXTALIGN = 0x012E,
    META_SELECTOBJECT = 0x012D,
    META_DELETEOBJECT = 0x01F0,
    META_RECTANGLE = 0x041B,
    META_TEXTOUT = 0x0521,
    META_POLYGON = 0x0324,
    META_POLYLINE = 0x0325,
    META_POLYPOLYGON = 0x0538,
    META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEFONTINDIRECT = 0x02FB,
    META_CREATEBRUSHINDIRECT = 0x02FC,
    META_STRETCHDIB = 0x0F43,
};

constexpr std::uint16_t TRANSPARENT_MODE = 1;
constexpr std::uint16_t MM_ANISOTROPIC = 8;
constexpr std::uint16_t ALTERNATE = 1;
constexpr std::uint16_t WINDING = 2;
constexpr std::uint16_t TA_BASELINE = 24;
constexpr std::uint16_t BS_SOLID = 0;
constexpr std::uint16_t BS_NULL = 1;
constexpr std::uint16_t BS_HATCHED = 2;
constexpr std::uint16_t PS_NULL = 5;
constexpr std::uint32_t SRCCOPY = 0x00CC0020;
constexpr std::uint32_t PlaceableKey = 0x9AC6CDD7;
// Includes the closing zero, so a face name has at most 31 characters.
constexpr int FaceNameBytes = 32;
// Point counts and text lengths are stored in one 16-bit word, and these caps keep them well
// within it.
constexpr qsizetype MaxPointsPerRecord = 8192;
constexpr qsizetype MaxTextBytes = 8192;

struct PenStyleEntry {
    Qt::PenStyle qt;
    std::uint16_t wmf;
};
// A pen style without an entry, such as a custom dash pattern, is drawn solid by SelectPen.
constexpr std::array<PenStyleEntry, 5> PenStyles = {{
    // clang-format off
    {Qt::SolidLine, 0}, {Qt::DashLine, 1}, {Qt::DotLine, 2}, {Qt::DashDotLine, 3}, {Qt::DashDotDotLine, 4},
    // clang-format on
}};

struct HatchEntry {
    Qt::BrushStyle qt;
    std::uint16_t hatch;
};
// Patterns without an entry, the dense ones among them, are filled with the plain colour by
// SelectBrush.
constexpr std::array<HatchEntry, 6> Hatches = {{
    // clang-format off
    {Qt::HorPattern, 0}, {Qt::VerPattern, 1}, {Qt::FDiagPattern, 2},
    {Qt::BDiagPattern, 3}, {Qt::CrossPattern, 4}, {Qt::DiagCrossPattern, 5},
    // clang-format on
}};

using Words = std::vector<std::uint16_t>;

// Low byte first whatever the machine's own byte order, as the format asks.
void PutWord(QByteArray& bytes, std::uint16_t value) {
    bytes.append(static_cast<char>(value & 0xFF));
    bytes.append(static_cast<char>(value >> 8));
}

void PutLong(QByteArray& bytes, std::uint32_t value) {
    PutWord(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
    PutWord(bytes, static_cast<std::uint16_t>(value >> 16));
}

// Clamps instead of wrapping, so 40000 becomes 32767 and not a negative coordinate. Negative
// values keep their two's complement bits: -1 is stored as 0xFFFF.
std::uint16_t Short(int value) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(value, SHRT_MIN, SHRT_MAX)));
}

// A colour as the metafile's 0x00BBGGRR, after laying any translucency over
// white paper (the format has no alpha).
std::uint32_t ColourRef(const QColor& colour, qreal opacity) {
    const qreal alpha = std::clamp(colour.alphaF() * opacity, 0.0, 1.0);
    const auto over = [alpha](int channel) {
        return static_cast<std::uint32_t>(std::lround(channel * alpha + 255 * (1 - alpha)));
    };
    // Shifts bind tighter than the or, so red ends up in the lowest byte: opaque red is 0x0000FF.
    return over(colour.red()) | over(colour.green()) << 8 | over(colour.blue()) << 16;
}

void PutColour(Words& words, std::uint32_t ref) {
    words.push_back(static_cast<std::uint16_t>(ref & 0xFFFF));
    words.push_back(static_cast<std::uint16_t>(ref >> 16));
}

// Packs bytes so that PutWord later writes them in their first order. An odd length is filled up
// with a zero byte, since records are counted in whole words.
void PutBytes(Words& words, const QByteArray& bytes) {
    for (qsizetype i = 0; i < bytes.size(); i += 2) {
        const auto low = static_cast<std::uint8_t>(bytes[i]);
        const auto high = i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) : std::uint8_t{0};
        words.push_back(static_cast<std::uint16_t>(low | high << 8));
    }
}

bool Invisible(const QColor& colour, qreal opacity) { return colour.alpha() == 0 || opacity <= 0; }

// Cuts a polyline to a rectangle; each visible stretch becomes one run.
std::vector<QPolygonF> ClipPolyline(const QPolygonF& line, const QRectF& clip) {
    std::vector<QPolygonF> runs;
    QPolygonF run;
    // A single point draws no line, so a run shorter than two points is dropped.
    const auto flush = [&] {
        if (run.size() >= 2) runs.push_back(run);
        run.clear();
    };
    for (qsizetype i = 0; i + 1 < line.size(); ++i) {
        // Liang-Barsky: the part of the segment inside the rectangle.
        const QPointF a = line[i], b = line[i + 1];
        const qreal dx = b.x() - a.x(), dy = b.y() - a.y();
        qreal t0 = 0, t1 = 1;
        // One pair for each side: p tells whether the segment heads into (negative) or out of
        // (positive) that side, and q how far the start lies inside it.
        const std::array<std::pair<qreal, qreal>, 4> sides = {{
            {-dx, a.x() - clip.left()},
            {dx, clip.right() - a.x()},
            {-dy, a.y() - clip.top()},
            {dy, clip.bottom() - a.y()},
        }};
        bool visible = true;
        for (const auto& [p, q] : sides) {
            // The segment runs along this side, so it never crosses it: it is wholly outside if q
            // is negative, and otherwise this side does not limit it.
            if (p == 0) {
                if (q < 0) visible = false;
            } else if (p < 0) {
                t0 = std::max(t0, q / p);
            } else {
                t1 = std::min(t1, q / p);
            }
        }
        // The entry comes after the exit, so the segment misses the rectangle and the run before
        // it ends here.
        if (!visible || t0 > t1) {
            flush();
            continue;
        }
        const QPointF from = a + QPointF(dx, dy) * t0, to = a + QPointF(dx, dy) * t1;
        // A start that differs from the run's last point means the line left the rectangle in
        // between, so a new run begins.
        if (run.isEmpty() || run.last() != from) {
            flush();
            run << from;
        }
        run << to;
        // The line leaves the rectangle within this segment. With a clip from x = 0 to 10, a
        // segment from (0, 5) to (20, 5) gives t1 = 0.5 and ends the run at (10, 5).
        if (t1 < 1) flush();
    }
    flush();
    return runs;
}

}  // namespace

// Claims all features, so QPainter hands over transforms, gradients and opacity as they are and
// this class has to map or simplify them itself. The using lines keep the base's integer overloads
// visible, which the floating-point overrides would otherwise hide.
class WmfPaintEngine : public QPaintEngine {
public:
    WmfPaintEngine(QSize size, int scale) : QPaintEngine(AllFeatures), mSize(size), mScale(scale) {}

    using QPaintEngine::drawLines;
    using QPaintEngine::drawPolygon;
    using QPaintEngine::drawRects;

    // Empty from begin until end has put the file together.
    QByteArray Bytes() const { return mFile; }

    // Clears the records, the object table and what the metafile has selected, so a second
    // painting on the same device starts a new file.
    bool begin(QPaintDevice*) override {
        mRecords.clear();
        mFile.clear();
        mMaxRecordWords = 0;
        mObjects.clear();
        mMaxObjects = 0;
        mPen = mBrush = mFont = Selected{};
        // No value means the file has not set it yet, so the first use writes a record whatever
        // the value is.
        mFillMode = mTextColour = std::nullopt;
        mTransform = QTransform();
        mClip.reset();
        mClipEnabled = false;
        mOpacity = 1;
        Record(META_SETMAPMODE, {MM_ANISOTROPIC});
        Record(META_SETWINDOWORG, {0, 0});
        // Parameters go in the format's order, the last argument first: height before width here,
        // and y before x in the records below.
        Record(META_SETWINDOWEXT, {Short(mSize.height() * mScale), Short(mSize.width() * mScale)});
        Record(META_SETBKMODE, {TRANSPARENT_MODE});
        Record(META_SETTEXTALIGN, {TA_BASELINE});
        return true;
    }

    bool end() override {
        // Must be recorded before the sizes are taken, as the end record counts towards the total
        // length and the largest record.
        Record(META_EOF, {});
        const int width = mSize.width() * mScale, height = mSize.height() * mScale;
        // Placeable header, its checksum the XOR of its first ten words.
        QByteArray placeable;
        PutLong(placeable, PlaceableKey);
        PutWord(placeable, 0);
        for (int v : {0, 0, width, height}) PutWord(placeable, Short(v));
        // Units per inch give the picture its physical size: at 10 units a pixel this is 960, so
        // 624 pixels are 6240 units, or 6.5 inches.
        PutWord(placeable, static_cast<std::uint16_t>(DotsPerInch * mScale));
        PutLong(placeable, 0);
        std::uint16_t checksum = 0;
        // Covers the 20 bytes written so far, so a field added above would have to change this
        // bound too.
        for (int i = 0; i < 20; i += 2) {
            checksum ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(placeable[i]) |
                                                   static_cast<std::uint8_t>(placeable[i + 1]) << 8);
        }
        PutWord(placeable, checksum);

        constexpr std::uint16_t HeaderWords = 9;
        mFile = placeable;
        PutWord(mFile, 1);  // a metafile in memory, not on disk
        PutWord(mFile, HeaderWords);
        PutWord(mFile, 0x0300);
        // Counted in 16-bit words from this header on; the placeable header in front is left out.
        PutLong(mFile, static_cast<std::uint32_t>(HeaderWords + mRecords.size() / 2));
        PutWord(mFile, static_cast<std::uint16_t>(mMaxObjects));
        PutLong(mFile, mMaxRecordWords);
        PutWord(mFile, 0);
        mFile.append(mRecords);
        return true;
    }

    // Only remembers the state. Records are written when something is drawn, so changes that are
    // never used cost nothing in the file.
    void updateState(const QPaintEngineState& changed) override {
        const DirtyFlags flags = changed.state();
        if (flags & DirtyPen) mQtPen = changed.pen();
        if (flags & DirtyBrush) mQtBrush = changed.brush();
        if (flags & DirtyFont) mQtFont = changed.font();
        if (flags & DirtyOpacity) mOpacity = changed.opacity();
        // Before the clip, because SetClip maps the new clip path through the current transform.
        if (flags & DirtyTransform) mTransform = changed.transform();
        if (flags & DirtyClipPath) SetClip(changed.clipPath(), changed.clipOperation());
        if (flags & DirtyClipRegion) {
            QPainterPath path;
            path.addRegion(changed.clipRegion());
            SetClip(path, changed.clipOperation());
        }
        if (flags & DirtyClipEnabled) mClipEnabled = changed.isClipEnabled();
    }

    void drawPath(const QPainterPath& path) override { Draw(path, true); }

    // Points given as a polyline stay open and are never filled; the other modes are closed so
    // that the outline includes the last side.
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        QPainterPath path;
        path.addPolygon(QPolygonF(QList<QPointF>(points, points + count)));
        if (mode != PolylineMode) path.closeSubpath();
        path.setFillRule(mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
        Draw(path, mode != PolylineMode);
    }

    // Each line becomes a path of its own, so lines that meet are not joined into one polyline.
    void drawLines(const QLineF* lines, int count) override {
        for (int i = 0; i < count; ++i) {
            QPainterPath path(lines[i].p1());
            path.lineTo(lines[i].p2());
            Draw(path, false);
        }
    }

    void drawRects(const QRectF* rects, int count) override {
        for (int i = 0; i < count; ++i) {
            const QRectF device = mTransform.mapRect(rects[i]);
            const bool axisAligned = mTransform.type() <= QTransform::TxScale;
            // The rectangle record can be neither rotated nor cut, so it serves only when the
            // transform at most moves and scales and the whole rectangle lies within the clip.
            // Otherwise the rectangle goes the general way as a path.
            if (axisAligned && (!ClipRect() || ClipRect()->contains(device))) {
                const bool stroked = SelectPen();
                const bool filled = SelectBrush();
                // Both selections are made before this test, as either the outline or the filling
                // alone is reason enough to draw.
                if (!stroked && !filled) continue;
                Record(META_RECTANGLE,
                       {Unit(device.bottom()), Unit(device.right()), Unit(device.top()), Unit(device.left())});
            } else {
                QPainterPath path;
                path.addRect(rects[i]);
                Draw(path, true);
            }
        }
    }

    void drawTextItem(const QPointF& p, const QTextItem& textItem) override {
        // The text is stored one byte a character; what Latin-1 lacks cannot be kept.
        const QByteArray text = textItem.text().toLatin1().left(MaxTextBytes);
        if (text.isEmpty() || Invisible(mQtPen.color(), mOpacity)) return;
        const QPointF at = mTransform.map(p);
        // Text is not cut at the clip: it is drawn whole or left out, depending on where its
        // baseline starts.
        if (ClipRect() && !ClipRect()->contains(at)) return;
        SelectFont(textItem.font());
        const std::uint32_t colour = ColourRef(mQtPen.color(), mOpacity);
        // The text colour is a setting and not an object, so it is written again only when it
        // changes.
        if (mTextColour != colour) {
            Words words;
            PutColour(words, colour);
            Record(META_SETTEXTCOLOR, words);
            mTextColour = colour;
        }
        Words words{static_cast<std::uint16_t>(text.size())};
        PutBytes(words, text);
        words.push_back(Unit(at.y()));
        words.push_back(Unit(at.x()));
        Record(META_TEXTOUT, words);
    }

    void drawPixmap(const QRectF& r, const QPixmap& pixmap, const QRectF& source) override {
        drawImage(r, pixmap.toImage(), source, Qt::AutoColor);
    }

    void drawImage(const QRectF& r, const QImage& image, const QRectF& source, Qt::ImageConversionFlags) override {
        // Whole source pixels that lie within the image; with none left there is nothing to write.
        const QRect part = source.toAlignedRect().intersected(image.rect());
        if (part.isEmpty()) return;
        // Laid over white, as everything translucent here is.
        QImage paper(part.size(), QImage::Format_RGB888);
        paper.fill(Qt::white);
        {
            QPainter onto(&paper);
            onto.setOpacity(mOpacity);
            onto.drawImage(QPoint(0, 0), image, part);
        }
        // Rows of a device-independent bitmap are padded to a multiple of four bytes: 5 pixels
        // take 15 bytes and are stored in 16.
        const int rowBytes = (paper.width() * 3 + 3) & ~3;
        QByteArray dib;
        PutLong(dib, 40);  // BITMAPINFOHEADER
        PutLong(dib, static_cast<std::uint32_t>(paper.width()));
        PutLong(dib, static_cast<std::uint32_t>(paper.height()));
        PutWord(dib, 1);
        PutWord(dib, 24);
        // The remaining six header fields are zero except the second, the size of the pixel data.
        for (int i = 0; i < 6; ++i) PutLong(dib, i == 1 ? static_cast<std::uint32_t>(rowBytes * paper.height()) : 0);
        // A positive height in the header means the rows are stored from the bottom up.
        for (int y = paper.height() - 1; y >= 0; --y) {
            const uchar* row = paper.constScanLine(y);
            QByteArray line(rowBytes, '\0');
            for (int x = 0; x < paper.width(); ++x) {
                // Swaps red and blue: the image holds RGB and the bitmap wants BGR.
                line[x * 3] = static_cast<char>(row[x * 3 + 2]);
                line[x * 3 + 1] = static_cast<char>(row[x * 3 + 1]);
                line[x * 3 + 2] = static_cast<char>(row[x * 3]);
            }
            dib.append(line);
        }
        const QRectF device = mTransform.mapRect(r);
        Words words;
        PutColour(words, SRCCOPY);
        words.push_back(0);  // colours given as RGB
        // Source height and width, then the source's y and x; the target follows in the same
        // order.
        for (int v : {paper.height(), paper.width(), 0, 0}) words.push_back(Short(v));
        words.push_back(Unit(device.height()));
        words.push_back(Unit(device.width()));
        words.push_back(Unit(device.top()));
        words.push_back(Unit(device.left()));
        PutBytes(words, dib);
        Record(META_STRETCHDIB, words);
    }

    Type type() const override { return User; }

private:
    // What the metafile has selected of one kind: its slot in the object table, or -1 for none
    // yet, and the parameters it was created with.
    struct Selected {
        int index = -1;
        Words key;
    };

    // Rounds to the nearest unit: 12.34 pixels at scale 10 become 123. The clamp comes before the
    // cast because converting an out-of-range floating-point value to int is undefined; infinities
    // and NaN become 0.
    std::uint16_t Unit(qreal pixels) const {
        const qreal units = pixels * mScale;
        if (!std::isfinite(units)) return 0;
        return Short(static_cast<int>(std::clamp<qreal>(std::round(units), SHRT_MIN, SHRT_MAX)));
    }

    // The drawing's scale factor, for widths and font sizes.
    qreal TransformScale() const { return std::sqrt(std::abs(mTransform.determinant())); }

    // The length in front counts itself (two words) and the function word, hence the 3: a record
    // with one parameter is 4 words long. Every record has to go through here, or the largest size
    // in the header would be wrong.
    void Record(std::uint16_t function, const Words& params) {
        const auto size = static_cast<std::uint32_t>(3 + params.size());
        PutLong(mRecords, size);
        PutWord(mRecords, function);
        for (std::uint16_t w : params) PutWord(mRecords, w);
        mMaxRecordWords = std::max(mMaxRecordWords, size);
    }

    // Creates an object in the lowest free slot of the table, as readers do,
    // selects it and deletes the one it replaces.
    void Select(Selected& current, std::uint16_t function, const Words& params) {
        // The same parameters as now selected need no new object, which keeps runs of equal shapes
        // short.
        if (current.index >= 0 && current.key == params) return;
        // Readers number objects by this rule on their own, so the table must follow each creation
        // and deletion exactly, or later selections would pick the wrong object.
        const auto free = std::find(mObjects.begin(), mObjects.end(), false);
        const int index = static_cast<int>(free - mObjects.begin());
        if (free == mObjects.end()) {
            mObjects.push_back(true);
        } else {
            *free = true;
        }
        // Pen, brush and font hold one slot each, and a replacement needs one more for a moment,
        // so the table grows to four slots at most.
        mMaxObjects = std::max(mMaxObjects, static_cast<int>(mObjects.size()));
        Record(function, params);
        Record(META_SELECTOBJECT, {static_cast<std::uint16_t>(index)});
        // The old object goes only after the new one is selected, since an object in use must not
        // be deleted. With a pen in slot 0 and a brush in slot 1, a new pen takes slot 2, and slot
        // 0 is then free for the next object.
        if (current.index >= 0) {
            Record(META_DELETEOBJECT, {static_cast<std::uint16_t>(current.index)});
            mObjects[static_cast<std::size_t>(current.index)] = false;
        }
        current = Selected{index, params};
    }

    // Each returns whether something will be drawn with it.
    bool SelectPen(bool stroke = true) {
        const QColor colour = mQtPen.color();
        const auto style = std::find_if(PenStyles.begin(), PenStyles.end(),
                                        [&](const PenStyleEntry& e) { return e.qt == mQtPen.style(); });
        const bool visible = stroke && mQtPen.style() != Qt::NoPen && !Invisible(colour, mOpacity) &&
                             mQtPen.brush().style() != Qt::NoBrush;
        Words words;
        if (!visible) {
            // All invisible pens share the same parameters, so Select sees them as equal and
            // writes no further record.
            words = {PS_NULL, 0, 0};
            PutColour(words, 0);
        } else {
            // A cosmetic pen ignores the transform and is at least a pixel wide, so width 0
            // becomes 10 units at scale 10. Other pens scale with the drawing, but never below one
            // unit.
            const qreal width =
                mQtPen.isCosmetic() ? std::max<qreal>(mQtPen.widthF(), 1) : mQtPen.widthF() * TransformScale();
            words = {style != PenStyles.end() ? style->wmf : std::uint16_t{0},
                     static_cast<std::uint16_t>(std::max(1, static_cast<int>(std::lround(width * mScale)))), 0};
            PutColour(words, ColourRef(colour, mOpacity));
        }
        Select(mPen, META_CREATEPENINDIRECT, words);
        return visible;
    }

    // With fill false it selects the empty brush, so that a later shape gets an outline alone.
    bool SelectBrush(bool fill = true) {
        const Qt::BrushStyle style = mQtBrush.style();
        // Gradients and textures become their most telling solid colour.
        QColor colour = mQtBrush.color();
        // The first stop stands for the whole gradient, and its own alpha then decides whether the
        // brush is visible.
        if (const QGradient* gradient = mQtBrush.gradient(); gradient && !gradient->stops().isEmpty()) {
            colour = gradient->stops().first().second;
        }
        const bool visible = fill && style != Qt::NoBrush && !Invisible(colour, mOpacity);
        const auto hatch =
            std::find_if(Hatches.begin(), Hatches.end(), [&](const HatchEntry& e) { return e.qt == style; });
        Words words{!visible ? BS_NULL : hatch != Hatches.end() ? BS_HATCHED : BS_SOLID};
        PutColour(words, visible ? ColourRef(colour, mOpacity) : 0);
        words.push_back(visible && hatch != Hatches.end() ? hatch->hatch : 0);
        Select(mBrush, META_CREATEBRUSHINDIRECT, words);
        return visible;
    }

    void SelectFont(const QFont& font) {
        const QFontInfo info(font);
        // Fonts sized in points are converted at the device's resolution: 9 points are 9 * 96 / 72
        // = 12 pixels.
        const qreal pixels = info.pixelSize() > 0 ? info.pixelSize() : info.pointSizeF() * DotsPerInch / 72.0;
        const double degrees = std::atan2(mTransform.m12(), mTransform.m11()) * 180.0 / std::numbers::pi;
        // Tenths of a degree, anticlockwise, while Qt's angles grow clockwise on a y axis that
        // points down. A title turned by -90 degrees to read upwards gets 900.
        const auto escapement = Short(static_cast<int>(std::lround(-degrees * 10)));
        // A negative height asks for the size of the characters without the internal leading,
        // which matches Qt's pixel size: 12 pixels at scale 10 give -120.
        Words words{Short(-static_cast<int>(std::lround(pixels * TransformScale() * mScale))), 0, escapement,
                    escapement, Short(font.weight())};
        words.push_back(static_cast<std::uint16_t>((font.italic() ? 1 : 0) | (font.underline() ? 1 : 0) << 8));
        words.push_back(static_cast<std::uint16_t>(font.strikeOut() ? 1 : 0));  // ANSI character set
        words.push_back(0);                                                     // precisions
        words.push_back(0);                                                     // quality, pitch
        // Cut one byte short of the field so that the padding always leaves a closing zero.
        QByteArray face = info.family().toLatin1().left(FaceNameBytes - 1);
        face.resize(FaceNameBytes, '\0');
        PutBytes(words, face);
        Select(mFont, META_CREATEFONTINDIRECT, words);
    }

    // Keeps the clip as a rectangle in device pixels. Any other shape, or a rotated rectangle, is
    // widened to its bounding box, so more may be drawn than the painter asked for.
    void SetClip(const QPainterPath& path, Qt::ClipOperation operation) {
        const QRectF rect = mTransform.map(path).boundingRect();
        if (operation == Qt::NoClip) {
            mClip.reset();
        } else if (operation == Qt::IntersectClip && mClip) {
            mClip = mClip->intersected(rect);
        } else {
            mClip = rect;
        }
    }

    // No value means that nothing is to be clipped, either because clipping is off or because no
    // clip is set.
    std::optional<QRectF> ClipRect() const { return mClipEnabled ? mClip : std::nullopt; }

    // Fills first and outlines second, so the outline lies on top, each with the other tool set to
    // empty.
    void Draw(const QPainterPath& path, bool fill) {
        QPainterPath device = mTransform.map(path);
        if (fill && SelectBrush()) {
            if (ClipRect()) {
                QPainterPath clip;
                clip.addRect(*ClipRect());
                // The filling is cut as an area, while the outline below starts again from the
                // uncut path. Outlining the cut shape would draw a border along the clip's edge.
                device = device.intersected(clip);
            }
            const QList<QPolygonF> polygons = device.toFillPolygons();
            if (!polygons.isEmpty()) {
                SelectPen(false);
                const std::uint16_t mode = path.fillRule() == Qt::WindingFill ? WINDING : ALTERNATE;
                if (mFillMode != mode) {
                    Record(META_SETPOLYFILLMODE, {mode});
                    mFillMode = mode;
                }
                // Records stay within what a 16-bit count can say; polygons
                // too long for one are thinned out.
                std::vector<QPolygonF> batch;
                qsizetype batchPoints = 0;
                const auto flush = [&] {
                    if (batch.empty()) return;
                    Words counts, points;
                    for (const QPolygonF& polygon : batch) {
                        counts.push_back(static_cast<std::uint16_t>(polygon.size()));
                        AppendPoints(points, polygon);
                    }
                    if (batch.size() == 1) {
                        // A lone polygon has a simpler record, with its count followed by the
                        // points; several need their number first, then all the counts, then all
                        // the points.
                        Record(META_POLYGON, Concat(counts, points));
                    } else {
                        counts.insert(counts.begin(), static_cast<std::uint16_t>(batch.size()));
                        Record(META_POLYPOLYGON, Concat(counts, points));
                    }
                    batch.clear();
                    batchPoints = 0;
                };
                for (const QPolygonF& polygon : polygons) {
                    const QPolygonF fitted = Thinned(polygon);
                    // Flushed before the polygon is added, so a batch never exceeds the cap; a
                    // single polygon cannot either, as Thinned has cut it down.
                    if (batchPoints + fitted.size() > MaxPointsPerRecord) flush();
                    batch.push_back(fitted);
                    batchPoints += fitted.size();
                }
                // Writes the last batch, which did not reach the cap.
                flush();
            }
        }
        // Also selects the empty pen when there is no outline, in which case the path is finished
        // here.
        if (!SelectPen()) return;
        SelectBrush(false);
        for (const QPolygonF& subpath : mTransform.map(path).toSubpathPolygons()) {
            const std::vector<QPolygonF> runs =
                ClipRect() ? ClipPolyline(subpath, *ClipRect()) : std::vector<QPolygonF>{subpath};
            for (const QPolygonF& run : runs) {
                // Long lines go out in pieces that share their end points.
                for (qsizetype from = 0; from + 1 < run.size(); from += MaxPointsPerRecord - 1) {
                    const QPolygonF piece = run.mid(from, MaxPointsPerRecord);
                    Words words{static_cast<std::uint16_t>(piece.size())};
                    AppendPoints(words, piece);
                    Record(META_POLYLINE, words);
                }
            }
        }
    }

    void AppendPoints(Words& words, const QPolygonF& polygon) const {
        for (const QPointF& p : polygon) {
            words.push_back(Unit(p.x()));
            words.push_back(Unit(p.y()));
        }
    }

    // Takes every step-th point, with the step rounded up so that the result fits: 20000 points
    // give a step of 3 and leave 6667.
    static QPolygonF Thinned(const QPolygonF& polygon) {
        if (polygon.size() <= MaxPointsPerRecord) return polygon;
        const qsizetype step = (polygon.size() + MaxPointsPerRecord - 1) / MaxPointsPerRecord;
        QPolygonF thinned;
        for (qsizetype i = 0; i < polygon.size(); i += step) thinned << polygon[i];
        return thinned;
    }

    static Words Concat(Words a, const Words& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // In pixels; the scale turns them into metafile units.
    QSize mSize;
    int mScale;
    QByteArray mRecords;
    QByteArray mFile;
    std::uint32_t mMaxRecordWords = 0;
    // True for each slot in use, mirroring the table a reader builds as it plays the file.
    std::vector<bool> mObjects;
    int mMaxObjects = 0;
    Selected mPen, mBrush, mFont;
    std::optional<std::uint16_t> mFillMode;
    std::optional<std::uint32_t> mTextColour;

    // The painter's state as last reported, kept apart from what the metafile has selected above.
    QPen mQtPen;
    QBrush mQtBrush;
    QFont mQtFont;
    QTransform mTransform;
    std::optional<QRectF> mClip;
    bool mClipEnabled = false;
    qreal mOpacity = 1;
};

// At least one pixel each way, so the division below is never by zero. The scale falls when the
// longer side would not fit: 3000 pixels still allow 10 units a pixel, 5000 allow 32767 / 5000 =
// 6, and it never goes below 1.
WmfPaintDevice::WmfPaintDevice(QSize size)
    : mSize(size.expandedTo(QSize(1, 1))),
      mScale(std::clamp(SHRT_MAX / std::max(mSize.width(), mSize.height()), 1, PreferredScale)),
      mEngine(std::make_unique<WmfPaintEngine>(mSize, mScale)) {}

WmfPaintDevice::~WmfPaintDevice() = default;

QPaintEngine* WmfPaintDevice::paintEngine() const { return mEngine.get(); }

// Only of use once the painter on this device has ended.
QByteArray WmfPaintDevice::Bytes() const { return mEngine->Bytes(); }

// Qt lays out fonts and sizes from these answers, so the resolution must agree with the one in the
// placeable header. A width of 624 pixels is 624 * 25.4 / 96, about 165 mm.
int WmfPaintDevice::metric(PaintDeviceMetric metric) const {
    switch (metric) {
        case PdmWidth:
            return mSize.width();
        case PdmHeight:
            return mSize.height();
        case PdmWidthMM:
            return static_cast<int>(std::lround(mSize.width() * 25.4 / DotsPerInch));
        case PdmHeightMM:
            return static_cast<int>(std::lround(mSize.height() * 25.4 / DotsPerInch));
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 24;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return DotsPerInch;
        case PdmDevicePixelRatio:
            // One device pixel to a logical one; the finer metafile units are applied inside the
            // engine and stay hidden from the painter.
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
    }
    return QPaintDevice::metric(metric);
}
