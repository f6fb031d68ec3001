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

// Successive series take successive colours of this palette.
constexpr std::array<QRgb, 10> SeriesPalette = {
    0x4A79A5, 0xD16F3C, 0x5C9E3C, 0xB83B3B, 0x7B5AA6, 0x3CA3A3, 0xC9A227, 0x8C564B, 0xD463A6, 0x5A5A5A,
};

struct ChartLook {
    const char* leftAxisTitle;
    bool marksSlow;  // a low value is a slow block only where higher is better
};
constexpr ChartLook BandwidthLook{"Bandwidth (Bytes/Second)", true};
constexpr ChartLook OverheadLook{"Bytes", false};

// How each kind of marker is drawn: a triangle pointing into the plot from
// its top or bottom edge, or a bar along the edge over the blocks it covers.
enum class MarkerShape { Triangle, Bar, Diamond };
struct MarkerLook {
    PointMark mark;
    QRgb colour;
    MarkerShape shape;
    Qt::Edge edge;
};
constexpr std::array<MarkerLook, PointMarkCount> MarkerLooks = {{
    {PointMark::Faulty, 0xD00000, MarkerShape::Triangle, Qt::TopEdge},  // the run's error colour
    {PointMark::Slow, 0xE08A00, MarkerShape::Triangle, Qt::BottomEdge},
    {PointMark::NotMeasured, 0x8C8C8C, MarkerShape::Bar, Qt::BottomEdge},
    // Apart from slow memory in shape and colour; a throttled block is
    // never marked slow, so the two do not meet at the edge.
    {PointMark::Throttled, 0x9C27B0, MarkerShape::Diamond, Qt::BottomEdge},
}};
constexpr bool InMarkOrder() {
    for (std::size_t i = 0; i < MarkerLooks.size(); ++i) {
        if (static_cast<std::size_t>(MarkerLooks[i].mark) != i) return false;
    }
    return true;
}
static_assert(InMarkOrder(), "one marker look per mark, in the marks' order");
constexpr qreal MarkerSize = 7.0;
constexpr qreal BarHeight = 4.0;

// Saved images: the window's size up to this many blocks a pixel, then
// wider up to the cap.
constexpr double BlocksPerPixel = 8;
constexpr int FileChrome = 200;  // axis labels, legend and margins
constexpr int MaxFileWidth = 3200;
constexpr int MaxFileHeight = 900;
constexpr double FileAspect = 0.3;

// The Y axis starts each fit from this many ticks, so that a chart's axis
// does not depend on the order its points came in.
constexpr int YTicks = 5;
// Block number labels: at most this many, each with room of this many
// label widths.
constexpr int MostXLabels = 10;
constexpr double LabelSpacing = 1.5;

// The right-hand axes' lines, one dash pattern an axis, in the order the
// axes were made.
constexpr std::array<Qt::PenStyle, 3> SideLineStyles = {Qt::DashLine, Qt::DotLine, Qt::DashDotLine};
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

// The legend beside the plot area, past the right-hand axes.
void PlaceLegend(QChart& chart) {
    QLegend* legend = chart.legend();
    const QRectF plot = chart.plotArea();
    const int width = chart.property(LegendWidthProperty).toInt();
    const qreal left = plot.right() + SideScaleWidth * static_cast<qreal>(SideAxes(chart).size()) + LegendGap;
    legend->setGeometry(QRectF(left, plot.top(), width, std::max<qreal>(chart.size().height() - plot.top(), 0)));
    legend->update();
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
        painter->save();
        painter->setClipRect(plot.adjusted(-MarkerSize, 0, MarkerSize, 0));
        painter->setPen(Qt::NoPen);
        for (const SeriesColumns& columns : series) {
            for (const ChartMarker& marker : columns.Markers(mMarksSlow)) {
                const MarkerLook& look = MarkerLooks[static_cast<std::size_t>(marker.mark)];
                painter->setBrush(QColor(look.colour));
                const qreal edge = look.edge == Qt::TopEdge ? plot.top() : plot.bottom();
                const qreal inward = look.edge == Qt::TopEdge ? 1 : -1;
                if (look.shape == MarkerShape::Bar) {
                    const qreal left = at(marker.x - 0.5);
                    const qreal width = std::max<qreal>(at(marker.last + 0.5) - left, 2);
                    painter->drawRect(QRectF(left, std::min(edge, edge + inward * BarHeight), width, BarHeight));
                } else if (look.shape == MarkerShape::Diamond) {
                    const qreal middle = at(marker.x);
                    const qreal half = MarkerSize / 2;
                    const QPointF corners[] = {{middle, edge},
                                               {middle + half, edge + inward * half},
                                               {middle, edge + inward * MarkerSize},
                                               {middle - half, edge + inward * half}};
                    painter->drawPolygon(corners, 4);
                } else {
                    const qreal middle = at(marker.x);
                    const QPointF corners[] = {{middle - MarkerSize / 2, edge},
                                               {middle + MarkerSize / 2, edge},
                                               {middle, edge + inward * MarkerSize}};
                    painter->drawPolygon(corners, 3);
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
    QMargins margins = chart->margins();
    margins.setRight(margins.right() + legendWidth);
    chart->setMargins(margins);
    chart->setProperty(LegendWidthProperty, legendWidth);
    QChart* const owner = chart.get();
    QObject::connect(owner, &QChart::plotAreaChanged, legend, [owner] {
        PlaceLegend(*owner);
        FitXTicks(*owner);
    });
    chart->setProperty(TitleLinesProperty, QStringList());
    new TitleFrameItem(chart.get());
    new ChartState(chart.get(), look.marksSlow, columns);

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

int NewSideSeries(QChart& chart, int runSeries, const std::string& axisTitle, const std::string& name) {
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
        QMargins margins = chart.margins();
        margins.setRight(margins.right() + SideScaleWidth + legendExtra);
        chart.setMargins(margins);
        chart.setProperty(LegendWidthProperty, chart.property(LegendWidthProperty).toInt() + legendExtra);
        // Its range maps the lines; the scale is drawn with the markers.
        axis = new QValueAxis;
        axis->setTitleText(title);
        axis->setVisible(false);
        axis->setRange(0, 1);
        chart.addAxis(axis, Qt::AlignRight);
    }
    auto* line = new QLineSeries;
    line->setName(QString::fromStdString(name));
    const QLineSeries* run = Series(chart, runSeries);
    QPen pen(run != nullptr
                 ? run->color()
                 : QColor(SeriesPalette[static_cast<std::size_t>(state->side.size()) % SeriesPalette.size()]));
    pen.setWidthF(1.5);
    pen.setStyle(SideLineStyles[axisIndex % SideLineStyles.size()]);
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

QSize FileSize(double blocks, int sideAxes) {
    const double wanted = FileChrome + std::max(blocks, 0.0) / BlocksPerPixel;
    const int width = static_cast<int>(std::clamp(wanted, double{DefaultChartWidth}, double{MaxFileWidth}));
    const int height = std::clamp(static_cast<int>(width * FileAspect), DefaultChartHeight, MaxFileHeight);
    // The right-hand axes and the longer legend take room of their own.
    const int side = sideAxes > 0 ? SideLegendExtra + SideScaleWidth * sideAxes : 0;
    return {std::min(width + side, MaxFileWidth), height};
}

}  // namespace charts
