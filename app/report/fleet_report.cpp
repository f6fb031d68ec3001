#include "fleet_report.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>

#include "block_summary.h"
#include "findings.h"
#include "record_values.h"
#include "report_command.h"
#include "result_files.h"
#include "result_keys.h"
#include "run_constants.h"
#include "run_record.h"

namespace fs = std::filesystem;

namespace {

// Larger than any result file a run writes by far (a GPU of 195,000
// blocks writes about 340 MB); a bigger one is not read.
constexpr std::uintmax_t LargestFile = std::uintmax_t{1} << 30;

// The reason a file cannot be read, or its object.
struct JsonFile {
    QJsonObject object;
    std::string reason;  // empty when read
};

JsonFile ReadJsonObject(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return {{}, "cannot be read: " + error.message()};
    if (size > LargestFile) return {{}, "is too large for a result file (" + std::to_string(size) + " bytes)"};
    // Read straight into the bytes the parser takes: a large result is not
    // held twice.
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), bytes.size());
    if (!file || file.gcount() != bytes.size() || file.peek() != std::ifstream::traits_type::eof())
        return {{}, "cannot be read"};
    if (bytes.isEmpty()) return {{}, "is empty"};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return {{},
                "is not valid JSON (" + parseError.errorString().toStdString() + " at byte " +
                    std::to_string(parseError.offset) + ")"};
    }
    if (!document.isObject()) return {{}, "is not a JSON object"};
    return {document.object(), ""};
}

// Typed reads of a key: false when the key holds a value of another type;
// null or a missing key leaves the value unset where that is allowed.
bool ReadText(const QJsonObject& object, const char* key, std::optional<std::string>& value) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isString()) return false;
    value = json.toString().toStdString();
    return true;
}

bool ReadNumber(const QJsonObject& object, const char* key, std::optional<double>& value) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isDouble() || !std::isfinite(json.toDouble())) return false;
    value = json.toDouble();
    return true;
}

template <typename Integer>
bool ReadInteger(const QJsonObject& object, const char* key, std::optional<Integer>& value) {
    std::optional<double> number;
    if (!ReadNumber(object, key, number)) return false;
    if (!number) return true;
    // Within 2^53 a double holds every whole number exactly.
    constexpr double Limit = 9007199254740992.0;
    if (*number != std::floor(*number) || std::abs(*number) > Limit) return false;
    if (*number < static_cast<double>(std::numeric_limits<Integer>::min()) ||
        *number > static_cast<double>(std::numeric_limits<Integer>::max())) {
        return false;
    }
    value = static_cast<Integer>(*number);
    return true;
}

bool ReadBool(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isBool()) return false;
    value = json.toBool();
    return true;
}

// The read of a record's value by its type, for the declaration lists.
bool ReadValue(const QJsonObject& object, const char* key, std::optional<double>& value) {
    return ReadNumber(object, key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<std::int64_t>& value) {
    return ReadInteger(object, key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    return ReadBool(object, key, value);
}
// "0x" and hexadecimal digits, as the writer gives a mask.
bool ReadValue(const QJsonObject& object, const char* key, std::optional<BitMask>& value) {
    std::optional<std::string> text;
    if (!ReadText(object, key, text)) return false;
    if (!text) return true;
    std::uint64_t bits = 0;
    const char* first = text->data() + 2;
    const char* last = text->data() + text->size();
    if (text->size() < 3 || text->size() > 18 || text->compare(0, 2, "0x") != 0 ||
        std::from_chars(first, last, bits, 16).ptr != last) {
        return false;
    }
    value = BitMask{bits};
    return true;
}

// A list of block numbers; a missing key is an empty list.
bool ReadBlockList(const QJsonObject& object, const char* key, std::vector<int>& blocks) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isUndefined()) return true;
    if (!json.isArray()) return false;
    for (const QJsonValue block : json.toArray()) {
        if (!block.isDouble() || block.toDouble() != std::floor(block.toDouble()) || std::abs(block.toDouble()) >= 1e9)
            return false;
        blocks.push_back(block.toInt());
    }
    return true;
}

// A health reading: null or missing when it was never made.
bool ReadHealth(const QJsonObject& object, const char* key, std::optional<GpuHealth>& health) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isObject()) return false;
    const QJsonObject values = json.toObject();
    GpuHealth read;
    bool whole = true;
#define VELORIA_HEALTH_READ(type, member, name) whole = whole && ReadValue(values, name, read.member);
    VELORIA_GPU_HEALTH_VALUES(VELORIA_HEALTH_READ)
#undef VELORIA_HEALTH_READ
    if (whole) health = read;
    return whole;
}

// What the management library told of the device; a result written before
// it was read has none.
bool ReadGpu(const QJsonObject& json, std::optional<GpuRecord>& gpu) {
    const QJsonValue value = json.value(QLatin1String(key::Gpu));
    if (value.isNull() || value.isUndefined()) return true;
    if (!value.isObject()) return false;
    const QJsonObject object = value.toObject();
    GpuRecord read;
    std::optional<bool> available;
    std::optional<std::string> reason, library;
    if (!ReadBool(object, "available", available) || !ReadText(object, "unavailable_reason", reason) ||
        !ReadText(object, "library", library) || !ReadText(object, "matched_by", read.matchedBy) ||
        !ReadText(object, key::NvmlVersion, read.nvmlVersion) ||
        !ReadText(object, key::DriverVersion, read.driverVersion) ||
        !ReadInteger(object, "memory_bus_width_bits", read.memoryBusWidthBits) ||
        !ReadInteger(object, "max_memory_clock_mhz", read.maxMemoryClockMHz) ||
        !ReadNumber(object, key::PeakBandwidth, read.peakBandwidth) || !ReadHealth(object, "before", read.before) ||
        !ReadHealth(object, "after", read.after)) {
        return false;
    }
    read.available = available.value_or(false);
    read.unavailableReason = reason.value_or("");
    read.library = library.value_or("");
    gpu = read;
    return true;
}

