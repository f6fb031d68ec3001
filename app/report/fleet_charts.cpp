/*
 * Draws one bandwidth chart for each group of rows that GroupByName returns and saves it as a
 * bitmap under the group's chart file name. In a group of several devices, the lowest, median and
 * highest of each block are drawn first as background lines, and each flagged device's own line
 * follows. SaveFleetCharts drives the work: it builds a chart, sizes it by its finished legend,
 * and saves it before it starts the next. The groups point to rows inside the report, so the
 * report must stay unchanged while the charts are made.
 */
#include "fleet_charts.h"

#include <QChart>
#include <algorithm>

#include "chart_files.h"
#include "chart_look.h"
#include "run_constants.h"

namespace {

// Room in the legend for "<node>/<device>" and "... and <n> more flagged".
constexpr int FleetLegendWidth = 190;
constexpr int FleetChartWidth = 960;
constexpr int LegendLineHeight = 20;

// A block below its device's threshold stands out in amber, one with memory
// errors in the run's error colour; a throttled one gets the window chart's
// throttled marker.
constexpr ChartColour SlowBlockColour = 0xE08000u;

// The envelope in greys under the flagged devices' colours: its median
// darker than its edges.
struct EnvelopeLine {
    const char* name;
    ChartColour colour;
};
// The order must match the three lists that Envelope returns, as MakeFleetChart pairs the two by
// index.
constexpr EnvelopeLine EnvelopeLines[] = {{"Lowest", 0xA8A8A8u}, {"Median", 0x505050u}, {"Highest", 0xA8A8A8u}};
constexpr ChartColour MoreFlaggedColour = 0x808080u;

// Each block's lowest, median and highest bandwidth over the devices, in
// block order: one sort of every measured block of the name.
std::array<std::vector<charts::ChartPoint>, 3> Envelope(const std::vector<const FleetRow*>& rows) {
    std::vector<std::pair<int, double>> all;
    for (const FleetRow* row : rows) {
        for (const FleetBlock& block : row->blocks) {
            if (block.bandwidth) all.emplace_back(block.number, *block.bandwidth);
        }
    }
    // Pairs sort by block number, then by bandwidth, so each block becomes one run whose first
    // entry is its lowest and last its highest.
    std::sort(all.begin(), all.end());
    std::array<std::vector<charts::ChartPoint>, 3> lines;
    // Each pass takes one block's run, from first up to but not including end. The run holds at
    // least its own first entry, so the loop moves forward.
    for (std::size_t first = 0; first < all.size();) {
        std::size_t end = first;
        while (end < all.size() && all[end].first == all[first].first) ++end;
        // A run of three from 4 to 7 has its median at index 5. A run of four from 4 to 8 has
        // middle 6, and the entries at 5 and 6 are averaged.
        const std::size_t middle = first + (end - first) / 2;
        const double median =
            (end - first) % 2 == 1 ? all[middle].second : (all[middle - 1].second + all[middle].second) / 2;
        const double x = all[first].first;
        lines[0].push_back({x, all[first].second});
        lines[1].push_back({x, median});
        lines[2].push_back({x, all[end - 1].second});
        first = end;
    }
    return lines;
}

// A device's own line, its slow, faulty and throttled blocks marked.
std::vector<charts::ChartPoint> DevicePoints(const FleetRow& row) {
    // Sorted copies, because binary_search needs ordered input and the row is const.
    std::vector<int> errors = row.blocksWithErrors, slow = row.slowBlocks;
    std::sort(errors.begin(), errors.end());
    std::sort(slow.begin(), slow.end());
    std::vector<charts::ChartPoint> points;
    points.reserve(row.blocks.size());
    for (const FleetBlock& block : row.blocks) {
        if (!block.bandwidth) continue;
        // Errors are tested first, so a block that is both slow and faulty gets the error colour.
        const ChartColour colour = std::binary_search(errors.begin(), errors.end(), block.number) ? ErrorColour
                                   : std::binary_search(slow.begin(), slow.end(), block.number)   ? SlowBlockColour
                                                                                                  : SeriesOwnColour;
        // A block whose throttled state is unknown is drawn as not throttled.
        points.push_back(
            charts::PointOf(block.number, *block.bandwidth, PointStyle(colour, block.throttled.value_or(false))));
    }
    return points;
}

}  // namespace

