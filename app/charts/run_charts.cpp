/*
 * Rebuilds a run's chart from its record without a window, and words a block's tooltip from the
 * same data. The record is first turned into plain lines of points, one for the run and more for a
 * soak, each with any readings that go beside it. The file size is worked out from those lines,
 * and then the Qt chart is made and filled; that order matters, since the chart's column limit
 * comes from the size. Saving makes sure that something can draw before it builds the chart, then
 * uses that one chart for every file asked for.
 */
#include "run_charts.h"

#include <QChart>
#include <QLocale>
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "chart_look.h"
#include "charted_values.h"

namespace charts {
namespace {

// The run is the chart's first: the window numbers a face's runs from 1.
constexpr const char* RunSuffix = " \u00b7 Run 1";

// A block as the window charted it when it was measured: its first pass,
// which a soak's later passes leave in the passes list.
struct FirstPass {
    // Empty where the record holds no value, so that a missing measurement gives no point rather
    // than a point at zero.
    std::optional<double> bandwidth;
    std::optional<std::int64_t> errors;
    bool throttled = false;
    bool ecc = false;
    // Indexed as ChartedReadings is, which is also the index a ReadingLine keeps.
    std::array<std::optional<std::int64_t>, ChartedReadings.size()> readings;
};

// A block with no passes list stands for its own first pass. Otherwise the front of the list is
// taken: passes of 10 and then 8 GB/s are charted at 10, whatever the block's own figure has
// become.
FirstPass FirstPassOf(const BlockRecord& block) {
    FirstPass first;
    if (block.passes.empty()) {
        first = {block.bandwidth, block.errors, Throttled(block).value_or(false), EccErrors(block).value_or(0) > 0, {}};
        for (std::size_t i = 0; i < ChartedReadings.size(); ++i) first.readings[i] = block.*ChartedReadings[i].value;
        return first;
    }
    const PassRecord& pass = block.passes.front();
    // A pass keeps no ECC counts of its own: the block's over its passes.
    first = {pass.bandwidth, pass.errors, pass.throttled.value_or(false), EccErrors(block).value_or(0) > 0, {}};
    // The same reading has one member pointer into the block and another into a pass, so both
    // branches fill the same index.
    for (std::size_t i = 0; i < ChartedReadings.size(); ++i) first.readings[i] = pass.*ChartedReadings[i].passValue;
    return first;
}

// An unknown error count is drawn as none. Throttling and ECC errors are passed on as marks and
// leave the colour alone.
PointStyle StyleOf(const std::optional<std::int64_t>& errors, bool throttled, bool ecc) {
    return PointStyle(errors.value_or(0) > 0 ? ErrorColour : SeriesOwnColour, throttled, ecc);
}

// A line of a run: its name where it has one of its own, its points, and
// the readings beside it.
struct ReadingLine {
    std::size_t reading;  // in ChartedReadings
    std::vector<ChartPoint> points;
};
// An empty name means the run's own line, which MakeRunChart leaves with the legend entry the
// chart gives a new series.
struct RunLine {
    std::string name;
    std::vector<ChartPoint> points;
    std::vector<ReadingLine> side;
};

RunLine BandwidthLine(const RunRecord& record) {
    RunLine line;
    for (const BlockRecord& block : record.blocks) {
        const FirstPass first = FirstPassOf(block);
        if (first.bandwidth)
            line.points.push_back(
                PointOf(block.number, *first.bandwidth, StyleOf(first.errors, first.throttled, first.ecc)));
        // Outside the bandwidth test on purpose: a block whose bandwidth is missing still adds its
        // readings to their lines.
        for (std::size_t i = 0; i < ChartedReadings.size(); ++i) {
            if (!first.readings[i]) continue;
            // Looked up by reading and not by position, since the lines stand in the order they
            // were first needed. If block 1 has only reading 2 and block 2 adds reading 0, the
            // order is 2, 0.
            auto side = std::find_if(line.side.begin(), line.side.end(),
                                     [i](const ReadingLine& each) { return each.reading == i; });
            // The insertion may move the vector's storage, so the iterator is taken again from
            // what insert returns.
            if (side == line.side.end()) side = line.side.insert(line.side.end(), ReadingLine{i, {}});
            side->points.push_back(PointOf(block.number, static_cast<double>(*first.readings[i]), SeriesOwnColour));
        }
    }
    return line;
}

// Each block's lowest, median and highest over a soak's passes, by block
// number, in the colour and marks of all its passes.
std::vector<RunLine> SoakLinesOf(const RunRecord& record) {
    // Without a planned duration, or with an end that tells of a single pass or no end at all, the
    // lowest, median and highest would add nothing to the run's own line.
    const bool passesEnded = record.plan && record.plan->durationSeconds && record.end && record.end->passes > 1;
    if (!passesEnded) return {};
    // The map puts the points in rising block number, and if a number occurs twice the later block
    // wins. It points into the record, which must stay unchanged while the lines are built.
    std::map<int, const BlockRecord*> byNumber;
    for (const BlockRecord& block : record.blocks) byNumber[block.number] = &block;
    std::vector<RunLine> lines;
    for (const SoakLine& soak : SoakLines) {
        RunLine& line = lines.emplace_back();
        line.name = std::string(soak.name) + RunSuffix;
        for (const auto& [number, block] : byNumber) {
            if (const auto value = block->*soak.value)
                line.points.push_back(PointOf(
                    number, *value,
                    StyleOf(block->errors, Throttled(*block).value_or(false), EccErrors(*block).value_or(0) > 0)));
        }
    }
    return lines;
}

// A started run gives its own line even when that line has no points, so the chart still gets the
// run's series and the soak lines follow it.
std::vector<RunLine> RunLines(WindowChart which, const RunRecord& record) {
    // The run's lines are made as it starts measuring.
    if (!record.plan) return {};
    if (which == WindowChart::Bandwidth) {
        std::vector<RunLine> lines = {BandwidthLine(record)};
        for (RunLine& soak : SoakLinesOf(record)) lines.push_back(std::move(soak));
        return lines;
    }
    RunLine overhead;
    for (const BlockRecord& block : record.blocks) {
        if (block.overhead)
            overhead.points.push_back(PointOf(block.number, static_cast<double>(*block.overhead), SeriesOwnColour));
    }
    return {overhead};
}

// As wide as the blocks the lines span ask, and for each right-hand axis.
QSize SizeFor(const std::vector<RunLine>& lines) {
    // The lowest and highest block number seen so far, empty until the first point. Blocks 5 to 14
    // give 14 - 5 + 1 = 10; with no points FileSize is asked for 0.
    std::optional<std::pair<double, double>> blocks;
    std::vector<std::size_t> sideReadings;
    for (const RunLine& line : lines) {
        for (const ChartPoint& point : line.points) {
            blocks = blocks ? std::pair{std::min(blocks->first, point.x), std::max(blocks->second, point.x)}
                            : std::pair{point.x, point.x};
        }
        for (const ReadingLine& side : line.side) sideReadings.push_back(side.reading);
    }
    // Sorted first because unique drops only equal neighbours.
    std::sort(sideReadings.begin(), sideReadings.end());
    const auto axes = std::unique(sideReadings.begin(), sideReadings.end()) - sideReadings.begin();
    return FileSize(blocks ? blocks->second - blocks->first + 1 : 0, static_cast<int>(axes));
}

}  // namespace

std::unique_ptr<QChart> MakeRunChart(WindowChart which, const RunRecord& record,
                                     const std::vector<std::string>& titleLines, QSize& size) {
    const std::vector<RunLine> lines = RunLines(which, record);
    // Must come before MakeChart, which takes the width as its limit on columns; it also sets the
    // caller's size.
    size = SizeFor(lines);
    // About a column of points to a pixel of the file.
    std::unique_ptr<QChart> chart = MakeChart(which, DefaultLegendWidth, size.width());
    if (which == WindowChart::Bandwidth) {
        for (const std::string& line : titleLines) AddTitleLine(*chart, line);
    }
    for (const RunLine& line : lines) {
        const int series = NewSeries(*chart);
        if (!line.name.empty()) SetSeriesName(*chart, series, line.name);
        AddPoints(*chart, series, line.points);
        // Each reading's line right after its run's, as the window adds them.
        for (const ReadingLine& side : line.side) {
            const ChartedReading& reading = ChartedReadings[side.reading];
            // Needs the index of the series just made, so the run's line has to exist before its
            // side lines.
            const int index = NewSideSeries(*chart, series, reading.axisTitle, std::string(reading.name) + RunSuffix);
            AddSidePoints(*chart, index, side.points);
        }
    }
    return chart;
}

std::string BlockTipText(const BlockRecord& block) {
    // A fixed locale keeps the digit grouping the same on any machine: 1234567 reads 1,234,567.
    const QLocale english(QLocale::English);
    const auto whole = [&english](std::int64_t value) { return english.toString(qlonglong{value}).toStdString(); };
    // At least one end must be known, which the callers below check. One known end or two equal
    // ones print a single number; 5000 and 7000 print both with a dash between.
    const auto range = [&whole](const std::optional<std::int64_t>& low, const std::optional<std::int64_t>& high) {
        if (!low || !high || *low == *high) return whole(low ? *low : *high);
        return whole(*low) + "\u2013" + whole(*high);
    };
    std::string text = "Block " + std::to_string(block.number);
    if (block.bandwidth) {
        char bandwidth[32];
        // Bytes per second become decimal gigabytes: 12345678901 reads 12.35 GB/s.
        std::snprintf(bandwidth, sizeof bandwidth, "%.2f GB/s", *block.bandwidth / 1e9);
        text += std::string("\nBandwidth: ") + bandwidth;
    } else {
        text += "\nBandwidth: not measured";
    }
    if (block.overhead) text += "\nOverhead: " + whole(*block.overhead) + " bytes";
    if (block.errors) {
        text += "\nErrors: " + whole(*block.errors);
        // The split is shown as soon as one half is known, the other then counting as 0.
        if (block.errorsStuck || block.errorsTransient)
            text += " (" + whole(block.errorsStuck.value_or(0)) + " stuck, " +
                    whole(block.errorsTransient.value_or(0)) + " transient)";
    }
    // Three outcomes: unknown leaves the line out, false reads "no", and true gives the cause.
    if (const std::optional<bool> throttled = Throttled(block)) {
        // Other event bits are masked off. If none of the throttle bits remain though the block
        // counts as throttled, the text names violation time instead.
        const std::int64_t reasons = block.clockEventReasons.value_or(0) & ThrottleReasons;
        text += "\nThrottled: ";
        if (!*throttled) {
            text += "no";
        } else {
            text += reasons != 0 ? ClockEventReasonText(reasons) : "yes (violation time)";
        }
    }
    if (block.eccCorrected || block.eccUncorrected)
        text += "\nECC errors: " + whole(block.eccCorrected.value_or(0)) + " corrected, " +
                whole(block.eccUncorrected.value_or(0)) + " uncorrected";
    if (block.memoryClockLowest || block.memoryClockHighest)
        text += "\nMemory clock: " + range(block.memoryClockLowest, block.memoryClockHighest) + " MHz";
    if (block.smClockLowest || block.smClockHighest)
        text += "\nSM clock: " + range(block.smClockLowest, block.smClockHighest) + " MHz";
    if (block.temperatureHighest) text += "\nTemperature: " + whole(*block.temperatureHighest) + " \u00b0C";
    if (!block.failure.empty()) text += "\n" + block.failure;
    return text;
}

bool SaveRunChart(WindowChart which, const RunRecord& record, const std::vector<std::string>& titleLines,
                  const std::vector<ChartFileRequest>& files, std::string& error) {
    // Has to come first, because making a chart already needs the application.
    if (!EnsureDrawingApplication(error)) return false;
    QSize size;
    const std::unique_ptr<QChart> chart = MakeRunChart(which, record, titleLines, size);
    return SaveFiles(*chart, size, files, error);
}

}  // namespace charts