std::string Quoted(const char* key) { return std::string("\"") + key + "\""; }

// The result files, run summaries and node records under the folder, in
// order; a folder that cannot be read is named, not left out unsaid.
std::vector<fs::path> ResultFilesUnder(const fs::path& folder, std::optional<int> depth,
                                       std::vector<SkippedFile>& skipped) {
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, int>> folders{{folder, 0}};  // and how deep below the folder
    while (!folders.empty()) {
        const auto [at, level] = folders.back();
        folders.pop_back();
        std::error_code error;
        std::vector<fs::path> below;
        for (fs::directory_iterator entry(at, error), end; !error && entry != end; entry.increment(error)) {
            std::error_code typeError;
            const std::string name = entry->path().filename().string();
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
        if (depth && level >= *depth) continue;
        std::sort(below.begin(), below.end(), std::greater<>());
        for (const fs::path& next : below) folders.emplace_back(next, level + 1);
    }
    return files;
}

// A file of a newer major version may mean its keys otherwise: not read. A
// file without a version was written before the layout had one.
std::string VersionProblem(const QJsonObject& json) {
    const QJsonValue version = json.value(QLatin1String(key::SchemaVersion));
    if (version.isUndefined()) return "";
    const std::string text = version.toString().toStdString();
    const std::optional<int> major = version.isString() ? SchemaMajor(text) : std::nullopt;
    if (!major)
        return "has no version this program knows: " + Quoted(key::SchemaVersion) + " is not \"<major>.<minor>\"";
    if (*major > ResultSchemaMajor) {
        return "has schema version " + text + ", newer than this program reads (" + std::to_string(ResultSchemaMajor) +
               ".x); read it with a newer veloria";
    }
    return "";
}

// The key of a block value below zero that no run writes so (a bandwidth,
// a count, a clock), or null. An overhead is a difference, and a
// temperature may be below zero.
const char* NegativeValue(const BlockRecord& block) {
    const auto negative = [](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<bool>> ||
                      std::is_same_v<std::decay_t<decltype(value)>, std::optional<BitMask>>) {
            return false;
        } else {
            return value && *value < 0;
        }
    };
    const std::string_view signedValues[] = {"overhead_bytes", "temperature_highest_celsius"};
#define VELORIA_NEGATIVE_VALUE(type, member, name)                                                     \
    if (negative(block.member) &&                                                                      \
        std::find(std::begin(signedValues), std::end(signedValues), name) == std::end(signedValues)) { \
        return name;                                                                                   \
    }
    VELORIA_BLOCK_VALUES(VELORIA_NEGATIVE_VALUE)
#undef VELORIA_NEGATIVE_VALUE
    return nullptr;
}