std::unique_ptr<QChart> MakeFleetChart(const NameGroup& group) {
    auto chart = charts::MakeChart(WindowChart::Bandwidth, FleetLegendWidth);
    std::vector<const FleetRow*> own;
    for (const FleetRow* row : group.rows) {
        // A group's only device is drawn even without findings, as it gets no envelope and the
        // chart would otherwise be empty.
        if (!row->findings.empty() || group.rows.size() == 1) own.push_back(row);
    }
    // Counted apart from own, which may hold a single device that is not flagged.
    const std::size_t flagged = static_cast<std::size_t>(std::count_if(
        group.rows.begin(), group.rows.end(), [](const FleetRow* row) { return !row->findings.empty(); }));
    charts::AddTitleLine(*chart, group.name + ": " + std::to_string(group.rows.size()) +
                                     (group.rows.size() == 1 ? " device" : " devices") +
                                     (flagged > 0 ? ", " + std::to_string(flagged) + " flagged" : ""));
    // With one device the three envelope lines would coincide with the device's own line.
    if (group.rows.size() > 1) {
        const auto lines = Envelope(group.rows);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const int series = charts::NewSeries(*chart);
            charts::SetSeriesName(*chart, series, EnvelopeLines[i].name);
            charts::SetSeriesColour(*chart, series, EnvelopeLines[i].colour);
            charts::SetPoints(*chart, series, lines[i]);
        }
    }
    // Past the legend's room, one entry stands for the devices it leaves out.
    const std::size_t named = own.size() <= MostFlaggedInLegend ? own.size() : MostFlaggedInLegend - 1;
    for (std::size_t i = 0; i < own.size(); ++i) {
        const FleetRow& row = *own[i];
        const int series = charts::NewSeries(*chart);
        charts::SetSeriesName(*chart, series, row.node + "/" + (row.device ? std::to_string(*row.device) : "?"));
        charts::SetPoints(*chart, series, DevicePoints(row));
        // The device's line is still drawn; just its legend entry is hidden.
        if (i >= named) charts::ShowInLegend(*chart, series, false);
    }
    // This series gets no points and exists for its legend entry.
    if (named < own.size()) {
        const int more = charts::NewSeries(*chart);
        charts::SetSeriesName(*chart, more, "... and " + std::to_string(own.size() - named) + " more flagged");
        charts::SetSeriesColour(*chart, more, MoreFlaggedColour);
    }
    return chart;
}

QSize FleetChartSize(const QChart& chart) {
    // Counts the legend's entries, so call this once the chart has all its series.
    const auto entries = static_cast<int>(charts::LegendEntries(chart).size());
    return {FleetChartWidth, std::max(charts::DefaultChartHeight + 100, 120 + LegendLineHeight * entries)};
}

bool SaveFleetCharts(const FleetReport& report, const std::filesystem::path& folder,
                     std::vector<std::filesystem::path>& written, std::string& error) {
    const std::vector<NameGroup> groups = GroupByName(report);
    // Without a measured, named device there is nothing to draw, and the report succeeds even
    // where no drawing application can start.
    if (groups.empty()) return true;
    if (!charts::EnsureDrawingApplication(error)) return false;
    for (const NameGroup& group : groups) {
        const std::unique_ptr<QChart> chart = MakeFleetChart(group);
        const std::filesystem::path path = folder / group.chartFile;
        // On failure the charts saved earlier stay in the folder and in written.
        if (!charts::SaveBitmap(*chart, FleetChartSize(*chart), path.string(), error)) return false;
        written.push_back(path);
    }
    return true;
}
