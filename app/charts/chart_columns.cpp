/*
 * Thins a series of points to a limited number of columns while keeping its extremes, extent,
 * median, marks and missing blocks up to date. Add feeds each finite point to the extent, the two
 * median heaps, the gap list and one column, then doubles the column width until the columns fit.
 * Line, Median and Markers read that state without changing it, so they can be called between
 * additions.
 */
#include "chart_columns.h"

#include <algorithm>
#include <cmath>

namespace charts {
namespace {

// Block numbers beyond this are not tracked for gaps.
constexpr double HighestTrackedBlock = 1e12;

// Equal heights go to the smaller x, here and in Higher, so ties between different x do not depend
// on the order of arrival.
bool Lower(const ChartPoint& a, const ChartPoint& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }
bool Higher(const ChartPoint& a, const ChartPoint& b) { return a.y > b.y || (a.y == b.y && a.x < b.x); }

}  // namespace

// Two is the least that lets the widening loop in Add finish: columns -1 and 0 halve to -1 and 0
// again, so a limit of one could not be met.
SeriesColumns::SeriesColumns(int maxColumns) : mMaxColumns(std::max(2, maxColumns)) {}

std::int64_t SeriesColumns::ColumnOf(double x) const { return static_cast<std::int64_t>(std::floor(x / mWidth)); }

void SeriesColumns::Merge(Column& into, const Column& from) {
    if (Lower(from.low, into.low)) into.low = from.low;
    if (Higher(from.high, into.high)) into.high = from.high;
    if (from.flagged && (!into.flagged || from.flagged->x < into.flagged->x)) into.flagged = from.flagged;
    for (std::size_t mark = 0; mark < into.firstMarked.size(); ++mark) {
        const std::optional<double>& other = from.firstMarked[mark];
        if (other && (!into.firstMarked[mark] || *other < *into.firstMarked[mark])) into.firstMarked[mark] = other;
    }
}

// Columns twice as wide: each pair of neighbours, on the same grid from x
// = 0, becomes one, so the result is as if the points had come in at this
// width.
void SeriesColumns::Widen() {
    mWidth *= 2;
    std::map<std::int64_t, Column> wider;
    for (const auto& [index, column] : mColumns) {
        // The shift rounds down for negative columns too, matching the floor in ColumnOf: 4 and 5
        // become 2, -4 and -3 become -2.
        const auto [at, inserted] = wider.try_emplace(index >> 1, column);
        if (!inserted) Merge(at->second, column);
    }
    mColumns = std::move(wider);
}

// Keeps mMissing as separate runs of blocks not yet seen. After blocks 1 and 5 it holds 2 to 4;
// block 3 then splits that into 2 to 2 and 4 to 4.
void SeriesColumns::NoteBlock(double x) {
    if (!(x >= 1 && x <= HighestTrackedBlock) || x != std::floor(x)) return;
    const auto block = static_cast<std::int64_t>(x);
    if (block > mHighestBlock) {
        if (block > mHighestBlock + 1) mMissing.emplace(mHighestBlock + 1, block - 1);
        mHighestBlock = block;
        return;
    }
    // Only the last run starting at or before the block can contain it.
    auto gap = mMissing.upper_bound(block);
    if (gap == mMissing.begin()) return;
    --gap;
    const auto [first, last] = *gap;
    if (block > last) return;
    mMissing.erase(gap);
    if (first < block) mMissing.emplace(first, block - 1);
    if (block < last) mMissing.emplace(block + 1, last);
}

bool SeriesColumns::Add(const ChartPoint& point) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
    ++mCount;
    if (!mExtent) {
        mExtent = ChartExtent{point.x, point.x, point.y, point.y};
    } else {
        mExtent->minX = std::min(mExtent->minX, point.x);
        mExtent->maxX = std::max(mExtent->maxX, point.x);
        mExtent->minY = std::min(mExtent->minY, point.y);
        mExtent->maxY = std::max(mExtent->maxY, point.y);
    }
    if (mLower.empty() || point.y <= mLower.top()) {
        mLower.push(point.y);
    } else {
        mUpper.push(point.y);
    }
    // Keeps mLower as large as mUpper or one larger, which Median relies on. Points 5, 3, 8 leave
    // 3 and 5 below and 8 above, so the median is 5.
    if (mLower.size() > mUpper.size() + 1) {
        mUpper.push(mLower.top());
        mLower.pop();
    } else if (mUpper.size() > mLower.size()) {
        mLower.push(mUpper.top());
        mUpper.pop();
    }
    NoteBlock(point.x);

