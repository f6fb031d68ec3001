// The fleet report's parts as they meet: reading the files under a folder,
// judging each device, and keeping the rows in order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet_report.h"

// What the batch script writes for a node.
struct NodeRecord {
    std::string node;
    std::optional<std::string> job;
    std::optional<int> exitStatus;
};

// A run over several devices, as its summary.json tells it.
struct RunSummary {
    std::filesystem::path file;          // relative to the report's folder
    std::optional<std::string> started;  // when the run's first device started
};

// What one file under the folder gives the report.
struct FileRead {
    std::vector<std::pair<std::filesystem::path, FleetRow>> devices;  // a device result, judged
    std::vector<std::pair<std::filesystem::path, FleetRow>> listed;   // a summary's devices
    std::optional<RunSummary> summary;
    std::optional<std::pair<std::filesystem::path, NodeRecord>> node;
    std::optional<SkippedFile> skipped;
};

// The result files, run summaries and node records under the folder, in
// order; a folder that cannot be read is named, not left out unsaid.
std::vector<std::filesystem::path> ResultFilesUnder(const std::filesystem::path& folder, std::optional<int> depth,
                                                    std::vector<SkippedFile>& skipped);
// One of them read, a device result judged on its own.
FileRead ReadFleetFile(const std::filesystem::path& folder, const std::filesystem::path& path,
                       const FleetThresholds& thresholds);
// The device of a device-<n> folder.
std::optional<int> DeviceNumberFromFolder(const std::filesystem::path& folder);

// A finding of the row's device.
void AddFinding(FleetRow& row, Finding finding);
// A device's findings from its own result's record; its blocks' records are
// not kept, only what the report shows of each block.
void JudgeDevice(FleetRow& row, const RunRecord& run, const FleetThresholds& thresholds);
// Slow devices against the devices of their name, then slow blocks, so that
// a device's findings read from the whole to its parts.
void FlagSlowDevicesAndBlocks(FleetReport& report);

// By node, a node's own row first, then its devices by number.
void SortRows(std::vector<FleetRow>& rows);
