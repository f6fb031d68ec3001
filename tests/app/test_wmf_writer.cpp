// The metafile paint device: headers, the records for each kind of drawing,
// the object table, clipping and colours.
#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>

#include "app_test_support.h"
#include "wmf_paint_device.h"

namespace {

using app_test::ParseWmf;
using app_test::Wmf;
using app_test::WmfRecord;

// Function numbers of the records under test; Wmf::All takes one and returns the matching records
// in file order.
constexpr std::uint16_t RECTANGLE = 0x041B, POLYLINE = 0x0325, POLYGON = 0x0324, POLYPOLYGON = 0x0538, TEXTOUT = 0x0521,
                        CREATEPEN = 0x02FA, CREATEBRUSH = 0x02FC, CREATEFONT = 0x02FB, SELECTOBJECT = 0x012D,
                        DELETEOBJECT = 0x01F0, STRETCHDIB = 0x0F43;

// Each test paints through Draw and then reads the parsed records, so what is checked is the
// finished file and not the state of the device.
class WmfWriterTest : public ::testing::Test {
protected:
    void SetUp() override { app_test::EnsureApplication(); }

    // Paints on a fresh device, parses the bytes it gives and returns the result. As a side effect
    // it stores the device's scale, so expected coordinates must be worked out after the call. The
    // parse error is checked with EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    Wmf Draw(const std::function<void(QPainter&)>& draw, QSize size = QSize(200, 100)) {
        WmfPaintDevice device(size);
        scale = device.Scale();
        QPainter painter(&device);
        draw(painter);
        // The painter is still in scope when the bytes are fetched, so painting has to be ended by
        // hand first.
        painter.end();
        const QByteArray bytes = device.Bytes();
        Wmf wmf = ParseWmf(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        EXPECT_EQ(wmf.error, "");
        return wmf;
    }