    Column fresh{point, point, std::nullopt, {}};
    if (point.colour != SeriesOwnColour) fresh.flagged = point;
    for (std::size_t mark = 0; mark < fresh.firstMarked.size(); ++mark) {
        if (point.marks & MarkBit(static_cast<PointMark>(mark))) fresh.firstMarked[mark] = point.x;
    }
    bool changed = false;
    const auto [at, inserted] = mColumns.try_emplace(ColumnOf(point.x), fresh);
    if (inserted) {
        changed = true;
    } else {
        // Kept to tell whether the drawn line changes. A new entry in firstMarked alone does not
        // count, since Line does not use it.
        const Column before = at->second;
        Merge(at->second, fresh);
        changed =
            !(before.low == at->second.low && before.high == at->second.high && before.flagged == at->second.flagged);
    }
    // The limit applies to the span of column numbers, empty ones included. With a limit of 4,
    // points at 0 and 100 take the width from 1 to 32, where they sit in columns 0 and 3.
    while (mColumns.rbegin()->first - mColumns.begin()->first >= mMaxColumns) {
        Widen();
        changed = true;
    }
    return changed;
}

std::vector<ChartPoint> SeriesColumns::Line() const {
    std::vector<ChartPoint> line;
    for (const auto& [index, column] : mColumns) {
        std::array<ChartPoint, 3> shown{column.low, column.high, column.flagged.value_or(column.low)};
        std::stable_sort(shown.begin(), shown.end(),
                         [](const ChartPoint& a, const ChartPoint& b) { return a.x < b.x; });
        const auto first = line.size();
        for (const ChartPoint& point : shown) {
            if (std::find(line.begin() + static_cast<std::ptrdiff_t>(first), line.end(), point) == line.end())
                line.push_back(point);
        }
    }
    return line;
}

std::optional<double> SeriesColumns::Median() const {
    if (mLower.empty()) return std::nullopt;
    if (mLower.size() > mUpper.size()) return mLower.top();
    return (mLower.top() + mUpper.top()) / 2;
}

std::vector<ChartMarker> SeriesColumns::Markers(bool markSlow) const {
    std::vector<ChartMarker> markers;
    const std::optional<double> median = Median();
    // A median of 0 or less gives no usable threshold. With a median of 100, a column whose lowest
    // point is under 80 counts as slow.
    const bool slowKnown = markSlow && median && *median > 0;
    for (const auto& [index, column] : mColumns) {
        for (std::size_t mark = 0; mark < column.firstMarked.size(); ++mark) {
            if (column.firstMarked[mark]) {
                markers.push_back({static_cast<PointMark>(mark), *column.firstMarked[mark], *column.firstMarked[mark]});
            }
        }
        // A block the GPU held down is slow for that, not for its memory.
        if (slowKnown && column.low.y < SlowShareOfMedian * *median &&
            !column.firstMarked[static_cast<std::size_t>(PointMark::Slow)] &&
            !(column.low.marks & MarkBit(PointMark::Throttled))) {
            markers.push_back({PointMark::Slow, column.low.x, column.low.x});
        }
    }
    // Gaps closer than a column to each other show as one.
    std::optional<ChartMarker> gap;
    for (const auto& [first, last] : mMissing) {
        const auto from = static_cast<double>(first);
        const auto to = static_cast<double>(last);
        // At width 4, gaps 2 to 3 and 6 to 6 join, since 6 - 3 is within 4, and show as 2 to 6.
        if (gap && from - gap->last <= mWidth) {
            gap->last = to;
            continue;
        }
        if (gap) markers.push_back(*gap);
        gap = ChartMarker{PointMark::NotMeasured, from, to};
    }
    if (gap) markers.push_back(*gap);
    // Gaps were appended after the columns' markers, so this sort is what puts them in x order.
    std::stable_sort(markers.begin(), markers.end(), [](const ChartMarker& a, const ChartMarker& b) {
        return a.x < b.x || (a.x == b.x && a.mark < b.mark);
    });
    return markers;
}

}  // namespace charts
