#include "chart_look.h"

#include <QCategoryAxis>
#include <QChart>
#include <QFontMetricsF>
#include <QGraphicsTextItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QValueAxis>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

namespace charts {
namespace {

// Successive series take successive colours of this palette: the
// colour-blind-safe colours of Okabe and Ito, those the markers and the
// right-hand axes use left out, and yellow (faint on white); then a wine
// red of the same kind.
constexpr std::array<QRgb, 6> SeriesPalette = {
    0x0072B2, 0xD55E00, 0x56B4E9, 0x000000, 0xE69F00, 0x882255,
};
// The right-hand axes' lines and titles, one colour an axis in the order the
// axes were made, apart from the runs' colours.
constexpr std::array<QRgb, 3> SideAxisColours = {0x009E73, 0xCC79A7, 0x7F7F7F};

struct ChartLook {
    const char* leftAxisTitle;
    bool marksSlow;  // a low value is a slow block only where higher is better
};
constexpr ChartLook BandwidthLook{"Bandwidth (Bytes/Second)", true};
constexpr ChartLook OverheadLook{"Bytes", false};

// How each kind of marker is drawn: a triangle pointing into the plot from
// its top or bottom edge, a bar along the edge over the blocks it covers, a
// diamond or a square; and its words in the key of the markers.
enum class MarkerShape { Triangle, Bar, Diamond, Square };
struct MarkerLook {
    PointMark mark;
    QRgb colour;
    MarkerShape shape;
    Qt::Edge edge;
    const char* key;
    bool slowOnly;  // only where a low value is a slow block
};
constexpr std::array<MarkerLook, PointMarkCount> MarkerLooks = {{
    {PointMark::Faulty, 0xD00000, MarkerShape::Triangle, Qt::TopEdge, "faulty", false},  // the run's error colour
    {PointMark::Slow, 0xE08A00, MarkerShape::Triangle, Qt::BottomEdge, "slow", true},
    {PointMark::NotMeasured, 0x8C8C8C, MarkerShape::Bar, Qt::BottomEdge, "not measured", false},
    // Apart from slow memory in shape and colour; a throttled block is
    // never marked slow, so the two do not meet at the edge.
    {PointMark::Throttled, 0x9C27B0, MarkerShape::Diamond, Qt::BottomEdge, "throttled", false},
    // Beside a faulty block's triangle rather than over it.
    {PointMark::Ecc, 0x332288, MarkerShape::Square, Qt::TopEdge, "ECC errors", false},
}};
// The order the key names the markers in.
constexpr std::array<PointMark, PointMarkCount> KeyOrder = {PointMark::Faulty, PointMark::Slow, PointMark::Throttled,
                                                            PointMark::Ecc, PointMark::NotMeasured};
constexpr bool InMarkOrder() {
    for (std::size_t i = 0; i < MarkerLooks.size(); ++i) {
        if (static_cast<std::size_t>(MarkerLooks[i].mark) != i) return false;
    }
    return true;
}
static_assert(InMarkOrder(), "one marker look per mark, in the marks' order");
constexpr qreal MarkerSize = 7.0;
constexpr qreal BarHeight = 4.0;
// The key of the markers: a row under the block axis.
constexpr qreal KeyRowHeight = 16;
constexpr qreal KeyGap = 14;
// The chosen blocks' bands over the plot.
constexpr QRgb HighlightColour = 0xF0E442;  // yellow: behind every line and marker
constexpr int HighlightAlpha = 150;
// A single point of a line, which draws no line.
constexpr qreal LonePointSize = 7.0;

// Saved images: the window's size up to this many blocks a pixel, then
// wider up to the cap.
constexpr double BlocksPerPixel = 8;
constexpr int FileChrome = 200;  // axis labels, legend and margins
constexpr int MaxFileWidth = 3200;
constexpr int MaxFileHeight = 900;
constexpr double FileAspect = 0.3;
// A PNG image's rows of legend and key under the plot, which the plot keeps
// its height beside.
constexpr int WideExtraHeight = 40;

// The Y axis starts each fit from this many ticks, so that a chart's axis
// does not depend on the order its points came in.
constexpr int YTicks = 5;
// Block number labels: at most this many, each with room of this many
// label widths.
constexpr int MostXLabels = 10;
constexpr double LabelSpacing = 1.5;

// More room for the legend once it names side lines ("Memory clock ·
// Run 1").
constexpr int SideLegendExtra = 90;
// The right-hand axes are drawn here, each in a strip of this width beside
// the plot, from room added to the chart's margin: as axes of the chart's
// own layout, every vertical axis would get at most a share of the width,
// and the bandwidth's labels would no longer fit.
constexpr int SideScaleWidth = 52;
constexpr qreal SideTickLength = 4;

const char* const TitleLinesProperty = "veloriaTitleLines";
const char* const LegendWidthProperty = "veloriaLegendWidth";
const char* const LayoutProperty = "veloriaLayout";
const char* const BaseMarginsProperty = "veloriaBaseMargins";
const char* const LegendRowsProperty = "veloriaLegendRows";
// Laid out wide, where the legend starts in the key's row; 0 for a legend
// in rows of its own.
const char* const LegendLeftProperty = "veloriaLegendLeft";
constexpr qreal TitleFrameRadius = 6.0;
constexpr qreal TitleFramePadding = 3.0;
constexpr qreal LegendGap = 8.0;

// The chart's title item: the only text item the chart holds directly.
const QGraphicsTextItem* FindTitleItem(const QChart& chart) {
    for (const QGraphicsItem* child : chart.childItems()) {
        if (const auto* text = qgraphicsitem_cast<const QGraphicsTextItem*>(child)) return text;
    }
    return nullptr;
}

// Draws a rounded rectangle around the chart's title while it has text.
class TitleFrameItem : public QGraphicsItem {
public:
    explicit TitleFrameItem(QChart* chart) : QGraphicsItem(chart), mChart(chart) { setZValue(-1); }

