/*
 * Turns run records into the text of result files: a CSV with a line per block, the JSON of one
 * run, and a summary JSON over several devices. Small helpers each build one part of the JSON,
 * with a missing value kept as null so that its key stays. The block values of both formats come
 * from the one list VELORIA_BLOCK_VALUES, walked by a macro defined just before each use.
 * WriteJson makes a run's JSON and hands it out in pieces, which FormatJson joins. No file is
 * opened here, and no state is kept between calls.
 */
#include "result_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>

#include "block_summary.h"
#include "findings.h"
#include "provenance.h"
#include "record_values.h"
#include "result_keys.h"

namespace {

// The run's JSON goes out in pieces of about this many bytes.
constexpr std::size_t JsonPieceBytes = 1 << 20;

// Without a device the object keeps all its keys, each null, so a reader finds the same shape
// whether or not the set-up got as far as a device.
QJsonObject DeviceJson(const std::optional<DeviceRecord>& device) {
    // Calls the getter only when there is a device, and wraps its plain result in an optional for
    // Json. The uuid and PCI bus id are optional in the record already and go past it.
    const auto known = [&device](auto value) { return device ? std::optional(value(*device)) : std::nullopt; };
    return {
        {key::Number, Json(known([](const DeviceRecord& d) { return d.number; }))},
        {key::Name, Json(known([](const DeviceRecord& d) { return d.name; }))},
        {"memory_size_bytes", Json(known([](const DeviceRecord& d) { return d.memorySize; }))},
        {"compute_capability", Json(known([](const DeviceRecord& d) { return ComputeCapabilityText(d); }))},
        {key::Uuid, Json(device ? device->uuid : std::nullopt)},
        {key::PciBusId, Json(device ? device->pciBusId : std::nullopt)},
    };
}

// The version stands twice, as the number and as its text, and both are null together. The library
// and kind are written as they are, so an empty one is an empty string, not null.
QJsonObject DriverJson(const DriverRecord& driver) {
    return {
        {"library", QString::fromStdString(driver.library)},
        {"kind", QString::fromStdString(driver.kind)},
        {"version", Json(driver.version)},
        {"version_text", Json(driver.version ? std::optional(DriverVersionText(*driver.version)) : std::nullopt)},
    };
}

// Null where no run ended.
QJsonValue OutcomeJson(const RunRecord& record) {
    return record.end ? QJsonValue(QString::fromUtf8(OutcomeName(record.end->outcome))) : QJsonValue();
}

QJsonObject RunJson(const RunRecord& record) {
    // A run that never ended is not cut: its outcome, reason and stopping block are all null and
    // completed is false. One that ended other than Completed has completed false too, but names
    // its outcome and its reason. A pass count of zero is written as null.
    const bool cut = record.end && record.end->outcome != RunOutcome::Completed;
    return {
        {"memory_block_size_bytes", Json(record.parameters.memoryBlockSize)},
        {"rounds", Json(record.parameters.rounds)},
        {"estimated_bandwidth_bytes_per_second", Json(record.parameters.estimatedBandwidth)},
        {"memory_blocks", Json(record.memoryBlockCount)},
        {"completed", record.end.has_value() && record.end->outcome == RunOutcome::Completed},
        {"outcome", OutcomeJson(record)},
        {"outcome_reason", cut ? QJsonValue(QString::fromStdString(record.end->reason)) : QJsonValue()},
        {"stopped_at_block", Json(cut ? record.end->atBlock : std::nullopt)},
        {"verify", record.plan ? QJsonValue(record.plan->verify) : QJsonValue()},
        {"thorough", record.plan ? QJsonValue(record.plan->thorough) : QJsonValue()},
        {"check_seed", Json(record.plan ? record.plan->seed : std::nullopt)},
        {"duration_seconds", Json(record.plan ? record.plan->durationSeconds : std::nullopt)},
        {"estimated_seconds", Json(record.plan ? record.plan->estimatedSeconds : std::nullopt)},
        {"passes", record.end && record.end->passes > 0 ? QJsonValue(record.end->passes) : QJsonValue()},
        {"run_seconds", Json(record.end ? record.end->seconds : std::nullopt)},
    };
}

// Null for a health reading never made.
QJsonValue HealthJson(const std::optional<GpuHealth>& health) {
    if (!health) return QJsonValue();
    QJsonObject json;
// Each value in the health list becomes a key here, so a value added to the list reaches the file
// without a change to this function. A reading that was made but lacks one value keeps that key,
// as null.
#define VELORIA_HEALTH_KEY(type, member, name) json.insert(QStringLiteral(name), Json(health->member));
    VELORIA_GPU_HEALTH_VALUES(VELORIA_HEALTH_KEY)
#undef VELORIA_HEALTH_KEY
    return json;
}

}  // namespace

