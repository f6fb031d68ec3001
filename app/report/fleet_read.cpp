// The fleet report's reading: the files under a folder, each a device
// result, a run's summary or a node's record.
#include <QJsonArray>
#include <algorithm>

#include "block_summary.h"
#include "fleet_parts.h"
#include "record_reading.h"
#include "result_keys.h"
#include "result_reading.h"
#include "run_constants.h"

namespace fs = std::filesystem;

namespace {

// A device's result file (bandwidth.json) as a row, before it is judged by
// its record.
FleetRow DeviceRow(const RunRecord& record) {
    // Copies what identifies the device and its run. The blocks and the figures worked out from
    // them are left to the callers and JudgeDevice.
    FleetRow row;
    row.setupSucceeded = record.setupSucceeded;
    // Without a device record the number stays missing, which lets callers take it from the folder
    // instead.
    if (record.device) {
        row.device = record.device->number;
        row.name = record.device->name;
        row.uuid = record.device->uuid;
        row.pciBusId = record.device->pciBusId;
    }
    row.gpu = record.gpu;
    if (record.plan) row.verify = record.plan->verify;
    row.runEnded = record.ended;
    row.runStarted = record.started;
    row.provenance = {record.writer, record.kernelFile, record.driver.version};
    return row;
}

// The devices a run over several lists in its summary.json, each with the
// folder its result file stands in.
std::vector<std::pair<std::string, FleetRow>> ReadSummary(const QJsonObject& json, std::string& reason) {
    std::vector<std::pair<std::string, FleetRow>> devices;
    const QJsonValue list = json.value(QLatin1String(key::Devices));
    // The reason is what tells a failure from a run without devices: both return an empty list,
    // but only a failure sets it.
    if (!list.isArray()) {
        reason = "is not a complete summary: no " + Quoted(key::Devices) + " list";
        return {};
    }
    const QJsonArray entries = list.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries[i].toObject();
        FleetRow row;
        // Makes JudgeDevice take the figures read here instead of looking for a run's record.
        row.summaryOnly = true;
        std::optional<std::string> folder, outcome;
        std::optional<int> slowest;
        // Kept as a JSON value so that a missing or non-boolean entry can be refused; toBool alone
        // would turn it into false.
        const QJsonValue setup = entry.value(QLatin1String(key::SetupSucceeded));
        // The GPU's figures are missing from a summary written before it
        // was read.
        const bool whole =
            entries[i].isObject() && ReadText(entry, key::Folder, folder) && folder && setup.isBool() &&
            ReadInteger(entry, key::Number, row.device) && ReadText(entry, key::Name, row.name) &&
            ReadText(entry, key::Uuid, row.uuid) && ReadText(entry, key::PciBusId, row.pciBusId) &&
            ReadNumber(entry, key::Median, row.gpuFigures.median) && ReadNumber(entry, key::Lowest, row.lowest) &&
            ReadInteger(entry, key::SlowestBlock, row.slowestBlock) && ReadInteger(entry, key::Errors, row.errors) &&
            ReadBlockList(entry, key::BlocksWithErrors, row.blocksWithErrors) &&
            ReadNumber(entry, key::PeakBandwidth, row.gpuFigures.peakBandwidth) &&
            ReadInteger(entry, key::EccErrorsDuringRun, row.eccErrors) &&
            ReadBlockList(entry, key::ThrottledBlocks, row.gpuFigures.throttledBlocks) &&
            ReadBlockList(entry, key::BlocksWithEccErrors, row.gpuFigures.blocksWithEccErrors) &&
            ReadInteger(entry, key::EccCorrected, row.gpuFigures.eccCorrected) &&
            ReadInteger(entry, key::EccUncorrected, row.gpuFigures.eccUncorrected) &&
            ReadBool(entry, key::RowRemappingPending, row.gpuFigures.rowRemappingPending) &&
            ReadBool(entry, key::RowRemappingFailed, row.gpuFigures.rowRemappingFailed) &&
            ReadText(entry, key::Outcome, outcome);
        // One bad entry refuses the whole summary, and the rows read before it are dropped too.
        if (!whole) {
            reason =
                "is not a complete summary: device entry " + std::to_string(i + 1) + " is not what a summary holds";
            return {};
        }
        // A missing figure passes, as does zero; only a present value below zero is refused. The
        // lambda is generic because the figures are both integers and doubles.
        const auto below = [](const auto& value) { return value && *value < 0; };
        if (below(row.gpuFigures.median) || below(row.lowest) || below(row.errors) ||
            below(row.gpuFigures.peakBandwidth) || below(row.eccErrors) || below(row.gpuFigures.eccCorrected) ||
            below(row.gpuFigures.eccUncorrected)) {
            reason = "is not a valid summary: device entry " + std::to_string(i + 1) + " has a negative figure";
            return {};
        }
        row.setupSucceeded = setup.toBool();
        // A missing outcome compares unequal, so such a device counts as run.
        row.notRun = outcome == NotRunOutcome;
        // A device never set up is numbered by its folder alone.
        if (!row.device) row.device = DeviceNumberFromFolder(*folder);
        devices.emplace_back(*folder, std::move(row));
    }
    return devices;
}