    QRectF boundingRect() const override { return mChart->boundingRect(); }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        const QGraphicsTextItem* title = FindTitleItem(*mChart);
        if (title == nullptr || !title->isVisible() || mChart->title().isEmpty()) return;
        const QRectF frame =
            title->mapRectToParent(title->boundingRect()).adjusted(-TitleFramePadding, 0, TitleFramePadding, 0);
        painter->setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(frame, TitleFrameRadius, TitleFrameRadius);
    }

private:
    QChart* mChart;
};

// The block axis, and the left-hand axis of the runs' series.
QValueAxis* Axis(const QChart& chart, Qt::Orientation orientation) {
    for (QAbstractAxis* axis : chart.axes(orientation)) {
        if (orientation == Qt::Horizontal || axis->alignment() == Qt::AlignLeft) return qobject_cast<QValueAxis*>(axis);
    }
    return nullptr;
}

QList<QAbstractAxis*> SideAxes(const QChart& chart) {
    QList<QAbstractAxis*> side;
    for (QAbstractAxis* axis : chart.axes(Qt::Vertical)) {
        if (axis->alignment() == Qt::AlignRight) side.append(axis);
    }
    return side;
}

ChartLayout LayoutOf(const QChart& chart) { return static_cast<ChartLayout>(chart.property(LayoutProperty).toInt()); }

QMargins BaseMargins(const QChart& chart) { return chart.property(BaseMarginsProperty).value<QMargins>(); }

// The key's row along the chart's bottom edge, where the layout has one.
qreal KeyTop(const QChart& chart) { return chart.size().height() - BaseMargins(chart).bottom() / 2.0 - KeyRowHeight; }

constexpr qreal LegendRowHeight = 20;
// What a legend's entries take beyond their text, and above it.
constexpr qreal LegendEntryExtra = 28;
constexpr qreal LegendPadding = 7;

// The room the layout leaves around the plot for the legend, the key and
// the right-hand axes.
void ApplyMargins(QChart& chart) {
    const ChartLayout layout = LayoutOf(chart);
    QMargins margins = BaseMargins(chart);
    const int side = SideScaleWidth * static_cast<int>(SideAxes(chart).size());
    const int rows = chart.property(LegendRowsProperty).toInt();
    if (layout == ChartLayout::Wide) {
        margins.setRight(margins.right() + side);
        margins.setBottom(margins.bottom() / 2 + static_cast<int>(KeyRowHeight + rows * LegendRowHeight));
    } else {
        margins.setRight(margins.right() + side + chart.property(LegendWidthProperty).toInt());
        if (layout == ChartLayout::Window) margins.setBottom(margins.bottom() + static_cast<int>(KeyRowHeight));
    }
    if (chart.margins() != margins) chart.setMargins(margins);
}

// The legend beside the plot area, past the right-hand axes; or, laid out
// wide, in rows under the plot, above the key.
void PlaceLegend(QChart& chart) {
    QLegend* legend = chart.legend();
    const QRectF plot = chart.plotArea();
    if (LayoutOf(chart) == ChartLayout::Wide) {
        const qreal rows = chart.property(LegendRowsProperty).toInt();
        const qreal inRow = chart.property(LegendLeftProperty).toReal();
        const qreal left = inRow > 0 ? plot.left() + inRow : plot.left();
        const qreal top = inRow > 0 ? KeyTop(chart) : KeyTop(chart) - rows * LegendRowHeight;
        legend->setGeometry(QRectF(left, top - LegendPadding, std::max<qreal>(chart.size().width() - left, 0),
                                   std::max<qreal>(rows, 1) * LegendRowHeight));
        legend->update();
        return;
    }
    const int width = chart.property(LegendWidthProperty).toInt();
    const qreal left = plot.right() + SideScaleWidth * static_cast<qreal>(SideAxes(chart).size()) + LegendGap;
    legend->setGeometry(QRectF(left, plot.top(), width, std::max<qreal>(chart.size().height() - plot.top(), 0)));
    legend->update();
}

// A marker's shape at x (from x to right for a bar), pointing inward from
// the edge.
void DrawMarkerShape(QPainter& painter, const MarkerLook& look, qreal x, qreal right, qreal edge, qreal inward) {
    painter.setBrush(QColor(look.colour));
    const qreal half = MarkerSize / 2;
    switch (look.shape) {
        case MarkerShape::Bar:
            painter.drawRect(
                QRectF(x, std::min(edge, edge + inward * BarHeight), std::max<qreal>(right - x, 2), BarHeight));
            break;
        case MarkerShape::Diamond: {
            const QPointF corners[] = {{x, edge},
                                       {x + half, edge + inward * half},
                                       {x, edge + inward * MarkerSize},
                                       {x - half, edge + inward * half}};
            painter.drawPolygon(corners, 4);
            break;
        }
        case MarkerShape::Square: {
            // Set in from the edge, so that a faulty block's triangle stays seen.
            const qreal top = edge + inward * (MarkerSize + 1);
            painter.drawRect(
                QRectF(x - half + 1, std::min(top, top + inward * (MarkerSize - 2)), MarkerSize - 2, MarkerSize - 2));
            break;
        }
        case MarkerShape::Triangle: {
            const QPointF corners[] = {{x - half, edge}, {x + half, edge}, {x, edge + inward * MarkerSize}};
            painter.drawPolygon(corners, 3);
            break;
        }
    }
}

QFont KeyFont(const QChart& chart) {
    const QValueAxis* x = Axis(chart, Qt::Horizontal);
    return x != nullptr ? x->labelsFont() : QFont();
}

// The width of one entry of the key: its marker and its words.
qreal KeyEntryWidth(const MarkerLook& look, const QFontMetricsF& metrics) {
    const qreal marker = look.shape == MarkerShape::Bar ? MarkerSize * 2 : MarkerSize;
    return marker + 4 + metrics.horizontalAdvance(QString::fromUtf8(look.key)) + KeyGap;
}

qreal KeyWidth(const QChart& chart, bool marksSlow) {
    const QFontMetricsF metrics(KeyFont(chart));
    qreal width = 0;
    for (const PointMark mark : KeyOrder) {
        const MarkerLook& look = MarkerLooks[static_cast<std::size_t>(mark)];
        if (!look.slowOnly || marksSlow) width += KeyEntryWidth(look, metrics);
    }
    return width;
}

// The key of the markers the chart can draw, in a row from the plot's left.
void DrawKey(QPainter& painter, const QChart& chart, bool marksSlow) {
    const QFont font = KeyFont(chart);
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    const qreal top = KeyTop(chart);
    qreal left = chart.plotArea().left();
    for (const PointMark mark : KeyOrder) {
        const MarkerLook& look = MarkerLooks[static_cast<std::size_t>(mark)];
        if (look.slowOnly && !marksSlow) continue;
        painter.setPen(Qt::NoPen);
        const qreal middle = top + KeyRowHeight / 2;
        if (look.shape == MarkerShape::Bar) {
            DrawMarkerShape(painter, look, left, left + MarkerSize * 2, middle + BarHeight / 2, -1);
            left += MarkerSize * 2;
        } else {
            const bool up = look.edge == Qt::BottomEdge;
            const qreal edge = look.shape == MarkerShape::Square ? middle - MarkerSize * 1.5
                               : up                              ? middle + MarkerSize / 2
                                                                 : middle - MarkerSize / 2;
            DrawMarkerShape(painter, look, left + MarkerSize / 2, 0, edge, up ? -1 : 1);
            left += MarkerSize;
        }
        const QString text = QString::fromUtf8(look.key);
        painter.setPen(QColor(0x40, 0x40, 0x40));
        painter.drawText(QRectF(left + 4, top, metrics.horizontalAdvance(text) + 2, KeyRowHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
        left += 4 + metrics.horizontalAdvance(text) + KeyGap;
    }
}

// Each right-hand axis in its strip: its line, ticks and labels, and its
// title read upwards as the left-hand axis's. An axis whose lines have no
// point yet has no range to show.
void DrawSideScales(QPainter& painter, const QChart& chart, const std::map<const QValueAxis*, ChartExtent>& fitted) {
    const QRectF plot = chart.plotArea();
    const QList<QAbstractAxis*> axes = SideAxes(chart);
    for (qsizetype i = 0; i < axes.size(); ++i) {
        const auto* axis = qobject_cast<const QValueAxis*>(axes[i]);
        if (axis == nullptr || !fitted.contains(axis) || !(axis->max() > axis->min())) continue;
        const qreal left = plot.right() + SideScaleWidth * static_cast<qreal>(i) + 1;
        painter.setPen(axis->linePen());
        painter.drawLine(QPointF(left, plot.top()), QPointF(left, plot.bottom()));
        painter.setFont(axis->labelsFont());
        const QFontMetricsF labels(axis->labelsFont());
        const int ticks = std::max(2, axis->tickCount());
        for (int tick = 0; tick < ticks; ++tick) {
            const double value = axis->min() + (axis->max() - axis->min()) * tick / (ticks - 1);
            const qreal y = plot.bottom() - (value - axis->min()) / (axis->max() - axis->min()) * plot.height();
            painter.setPen(axis->linePen());
            painter.drawLine(QPointF(left, y), QPointF(left + SideTickLength, y));
            painter.setPen(axis->labelsBrush().color());
            painter.drawText(
                QRectF(left + SideTickLength + 2, y - labels.height() / 2, SideScaleWidth, labels.height()),
                Qt::AlignLeft | Qt::AlignVCenter, QString::number(std::llround(value)));
        }
        const QFontMetricsF title(axis->titleFont());
        painter.save();
        painter.translate(left + SideScaleWidth - title.height() / 2 - 2, plot.center().y());
        painter.rotate(-90);
        painter.setFont(axis->titleFont());
        painter.setPen(axis->titleBrush().color());
        painter.drawText(QRectF(-plot.height() / 2, -title.height() / 2, plot.height(), title.height()),
                         Qt::AlignCenter, axis->titleText());
        painter.restore();
    }
}

// What the chart knows of its series beyond the lines Qt draws: every
// series' columns, the extent the axes were last fitted to, and the markers,
// which it draws over the plot.
class ChartState : public QGraphicsItem {
public:
    // The item type that finds it among the chart's children.
    enum { Type = UserType + 0x56C };

    ChartState(QChart* chart, bool marksSlow, int columns)
        : QGraphicsItem(chart), mChart(chart), mMarksSlow(marksSlow), mColumns(columns) {
        setZValue(100);  // over the series' lines
    }

    int type() const override { return Type; }
    QRectF boundingRect() const override { return mChart->boundingRect(); }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        const QValueAxis* x = Axis(*mChart, Qt::Horizontal);
        const QRectF plot = mChart->plotArea();
        if (x == nullptr || plot.isEmpty() || !(x->max() > x->min())) return;
        const double scale = plot.width() / (x->max() - x->min());
        const auto at = [&](double value) { return plot.left() + (value - x->min()) * scale; };
        if (LayoutOf(*mChart) != ChartLayout::Classic) DrawKey(*painter, *mChart, mMarksSlow);
        painter->save();
        painter->setClipRect(plot.adjusted(-MarkerSize, 0, MarkerSize, 0));
        painter->setPen(Qt::NoPen);
        for (const SeriesColumns& columns : series) {
            for (const ChartMarker& marker : columns.Markers(mMarksSlow)) {
                const MarkerLook& look = MarkerLooks[static_cast<std::size_t>(marker.mark)];
                const qreal edge = look.edge == Qt::TopEdge ? plot.top() : plot.bottom();
                const qreal inward = look.edge == Qt::TopEdge ? 1 : -1;
                if (look.shape == MarkerShape::Bar) {
                    DrawMarkerShape(*painter, look, at(marker.x - 0.5), at(marker.last + 0.5), edge, inward);
                } else {
                    DrawMarkerShape(*painter, look, at(marker.x), 0, edge, inward);
                }
            }
        }
        painter->restore();
        painter->save();
        DrawSideScales(*painter, *mChart, sideFitted);
        painter->restore();
    }

    // The runs' series, on the left-hand axis, with their columns.
    std::vector<QLineSeries*> lines;
    std::vector<SeriesColumns> series;
    std::optional<ChartExtent> fitted;
    // Lines of other quantities, each on a right-hand axis.
    struct SideLine {
        QLineSeries* line;
        QValueAxis* axis;
        SeriesColumns columns;
    };
    std::vector<SideLine> side;
    std::map<const QValueAxis*, ChartExtent> sideFitted;
    // Series whose legend entries are hidden: a hidden item reads as hidden
    // too while the chart is in no scene, so the chart keeps its own count.
    std::set<const QAbstractSeries*> unlisted;
    bool MarksSlow() const { return mMarksSlow; }
    int Columns() const { return mColumns; }

private:
    QChart* mChart;
    bool mMarksSlow;
    int mColumns;
};

// The chosen blocks, as bands across the plot behind the lines.
class HighlightItem : public QGraphicsItem {
public:
    enum { Type = UserType + 0x56D };

    explicit HighlightItem(QChart* chart) : QGraphicsItem(chart), mChart(chart) {
        setZValue(1.5);  // over the plot's background, under its grid and lines
    }

    int type() const override { return Type; }
    QRectF boundingRect() const override { return mChart->boundingRect(); }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        const QValueAxis* x = Axis(*mChart, Qt::Horizontal);
        const QRectF plot = mChart->plotArea();
        if (blocks.empty() || x == nullptr || plot.isEmpty() || !(x->max() > x->min())) return;
        const double scale = plot.width() / (x->max() - x->min());
        const auto at = [&](double value) { return plot.left() + (value - x->min()) * scale; };
        painter->save();
        painter->setClipRect(plot);
        painter->setPen(Qt::NoPen);
        QColor colour(HighlightColour);
        colour.setAlpha(HighlightAlpha);
        painter->setBrush(colour);
        // Runs of blocks, and runs closer than a pixel, as one band each;
        // every band at least two pixels wide.
        std::size_t i = 0;
        while (i < blocks.size()) {
            const qreal left = at(blocks[i] - 0.5);
            qreal right = at(blocks[i] + 0.5);
            for (++i; i < blocks.size() && at(blocks[i] - 0.5) <= right + 1; ++i) right = at(blocks[i] + 0.5);
            const qreal middle = (left + right) / 2;
            const qreal width = std::max<qreal>(right - left, 2);
            painter->drawRect(QRectF(middle - width / 2, plot.top(), width, plot.height()));
        }
        painter->restore();
    }

    std::vector<int> blocks;  // ascending

private:
    QChart* mChart;
};

HighlightItem* Highlights(const QChart& chart) {
    for (QGraphicsItem* child : chart.childItems()) {
        if (auto* item = qgraphicsitem_cast<HighlightItem*>(child)) return item;
    }
    return nullptr;
}

ChartState* State(const QChart& chart) {
    for (QGraphicsItem* child : chart.childItems()) {
        if (auto* state = qgraphicsitem_cast<ChartState*>(child)) return state;
    }
    return nullptr;
}

QLineSeries* Series(const QChart& chart, int series) {
    const ChartState* state = State(chart);
    if (state == nullptr || series < 0 || static_cast<std::size_t>(series) >= state->lines.size()) return nullptr;
    return state->lines[static_cast<std::size_t>(series)];
}

// Bytes and bytes a second as whole numbers with thousands separators
// ("40,000,000,000", not "4e+10"), one label on each of the axis's ticks.
void LabelTicks(QValueAxis& axis) {
    auto* labelled = qobject_cast<QCategoryAxis*>(&axis);
    if (labelled == nullptr) return;
    for (const QString& label : labelled->categoriesLabels()) labelled->remove(label);
    const int ticks = std::max(2, axis.tickCount());
    const double step = (axis.max() - axis.min()) / (ticks - 1);
    const QLocale english(QLocale::English);
    labelled->setStartValue(axis.min());
    for (int i = 0; i < ticks; ++i) {
        const double value = axis.min() + step * i;
        labelled->append(english.toString(static_cast<qlonglong>(std::llround(value))), value);
    }
}

// The smallest of 1, 2 and 5 times a power of ten at or above the value.
double RoundStep(double value) {
    const double power = std::pow(10.0, std::floor(std::log10(std::max(value, 1.0))));
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power >= value) return factor * power;
    }
    return 10 * power;
}

