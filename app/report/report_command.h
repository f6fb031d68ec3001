// "veloria report <results folder>": many runs' results as one fleet table,
// its CSV and JSON, and a chart per device name.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fleet_report.h"
#include "option_table.h"
#include "prometheus.h"

// The word that starts the report's command line.
inline constexpr const char* ReportCommandName = "report";

// The files the report writes, beside a chart per device name.
inline constexpr const char* FleetCsvFileName = "fleet.csv";
inline constexpr const char* FleetJsonFileName = "fleet.json";

// Exit statuses of the report.
inline constexpr int ReportClean = 0;
inline constexpr int ReportFlagged = 1;  // a device, block, node or file flagged
inline constexpr int ReportNotMade = 2;  // a wrong command line, no results, or files not written

// Results whose latest run ended longer ago are stale: a daily run with a
// couple of hours to spare.
inline constexpr double DefaultMaxAgeSeconds = 26 * 3600;

// What the report's options ask for.
struct ReportSettings {
    std::optional<std::filesystem::path> output;  // the results folder unless given
    FleetThresholds thresholds;
    std::optional<std::filesystem::path> baseline;    // an earlier fleet.json
    std::optional<std::filesystem::path> drainList;   // where the nodes to drain go
    bool drain = false;                               // and drain them through scontrol
    std::optional<std::filesystem::path> prometheus;  // the metrics file, when asked for
    std::optional<std::filesystem::path> kubernetes;  // the objects for kubectl apply, when asked for
    double maxAgeSeconds = DefaultMaxAgeSeconds;      // older results are stale there
    PrometheusOptions prometheusOptions;
    std::optional<std::filesystem::path> html;  // the page, when asked for
};

const OptionTable<ReportSettings>& ReportOptions();

// Arguments after "report"; the table on out, messages on err.
int RunReport(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out, std::FILE* err);

std::string ReportHelpText(const std::string& program);
