#include "fleet_report.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "fleet_parts.h"
#include "run_constants.h"

namespace fs = std::filesystem;

void SortRows(std::vector<FleetRow>& rows) {
    std::sort(rows.begin(), rows.end(), [](const FleetRow& a, const FleetRow& b) {
        // Within a node, its own row first, then the devices by number.
        const auto key = [](const FleetRow& row) {
            return std::tuple<const std::string&, bool, int, const std::string&>(
                row.node, !row.file.empty() || row.disappeared, row.device.value_or(-1), row.file);
        };
        return key(a) < key(b);
    });
}

bool FleetReport::Flagged() const {
    return !skipped.empty() ||
           std::any_of(rows.begin(), rows.end(), [](const FleetRow& row) { return !row.findings.empty(); });
}

std::optional<qint64> IsoMilliseconds(const std::optional<std::string>& time) {
    if (!time) return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(QString::fromStdString(*time), Qt::ISODateWithMs);
    if (!parsed.isValid()) return std::nullopt;
    return parsed.toMSecsSinceEpoch();
}

namespace {

// Reading a result costs far more than anything after it: the files are
// read on every core, each judged as it is read.
std::vector<FileRead> ReadFiles(const fs::path& folder, const std::vector<fs::path>& files,
                                const FleetThresholds& thresholds) {
    std::vector<FileRead> reads(files.size());
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
        for (std::size_t i; (i = next++) < files.size();) reads[i] = ReadFleetFile(folder, files[i], thresholds);
    };
    const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
    return reads;
}

// Why a device result beside a run's summary is not of that run: a
// device-<n> folder the summary does not list, or whose result started
// before the summary's run (or cannot tell, where the summary lists it as
// not run); empty when it is of the run, or no summary stands beside it.
std::string EarlierRun(const fs::path& where, const FleetRow& row, const std::map<fs::path, RunSummary>& summaries,
                       const std::map<fs::path, const FleetRow*>& listed) {
    if (!DeviceNumberFromFolder(where)) return "";
    const auto summary = summaries.find(where.parent_path());
    if (summary == summaries.end()) return "";
    const std::string file = summary->second.file.generic_string();
    const std::string folder = where.filename().string();
    const auto entry = listed.find(where);
    if (entry == listed.end()) return file + ", of the node's latest run, does not list " + folder;
    const std::optional<qint64> started = IsoMilliseconds(row.runStarted);
    const std::optional<qint64> runStarted = IsoMilliseconds(summary->second.started);
    const bool before = started && runStarted && *started < *runStarted;
    if (entry->second->notRun && (before || !started || !runStarted))
        return file + ", of the node's latest run, lists " + folder + " as not run";
    if (before) return "it started before the run of " + file;
    return "";
}

// The devices by the folder (relative, and so normal) they stand in: those
// of the result files of each node's latest run, and those a summary lists
// whose result file is missing. A result of an earlier run is named in the
// warnings and left out.
std::vector<std::pair<fs::path, FleetRow>> DevicesOf(std::vector<FileRead>& reads, const FleetThresholds& thresholds,
                                                     std::vector<std::string>& warnings) {
    std::vector<std::pair<fs::path, FleetRow>> results;
    std::vector<std::pair<fs::path, FleetRow>> listed;
    std::map<fs::path, RunSummary> summaries;  // by the folder they stand in
    for (FileRead& read : reads) {
        for (auto& device : read.devices) results.push_back(std::move(device));
        for (auto& device : read.listed) listed.push_back(std::move(device));
        if (read.summary) summaries[read.summary->file.parent_path()] = std::move(*read.summary);
    }
    std::map<fs::path, const FleetRow*> listedByFolder;
    for (const auto& [where, row] : listed) listedByFolder[where] = &row;
    std::vector<std::pair<fs::path, FleetRow>> devices;
    for (auto& [where, row] : results) {
        const std::string earlier = EarlierRun(where, row, summaries, listedByFolder);
        if (!earlier.empty()) {
            warnings.push_back(row.file + " is left out, as a result of an earlier run: " + earlier);
            continue;
        }
        // A device that the latest run set up, but whose run a stop came
        // before, stands as its summary's "not run".
        const auto entry = listedByFolder.find(where);
        if (entry == listedByFolder.end() || !entry->second->notRun)
            devices.emplace_back(std::move(where), std::move(row));
    }
    std::sort(warnings.begin(), warnings.end());
    std::set<fs::path> withResults;
    for (const auto& device : devices) withResults.insert(device.first);
    for (auto& [where, row] : listed) {
        if (withResults.contains(where)) continue;
        RunRecord none;
        JudgeDevice(row, none, thresholds);
        devices.emplace_back(where, std::move(row));
    }
    return devices;
}