// Block numbers: a handful of round ones, with at least half a label's
// width of room between two labels at the plot's width.
void FitXTicks(QChart& chart) {
    QValueAxis* x = Axis(chart, Qt::Horizontal);
    if (x == nullptr) return;
    const double width = chart.plotArea().width() > 0 ? chart.plotArea().width()
                                                      : DefaultChartWidth - DefaultLegendWidth - FileChrome / 2;
    const QFontMetricsF metrics(x->labelsFont());
    const double widest = std::max(metrics.horizontalAdvance(QString::number(std::llround(x->min()))),
                                   metrics.horizontalAdvance(QString::number(std::llround(x->max()))));
    const double labels =
        std::clamp(std::floor(width / (LabelSpacing * std::max(widest, 1.0))), 1.0, double{MostXLabels});
    const double interval = RoundStep((x->max() - x->min()) / labels);
    if (x->tickAnchor() != 0) x->setTickAnchor(0);
    if (x->tickInterval() != interval) x->setTickInterval(interval);
}

void Widen(std::optional<ChartExtent>& all, const std::optional<ChartExtent>& extent) {
    if (!extent) return;
    if (!all) {
        all = extent;
        return;
    }
    all->minX = std::min(all->minX, extent->minX);
    all->maxX = std::max(all->maxX, extent->maxX);
    all->minY = std::min(all->minY, extent->minY);
    all->maxY = std::max(all->maxY, extent->maxY);
}