    // Device units per pixel, set by the latest Draw. Coordinates in the file are pixel values
    // times this factor.
    int scale = 1;
};

TEST_F(WmfWriterTest, HeadersDescribeTheFile) {
    const Wmf wmf = Draw([](QPainter& p) { p.drawRect(10, 10, 50, 20); });
    // Fatal, since the checks below index up to word 10.
    ASSERT_EQ(wmf.placeable.size(), 11u);
    EXPECT_EQ(wmf.Long(wmf.placeable, 0), 0x9AC6CDD7u);
    EXPECT_EQ(wmf.placeable[5], 200 * scale);  // right
    EXPECT_EQ(wmf.placeable[6], 100 * scale);  // bottom
    EXPECT_EQ(wmf.placeable[7], 96 * scale);   // units per inch
    std::uint16_t checksum = 0;
    // The checksum is the exclusive or of the ten words before it, so a change to any header field
    // changes word 10 too.
    for (int i = 0; i < 10; ++i) checksum ^= wmf.placeable[static_cast<std::size_t>(i)];
    EXPECT_EQ(wmf.placeable[10], checksum);

    EXPECT_EQ(wmf.header[0], 1);
    EXPECT_EQ(wmf.header[1], 9);
    EXPECT_EQ(wmf.header[2], 0x0300);
    // Sizes are counted in 16-bit words. The count starts at 9 for the standard header and leaves
    // out the placeable one. A record takes 3 words for its size and function plus its parameters,
    // so a rectangle with 4 parameters counts as 7.
    std::uint32_t words = 9, largest = 0;
    for (const WmfRecord& r : wmf.records) {
        words += 3 + static_cast<std::uint32_t>(r.params.size());
        largest = std::max(largest, 3 + static_cast<std::uint32_t>(r.params.size()));
    }
    EXPECT_EQ(wmf.Long(wmf.header, 3), words);
    EXPECT_EQ(wmf.Long(wmf.header, 6), largest);
    ASSERT_FALSE(wmf.records.empty());
    // Function 0 is the end-of-file record, which must close the list.
    EXPECT_EQ(wmf.records.back().function, 0);
}

// One row of the table below: a drawing, the record it must produce and, where given, that
// record's leading parameters.
struct PrimitiveCase {
    const char* name;
    std::function<void(QPainter&)> draw;
    std::uint16_t record;
    std::vector<int> firstParams;  // in pixels, scaled by the test; empty: not checked
};

TEST_F(WmfWriterTest, EachDrawingBecomesItsRecord) {
    // Rectangle parameters run bottom, right, top, left: 10, 20 with size 30 by 40 gives 60, 40,
    // 20, 10. A polyline starts with its point count, followed by x and y of each point. The
    // ellipse is expected as a polygon, and two separate shapes in one path as a single
    // polypolygon.
    const std::vector<PrimitiveCase> cases = {
        {"rectangle", [](QPainter& p) { p.drawRect(QRectF(10, 20, 30, 40)); }, RECTANGLE, {60, 40, 20, 10}},
        {"line", [](QPainter& p) { p.drawLine(QPointF(1, 2), QPointF(30, 40)); }, POLYLINE, {-2, 1, 2, 30, 40}},
        {"polyline",
         [](QPainter& p) {
             const QPointF points[] = {{1, 1}, {5, 9}, {9, 1}};
             p.drawPolyline(points, 3);
         },
         POLYLINE,
         {-3, 1, 1, 5, 9, 9, 1}},
        {"polygon",
         [](QPainter& p) {
             p.setBrush(Qt::red);
             const QPointF points[] = {{1, 1}, {5, 9}, {9, 1}};
             p.drawPolygon(points, 3);
         },
         POLYGON,
         {}},
        {"two shapes in one path",
         [](QPainter& p) {
             QPainterPath path;
             path.addRect(0, 0, 10, 10);
             path.addRect(20, 0, 10, 10);
             p.fillPath(path, Qt::blue);
         },
         POLYPOLYGON,
         {}},
        {"ellipse",
         [](QPainter& p) {
             p.setBrush(Qt::green);
             p.drawEllipse(QRectF(10, 10, 40, 20));
         },
         POLYGON,
         {}},
        {"image",
         [](QPainter& p) { p.drawImage(QRectF(5, 5, 4, 3), QImage(4, 3, QImage::Format_RGB32)); },
         STRETCHDIB,
         {}},
    };
    for (const PrimitiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Wmf wmf = Draw(c.draw);
        const auto found = wmf.All(c.record);
        ASSERT_FALSE(found.empty());
        // Only the first record of the kind is compared. An entry of -2 expects a plain 2, while
        // 40 expects 40 * scale, so this table cannot express a negative coordinate.
        for (std::size_t i = 0; i < c.firstParams.size(); ++i) {
            // A negative entry is a count, taken as is.
            const int expected = c.firstParams[i] < 0 ? -c.firstParams[i] : c.firstParams[i] * scale;
            EXPECT_EQ(found.front()->Short(i), expected) << "parameter " << i;
        }
    }
}

TEST_F(WmfWriterTest, TextKeepsItsCharactersFontAndBaseline) {
    const Wmf wmf = Draw([](QPainter& p) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        font.setBold(true);
        p.setFont(font);
        p.setPen(QColor(0x12, 0x34, 0x56));
        p.drawText(QPointF(10, 50), QStringLiteral("Memory Block Number"));
    });
    ASSERT_EQ(wmf.Texts(), std::vector<std::string>{"Memory Block Number"});
    const WmfRecord& text = *wmf.All(TEXTOUT).front();
    // The first parameter is the character count, and the characters follow two to a word, rounded
    // up. The 19 characters here fill (19 + 1) / 2 = 10 words, which puts y at index 11 and x at
    // 12.
    const std::size_t after = 1 + (text.params[0] + 1) / 2;
    EXPECT_EQ(text.Short(after), 50 * scale);      // y
    EXPECT_EQ(text.Short(after + 1), 10 * scale);  // x
    const WmfRecord& font = *wmf.All(CREATEFONT).front();
    // A negative height asks for the character height without the internal leading, which is what
    // a pixel size means in Qt.
    EXPECT_EQ(font.Short(0), -12 * scale);
    EXPECT_EQ(font.Short(4), 700);
    const auto colour = wmf.All(0x0209);
    ASSERT_EQ(colour.size(), 1u);
    // Red is in the low byte of the first word and green in the high byte, so 0x12 and 0x34 read
    // as 0x3412; blue follows in the second word.
    EXPECT_EQ(colour.front()->params[0], 0x3412);
    EXPECT_EQ(colour.front()->params[1], 0x0056);
}

TEST_F(WmfWriterTest, RotatedTextTurnsItsFont) {
    const Wmf wmf = Draw([](QPainter& p) {
        p.translate(20, 80);
        p.rotate(-90);
        p.drawText(QPointF(0, 0), QStringLiteral("Bytes"));
    });
    const auto fonts = wmf.All(CREATEFONT);
    ASSERT_EQ(fonts.size(), 1u);
    // The angle is in tenths of a degree, counted counterclockwise. Qt counts clockwise, so
    // rotate(-90) becomes 900.
    EXPECT_EQ(fonts.front()->Short(2), 900);
    const WmfRecord& text = *wmf.All(TEXTOUT).front();
    // "Bytes" has 5 characters in 3 words after the count, so y is at index 4 and x at 5. The text
    // origin is the translated point 20, 80.
    EXPECT_EQ(text.Short(4), 80 * scale);
    EXPECT_EQ(text.Short(5), 20 * scale);
}