// A device's result file (bandwidth.json) as a row, its blocks' records in
// the run's record for judging; the reason when it is not one.
FleetRow ReadDeviceResult(const QJsonObject& json, RunRecord& run, std::string& reason) {
    FleetRow row;
    const QJsonValue setup = json.value(QLatin1String(key::SetupSucceeded));
    if (!setup.isBool()) {
        reason = "is not a complete result: no " + Quoted(key::SetupSucceeded);
        return row;
    }
    row.setupSucceeded = setup.toBool();

    const QJsonValue device = json.value(QLatin1String(key::Device));
    if (device.isObject()) {
        const QJsonObject object = device.toObject();
        if (!ReadInteger(object, key::Number, row.device) || !ReadText(object, key::Name, row.name) ||
            !ReadText(object, key::Uuid, row.uuid) || !ReadText(object, key::PciBusId, row.pciBusId)) {
            reason = "is not a complete result: the device's entries are not what a result holds";
            return row;
        }
    } else if (!device.isNull() && !device.isUndefined()) {
        reason = "is not a complete result: " + Quoted(key::Device) + " is not an object";
        return row;
    }

    const QJsonValue blocks = json.value(QLatin1String(key::Blocks));
    if (!blocks.isArray()) {
        reason = "is not a complete result: no " + Quoted(key::Blocks) + " list";
        return row;
    }
    const QJsonArray list = blocks.toArray();
    std::set<int> numbers;
    run.blocks.reserve(static_cast<std::size_t>(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QJsonObject block = list[i].toObject();
        std::optional<int> number;
        BlockRecord record;
        bool whole = list[i].isObject() && ReadInteger(block, key::Block, number) && number && *number >= 1 &&
                     block.contains(QLatin1String("bandwidth_bytes_per_second"));
#define VELORIA_BLOCK_READ(type, member, name) whole = whole && ReadValue(block, name, record.member);
        VELORIA_BLOCK_VALUES(VELORIA_BLOCK_READ)
#undef VELORIA_BLOCK_READ
        if (!whole) {
            reason = "is not a complete result: block entry " + std::to_string(i + 1) + " is not what a result holds";
            return row;
        }
        if (const char* negative = NegativeValue(record)) {
            reason = "is not a valid result: block " + std::to_string(*number) + " has a negative " + Quoted(negative);
            return row;
        }
        if (!numbers.insert(*number).second) {
            reason = "is not a valid result: block " + std::to_string(*number) + " stands in it twice";
            return row;
        }
        record.number = *number;
        run.blocks.push_back(std::move(record));
    }
    const QJsonValue runJson = json.value(QLatin1String("run"));
    if (runJson.isObject() && !ReadBool(runJson.toObject(), "verify", row.verify)) {
        reason = "is not a complete result: " + Quoted("run") + " is not what a result holds";
        return row;
    }
    if (!ReadGpu(json, row.gpu)) {
        reason = "is not a complete result: " + Quoted(key::Gpu) + " is not what a result holds";
        return row;
    }
    // Results written before the end time was recorded have none; one not
    // of its type is left out rather than the file skipped, as it judges nothing.
    const QJsonValue provenance = json.value(QLatin1String("provenance"));
    if (provenance.isObject() && !ReadText(provenance.toObject(), "run_ended", row.runEnded)) row.runEnded.reset();
    return row;
}

// The devices a run over several lists in its summary.json, each with the
// folder its result file stands in.
std::vector<std::pair<std::string, FleetRow>> ReadSummary(const QJsonObject& json, std::string& reason) {
    std::vector<std::pair<std::string, FleetRow>> devices;
    const QJsonValue list = json.value(QLatin1String(key::Devices));
    if (!list.isArray()) {
        reason = "is not a complete summary: no " + Quoted(key::Devices) + " list";
        return {};
    }
    const QJsonArray entries = list.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries[i].toObject();
        FleetRow row;
        row.summaryOnly = true;
        std::optional<std::string> folder;
        std::optional<int> slowest;
        const QJsonValue setup = entry.value(QLatin1String(key::SetupSucceeded));
        // The GPU's figures are missing from a summary written before it
        // was read.
        const bool whole = entries[i].isObject() && ReadText(entry, key::Folder, folder) && folder && setup.isBool() &&
                           ReadInteger(entry, key::Number, row.device) && ReadText(entry, key::Name, row.name) &&
                           ReadText(entry, key::Uuid, row.uuid) && ReadText(entry, key::PciBusId, row.pciBusId) &&
                           ReadNumber(entry, key::Median, row.median) && ReadNumber(entry, key::Lowest, row.lowest) &&
                           ReadInteger(entry, key::SlowestBlock, row.slowestBlock) &&
                           ReadInteger(entry, key::Errors, row.errors) &&
                           ReadBlockList(entry, key::BlocksWithErrors, row.blocksWithErrors) &&
                           ReadNumber(entry, key::PeakBandwidth, row.peakBandwidth) &&
                           ReadInteger(entry, key::EccErrorsDuringRun, row.eccErrors) &&
                           ReadBlockList(entry, key::ThrottledBlocks, row.throttledBlocks) &&
                           ReadBlockList(entry, key::BlocksWithEccErrors, row.blocksWithEccErrors) &&
                           ReadInteger(entry, key::EccCorrected, row.eccCorrected) &&
                           ReadInteger(entry, key::EccUncorrected, row.eccUncorrected) &&
                           ReadBool(entry, key::RowRemappingPending, row.rowRemappingPending) &&
                           ReadBool(entry, key::RowRemappingFailed, row.rowRemappingFailed);
        if (!whole) {
            reason =
                "is not a complete summary: device entry " + std::to_string(i + 1) + " is not what a summary holds";
            return {};
        }
        const auto below = [](const auto& value) { return value && *value < 0; };
        if (below(row.median) || below(row.lowest) || below(row.errors) || below(row.peakBandwidth) ||
            below(row.eccErrors) || below(row.eccCorrected) || below(row.eccUncorrected)) {
            reason = "is not a valid summary: device entry " + std::to_string(i + 1) + " has a negative figure";
            return {};
        }
        row.setupSucceeded = setup.toBool();
        devices.emplace_back(*folder, std::move(row));
    }
    return devices;
}

// What the batch script writes for a node.
struct NodeRecord {
    std::string node;
    std::optional<std::string> job;
    std::optional<int> exitStatus;
};

// A Slurm id: a number, or the text that records written before the
// layout had a version hold.
bool ReadId(const QJsonObject& object, const char* key, std::optional<std::string>& id) {
    std::optional<std::int64_t> number;
    if (ReadInteger(object, key, number)) {
        if (number) id = std::to_string(*number);
        return true;
    }
    return ReadText(object, key, id);
}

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
    if (arrayJob && arrayTask && !arrayJob->empty() && !arrayTask->empty()) {
        record.job = *arrayJob + "_" + *arrayTask;
    } else if (job && !job->empty()) {
        record.job = job;
    }
    return record;
}

// A relative change, signed: "-20%", "+3%", "0%".
std::string Change(double fraction) {
    const long percent = std::lround(fraction * 100);
    return (percent > 0 ? "+" : "") + std::to_string(percent) + "%";
}

std::string Percent(double fraction) { return std::to_string(std::lround(fraction * 100)) + "%"; }

std::optional<int> DeviceNumberFromFolder(const fs::path& folder) {
    const std::string name = folder.filename().string();
    const std::string prefix = DeviceFolderPrefix;
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 9) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoi(digits);
}

// The figures the GPU's findings come from, as the row holds them.
GpuFigures FiguresOf(const FleetRow& row) {
    return {row.throttledBlocks,     row.blocksWithEccErrors, row.eccCorrected, row.eccUncorrected,
            row.rowRemappingPending, row.rowRemappingFailed,  row.median,       row.peakBandwidth};
}

void AddFindings(FleetRow& row, std::vector<Finding> findings) {
    for (Finding& finding : findings) {
        finding.device = row.device;
        row.findings.push_back(std::move(finding));
    }
}

void AddFinding(FleetRow& row, Finding finding) { AddFindings(row, {std::move(finding)}); }