// A right-hand axis around its lines' values, with a little room; its
// ticks need not meet the left-hand axis's grid, which it does not draw.
void FitSideAxis(ChartState& state, QValueAxis& axis) {
    std::optional<ChartExtent> all;
    for (const ChartState::SideLine& side : state.side) {
        if (side.axis == &axis) Widen(all, side.columns.Extent());
    }
    if (!all) return;
    all->minX = all->maxX = 0;  // only the values count here
    const auto [fitted, fresh] = state.sideFitted.try_emplace(&axis, *all);
    if (!fresh && fitted->second == *all) return;
    fitted->second = *all;
    const double span = all->maxY - all->minY;
    const double pad = span > 0 ? span * 0.05 : std::max(std::abs(all->maxY) * 0.05, 1.0);
    const double low = all->minY >= 0 ? std::max(0.0, all->minY - pad) : all->minY - pad;
    axis.setRange(low, all->maxY + pad);
    axis.setTickCount(YTicks);
    axis.applyNiceNumbers();
}

// Keeps every point in view, with a little room above and below; the axes
// change only when a point falls outside what they were fitted to.
void FitAxes(QChart& chart, ChartState& state) {
    std::optional<ChartExtent> all;
    for (const SeriesColumns& series : state.series) Widen(all, series.Extent());
    // The blocks of the side lines are blocks of the chart too; their values
    // are their axes' own.
    std::optional<ChartExtent> blocks = all;
    for (const ChartState::SideLine& side : state.side) Widen(blocks, side.columns.Extent());
    if (blocks) {
        if (!all) all = ChartExtent{};
        all->minX = blocks->minX;
        all->maxX = blocks->maxX;
    }
    if (!all || all == state.fitted) return;
    const bool yChanged = !state.fitted || state.fitted->minY != all->minY || state.fitted->maxY != all->maxY;
    state.fitted = all;
    double maxX = all->maxX;
    if (maxX - all->minX < 1) maxX = all->minX + 1;
    const double spanY = all->maxY - all->minY;
    const double padY = spanY > 0 ? spanY * 0.05 : std::max(std::abs(all->maxY) * 0.05, 1.0);
    if (QValueAxis* x = Axis(chart, Qt::Horizontal)) {
        x->setRange(all->minX, maxX);
        FitXTicks(chart);
    }
    QValueAxis* y = Axis(chart, Qt::Vertical);
    if (y != nullptr && yChanged) {
        // Room below the lowest point, but no negative bandwidth or bytes
        // where every point is at or above zero.
        const double low = all->minY >= 0 ? std::max(0.0, all->minY - padY) : all->minY - padY;
        y->setRange(low, all->maxY + padY);
        y->setTickCount(YTicks);
        y->applyNiceNumbers();
        LabelTicks(*y);
    }
}