// A Slurm id: a number, or the text that records written before the
// layout had a version hold.
bool ReadId(const QJsonObject& object, const char* key, std::optional<std::string>& id) {
    std::optional<std::int64_t> number;
    // The integer is tried first, and text only when that fails. The number 1234 becomes "1234"; a
    // read that succeeds without a number leaves the id missing.
    if (ReadInteger(object, key, number)) {
        if (number) id = std::to_string(*number);
        return true;
    }
    return ReadText(object, key, id);
}

// Sets the reason whenever it returns nothing; ReadFleetFile relies on that to name the file as
// skipped.
std::optional<NodeRecord> ReadNodeRecord(const QJsonObject& json, std::string& reason) {
    NodeRecord record;
    std::optional<std::string> node, job, arrayJob, arrayTask;
    if (!ReadText(json, key::Node, node) || !node || node->empty()) {
        reason = "is not a node record: no " + Quoted(key::Node);
        return std::nullopt;
    }
    if (!ReadId(json, key::JobId, job) || !ReadId(json, key::ArrayJobId, arrayJob) ||
        !ReadId(json, key::ArrayTaskId, arrayTask) || !ReadInteger(json, key::ExitStatus, record.exitStatus)) {
        reason = "is not a node record: its entries are not what the batch script writes";
        return std::nullopt;
    }
    record.node = *node;
    // Array job 12 with task 3 gives "12_3". Both parts must be present and not empty, otherwise
    // the plain job id is used; if that is missing or empty too, the record has no job.
    if (arrayJob && arrayTask && !arrayJob->empty() && !arrayTask->empty()) {
        record.job = *arrayJob + "_" + *arrayTask;
    } else if (job && !job->empty()) {
        record.job = job;
    }
    return record;
}

}  // namespace

// The number is settled before JudgeDevice runs, since the findings are stamped with it.
FleetRow DeviceResultRow(const RunRecord& record, const fs::path& file, const FleetThresholds& thresholds) {
    FleetRow row = DeviceRow(record);
    row.file = file.generic_string();
    if (!row.device) row.device = DeviceNumberFromFolder(file.parent_path());
    JudgeDevice(row, record, thresholds);
    return row;
}

// Builds from a full record the kind of row ReadSummary makes from a summary's entry. The figures
// are worked out here, because JudgeDevice takes those of a summary-only row as they stand.
FleetRow ListedDeviceRow(const RunRecord& record, const std::string& file, const FleetThresholds& thresholds) {
    FleetRow row = DeviceRow(record);
    row.summaryOnly = true;
    row.file = file;
    // ReadSummary sets neither of these, nor the GPU record cleared below, so a row made here
    // leaves them missing as well.
    row.verify.reset();
    row.runEnded.reset();
    const BlockSummary summary = SummarizeBlocks(record.blocks);
    row.lowest = summary.lowest;
    row.slowestBlock = summary.slowestBlock;
    row.errors = summary.errors;
    row.blocksWithErrors = summary.blocksWithErrors;
    row.gpuFigures = GpuFiguresOf(summary, record.gpu);
    row.eccErrors = EccErrorsDuringRun(record);
    row.gpu.reset();
    // An empty record will do: for a summary-only row JudgeDevice returns before it reads the run.
    JudgeDevice(row, RunRecord{}, thresholds);
    return row;
}

FleetRow NotRunDeviceRow(const RunRecord& record, const fs::path& folder, const std::string& file,
                         const FleetThresholds& thresholds) {
    FleetRow row = DeviceRow(record);
    row.file = file;
    if (!row.device) row.device = DeviceNumberFromFolder(folder);
    // Must be set before judging: JudgeDevice then adds the not-run finding alone and ignores the
    // blocks of the record.
    row.notRun = true;
    JudgeDevice(row, record, thresholds);
    return row;
}