// A device's findings from its own result; its blocks' records are not kept,
// only what the report shows of each block.
void JudgeDevice(FleetRow& row, RunRecord& run, const FleetThresholds& thresholds) {
    if (row.summaryOnly) {
        AddFinding(row, Finding(FindingKind::NoResultFile).With(&Finding::file, row.file));
        if (!row.setupSucceeded) AddFinding(row, Finding(FindingKind::SetupFailed));
        if (row.errors.value_or(0) > 0) {
            AddFinding(row,
                       Finding(FindingKind::MemoryErrors, row.blocksWithErrors).With(&Finding::errors, row.errors));
        }
        row.peakShare = PeakShare(row.median, row.peakBandwidth);
        AddFindings(row, GpuFindings(FiguresOf(row), thresholds.peak));
        return;
    }
    const std::vector<BlockRecord>& blocks = run.blocks;
    const BlockSummary summary = SummarizeBlocks(blocks);
    row.median = summary.median;
    row.lowest = summary.lowest;
    row.slowestBlock = summary.slowestBlock;
    row.errors = summary.errors;
    row.blocksWithErrors = summary.blocksWithErrors;
    const GpuFigures gpu = GpuFiguresOf(summary, row.gpu);
    row.throttledBlocks = gpu.throttledBlocks;
    row.blocksWithEccErrors = gpu.blocksWithEccErrors;
    row.eccCorrected = gpu.eccCorrected;
    row.eccUncorrected = gpu.eccUncorrected;
    row.rowRemappingPending = gpu.rowRemappingPending;
    row.rowRemappingFailed = gpu.rowRemappingFailed;
    row.peakBandwidth = gpu.peakBandwidth;
    row.peakShare = PeakShare(row.median, row.peakBandwidth);
    run.gpu = row.gpu;
    run.setupSucceeded = row.setupSucceeded;
    row.eccErrors = EccErrorsDuringRun(run);
    AddFindings(row, DeviceFindings(run, summary, row.verify.value_or(false), {thresholds.peak, thresholds.variation}));
    row.blocks.reserve(blocks.size());
    for (const BlockRecord& block : blocks) {
        const std::optional<bool> throttled = Throttled(block);
        row.blocks.push_back({block.number, throttled, block.bandwidth, block.errors});
        if (row.median && *row.median > 0 && block.bandwidth && *block.bandwidth < thresholds.block * *row.median &&
            !throttled.value_or(false)) {
            row.slowBlocks.push_back(block.number);
        }
    }
}

// Slow devices against the devices of their name, then slow blocks, so that
// a device's flags read from the whole to its parts.
void FlagSlowDevicesAndBlocks(FleetReport& report) {
    std::map<std::string, std::vector<double>> medians;
    for (const FleetRow& row : report.rows) {
        if (row.name && row.median) medians[*row.name].push_back(*row.median);
    }
    std::map<std::string, double> nameMedians;
    for (const auto& [name, values] : medians) nameMedians[name] = *Median(values);
    for (FleetRow& row : report.rows) {
        if (!row.median) continue;
        if (row.name) {
            row.nameMedian = nameMedians.at(*row.name);
            if (*row.nameMedian > 0 && *row.median < report.thresholds.device * *row.nameMedian)
                AddFinding(row, Finding(FindingKind::SlowDevice).With(&Finding::ratio, *row.median / *row.nameMedian));
        }
        if (!row.slowBlocks.empty()) {
            // The slowest of the slow blocks: a throttled block may be slower.
            std::vector<int> slow = row.slowBlocks;
            std::sort(slow.begin(), slow.end());
            std::optional<double> lowest;
            for (const FleetBlock& block : row.blocks) {
                if (block.bandwidth && std::binary_search(slow.begin(), slow.end(), block.number)) {
                    lowest = std::min(lowest.value_or(*block.bandwidth), *block.bandwidth);
                }
            }
            Finding finding(FindingKind::SlowBlocks, std::move(slow));
            if (lowest && *row.median > 0) finding.ratio = *lowest / *row.median;
            AddFinding(row, std::move(finding));
        }
    }
}

// Today's median against the baseline's, as a fraction: -0.2 for 20% lower.
std::optional<double> MedianChange(const FleetRow& row) {
    if (!row.median || !row.baseline || !row.baseline->median || *row.baseline->median <= 0) return std::nullopt;
    return *row.median / *row.baseline->median - 1;
}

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

// The blocks of the first list that the second does not hold.
std::vector<int> NotIn(const std::vector<int>& blocks, const std::vector<int>& earlier) {
    std::vector<int> added;
    for (int block : blocks) {
        if (std::find(earlier.begin(), earlier.end(), block) == earlier.end()) added.push_back(block);
    }
    return added;
}

// A row of an earlier report; false when it is not what a report writes.
bool ReadBaselineRow(const QJsonObject& json, BaselineRow& row, std::optional<std::string>& uuid) {
    std::optional<std::string> node;
    const bool read = ReadText(json, key::Node, node) && node && ReadText(json, key::Uuid, uuid) &&
                      ReadInteger(json, key::Device, row.device) && ReadText(json, key::Name, row.name) &&
                      ReadNumber(json, key::Median, row.median) && ReadInteger(json, key::Errors, row.errors) &&
                      ReadBlockList(json, key::SlowBlocks, row.slowBlocks) &&
                      ReadBlockList(json, key::BlocksWithErrors, row.blocksWithErrors);
    if (read) row.node = *node;
    return read;
}

std::string Text(const std::optional<std::string>& text, const char* missing = "-") { return text ? *text : missing; }

std::string GigabytesPerSecond(const std::optional<double>& bytesPerSecond) {
    if (!bytesPerSecond) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", *bytesPerSecond / 1e9);
    return text;
}