// The series' line as its columns give it; points of their own colour
// stand out as markers on it.
void ShowLine(QLineSeries& line, const SeriesColumns& columns) {
    // A line of one point draws nothing: the point is shown instead.
    const bool lone = columns.PointCount() == 1;
    if (line.pointsVisible() != lone) line.setPointsVisible(lone);
    if (lone && line.markerSize() != LonePointSize) line.setMarkerSize(LonePointSize);
    const std::vector<ChartPoint> points = columns.Line();
    QList<QPointF> xy;
    xy.reserve(static_cast<qsizetype>(points.size()));
    QHash<int, QHash<QXYSeries::PointConfiguration, QVariant>> flagged;
    for (const ChartPoint& p : points) {
        if (p.colour != SeriesOwnColour) {
            flagged.insert(static_cast<int>(xy.size()),
                           {{QXYSeries::PointConfiguration::Color, QColor(static_cast<QRgb>(p.colour))},
                            {QXYSeries::PointConfiguration::Size, 8.0},
                            {QXYSeries::PointConfiguration::Visibility, true}});
        }
        xy.append(QPointF(p.x, p.y));
    }
    if (!line.pointsConfiguration().isEmpty()) line.clearPointsConfiguration();
    line.replace(xy);
    if (!flagged.isEmpty()) line.setPointsConfiguration(flagged);
}