// Walks the folders with its own stack instead of recursion. A folder that fails is added to the
// skipped list, and the walk goes on with the others.
std::vector<fs::path> ResultFilesUnder(const fs::path& folder, std::optional<int> depth,
                                       std::vector<SkippedFile>& skipped) {
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, int>> folders{{folder, 0}};  // and how deep below the folder
    while (!folders.empty()) {
        // Copied, not bound by reference, because pop_back destroys the entry on the next line.
        const auto [at, level] = folders.back();
        folders.pop_back();
        std::error_code error;
        std::vector<fs::path> below;
        // The error code overloads keep a failed open or step from throwing. The loop ends at the
        // first error, but what was found before it is kept.
        for (fs::directory_iterator entry(at, error), end; !error && entry != end; entry.increment(error)) {
            std::error_code typeError;
            const std::string name = entry->path().filename().string();
            // Linked folders are not entered, so a link back to a parent cannot make the walk
            // endless. A link to a regular file still counts as a file below.
            if (entry->is_directory(typeError) && !entry->is_symlink(typeError)) {
                below.push_back(entry->path());
            } else if ((name == JsonFileName || name == NodeRecordFileName || name == SummaryFileName) &&
                       entry->is_regular_file(typeError)) {
                files.push_back(entry->path());
            }
        }
        if (error) {
            const std::string relative = at == folder ? "." : at.lexically_relative(folder).generic_string();
            skipped.push_back({relative + "/", "cannot be read: " + error.message()});
        }
        // The folder itself is level 0, so a depth of 0 stops here with its own files and a depth
        // of 1 goes one folder further down.
        if (depth && level >= *depth) continue;
        // Sorted in reverse because the stack gives back the last one first: a, b and c are pushed
        // as c, b, a, and a is read with all below it before b.
        std::sort(below.begin(), below.end(), std::greater<>());
        for (const fs::path& next : below) folders.emplace_back(next, level + 1);
    }
    return files;
}

std::optional<int> DeviceNumberFromFolder(const fs::path& folder) {
    const std::string name = folder.filename().string();
    const std::string prefix = DeviceFolderPrefix;
    // The prefix must stand at the start and be followed by one to nine digits. Nine digits reach
    // at most 999999999, which fits an int, so stoi cannot overflow.
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 9) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix.size());
    // Needed because stoi alone would accept a sign or leading spaces and ignore letters after the
    // number.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoi(digits);
}

namespace {

// A run's summary or a node's record: small files, read with Qt.
void ReadListingFile(const fs::path& path, const fs::path& relative, FileRead& read, std::string& reason) {
    const JsonFile file = ReadJsonObject(path);
    reason = file.reason;
    // The version is checked only once the file has been read, so that a reading error keeps its
    // own reason.
    if (reason.empty()) reason = VersionProblem(file.object);
    if (!reason.empty()) return;
    if (path.filename() == SummaryFileName) {
        // When ReadSummary refuses the file its list is empty, so nothing is added here.
        for (auto& [device, row] : ReadSummary(file.object, reason)) {
            row.file = relative.generic_string();
            // The key has to equal the one a result file gets from its own folder, as DevicesOf
            // matches the two. A summary in "node1" that lists "device-0" gives "node1/device-0";
            // normalizing removes parts such as "./".
            read.listed.emplace_back((relative.parent_path() / device).lexically_normal(), std::move(row));
        }
        if (reason.empty()) {
            std::optional<std::string> started;
            // The result is ignored on purpose: a summary whose start cannot be read still counts,
            // with the start missing.
            static_cast<void>(
                ReadText(file.object.value(QLatin1String(key::Provenance)).toObject(), key::RunStarted, started));
            read.summary = RunSummary{relative, started};
        }
    } else if (std::optional<NodeRecord> record = ReadNodeRecord(file.object, reason)) {
        // Keyed by its folder, which PlaceOnNodes looks for on the way up from each device.
        read.node.emplace(relative.parent_path(), std::move(*record));
    }
}

}  // namespace

// ReadFiles calls this from several threads at once, so everything gathered goes into the FileRead
// returned.
FileRead ReadFleetFile(const fs::path& folder, const fs::path& path, const FleetThresholds& thresholds) {
    FileRead read;
    // Works on the text of the paths alone, without asking the file system; ResultFilesUnder
    // builds its paths from this same folder.
    const fs::path relative = path.lexically_relative(folder);
    std::string reason;
    if (path.filename() == JsonFileName) {
        if (const std::optional<RunRecord> record = ReadRunRecordFile(path, reason))
            read.devices.emplace_back(relative.parent_path(), DeviceResultRow(*record, relative, thresholds));
    } else {
        ReadListingFile(path, relative, read, reason);
    }
    // An empty reason means the file was read. Otherwise it is named as skipped, and the report
    // goes on without it.
    if (!reason.empty()) read.skipped = SkippedFile{relative.generic_string(), reason};
    return read;
}
