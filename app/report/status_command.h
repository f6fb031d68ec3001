// "veloria status <results folder>": one node's latest results as a health
// check answers, cheaply, from the files alone: one line of at most 80
// characters and the exit status of a node problem detector's custom plugin
// (0 healthy, 1 a problem, 2 unknown).
#pragma once

#include <QDateTime>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "findings.h"
#include "fleet_report.h"
#include "option_table.h"
#include "report_command.h"

inline constexpr const char* StatusCommandName = "status";

// The plugin's exit statuses.
inline constexpr int StatusHealthy = 0;
inline constexpr int StatusProblem = 1;
inline constexpr int StatusUnknown = 2;  // no results, none readable, too old, or a wrong command line

// What a node condition's message holds.
inline constexpr std::size_t StatusLineLimit = 80;

struct StatusSettings {
    double maxAgeSeconds = DefaultMaxAgeSeconds;
    bool json = false;
};

const OptionTable<StatusSettings>& StatusOptions();

struct NodeStatus {
    int exitStatus = StatusUnknown;
    // "ok", "problem", "stale", "no results", "unreadable"
    std::string state;
    std::string message;  // at most StatusLineLimit characters
    int gpus = 0;
    std::optional<std::string> lastRun;  // when the latest run ended, as its files give it
    std::optional<double> ageSeconds;
    // Each GPU's findings: a memory fault or a failure makes a problem, the
    // rest (throttling, slow or unchecked blocks) are told beside a healthy one.
    std::vector<Finding> findings;
};

// The latest result of each GPU (by UUID, else by device), judged as the
// report judges it; stale when its newest run ended more than maxAgeSeconds
// before now.
NodeStatus JudgeNodeStatus(const FleetReport& report, double maxAgeSeconds, const QDateTime& now);

// The same verdict as one JSON object on a line.
std::string FormatStatusJson(const NodeStatus& status);

// "2 h", "3 d": an age in its largest whole unit.
std::string AgeText(double seconds);

// Arguments after "status"; the line (or the object) on out, usage errors on err.
int RunStatus(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out, std::FILE* err);

std::string StatusHelpText(const std::string& program);