QString TitleHtml(const std::vector<std::string>& lines) {
    QStringList escaped;
    for (const std::string& line : lines) escaped << QString::fromStdString(line).toHtmlEscaped();
    return escaped.join(QStringLiteral("<br>"));
}

}  // namespace

std::unique_ptr<QChart> MakeChart(WindowChart which, int legendWidth, int columns) {
    const ChartLook& look = which == WindowChart::Bandwidth ? BandwidthLook : OverheadLook;
    auto chart = std::make_unique<QChart>();
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundRoundness(0);
    // The legend stands at the top of the right side: detached, it is kept
    // beside the plot area's top edge, in room the chart's margin leaves.
    QLegend* legend = chart->legend();
    legend->setAlignment(Qt::AlignRight);
    legend->setVisible(true);
    legend->detachFromChart();
    chart->setProperty(BaseMarginsProperty, QVariant::fromValue(chart->margins()));
    chart->setProperty(LegendWidthProperty, legendWidth);
    chart->setProperty(LayoutProperty, static_cast<int>(ChartLayout::Window));
    ApplyMargins(*chart);
    QChart* const owner = chart.get();
    QObject::connect(owner, &QChart::plotAreaChanged, legend, [owner] {
        PlaceLegend(*owner);
        FitXTicks(*owner);
    });
    chart->setProperty(TitleLinesProperty, QStringList());
    new TitleFrameItem(chart.get());
    new ChartState(chart.get(), look.marksSlow, columns);
    new HighlightItem(chart.get());

    auto* x = new QValueAxis;
    x->setTitleText(QStringLiteral("Memory Block Number"));
    x->setLabelFormat(QStringLiteral("%d"));
    x->setRange(0, 1);
    x->setTickType(QValueAxis::TicksDynamic);
    x->setTickInterval(1);
    auto* y = new QCategoryAxis;
    y->setTitleText(QString::fromUtf8(look.leftAxisTitle));
    y->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    y->setRange(0, 1);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    return chart;
}

std::vector<std::string> TitleLines(const QChart& chart) {
    std::vector<std::string> lines;
    for (const QString& line : chart.property(TitleLinesProperty).toStringList()) {
        lines.push_back(line.toStdString());
    }
    return lines;
}

void AddTitleLine(QChart& chart, const std::string& line) {
    std::vector<std::string> lines = TitleLines(chart);
    lines.push_back(line);
    QStringList stored;
    for (const std::string& each : lines) stored << QString::fromStdString(each);
    chart.setProperty(TitleLinesProperty, stored);
    chart.setTitle(TitleHtml(lines));
}

void ClearTitleLines(QChart& chart) {
    chart.setProperty(TitleLinesProperty, QStringList());
    chart.setTitle(QString());
}

int NewSeries(QChart& chart) {
    ChartState* state = State(chart);
    if (state == nullptr) return -1;
    const int index = SeriesCount(chart);
    auto* series = new QLineSeries;
    // Each run a series of its own, named so that runs compare in the legend.
    series->setName(QStringLiteral("Run %1").arg(index + 1));
    series->setColor(QColor(SeriesPalette[static_cast<std::size_t>(index) % SeriesPalette.size()]));
    chart.addSeries(series);
    for (QValueAxis* axis : {Axis(chart, Qt::Horizontal), Axis(chart, Qt::Vertical)}) {
        if (axis != nullptr) series->attachAxis(axis);
    }
    state->lines.push_back(series);
    state->series.emplace_back(state->Columns());
    return index;
}