// A record that is absent and one that is there but empty take the same path, so the keys do not
// depend on whether the set-up looked.
QJsonObject GpuJson(const std::optional<GpuRecord>& gpu) {
    const auto text = [](const std::string& value) {
        return value.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(value));
    };
    // Stands in for an absent record. It has to be a named local that lives until the return,
    // because known below is a reference that may be bound to it.
    const GpuRecord none;
    const GpuRecord& known = gpu ? *gpu : none;
    return {
        {"available", known.available},
        {"unavailable_reason", known.available ? QJsonValue() : text(known.unavailableReason)},
        {"library", text(known.library)},
        {"matched_by", Json(known.matchedBy)},
        {"nvml_version", Json(known.nvmlVersion)},
        {"driver_version", Json(known.driverVersion)},
        {"memory_bus_width_bits", Json(known.memoryBusWidthBits)},
        {"max_memory_clock_mhz", Json(known.maxMemoryClockMHz)},
        {"peak_bandwidth_bytes_per_second", Json(known.peakBandwidth)},
        {"before", HealthJson(known.before)},
        {"after", HealthJson(known.after)},
    };
}

namespace {

// No numbers give an empty array, not null: a reader can take the list as it is and count its
// entries.
QJsonArray NumberList(const std::vector<int>& numbers) {
    QJsonArray list;
    for (int number : numbers) list.append(number);
    return list;
}

QJsonObject BlockJson(const BlockRecord& block) {
    QJsonObject json{{key::Block, block.number}};
// The member's type picks the Json overload, so a bit mask goes out as text and a count as a
// number. The CSV functions walk the same list, which keeps the names equal in both formats.
#define VELORIA_BLOCK_KEY(type, member, name) json.insert(QStringLiteral(name), Json(block.member));
    VELORIA_BLOCK_VALUES(VELORIA_BLOCK_KEY)
#undef VELORIA_BLOCK_KEY
    // What the GPU's readings come to, so that no reader needs the masks.
    json.insert(QStringLiteral("throttled"), Json(Throttled(block)));
    // Stays null when the mask was never read. A mask that was read gives an array, even if no
    // name comes back for it, so "not known" and "no reasons" remain apart.
    QJsonValue reasons;
    if (block.clockEventReasons) {
        QJsonArray names;
        for (const std::string& name : ClockEventReasonNames(*block.clockEventReasons)) {
            names.append(QString::fromStdString(name));
        }
        reasons = names;
    }
    json.insert(QStringLiteral("clock_event_reason_names"), reasons);
    // Every round's launch time, not only the measured last one's; null for
    // a round whose launch failed.
    QJsonArray rounds;
    // The place in the array is the round, so a failed launch must keep its null: three rounds
    // with the second failed give [1.5,null,1.4].
    for (const auto& milliseconds : block.roundMilliseconds) rounds.append(Json(milliseconds));
    json.insert(QStringLiteral("round_milliseconds"), rounds);
    json.insert(QStringLiteral("failure"),
                block.failure.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(block.failure)));
    // What cost the block its bandwidth or its check, so that a reader tells
    // a loss from the end of the memory as the run did.
    const char* gap = CoverageGapKey(block.gap);
    // The null pointer has to be tested before the conversion, since fromUtf8 would make an empty
    // string of it and the file would hold "" instead of null.
    json.insert(QStringLiteral("coverage_gap"), gap ? QJsonValue(QString::fromUtf8(gap)) : QJsonValue());
    json.insert(QStringLiteral("coverage_gap_result"),
                block.gapResult.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(block.gapResult)));
    QJsonObject byPattern;
    // Names and counts are paired by index, so errorsByPattern has to keep the order of
    // CheckPatternNames. A pattern without a count is written as null, not as zero errors.
    for (std::size_t i = 0; i < CheckPatternCount; ++i)
        byPattern.insert(QString::fromUtf8(CheckPatternNames[i].key), Json(block.errorsByPattern[i]));
    json.insert(QStringLiteral("errors_by_pattern"), byPattern);
    QJsonArray offsets;
    // The cast picks the constructor: where std::int64_t is long and qint64 is long long,
    // QJsonValue could not choose between its number types without it.
    for (const std::int64_t offset : block.errorOffsets) offsets.append(static_cast<qint64>(offset));
    json.insert(QStringLiteral("error_offsets_bytes"), offsets);
    QJsonArray passes;
    for (const PassRecord& pass : block.passes) {
        passes.append(QJsonObject{
            {"pass", pass.pass}, {"bandwidth_bytes_per_second", Json(pass.bandwidth)}, {"errors", Json(pass.errors)}});
    }
    json.insert(QStringLiteral("pass_results"), passes);
    return json;
}