// The findings in words, each block list naming at most `named` blocks.
std::string Flags(const FleetRow& row, const char* separator, std::size_t named = AllBlocks) {
    std::string text;
    for (const std::string& flag : FindingTexts(row.findings, named)) text += (text.empty() ? "" : separator) + flag;
    return text;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

QJsonArray JsonList(const std::vector<int>& numbers) {
    QJsonArray list;
    for (int number : numbers) list.append(number);
    return list;
}

// The GPU's row in the baseline; null where none was given or it is new.
QJsonValue BaselineJson(const FleetRow& row) {
    if (!row.baseline) return QJsonValue();
    const BaselineRow& before = *row.baseline;
    return QJsonObject{
        {key::Node, QString::fromStdString(before.node)},
        {key::Device, Json(before.device)},
        {key::Median, Json(before.median)},
        {key::Errors, Json(before.errors)},
        {key::SlowBlocks, JsonList(before.slowBlocks)},
        {key::BlocksWithErrors, JsonList(before.blocksWithErrors)},
    };
}

std::string Spaced(const std::vector<int>& numbers) {
    std::string text;
    for (int number : numbers) text += (text.empty() ? "" : " ") + std::to_string(number);
    return text;
}

// What one file under the folder gives the report.
struct FileRead {
    std::vector<std::pair<fs::path, FleetRow>> devices;  // a device result, judged
    std::vector<std::pair<fs::path, FleetRow>> listed;   // a summary's devices
    std::optional<std::pair<fs::path, NodeRecord>> node;
    std::optional<SkippedFile> skipped;
};

FileRead ReadFleetFile(const fs::path& folder, const fs::path& path, const FleetThresholds& thresholds) {
    FileRead read;
    const std::string name = path.filename().string();
    const fs::path relative = path.lexically_relative(folder);
    const JsonFile file = ReadJsonObject(path);
    std::string reason = file.reason;
    if (reason.empty()) reason = VersionProblem(file.object);
    if (reason.empty() && name == JsonFileName) {
        RunRecord run;
        FleetRow row = ReadDeviceResult(file.object, run, reason);
        if (reason.empty()) {
            row.file = relative.generic_string();
            if (!row.device) row.device = DeviceNumberFromFolder(relative.parent_path());
            JudgeDevice(row, run, thresholds);
            read.devices.emplace_back(relative.parent_path(), std::move(row));
        }
    } else if (reason.empty() && name == SummaryFileName) {
        for (auto& [device, row] : ReadSummary(file.object, reason)) {
            row.file = relative.generic_string();
            read.listed.emplace_back((relative.parent_path() / device).lexically_normal(), std::move(row));
        }
    } else if (reason.empty()) {
        if (std::optional<NodeRecord> record = ReadNodeRecord(file.object, reason)) {
            read.node.emplace(relative.parent_path(), std::move(*record));
        }
    }
    if (!reason.empty()) read.skipped = SkippedFile{relative.generic_string(), reason};
    return read;
}

}  // namespace

bool FleetReport::Flagged() const {
    return !skipped.empty() ||
           std::any_of(rows.begin(), rows.end(), [](const FleetRow& row) { return !row.findings.empty(); });
}

FleetReport MakeFleetReport(const fs::path& folder, FleetThresholds thresholds, std::optional<int> depth) {
    FleetReport report;
    report.folder = folder;
    report.thresholds = thresholds;

    const std::vector<fs::path> files = ResultFilesUnder(folder, depth, report.skipped);
    // Reading a result costs far more than anything after it: the files are
    // read on every core, each judged as it is read.
    std::vector<FileRead> reads(files.size());
    {
        std::atomic<std::size_t> next = 0;
        const auto work = [&] {
            for (std::size_t i; (i = next++) < files.size();) reads[i] = ReadFleetFile(folder, files[i], thresholds);
        };
        const std::size_t threads =
            std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
        std::vector<std::jthread> workers;
        for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
        work();
    }
    // The result files and node records, by the folder (relative) they stand in.
    std::vector<std::pair<fs::path, FleetRow>> devices;
    std::vector<std::pair<fs::path, FleetRow>> listed;  // by the summaries
    std::map<fs::path, NodeRecord> nodes;
    for (FileRead& read : reads) {
        for (auto& device : read.devices) devices.push_back(std::move(device));
        for (auto& device : read.listed) listed.push_back(std::move(device));
        if (read.node) nodes[read.node->first] = std::move(read.node->second);
        if (read.skipped) report.skipped.push_back(std::move(*read.skipped));
    }
    reads.clear();
    // A device a summary lists stands on its own only where its result file
    // is missing.
    // Both paths are relative to the folder, and so normal.
    std::set<fs::path> withResults;
    for (const auto& device : devices) withResults.insert(device.first);
    for (auto& [where, row] : listed) {
        if (withResults.contains(where)) continue;
        RunRecord none;
        JudgeDevice(row, none, thresholds);
        devices.emplace_back(where, std::move(row));
    }

    // A device belongs to the nearest node record above it, else to the first
    // folder under the one reported on.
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
        report.rows.push_back(std::move(row));
    }
    FlagSlowDevicesAndBlocks(report);

    // Nodes with nothing to show, or whose run did not end well.
    for (const auto& [where, record] : nodes) {
        FleetRow row;
        row.node = record.node;
        row.job = record.job;
        row.exitStatus = record.exitStatus;
        row.setupSucceeded = false;
        const bool results = devicesOfNode[where] > 0;
        const std::optional<int> status = record.exitStatus;
        if (!results) {
            row.findings.push_back(Finding(FindingKind::NoResults).With(&Finding::exitStatus, status));
        } else if (!status) {
            row.findings.push_back(Finding(FindingKind::RunNotFinished));
        } else if (*status == ExitIncompleteCoverage) {
            // Its devices say which blocks, and why.
            row.findings.push_back(Finding(FindingKind::IncompleteCoverage).With(&Finding::exitStatus, status));
        } else if (*status != ExitSuccess && *status != ExitMemoryErrors) {
            row.findings.push_back(Finding(FindingKind::RunFailed).With(&Finding::exitStatus, status));
        }
        if (!row.findings.empty()) report.rows.push_back(std::move(row));
    }

    // A UUID names one GPU: on two nodes it means a copied result or a
    // device that lies, and any tool keyed by UUID would merge the two.
    std::map<std::string, std::set<std::string>> nodesOfUuid;
    for (const FleetRow& row : report.rows) {
        if (row.uuid && !row.uuid->empty()) nodesOfUuid[*row.uuid].insert(row.node);
    }
    for (const auto& [uuid, nodesWithIt] : nodesOfUuid) {
        if (nodesWithIt.size() < 2) continue;
        std::string names;
        for (const std::string& node : nodesWithIt) names += (names.empty() ? "" : ", ") + node;
        report.warnings.push_back("UUID " + uuid + " is in the results of " + std::to_string(nodesWithIt.size()) +
                                  " nodes (" + names + ")");
    }

    SortRows(report.rows);
    std::sort(report.skipped.begin(), report.skipped.end(),
              [](const SkippedFile& a, const SkippedFile& b) { return a.file < b.file; });
    return report;
}