int SeriesCount(const QChart& chart) {
    const ChartState* state = State(chart);
    return state == nullptr ? 0 : static_cast<int>(state->lines.size());
}

int NewSideSeries(QChart& chart, int /*runSeries*/, const std::string& axisTitle, const std::string& name) {
    ChartState* state = State(chart);
    if (state == nullptr) return -1;
    const QString title = QString::fromStdString(axisTitle);
    const QList<QAbstractAxis*> sideAxes = SideAxes(chart);
    const auto found = std::find_if(sideAxes.begin(), sideAxes.end(),
                                    [&title](const QAbstractAxis* axis) { return axis->titleText() == title; });
    auto* axis = found == sideAxes.end() ? nullptr : qobject_cast<QValueAxis*>(*found);
    const auto axisIndex = static_cast<std::size_t>(found - sideAxes.begin());
    if (axis == nullptr) {
        const int legendExtra = sideAxes.isEmpty() ? SideLegendExtra : 0;
        chart.setProperty(LegendWidthProperty, chart.property(LegendWidthProperty).toInt() + legendExtra);
        // Its range maps the lines; the scale is drawn with the markers, its
        // title, line and labels in its lines' colour.
        axis = new QValueAxis;
        axis->setTitleText(title);
        axis->setVisible(false);
        axis->setRange(0, 1);
        const QColor colour(SideAxisColours[axisIndex % SideAxisColours.size()]);
        axis->setTitleBrush(colour);
        axis->setLabelsBrush(colour);
        axis->setLinePen(QPen(colour, 1));
        chart.addAxis(axis, Qt::AlignRight);
        ApplyMargins(chart);
    }
    auto* line = new QLineSeries;
    line->setName(QString::fromStdString(name));
    // Solid, told apart by its axis's colour: a dashed line of many blocks'
    // wavering readings took the painter a minute at 48,000 blocks.
    QPen pen(axis->titleBrush().color());
    pen.setWidthF(1.5);
    line->setPen(pen);
    chart.addSeries(line);
    line->attachAxis(Axis(chart, Qt::Horizontal));
    line->attachAxis(axis);
    state->side.push_back({line, axis, SeriesColumns(state->Columns())});
    PlaceLegend(chart);
    return static_cast<int>(state->side.size()) - 1;
}

int SideSeriesCount(const QChart& chart) {
    const ChartState* state = State(chart);
    return state == nullptr ? 0 : static_cast<int>(state->side.size());
}

std::vector<std::string> SideAxisTitles(const QChart& chart) {
    std::vector<std::string> titles;
    for (const QAbstractAxis* axis : SideAxes(chart)) titles.push_back(axis->titleText().toStdString());
    return titles;
}

void AddSidePoints(QChart& chart, int sideSeries, const std::vector<ChartPoint>& points) {
    ChartState* state = State(chart);
    if (state == nullptr || sideSeries < 0 || static_cast<std::size_t>(sideSeries) >= state->side.size()) return;
    ChartState::SideLine& side = state->side[static_cast<std::size_t>(sideSeries)];
    bool changed = false;
    for (const ChartPoint& point : points) changed = side.columns.Add(point) || changed;
    if (changed) ShowLine(*side.line, side.columns);
    FitSideAxis(*state, *side.axis);
    FitAxes(chart, *state);
}

std::vector<ChartPoint> SideLine(const QChart& chart, int sideSeries) {
    const ChartState* state = State(chart);
    if (state == nullptr || sideSeries < 0 || static_cast<std::size_t>(sideSeries) >= state->side.size()) return {};
    return state->side[static_cast<std::size_t>(sideSeries)].columns.Line();
}

void SetSeriesName(QChart& chart, int series, const std::string& name) {
    if (QLineSeries* line = Series(chart, series)) line->setName(QString::fromStdString(name));
}

void SetSeriesColour(QChart& chart, int series, ChartColour colour) {
    if (QLineSeries* line = Series(chart, series)) line->setColor(QColor(static_cast<QRgb>(colour)));
}

void ShowInLegend(QChart& chart, int series, bool shown) {
    QLineSeries* line = Series(chart, series);
    if (line == nullptr) return;
    for (QLegendMarker* marker : chart.legend()->markers(line)) marker->setVisible(shown);
    if (shown) {
        State(chart)->unlisted.erase(line);
    } else {
        State(chart)->unlisted.insert(line);
    }
}

std::vector<std::string> LegendEntries(const QChart& chart) {
    const ChartState* state = State(chart);
    std::vector<std::string> entries;
    for (QLegendMarker* marker : chart.legend()->markers()) {
        if (state == nullptr || !state->unlisted.contains(marker->series()))
            entries.push_back(marker->label().toStdString());
    }
    return entries;
}

ChartPoint PointOf(double x, double y, PointStyle style) {
    PointMarks marks = 0;
    if (style.colour != SeriesOwnColour) marks |= MarkBit(PointMark::Faulty);
    if (style.throttled) marks |= MarkBit(PointMark::Throttled);
    if (style.ecc) marks |= MarkBit(PointMark::Ecc);
    return {x, y, style.colour, marks};
}

void AddXY(QChart& chart, int series, double x, double y, PointStyle style) {
    AddPoints(chart, series, {PointOf(x, y, style)});
}

