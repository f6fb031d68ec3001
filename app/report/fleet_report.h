// Many runs' results as one answer: every device result under a folder (one
// sub-folder per node, as the Slurm batch script lays them out), each device
// judged against the devices of its name and each block against its device.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "findings.h"
#include "run_constants.h"
#include "run_record.h"

// The file a node's job leaves beside its results: the node's name, the job
// and, once the run is over, its exit status.
inline constexpr const char* NodeRecordFileName = "slurm.json";

struct FleetThresholds {
    double device = 0.9;                           // of the median of the devices of the same name
    double block = 0.8;                            // of the device's own median
    double peak = DefaultPeakThreshold;            // of the device's theoretical peak, as its GPU tells it
    double variation = DefaultVariationThreshold;  // of a block's median over a soak's passes
    double regression = 0.95;                      // of the same GPU's median in the baseline
};

// The same GPU (by UUID) in an earlier report, as its fleet.json gives it.
struct BaselineRow {
    std::string node;
    std::optional<int> device;
    std::optional<std::string> name;
    std::optional<double> median;
    std::optional<std::int64_t> errors;
    std::vector<int> slowBlocks;
    std::vector<int> blocksWithErrors;
};

// What the report keeps of a block once its device is judged: its point on
// the chart. The result file's whole record of a block is many times this,
// more than a fleet's millions of blocks leave room for.
struct FleetBlock {
    int number = 0;
    std::optional<bool> throttled;  // missing where the GPU told nothing
    std::optional<double> bandwidth;
    std::optional<std::int64_t> errors;
};

// The GPU's readings over a device's blocks at their extremes, for the page
// beside what its management library told.
struct BlockReadings {
    std::optional<std::int64_t> memoryClockLowest;  // MHz
    std::optional<std::int64_t> memoryClockHighest;
    std::optional<std::int64_t> smClockLowest;
    std::optional<std::int64_t> smClockHighest;
    std::optional<std::int64_t> temperatureHighest;  // degrees Celsius
    std::optional<double> powerHighest;              // watts
};

// Where a device's result came from, as its file tells.
struct FleetProvenance {
    std::optional<WriterRecord> writer;
    std::optional<KernelFileRecord> kernelFile;
    std::optional<int> driverVersion;  // the CUDA driver's, 1000 x major + 10 x minor
};

// One row of the report: a device's result, or a node that has none to show
// or whose run went wrong (no device then).
struct FleetRow {
    std::string node;
    std::optional<std::string> job;  // the Slurm job, "<job>" or "<array job>_<task>"
    std::string file;                // the result file, relative to the folder; empty for a node row
    std::optional<int> device;       // the driver's number
    std::optional<std::string> name;
    std::optional<std::string> uuid;
    std::optional<std::string> pciBusId;
    bool setupSucceeded = false;
    std::vector<FleetBlock> blocks;  // every block of the result, in its order
    std::optional<GpuRecord> gpu;    // its peak and memory health, as the result file gives them
    std::optional<bool> verify;      // whether the run was asked to check the memory
    BlockReadings readings;
    FleetProvenance provenance;
    // Known only from a run's summary.json, whose device result is missing;
    // its figures are the summary's.
    bool summaryOnly = false;
    // Listed by its run's summary as never started: a stop or a hang ended
    // the run before it.
    bool notRun = false;

    // Worked out from the above and the rest of the fleet, or the summary's.
    std::optional<std::int64_t> errors;  // differing elements, when the memory was checked
    std::vector<int> blocksWithErrors;
    std::optional<double> lowest;
    std::optional<int> slowestBlock;
    std::optional<double> nameMedian;  // the median of the medians of the devices of its name
    // Slow against the device's median, unless throttled: a block the GPU
    // held its clocks down for is not taken for slow memory.
    std::vector<int> slowBlocks;
    // The blocks' median and what the GPU itself told of them, as its
    // findings take them; empty or missing where it told nothing.
    GpuFigures gpuFigures;
    std::optional<double> peakShare;        // of the median
    std::optional<std::int64_t> eccErrors;  // during the run
    std::vector<Finding> findings;          // empty for a healthy device

    // Against a baseline, when one is given: the GPU's earlier figures (none
    // for a GPU new since), and what has gone wrong since.
    std::optional<BaselineRow> baseline;
    std::vector<int> newSlowBlocks;
    std::vector<int> newBlocksWithErrors;
    bool disappeared = false;  // only in the baseline; its figures are the baseline's
    // How its run ended: the exit status its node's record gives, and the
    // time the result file gives (UTC, ISO 8601).
    std::optional<int> exitStatus;
    std::optional<std::string> runEnded;
    std::optional<std::string> runStarted;
};

