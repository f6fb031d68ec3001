// The fleet's charts: for each device name, one PNG of the bandwidth of
// every block over the devices of that name.
#pragma once

#include <QSize>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fleet_report.h"

class QChart;

// At most this many flagged devices are named in a chart's legend; past
// them one entry counts the rest.
inline constexpr std::size_t MostFlaggedInLegend = 5;

// The chart of a name: for each block the lowest, median and highest
// bandwidth over its devices, and on them each flagged device's own line
// (slow blocks amber, blocks with errors red, throttled blocks marked); a
// name's only device is drawn as its own line. Needs a drawing application.
std::unique_ptr<QChart> MakeFleetChart(const NameGroup& group);
// The size the chart is saved at: room for each entry its legend shows.
QSize FleetChartSize(const QChart& chart);

// Writes fleet-<name>.png into the folder for each name; the files written,
// or false with the reason at the first that cannot be.
bool SaveFleetCharts(const FleetReport& report, const std::filesystem::path& folder,
                     std::vector<std::filesystem::path>& written, std::string& error);