bool CompareWithBaseline(FleetReport& report, const fs::path& baseline, std::string& error) {
    const JsonFile file = ReadJsonObject(baseline);
    std::string reason = file.reason.empty() ? VersionProblem(file.object) : file.reason;
    const QJsonValue rows = file.object.value(QLatin1String(key::Rows));
    if (reason.empty() && !rows.isArray())
        reason = "is not a report's " + std::string(FleetJsonFileName) + ": no " + Quoted(key::Rows);
    // The earlier rows with a UUID, in order.
    std::vector<std::pair<std::string, BaselineRow>> earlier;
    const QJsonArray list = rows.toArray();
    for (qsizetype i = 0; reason.empty() && i < list.size(); ++i) {
        BaselineRow row;
        std::optional<std::string> uuid;
        if (!list[i].isObject() || !ReadBaselineRow(list[i].toObject(), row, uuid)) {
            reason = "is not a report's " + std::string(FleetJsonFileName) + ": row " + std::to_string(i + 1) +
                     " is not what a report writes";
        } else if (uuid && !uuid->empty()) {
            earlier.emplace_back(*uuid, row);
        }
    }
    if (!reason.empty()) {
        error = "the baseline " + baseline.string() + " " + reason;
        return false;
    }
    std::optional<std::string> written;
    const QJsonValue provenance = file.object.value(QLatin1String(key::Provenance));
    if (provenance.isObject()) ReadText(provenance.toObject(), key::Written, written);
    report.baselineFile = baseline.string();
    report.baselineWritten = written;

    // A GPU is its UUID; where a UUID stands on several nodes (results of
    // devices that do not tell themselves apart), its node too.
    std::map<std::string, int> rowsOfUuid;
    for (const auto& [uuid, row] : earlier) ++rowsOfUuid[uuid];
    std::vector<bool> matched(earlier.size(), false);
    for (FleetRow& row : report.rows) {
        if (row.file.empty() || !row.uuid) continue;
        const auto found = std::find_if(earlier.begin(), earlier.end(), [&](const auto& entry) {
            return entry.first == *row.uuid && (rowsOfUuid[entry.first] == 1 || entry.second.node == row.node);
        });
        if (found == earlier.end()) continue;
        matched[static_cast<std::size_t>(found - earlier.begin())] = true;
        const BaselineRow& before = found->second;
        row.baseline = before;
        if (row.median && before.median && *before.median > 0 &&
            *row.median < report.thresholds.regression * *before.median) {
            AddFinding(row, Finding(FindingKind::Regressed)
                                .With(&Finding::ratio, *row.median / *before.median)
                                .With(&Finding::reference, *before.median));
        }
        row.newSlowBlocks = NotIn(row.slowBlocks, before.slowBlocks);
        row.newBlocksWithErrors = NotIn(row.blocksWithErrors, before.blocksWithErrors);
        if (!row.newSlowBlocks.empty()) AddFinding(row, Finding(FindingKind::NewSlowBlocks, row.newSlowBlocks));
    }
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (matched[i]) continue;
        const auto& [uuid, before] = earlier[i];
        FleetRow row;
        row.node = before.node;
        row.device = before.device;
        row.name = before.name;
        row.uuid = uuid;
        row.baseline = before;
        row.disappeared = true;
        AddFinding(row, Finding(FindingKind::Disappeared).With(&Finding::node, before.node));
        report.rows.push_back(std::move(row));
    }
    SortRows(report.rows);
    return true;
}