struct SkippedFile {
    std::string file;  // relative to the folder
    std::string reason;
};

struct FleetReport {
    std::filesystem::path folder;
    FleetThresholds thresholds;
    std::vector<FleetRow> rows;  // by node, then device
    std::vector<SkippedFile> skipped;
    // What may mislead a reader without being a device's fault: one UUID on
    // results of different nodes, device results left out as not of their
    // node's latest run.
    std::vector<std::string> warnings;
    // The earlier fleet.json compared with, and when it was written.
    std::optional<std::string> baselineFile;
    std::optional<std::string> baselineWritten;

    bool Empty() const { return rows.empty() && skipped.empty(); }
    // A flagged row or a file that could not be read: the fleet is not shown clean.
    bool Flagged() const;
};

// Reads every device result, run summary and node record under the folder,
// naming and skipping the files it cannot read, and judges the devices and
// blocks. A device that a summary lists without its result file is flagged.
// Beside a summary only its run's device results count: a device-<n> folder
// it does not list, lists as not run, or whose run started before its own
// holds an earlier run's result, which is named in the warnings and left out.
// With a depth, only that many folders down are read (0: the folder's own
// files), as for one run's output folder.
FleetReport MakeFleetReport(const std::filesystem::path& folder, FleetThresholds thresholds,
                            std::optional<int> depth = std::nullopt);

// A device's result as the report makes its row of the file it was written
// to (relative to the report's folder): judged on its own, its number taken
// from its device-<n> folder where the result has none.
FleetRow DeviceResultRow(const RunRecord& record, const std::filesystem::path& file, const FleetThresholds& thresholds);
// A device that a run's summary (file, relative to the report's folder)
// lists without its result file, with the figures the summary gives of its
// record.
FleetRow ListedDeviceRow(const RunRecord& record, const std::string& file, const FleetThresholds& thresholds);
// A device whose run a stop came before, set up or not, as the file (its
// result or the summary) stands for it; numbered by its device-<n> folder
// where its record has no number.
FleetRow NotRunDeviceRow(const RunRecord& record, const std::filesystem::path& folder, const std::string& file,
                         const FleetThresholds& thresholds);
// The devices judged against each other and the rows put in order: what a
// report of results already read still needs.
void FinishFleetReport(FleetReport& report);

// Compares each GPU, matched by UUID, with its row in an earlier report's
// fleet.json: flags a median below the regression threshold of its earlier
// one ("regressed") and blocks slow now that were not before ("new slow
// blocks"), and adds a flagged row for each GPU that has disappeared. False
// with the reason when the file cannot be read or is not a report.
bool CompareWithBaseline(FleetReport& report, const std::filesystem::path& baseline, std::string& error);

// A node to take out of service, and why, in words Slurm takes as a reason.
struct DrainEntry {
    std::string node;
    std::string reason;  // "veloria: device 1 slow blocks; device 0 memory errors"
};
// One entry per node with a flagged device, by node. A node whose name is not
// a plain host name (letters, digits, '.', '-', '_'; never "ALL") is left out
// and named in the warnings: Slurm reads such a name as many nodes.
std::vector<DrainEntry> DrainList(const FleetReport& report, std::vector<std::string>& warnings);
// "<node> <reason>" per line, for "while read -r node reason".
std::string FormatDrainList(const std::vector<DrainEntry>& entries);

// An ISO 8601 time of the results (a run's start or end) as milliseconds
// since the epoch, written with or without its milliseconds; missing when it
// is not such a time.
std::optional<qint64> IsoMilliseconds(const std::optional<std::string>& time);

// The table for a terminal, bandwidths in GB/s.
std::string FormatFleetTable(const FleetReport& report);
// The same rows with exact figures, in bytes per second.
std::string FormatFleetCsv(const FleetReport& report);
std::string FormatFleetJson(const FleetReport& report);

// The devices of each name with measured blocks, by name, for one chart each.
struct NameGroup {
    std::string name;
    std::vector<const FleetRow*> rows;
    // fleet-<name>.png, made unique among the groups: two names may make the
    // same file name.
    std::string chartFile;
};
std::vector<NameGroup> GroupByName(const FleetReport& report);

// A name as a file name: letters, digits, '.', '-' and '_' kept, the rest '_'.
std::string FileNamePart(const std::string& name);
