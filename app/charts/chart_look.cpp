#include "chart_look.h"

#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsTextItem>
#include <QLegend>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QValueAxis>
#include <algorithm>
#include <array>
#include <cmath>

namespace charts {
namespace {

// Successive series take successive colours of this palette.
constexpr std::array<QRgb, 10> SeriesPalette = {
    0x4A79A5, 0xD16F3C, 0x5C9E3C, 0xB83B3B, 0x7B5AA6, 0x3CA3A3, 0xC9A227, 0x8C564B, 0xD463A6, 0x5A5A5A,
};

struct ChartLook {
    const char* leftAxisTitle;
};
constexpr ChartLook BandwidthLook{"Bandwidth (Bytes/Second)"};
constexpr ChartLook OverheadLook{"Bytes"};

const char* const TitleLinesProperty = "veloriaTitleLines";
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

QValueAxis* Axis(const QChart& chart, Qt::Orientation orientation) {
    const QList<QAbstractAxis*> axes = chart.axes(orientation);
    return axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first());
}

QLineSeries* Series(const QChart& chart, int series) {
    const QList<QAbstractSeries*> all = chart.series();
    if (series < 0 || series >= all.size()) return nullptr;
    return qobject_cast<QLineSeries*>(all[series]);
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

// Keeps every point in view, with a little room above and below.
void FitAxes(QChart& chart) {
    bool any = false;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (QAbstractSeries* abstract : chart.series()) {
        const auto* series = qobject_cast<QLineSeries*>(abstract);
        if (series == nullptr) continue;
        for (const QPointF& p : series->points()) {
            if (!std::isfinite(p.x()) || !std::isfinite(p.y())) continue;
            if (!any) {
                minX = maxX = p.x();
                minY = maxY = p.y();
                any = true;
            }
            minX = std::min(minX, p.x());
            maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
        }
    }
    if (!any) return;
    if (maxX - minX < 1) maxX = minX + 1;
    const double spanY = maxY - minY;
    const double padY = spanY > 0 ? spanY * 0.05 : std::max(std::abs(maxY) * 0.05, 1.0);
    QValueAxis* x = Axis(chart, Qt::Horizontal);
    QValueAxis* y = Axis(chart, Qt::Vertical);
    if (x != nullptr) {
        // Block numbers: whole ticks, at most about ten of them.
        x->setRange(minX, maxX);
        x->setTickAnchor(std::floor(minX));
        x->setTickInterval(std::max(1.0, std::ceil((maxX - minX) / 10)));
    }
    if (y != nullptr) {
        // Room below the lowest point, but no negative bandwidth or bytes
        // where every point is at or above zero.
        const double low = minY >= 0 ? std::max(0.0, minY - padY) : minY - padY;
        y->setRange(low, maxY + padY);
        y->applyNiceNumbers();
        LabelTicks(*y);
    }
}

QString TitleHtml(const std::vector<std::string>& lines) {
    QStringList escaped;
    for (const std::string& line : lines) escaped << QString::fromStdString(line).toHtmlEscaped();
    return escaped.join(QStringLiteral("<br>"));
}

}  // namespace

std::unique_ptr<QChart> MakeChart(WindowChart which, int legendWidth) {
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
    QChart* const owner = chart.get();
    QObject::connect(owner, &QChart::plotAreaChanged, legend, [owner, legend, legendWidth](const QRectF& plot) {
        legend->setGeometry(QRectF(plot.right() + LegendGap, plot.top(), legendWidth,
                                   std::max<qreal>(owner->size().height() - plot.top(), 0)));
        legend->update();
    });
    chart->setProperty(TitleLinesProperty, QStringList());
    new TitleFrameItem(chart.get());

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
    const int index = SeriesCount(chart);
    auto* series = new QLineSeries;
    // Each run a series of its own, named so that runs compare in the legend.
    series->setName(QStringLiteral("Run %1").arg(index + 1));
    series->setColor(QColor(SeriesPalette[static_cast<std::size_t>(index) % SeriesPalette.size()]));
    chart.addSeries(series);
    for (QAbstractAxis* axis : chart.axes()) series->attachAxis(axis);
    return index;
}

int SeriesCount(const QChart& chart) { return static_cast<int>(chart.series().size()); }

void SetSeriesName(QChart& chart, int series, const std::string& name) {
    if (QLineSeries* line = Series(chart, series)) line->setName(QString::fromStdString(name));
}

void AddXY(QChart& chart, int series, double x, double y, ChartColour colour) {
    QLineSeries* line = Series(chart, series);
    if (line == nullptr) return;
    line->append(x, y);
    if (colour != SeriesOwnColour) {
        // A point of its own colour stands out as a marker on the line.
        line->setPointConfiguration(line->count() - 1,
                                    {{QXYSeries::PointConfiguration::Color, QColor(static_cast<QRgb>(colour))},
                                     {QXYSeries::PointConfiguration::Size, 8.0},
                                     {QXYSeries::PointConfiguration::Visibility, true}});
    }
    FitAxes(chart);
}

}  // namespace charts