// A run's file: the program, the kernel file it ran, and when.
QJsonObject ProvenanceJson(const RunRecord& record) {
    const auto text = [](const std::optional<std::string>& value) { return Json(value); };
    QJsonObject json = ProgramJson();
    // Every key is inserted whether its value is known or not, on top of the program's own keys
    // from ProgramJson.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, QJsonValue>>{
             {key::KernelFile, text(record.kernelFile ? std::optional(record.kernelFile->path) : std::nullopt)},
             {key::KernelSha256, text(record.kernelFile ? record.kernelFile->sha256 : std::nullopt)},
             {key::DriverVersion,
              text(record.driver.version ? std::optional(DriverVersionText(*record.driver.version)) : std::nullopt)},
             {key::NvmlVersion, text(record.gpu ? record.gpu->nvmlVersion : std::nullopt)},
             {key::RunStarted, text(record.started)},
             {key::RunEnded, text(record.ended)},
         }) {
        json.insert(QString::fromUtf8(key), value);
    }
    return json;
}

// A run over several devices: the kernel file and versions its devices ran
// with, from the first one's start to the last one's end, and when the
// summary was written.
QJsonObject SummaryProvenanceJson(const std::vector<DeviceResult>& devices) {
    // A scratch record gathers the parts, so that ProvenanceJson can write a summary's keys
    // exactly as it writes a run's.
    RunRecord whole;
    for (const DeviceResult& device : devices) {
        const RunRecord& record = device.record;
        // The devices must come in the order they ran. Kernel file, driver and start are kept from
        // the first device that knows them, while the end is overwritten by each later one that
        // has it. With three devices of which the last never ran, the start is the first one's and
        // the end the second one's. The GPU record is replaced until one with an NVML version is
        // found.
        if (!whole.kernelFile) whole.kernelFile = record.kernelFile;
        if (!whole.driver.version) whole.driver = record.driver;
        if (record.gpu && (!whole.gpu || !whole.gpu->nvmlVersion)) whole.gpu = record.gpu;
        if (!whole.started) whole.started = record.started;
        if (record.ended) whole.ended = record.ended;
    }
    QJsonObject json = ProvenanceJson(whole);
    json.insert(QLatin1String(key::Written), QString::fromStdString(UtcNow()));
    return json;
}

}  // namespace

QJsonObject ProgramJson() {
    return {
        {key::Program, QStringLiteral("veloria")},
        {key::Version, QString::fromStdString(ProgramVersion())},
        {key::Commit, QString::fromStdString(ProgramCommit())},
        {key::Host, QString::fromStdString(HostName())},
    };
}