std::vector<DrainEntry> DrainList(const FleetReport& report, std::vector<std::string>& warnings) {
    // Kept short, as Slurm shows a reason in one column of sinfo -R.
    constexpr std::size_t LongestReason = 120;
    std::map<std::string, std::string> reasons;
    for (const FleetRow& row : report.rows) {
        if (row.findings.empty() || (row.file.empty() && !row.disappeared)) continue;
        std::vector<std::string> headlines;
        std::string kinds;
        for (const Finding& finding : row.findings) {
            std::string headline = FindingHeadline(finding);
            if (std::find(headlines.begin(), headlines.end(), headline) != headlines.end()) continue;
            kinds += (kinds.empty() ? "" : ", ") + headline;
            headlines.push_back(std::move(headline));
        }
        std::string& reason = reasons[row.node];
        reason += (reason.empty() ? "veloria: " : "; ") +
                  (row.device ? "device " + std::to_string(*row.device) + " " : std::string()) + kinds;
    }
    std::vector<DrainEntry> entries;
    for (auto& [node, reason] : reasons) {
        const bool plain = !node.empty() && std::all_of(node.begin(), node.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == '_';
        });
        std::string upper = node;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
        if (!plain || upper == "ALL") {
            warnings.push_back("node \"" + node + "\" is not drained: not a plain host name");
            continue;
        }
        // Printable text without quotes, which the operator's command line
        // puts in quotes of its own.
        for (char& c : reason) {
            if (c < ' ' || c > '~' || c == '"' || c == '\\' || c == '\'') c = ' ';
        }
        if (reason.size() > LongestReason) reason = reason.substr(0, LongestReason - 3) + "...";
        entries.push_back({node, reason});
    }
    return entries;
}

std::string FormatDrainList(const std::vector<DrainEntry>& entries) {
    std::string text;
    for (const DrainEntry& entry : entries) text += entry.node + " " + entry.reason + "\n";
    return text;
}

std::string FormatFleetTable(const FleetReport& report) {
    std::vector<std::vector<std::string>> cells = {{"NODE", "DEVICE", "NAME", "UUID", "MEDIAN GB/s", "LOWEST GB/s",
                                                    "SLOWEST", "ERRORS", "PEAK", "THROTTLED", "ECC", "SET-UP",
                                                    "FLAGS"}};
    for (const FleetRow& row : report.rows) {
        const bool device = !row.file.empty();
        cells.push_back({
            row.node,
            row.device ? std::to_string(*row.device) : "-",
            Text(row.name),
            Text(row.uuid),
            GigabytesPerSecond(row.median),
            GigabytesPerSecond(row.lowest),
            row.slowestBlock ? std::to_string(*row.slowestBlock) : "-",
            row.errors ? std::to_string(*row.errors) : "-",
            row.peakShare ? Percent(*row.peakShare) : "-",
            row.throttledBlocks.empty() ? "-" : BlockList(row.throttledBlocks, NamedBlocksOnTerminal),
            row.eccErrors ? std::to_string(*row.eccErrors) : "-",
            !device              ? "-"
            : row.setupSucceeded ? "ok"
                                 : "failed",
            row.findings.empty() ? "-" : Flags(row, "; ", NamedBlocksOnTerminal),
        });
        // Today's median beside the same GPU's in the baseline.
        if (report.baselineFile) {
            const auto& before = row.baseline;
            const std::string change = before && before->median && *before->median > 0 && row.median
                                           ? Change(*row.median / *before->median - 1)
                                           : "-";
            cells.back().insert(cells.back().begin() + 5, {row.disappeared ? "gone"
                                                           : !before       ? "new"
                                                                           : GigabytesPerSecond(before->median),
                                                           change});
        }
    }
    if (report.baselineFile) cells.front().insert(cells.front().begin() + 5, {"EARLIER GB/s", "CHANGE"});
    std::vector<std::size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    std::string table;
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
        }
        table += text + "\n";
    }
    for (const SkippedFile& file : report.skipped) table += "Skipped " + file.file + ": it " + file.reason + "\n";
    for (const std::string& warning : report.warnings) table += "Warning: " + warning + "\n";
    const auto flagged = std::count_if(report.rows.begin(), report.rows.end(),
                                       [](const FleetRow& row) { return !row.findings.empty(); });
    table += report.Flagged() ? std::to_string(flagged) + " of " + std::to_string(report.rows.size()) +
                                    " rows flagged, " + std::to_string(report.skipped.size()) + " files skipped\n"
                              : "No device flagged\n";
    return table;
}

std::string FormatFleetCsv(const FleetReport& report) {
    std::string csv =
        "node,job,device,name,uuid,pci_bus_id,setup_succeeded,median_bandwidth_bytes_per_second,"
        "lowest_bandwidth_bytes_per_second,slowest_block,name_median_bandwidth_bytes_per_second,errors,"
        "blocks_with_errors,slow_blocks,peak_bandwidth_bytes_per_second,median_peak_share,throttled_blocks,"
        "ecc_errors_during_run,blocks_with_ecc_errors,row_remapping_pending,row_remapping_failed,flags,file,"
        "baseline_median_bandwidth_bytes_per_second,median_change,new_slow_blocks,new_blocks_with_errors\n";
    for (const FleetRow& row : report.rows) {
        const std::vector<std::string> fields = {
            row.node,
            Text(row.job, ""),
            CsvCell(row.device),
            Text(row.name, ""),
            Text(row.uuid, ""),
            Text(row.pciBusId, ""),
            row.file.empty()     ? ""
            : row.setupSucceeded ? "true"
                                 : "false",
            CsvCell(row.median),
            CsvCell(row.lowest),
            CsvCell(row.slowestBlock),
            CsvCell(row.nameMedian),
            CsvCell(row.errors),
            Spaced(row.blocksWithErrors),
            Spaced(row.slowBlocks),
            CsvCell(row.peakBandwidth),
            CsvCell(row.peakShare),
            Spaced(row.throttledBlocks),
            CsvCell(row.eccErrors),
            Spaced(row.blocksWithEccErrors),
            CsvCell(row.rowRemappingPending),
            CsvCell(row.rowRemappingFailed),
            Flags(row, "; "),
            row.file,
            CsvCell(row.baseline ? row.baseline->median : std::nullopt),
            CsvCell(MedianChange(row)),
            Spaced(row.newSlowBlocks),
            Spaced(row.newBlocksWithErrors),
        };
        for (std::size_t i = 0; i < fields.size(); ++i) csv += (i ? "," : "") + CsvField(fields[i]);
        csv += "\n";
    }
    return csv;
}