TEST_F(WmfWriterTest, ObjectsAreSelectedWhileAliveAndDeletedWhenReplaced) {
    const Wmf wmf = Draw([](QPainter& p) {
        for (int i = 0; i < 50; ++i) {
            p.setPen(QColor(i, 0, 0));
            p.setBrush(QColor(0, i, 0));
            p.drawRect(i, i, 5, 5);
        }
        p.drawText(QPointF(10, 10), QStringLiteral("x"));
    });
    // Replays the object table as a reader keeps it: lowest free slot first.
    std::vector<bool> live;
    std::map<int, std::uint16_t> kind;
    for (const WmfRecord& r : wmf.records) {
        if (r.function == CREATEPEN || r.function == CREATEBRUSH || r.function == CREATEFONT) {
            // Create records carry no slot number, so select and delete records only make sense if
            // the writer assigns slots by the same rule. When no slot is free, find returns the
            // end, and the new slot is the old size of the table.
            const auto free = std::find(live.begin(), live.end(), false);
            const int slot = static_cast<int>(free - live.begin());
            if (free == live.end())
                live.push_back(true);
            else
                *free = true;
            kind[slot] = r.function;
        } else if (r.function == SELECTOBJECT || r.function == DELETEOBJECT) {
            // Fatal checks, as the slot number from the file indexes the vector.
            ASSERT_LT(r.params[0], live.size());
            ASSERT_TRUE(live[r.params[0]]) << "slot " << r.params[0] << " used while free";
            if (r.function == DELETEOBJECT) live[r.params[0]] = false;
        }
    }
    // The vector never shrinks, so its size is the largest number of slots needed at once. Fifty
    // pens and fifty brushes must fit in four slots, which works only if replaced objects are
    // deleted.
    EXPECT_LE(live.size(), 4u);
    EXPECT_EQ(wmf.header[5], live.size());  // objects in the table
    EXPECT_EQ(wmf.All(RECTANGLE).size(), 50u);
}

TEST_F(WmfWriterTest, ClippingCutsLinesAndSkipsShapesOutside) {
    const Wmf wmf = Draw([](QPainter& p) {
        p.setClipRect(QRectF(10, 10, 20, 20));
        p.drawLine(QPointF(0, 15), QPointF(100, 15));
        p.drawLine(QPointF(0, 50), QPointF(100, 50));
    });
    const auto lines = wmf.All(POLYLINE);
    // The clip spans 10 to 30 both ways. The line at y = 15 is cut to x from 10 to 30, and the one
    // at y = 50 lies outside and leaves no record.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front()->Short(0), 2);
    EXPECT_EQ(lines.front()->Short(1), 10 * scale);
    EXPECT_EQ(lines.front()->Short(3), 30 * scale);
}

TEST_F(WmfWriterTest, NoPenAndTranslucentBrushes) {
    const Wmf wmf = Draw([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 128));
        p.drawRect(0, 0, 10, 10);
    });
    const auto pens = wmf.All(CREATEPEN);
    // The last pen and brush are the ones checked, so objects created earlier do not matter.
    ASSERT_FALSE(pens.empty());
    EXPECT_EQ(pens.back()->params[0], 5);  // no outline
    const auto brushes = wmf.All(CREATEBRUSH);
    ASSERT_FALSE(brushes.empty());
    EXPECT_EQ(brushes.back()->params[0], 0);  // solid
    // Half black over white paper is a middle grey.
    const int red = brushes.back()->params[1] & 0xFF;
    // Alpha 128 of 255 leaves 255 - 128 = 127 of the white; the tolerance of 1 allows for
    // rounding.
    EXPECT_NEAR(red, 127, 1);
}

TEST_F(WmfWriterTest, LongLinesAndLargeFillsSplitIntoRecordsThatFit) {
    constexpr int Points = 70000;  // beyond a 16-bit count
    const Wmf wmf = Draw([](QPainter& p) {
        QPolygonF line;
        for (int i = 0; i < Points; ++i) line << QPointF(i * 0.002, (i % 2) * 50.0);
        p.drawPolyline(line);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPolygon(line);
    });
    // A piece of n points draws n - 1 segments. Wherever the line is cut, the sum must be 69999; a
    // gap between pieces would lower it.
    std::size_t drawn = 0;
    for (const WmfRecord* r : wmf.All(POLYLINE)) {
        EXPECT_EQ(r->params[0] * 2u + 1, r->params.size());
        drawn += r->params[0] - 1u;  // pieces share their end points
    }
    EXPECT_EQ(drawn, Points - 1u);
    for (const WmfRecord* r : wmf.All(POLYGON)) EXPECT_EQ(r->params[0] * 2u + 1, r->params.size());
    // The large fill may come out as either kind of record, but it must not vanish.
    EXPECT_FALSE(wmf.All(POLYGON).empty() && wmf.All(POLYPOLYGON).empty());
}

TEST_F(WmfWriterTest, LargePicturesStillFitSixteenBitCoordinates) {
    WmfPaintDevice device(QSize(20000, 100));
    EXPECT_GE(device.Scale(), 1);
    // Coordinates are signed 16-bit values. At this width a scale of 2 would already reach 40000,
    // so only 1 passes both checks.
    EXPECT_LE(20000 * device.Scale(), 32767);
}

}  // namespace