// The time is taken when this is called, so call it as the file is being made, not ahead of the
// work it describes.
QJsonObject WrittenProvenanceJson() {
    QJsonObject json = ProgramJson();
    json.insert(QLatin1String(key::Written), QString::fromStdString(UtcNow()));
    return json;
}

std::string FormatNumber(double value) {
    char buffer[64];
    // Without a format or precision, to_chars gives the shortest text that reads back the same:
    // 25000000000 becomes 2.5e+10. It ignores the locale, so no decimal comma can split a CSV
    // cell. The longest such text of a double has 24 characters, so the buffer cannot run out and
    // the error code needs no test.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string CsvHeader() {
    std::string header = "block";
// The comma and the name are joined as adjacent literals, so the list has to give each name as a
// string literal, not as a constant.
#define VELORIA_BLOCK_COLUMN(type, member, name) header += "," name;
    VELORIA_BLOCK_VALUES(VELORIA_BLOCK_COLUMN)
#undef VELORIA_BLOCK_COLUMN
    for (const CheckPatternName& pattern : CheckPatternNames) header += std::string(",errors_") + pattern.key;
    return header;
}

// The cells follow CsvHeader's order: the number, the listed values, then the errors by pattern. A
// column added to one function by hand must go into the other at the same place.
std::string FormatCsv(const RunRecord& record) {
    std::string csv = CsvHeader() + "\n";
    for (const BlockRecord& block : record.blocks) {
        csv += std::to_string(block.number);
// The comma is added even when the cell is empty, which keeps later cells under their own
// headings.
#define VELORIA_BLOCK_CELL(type, member, name) csv += "," + CsvCell(block.member);
        VELORIA_BLOCK_VALUES(VELORIA_BLOCK_CELL)
#undef VELORIA_BLOCK_CELL
        for (const auto& errors : block.errorsByPattern) csv += "," + CsvCell(errors);
        csv += "\n";
    }
    return csv;
}

std::string FormatSummaryJson(const std::vector<DeviceResult>& devices, int exitStatus, double peakThreshold,
                              double variationThreshold) {
    QJsonArray list;
    for (const DeviceResult& device : devices) {
        const RunRecord& record = device.record;
        // The block summary comes first because the GPU's figures are worked out from it together
        // with the GPU record.
        const BlockSummary summary = SummarizeBlocks(record.blocks);
        const GpuFigures gpu = GpuFiguresOf(summary, record.gpu);
        QJsonObject entry = DeviceJson(record.device);
        // These keys join the device's identity in one flat object. Insert replaces a key that is
        // already there, so a new name must not repeat one of DeviceJson's.
        for (const auto& [name, value] : std::initializer_list<std::pair<const char*, QJsonValue>>{
                 {key::Folder, QString::fromStdString(device.folder)},
                 {key::SetupSucceeded, record.setupSucceeded},
                 {key::MemoryBlocks, Json(record.memoryBlockCount)},
                 {key::MeasuredBlocks, static_cast<qint64>(summary.measuredBlocks)},
                 {key::Median, Json(summary.median)},
                 {key::Lowest, Json(summary.lowest)},
                 {key::SlowestBlock, Json(summary.slowestBlock)},
                 {key::Errors, Json(summary.errors)},
                 {key::BlocksWithErrors, NumberList(summary.blocksWithErrors)},
                 {key::PeakBandwidth, Json(gpu.peakBandwidth)},
                 {key::MedianPeakShare, Json(PeakShare(gpu.median, gpu.peakBandwidth))},
                 {key::EccErrorsDuringRun, Json(EccErrorsDuringRun(record))},
                 {key::ThrottledBlocks, NumberList(gpu.throttledBlocks)},
                 {key::BlocksWithEccErrors, NumberList(gpu.blocksWithEccErrors)},
                 {key::EccCorrected, Json(gpu.eccCorrected)},
                 {key::EccUncorrected, Json(gpu.eccUncorrected)},
                 {key::RowRemappingPending, Json(gpu.rowRemappingPending)},
                 {key::RowRemappingFailed, Json(gpu.rowRemappingFailed)},
             }) {
            entry.insert(QLatin1String(name), value);
        }
        QJsonArray flags;
        // Flags from the GPU's figures come before those of the soak, and a device with neither
        // gets an empty array. The peak threshold acts only on the first group, the variation
        // threshold only on the second.
        for (const std::vector<Finding>& findings :
             {GpuFindings(gpu, peakThreshold), SoakFindings(record.blocks, variationThreshold)}) {
            for (const std::string& flag : FindingTexts(findings)) flags.append(QString::fromStdString(flag));
        }
        entry.insert(QLatin1String(key::Flags), flags);
        entry.insert(QLatin1String(key::ExitStatus), device.exitStatus);
        // A device the sequence never reached is named so outright. Its record alone could only
        // give the outcome it holds, which is null where no run ended.
        entry.insert(QLatin1String(key::Outcome),
                     device.notRun ? QJsonValue(QLatin1String(NotRunOutcome)) : OutcomeJson(record));
        entry.insert(QLatin1String(key::Hang), Json(device.hang));
        list.append(entry);
    }
    // The driver object is the first device's, and an empty list takes a default record, as
    // front() may not be called on it. The provenance instead takes its driver version from the
    // first device that has one.
    const QJsonObject json{
        {key::SchemaVersion, QLatin1String(ResultSchemaVersion)},
        {key::Provenance, SummaryProvenanceJson(devices)},
        {"driver", DriverJson(devices.empty() ? DriverRecord{} : devices.front().record.driver)},
        {key::Devices, list},
        {"peak_threshold", peakThreshold},
        {"variation_threshold", variationThreshold},
        {key::ExitStatus, exitStatus},
    };
    return JsonFileText(json);
}