std::string FormatFleetJson(const FleetReport& report) {
    // The charts the report draws beside this file, and the one of each row.
    QJsonArray charts;
    std::map<const FleetRow*, std::string> chartOfRow;
    for (const NameGroup& group : GroupByName(report)) {
        for (const FleetRow* row : group.rows) chartOfRow[row] = group.chartFile;
        charts.append(QJsonObject{{"name", QString::fromStdString(group.name)},
                                  {"file", QString::fromStdString(group.chartFile)}});
    }
    QJsonArray rows;
    for (const FleetRow& row : report.rows) {
        const auto chart = chartOfRow.find(&row);
        QJsonArray flags;
        for (const std::string& flag : FindingTexts(row.findings)) flags.append(QString::fromStdString(flag));
        const auto measured = std::count_if(row.blocks.begin(), row.blocks.end(),
                                            [](const FleetBlock& block) { return block.bandwidth.has_value(); });
        rows.append(QJsonObject{
            {key::Node, QString::fromStdString(row.node)},
            {key::Job, Json(row.job)},
            {key::File, row.file.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(row.file))},
            {key::Device, Json(row.device)},
            {key::Name, Json(row.name)},
            {key::Uuid, Json(row.uuid)},
            {key::PciBusId, Json(row.pciBusId)},
            {key::SetupSucceeded, row.file.empty() ? QJsonValue() : QJsonValue(row.setupSucceeded)},
            {key::MemoryBlocks, static_cast<qint64>(row.blocks.size())},
            {key::MeasuredBlocks, static_cast<qint64>(measured)},
            {key::Median, Json(row.median)},
            {key::Lowest, Json(row.lowest)},
            {key::SlowestBlock, Json(row.slowestBlock)},
            {key::NameMedian, Json(row.nameMedian)},
            {key::Errors, Json(row.errors)},
            {key::BlocksWithErrors, JsonList(row.blocksWithErrors)},
            {key::SlowBlocks, JsonList(row.slowBlocks)},
            {key::PeakBandwidth, Json(row.peakBandwidth)},
            {key::MedianPeakShare, Json(row.peakShare)},
            {key::EccErrorsDuringRun, Json(row.eccErrors)},
            {key::ThrottledBlocks, JsonList(row.throttledBlocks)},
            {key::BlocksWithEccErrors, JsonList(row.blocksWithEccErrors)},
            {key::EccCorrected, Json(row.eccCorrected)},
            {key::EccUncorrected, Json(row.eccUncorrected)},
            {key::RowRemappingPending, Json(row.rowRemappingPending)},
            {key::RowRemappingFailed, Json(row.rowRemappingFailed)},
            {key::Baseline, BaselineJson(row)},
            {"median_change", Json(MedianChange(row))},
            {"new_slow_blocks", JsonList(row.newSlowBlocks)},
            {"new_blocks_with_errors", JsonList(row.newBlocksWithErrors)},
            {"disappeared", row.disappeared},
            {key::Flags, flags},
            {key::Flagged, !row.findings.empty()},
            {"chart", chart == chartOfRow.end() ? QJsonValue() : QJsonValue(QString::fromStdString(chart->second))},
        });
    }
    QJsonArray skipped;
    for (const SkippedFile& file : report.skipped) {
        skipped.append(
            QJsonObject{{"file", QString::fromStdString(file.file)}, {"reason", QString::fromStdString(file.reason)}});
    }
    const QJsonObject json{
        {key::SchemaVersion, QLatin1String(ResultSchemaVersion)},
        {key::Provenance, WrittenProvenanceJson()},
        {"folder", QString::fromStdString(report.folder.string())},
        {"thresholds", QJsonObject{{"device", report.thresholds.device},
                                   {"block", report.thresholds.block},
                                   {"peak", report.thresholds.peak},
                                   {"variation", report.thresholds.variation},
                                   {"regression", report.thresholds.regression}}},
        {key::Rows, rows},
        {key::Baseline, report.baselineFile
                            ? QJsonValue(QJsonObject{{key::File, QString::fromStdString(*report.baselineFile)},
                                                     {key::Written, Json(report.baselineWritten)}})
                            : QJsonValue()},
        {"skipped_files", skipped},
        {"warnings",
         [&report] {
             QJsonArray warnings;
             for (const std::string& warning : report.warnings) warnings.append(QString::fromStdString(warning));
             return warnings;
         }()},
        {"charts", charts},
        {key::Flagged, report.Flagged()},
    };
    return QJsonDocument(json).toJson(QJsonDocument::Indented).toStdString();
}

std::vector<NameGroup> GroupByName(const FleetReport& report) {
    std::map<std::string, NameGroup> groups;
    for (const FleetRow& row : report.rows) {
        if (!row.name || !row.median) continue;
        NameGroup& group = groups[*row.name];
        group.name = *row.name;
        group.rows.push_back(&row);
    }
    std::vector<NameGroup> list;
    std::set<std::string> taken;
    for (auto& [name, group] : groups) {
        const std::string base = "fleet-" + FileNamePart(name);
        std::string file = base;
        for (int n = 2; !taken.insert(file).second; ++n) file = base + "-" + std::to_string(n);
        group.chartFile = file + ".png";
        list.push_back(std::move(group));
    }
    return list;
}

std::string FileNamePart(const std::string& name) {
    std::string part;
    for (char c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        part += kept ? c : '_';
    }
    // Never a hidden file, nor "." or "..".
    if (part.empty() || part.front() == '.') part.insert(part.begin(), '_');
    return part;
}
