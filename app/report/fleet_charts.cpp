#include "fleet_charts.h"

#include <QChart>
#include <algorithm>

#include "chart_files.h"
#include "chart_look.h"
#include "run_constants.h"

namespace {

// Room in the legend for "<node>/<device>".
constexpr int FleetLegendWidth = 150;
constexpr int FleetChartWidth = 960;
constexpr int LegendLineHeight = 20;

// A block below its device's threshold stands out in amber, one with memory
// errors in the run's error colour; a throttled one gets the window chart's
// throttled marker.
constexpr ChartColour SlowBlockColour = 0xE08000u;

}  // namespace

bool SaveFleetCharts(const FleetReport& report, const std::filesystem::path& folder,
                     std::vector<std::filesystem::path>& written, std::string& error) {
    const std::vector<NameGroup> groups = GroupByName(report);
    if (groups.empty()) return true;
    if (!charts::EnsureDrawingApplication(error)) return false;
    for (const NameGroup& group : groups) {
        auto chart = charts::MakeChart(WindowChart::Bandwidth, FleetLegendWidth);
        charts::AddTitleLine(*chart, group.name + ": " + std::to_string(group.rows.size()) +
                                         (group.rows.size() == 1 ? " device" : " devices"));
        for (const FleetRow* row : group.rows) {
            const int series = charts::NewSeries(*chart);
            charts::SetSeriesName(*chart, series, row->node + "/" + (row->device ? std::to_string(*row->device) : "?"));
            for (const BlockRecord& block : row->blocks) {
                if (!block.bandwidth) continue;
                const int number = block.number;
                const auto has = [number](const std::vector<int>& list) {
                    return std::find(list.begin(), list.end(), number) != list.end();
                };
                const ChartColour colour = has(row->blocksWithErrors) ? ErrorColour
                                           : has(row->slowBlocks)     ? SlowBlockColour
                                                                      : SeriesOwnColour;
                charts::AddXY(*chart, series, number, *block.bandwidth,
                              PointStyle(colour, Throttled(block).value_or(false)));
            }
        }
        const int height =
            std::max(charts::DefaultChartHeight + 100, 120 + LegendLineHeight * static_cast<int>(group.rows.size()));
        const std::filesystem::path path = folder / group.chartFile;
        std::string reason;
        if (!charts::SaveBitmap(*chart, QSize(FleetChartWidth, height), path.string(), reason)) {
            error = "cannot write " + path.string() + ": " + reason;
            return false;
        }
        written.push_back(path);
    }
    return true;
}