bool WriteJson(const RunRecord& record, const PieceWriter& write) {
    // Everything but the blocks as one object, whose first key "blocks"
    // would be: the blocks go before the rest of its text, one at a time.
    const QJsonObject rest{
        {key::SchemaVersion, QLatin1String(ResultSchemaVersion)},
        {key::Provenance, ProvenanceJson(record)},
        {key::SetupSucceeded, record.setupSucceeded},
        {key::Device, DeviceJson(record.device)},
        {"driver", DriverJson(record.driver)},
        {"run", RunJson(record)},
        {key::Gpu, GpuJson(record.gpu)},
    };
    // Qt sorts the keys, so "device" leads the rest and "blocks" has to sort before it for the
    // joined text to match one sorted object. This compares only these two names: a key added to
    // rest must sort after "blocks" as well.
    static_assert(std::string_view(key::Blocks) < std::string_view(key::Device));
    std::string piece = "{\"" + std::string(key::Blocks) + "\":[";
    for (std::size_t i = 0; i < record.blocks.size(); ++i) {
        // The comma goes before each block but the first, so it may open a new piece. Pieces are
        // cut between blocks without regard to being valid JSON alone.
        if (i > 0) piece += ',';
        const QByteArray block = QJsonDocument(BlockJson(record.blocks[i])).toJson(QJsonDocument::Compact);
        piece.append(block.constData(), static_cast<std::size_t>(block.size()));
        // Tested after a whole block is added, so a piece can pass the limit by up to one block. A
        // refused piece ends the work at once, with the earlier pieces already handed over.
        if (piece.size() >= JsonPieceBytes) {
            if (!write(piece)) return false;
            piece.clear();
        }
    }
    const QByteArray restText = QJsonDocument(rest).toJson(QJsonDocument::Compact);
    piece += "],";
    // Skips the opening brace of the rest, since the text began with its own, and keeps the
    // closing one. Without blocks the result reads {"blocks":[],"device":... and is still valid.
    // The comma before it is right because rest always has keys.
    piece.append(restText.constData() + 1, static_cast<std::size_t>(restText.size() - 1));
    piece += '\n';
    // The tail always goes out here, so a small run is written in a single call.
    return write(piece);
}

std::string FormatJson(const RunRecord& record) {
    std::string text;
    // The result needs no look, as this writer never refuses a piece.
    WriteJson(record, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}