void AddPoints(QChart& chart, int series, const std::vector<ChartPoint>& points) {
    QLineSeries* line = Series(chart, series);
    ChartState* state = State(chart);
    if (line == nullptr || state == nullptr || static_cast<std::size_t>(series) >= state->series.size()) return;
    SeriesColumns& columns = state->series[static_cast<std::size_t>(series)];
    bool changed = false;
    for (const ChartPoint& point : points) changed = columns.Add(point) || changed;
    if (changed) ShowLine(*line, columns);
    FitAxes(chart, *state);
    // The markers may have changed with any point.
    state->update();
}

void SetPoints(QChart& chart, int series, const std::vector<ChartPoint>& points) {
    QLineSeries* line = Series(chart, series);
    ChartState* state = State(chart);
    if (line == nullptr || state == nullptr || static_cast<std::size_t>(series) >= state->series.size()) return;
    SeriesColumns& columns = state->series[static_cast<std::size_t>(series)];
    columns.Clear();
    for (const ChartPoint& point : points) columns.Add(point);
    ShowLine(*line, columns);
    FitAxes(chart, *state);
    state->update();
}

std::vector<ChartMarker> Markers(const QChart& chart, int series) {
    const ChartState* state = State(chart);
    if (state == nullptr || series < 0 || static_cast<std::size_t>(series) >= state->series.size()) return {};
    return state->series[static_cast<std::size_t>(series)].Markers(state->MarksSlow());
}

QSize ImageSize(QSize chartSize, ChartLayout layout) {
    return layout == ChartLayout::Wide ? chartSize + QSize(0, WideExtraHeight) : chartSize;
}

QSize FileSize(double blocks, int sideAxes) {
    const double wanted = FileChrome + std::max(blocks, 0.0) / BlocksPerPixel;
    const int width = static_cast<int>(std::clamp(wanted, double{DefaultChartWidth}, double{MaxFileWidth}));
    const int height = std::clamp(static_cast<int>(width * FileAspect), DefaultChartHeight, MaxFileHeight);
    // The right-hand axes and the longer legend take room of their own.
    const int side = sideAxes > 0 ? SideLegendExtra + SideScaleWidth * sideAxes : 0;
    return {std::min(width + side, MaxFileWidth), height};
}

}  // namespace charts

namespace charts {

void SetLayout(QChart& chart, ChartLayout layout) {
    chart.setProperty(LayoutProperty, static_cast<int>(layout));
    QLegend* legend = chart.legend();
    int rows = 0;
    qreal legendLeft = 0;
    if (layout == ChartLayout::Wide) {
        // In the key's row where it fits; else as many rows of its own as
        // its entries need at the chart's width.
        const QFontMetricsF metrics(legend->font());
        const qreal width =
            std::max<qreal>(chart.size().width() - chart.plotArea().left() - BaseMargins(chart).right(), 100);
        std::vector<qreal> entries;
        for (const QLegendMarker* marker : legend->markers()) {
            if (marker->isVisible()) entries.push_back(metrics.horizontalAdvance(marker->label()) + LegendEntryExtra);
        }
        const ChartState* state = State(chart);
        const qreal key = KeyWidth(chart, state != nullptr && state->MarksSlow()) + KeyGap;
        qreal all = 0;
        for (const qreal entry : entries) all += entry;
        if (key + all <= width) {
            legendLeft = key;
        } else {
            qreal used = 0;
            for (const qreal entry : entries) {
                if (rows == 0 || used + entry > width) {
                    ++rows;
                    used = 0;
                }
                used += entry;
            }
        }
    }
    chart.setProperty(LegendRowsProperty, rows);
    chart.setProperty(LegendLeftProperty, legendLeft);
    const Qt::Alignment alignment = layout == ChartLayout::Wide ? Qt::AlignBottom : Qt::AlignRight;
    if (legend->alignment() != alignment) legend->setAlignment(alignment);
    ApplyMargins(chart);
    PlaceLegend(chart);
    if (ChartState* state = State(chart)) state->update();
}

ChartLayout Layout(const QChart& chart) { return LayoutOf(chart); }

void Highlight(QChart& chart, std::vector<int> blocks) {
    HighlightItem* item = Highlights(chart);
    if (item == nullptr) return;
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    item->blocks = std::move(blocks);
    item->update();
}

std::vector<int> HighlightedBlocks(const QChart& chart) {
    const HighlightItem* item = Highlights(chart);
    return item == nullptr ? std::vector<int>{} : item->blocks;
}

QColor SideAxisColour(const QChart& chart, const std::string& axisTitle) {
    for (const QAbstractAxis* axis : SideAxes(chart)) {
        if (axis->titleText() == QString::fromStdString(axisTitle)) return axis->titleBrush().color();
    }
    return {};
}

std::vector<std::string> MarkerKey(const QChart& chart) {
    const ChartState* state = State(chart);
    std::vector<std::string> key;
    for (const PointMark mark : KeyOrder) {
        const MarkerLook& look = MarkerLooks[static_cast<std::size_t>(mark)];
        if (!look.slowOnly || (state != nullptr && state->MarksSlow())) key.emplace_back(look.key);
    }
    return key;
}

QColor MarkerColour(PointMark mark) { return QColor(MarkerLooks[static_cast<std::size_t>(mark)].colour); }

}  // namespace charts