// A device belongs to the nearest node record above it, else to the first
// folder under the one reported on; returns how many devices each node
// record has.
std::map<fs::path, int> PlaceOnNodes(std::vector<std::pair<fs::path, FleetRow>>& devices,
                                     const std::map<fs::path, NodeRecord>& nodes, const fs::path& folder,
                                     std::vector<FleetRow>& rows) {
    std::map<fs::path, int> devicesOfNode;
    fs::path named = fs::absolute(folder).lexically_normal();
    if (named.filename().empty()) named = named.parent_path();
    const std::string folderName = named.filename().string();
    for (auto& [where, row] : devices) {
        const NodeRecord* record = nullptr;
        for (fs::path at = where;; at = at.parent_path()) {
            if (const auto found = nodes.find(at); found != nodes.end()) {
                record = &found->second;
                ++devicesOfNode[at];
                break;
            }
            if (at.empty() || at == at.parent_path()) break;
        }
        if (record != nullptr) {
            row.node = record->node;
            row.job = record->job;
            row.exitStatus = record->exitStatus;
        } else {
            // A run's own output folder holds device-<n> folders, not nodes.
            const bool node = !where.empty() && !DeviceNumberFromFolder(*where.begin());
            row.node = node ? where.begin()->string() : folderName;
        }
        rows.push_back(std::move(row));
    }
    return devicesOfNode;
}

// A node with nothing to show, or whose run did not end well, as a row of
// its own; nothing for a node whose devices tell it all.
std::optional<FleetRow> NodeRow(const NodeRecord& record, bool results) {
    FleetRow row;
    row.node = record.node;
    row.job = record.job;
    row.exitStatus = record.exitStatus;
    row.setupSucceeded = false;
    const std::optional<int> status = record.exitStatus;
    if (!results) {
        row.findings.push_back(Finding(FindingKind::NoResults).With(&Finding::exitStatus, status));
    } else if (!status) {
        row.findings.push_back(Finding(FindingKind::RunNotFinished));
    } else if (*status == ExitIncompleteCoverage || *status == ExitInterrupted || *status == ExitTerminated) {
        // Its devices say which blocks, and why: a stop's are its own.
        row.findings.push_back(Finding(FindingKind::IncompleteCoverage).With(&Finding::exitStatus, status));
    } else if (*status != ExitSuccess && *status != ExitMemoryErrors) {
        row.findings.push_back(Finding(FindingKind::RunFailed).With(&Finding::exitStatus, status));
    }
    if (row.findings.empty()) return std::nullopt;
    return row;
}

// A UUID names one GPU: on two nodes it means a copied result or a device
// that lies, and any tool keyed by UUID would merge the two.
std::vector<std::string> SharedUuidWarnings(const std::vector<FleetRow>& rows) {
    std::map<std::string, std::set<std::string>> nodesOfUuid;
    for (const FleetRow& row : rows) {
        if (row.uuid && !row.uuid->empty()) nodesOfUuid[*row.uuid].insert(row.node);
    }
    std::vector<std::string> warnings;
    for (const auto& [uuid, nodesWithIt] : nodesOfUuid) {
        if (nodesWithIt.size() < 2) continue;
        std::string names;
        for (const std::string& node : nodesWithIt) names += (names.empty() ? "" : ", ") + node;
        warnings.push_back("UUID " + uuid + " is in the results of " + std::to_string(nodesWithIt.size()) + " nodes (" +
                           names + ")");
    }
    return warnings;
}

}  // namespace

FleetReport MakeFleetReport(const fs::path& folder, FleetThresholds thresholds, std::optional<int> depth) {
    FleetReport report;
    report.folder = folder;
    report.thresholds = thresholds;

    std::vector<FileRead> reads = ReadFiles(folder, ResultFilesUnder(folder, depth, report.skipped), thresholds);
    std::map<fs::path, NodeRecord> nodes;
    for (FileRead& read : reads) {
        if (read.node) nodes[read.node->first] = std::move(read.node->second);
        if (read.skipped) report.skipped.push_back(std::move(*read.skipped));
    }
    std::vector<std::pair<fs::path, FleetRow>> devices = DevicesOf(reads, thresholds, report.warnings);
    reads.clear();
    std::map<fs::path, int> devicesOfNode = PlaceOnNodes(devices, nodes, folder, report.rows);
    FlagSlowDevicesAndBlocks(report);
    for (const auto& [where, record] : nodes) {
        if (std::optional<FleetRow> row = NodeRow(record, devicesOfNode[where] > 0))
            report.rows.push_back(std::move(*row));
    }
    for (std::string& warning : SharedUuidWarnings(report.rows)) report.warnings.push_back(std::move(warning));

    SortRows(report.rows);
    std::sort(report.skipped.begin(), report.skipped.end(),
              [](const SkippedFile& a, const SkippedFile& b) { return a.file < b.file; });
    return report;
}

void FinishFleetReport(FleetReport& report) {
    FlagSlowDevicesAndBlocks(report);
    SortRows(report.rows);
}
