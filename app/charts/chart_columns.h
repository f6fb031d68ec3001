// A series' points reduced to what a chart can show of them: per column of
// the plot the lowest and the highest point, so that a single slow block
// still stands out among thousands, and the marks a chart draws over the
// line. Adding a point costs the same however many came before it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <vector>

#include "window_face.h"

namespace charts {

// What a marker over the plot says about a block. A new kind takes a row in
// the look's marker table (chart_look.cpp).
enum class PointMark : std::uint8_t { Faulty, Slow, NotMeasured, Throttled, Ecc };
inline constexpr int PointMarkCount = 5;

// The kinds a point carries, one bit each.
using PointMarks = std::uint8_t;
constexpr PointMarks MarkBit(PointMark mark) { return static_cast<PointMarks>(1u << static_cast<unsigned>(mark)); }

struct ChartPoint {
    double x = 0;
    double y = 0;
    ChartColour colour = SeriesOwnColour;
    PointMarks marks = 0;

    bool operator==(const ChartPoint&) const = default;
};

// Below this share of the series' median a block is slow: the fleet
// report's threshold for a slow block.
inline constexpr double SlowShareOfMedian = 0.8;

// One marker: a block, or a run of blocks (NotMeasured), from x to last.
struct ChartMarker {
    PointMark mark;
    double x;
    double last;

    bool operator==(const ChartMarker&) const = default;
};

struct ChartExtent {
    double minX = 0;
    double maxX = 0;
    double minY = 0;
    double maxY = 0;

    bool operator==(const ChartExtent&) const = default;
};

class SeriesColumns {
public:
    // At most this many columns; each column spans a power of two of x
    // units, doubled whenever the points would need more columns.
    explicit SeriesColumns(int maxColumns);

    // True when the line through the columns has changed.
    bool Add(const ChartPoint& point);
    // Back to no points, as made.
    void Clear() { *this = SeriesColumns(mMaxColumns); }

    // Each column's lowest and highest point and its first point of its own
    // colour, in x order; every point while no column holds two.
    std::vector<ChartPoint> Line() const;
    // The markers in x order: per column the first point of each mark it
    // holds, the column's lowest point when slow (if asked for) and not
    // throttled, and the runs of blocks from 1 up to the highest that have
    // no point.
    std::vector<ChartMarker> Markers(bool markSlow) const;

    std::optional<ChartExtent> Extent() const { return mExtent; }
    std::optional<double> Median() const;
    std::size_t PointCount() const { return mCount; }
    double ColumnWidth() const { return mWidth; }

private:
    struct Column {
        ChartPoint low;
        ChartPoint high;
        std::optional<ChartPoint> flagged;                              // the first of its own colour
        std::array<std::optional<double>, PointMarkCount> firstMarked;  // x of the first point of each mark
    };
    static void Merge(Column& into, const Column& from);
    std::int64_t ColumnOf(double x) const;
    void Widen();
    void NoteBlock(double x);

    int mMaxColumns;
    double mWidth = 1;
    std::map<std::int64_t, Column> mColumns;
    std::optional<ChartExtent> mExtent;
    std::size_t mCount = 0;
    // The running median: the lower half in a max-heap, the upper in a
    // min-heap.
    std::priority_queue<double> mLower;
    std::priority_queue<double, std::vector<double>, std::greater<>> mUpper;
    // Blocks from 1 up to the highest so far without a point, first to last.
    std::int64_t mHighestBlock = 0;
    std::map<std::int64_t, std::int64_t> mMissing;
};

}  // namespace charts
