#include "record_reading.h"

#include <QJsonArray>
#include <charconv>
#include <concepts>
#include <set>

#include "result_keys.h"
#include "result_reading.h"

namespace {

// A value's read by its type.
bool ReadTyped(const QJsonObject& object, const char* key, std::optional<std::string>& value) {
    return ReadText(object, key, value);
}
bool ReadTyped(const QJsonObject& object, const char* key, std::optional<double>& value) {
    return ReadNumber(object, key, value);
}
bool ReadTyped(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    return ReadBool(object, key, value);
}
template <std::integral Integer>
bool ReadTyped(const QJsonObject& object, const char* key, std::optional<Integer>& value) {
    return ReadInteger(object, key, value);
}

// A value nothing is judged by: one not of its type is left out, not the
// file refused.
template <typename Value>
std::optional<Value> Lenient(const QJsonObject& object, const char* key) {
    std::optional<Value> value;
    if (!ReadTyped(object, key, value)) value.reset();
    return value;
}

QJsonObject ObjectAt(const QJsonObject& json, const char* key) { return json.value(QLatin1String(key)).toObject(); }

// A list's whole number, as a key's is read.
std::optional<std::int64_t> IntegerOf(const QJsonValue& value) {
    return Lenient<std::int64_t>(QJsonObject{{"value", value}}, "value");
}

// "8.6" as the writer gives a compute capability.
void ReadComputeCapability(const QJsonObject& object, DeviceRecord& device) {
    const std::string text = Lenient<std::string>(object, "compute_capability").value_or("");
    const char* end = text.data() + text.size();
    int major = 0, minor = 0;
    const auto [dot, majorError] = std::from_chars(text.data(), end, major);
    if (majorError != std::errc() || dot == end || *dot != '.') return;
    const auto [last, minorError] = std::from_chars(dot + 1, end, minor);
    if (minorError != std::errc() || last != end) return;
    device.computeCapabilityMajor = major;
    device.computeCapabilityMinor = minor;
}

// Known where its number is: the writer gives every entry for a known
// device, and all of them null for one the set-up never read.
bool ReadDevice(const QJsonObject& json, RunRecord& record, std::string& reason) {
    const QJsonValue value = json.value(QLatin1String(key::Device));
    if (value.isNull() || value.isUndefined()) return true;
    if (!value.isObject()) {
        reason = "is not a complete result: " + Quoted(key::Device) + " is not an object";
        return false;
    }
    const QJsonObject object = value.toObject();
    std::optional<int> number;
    std::optional<std::string> name, uuid, pciBusId;
    if (!ReadInteger(object, key::Number, number) || !ReadText(object, key::Name, name) ||
        !ReadText(object, key::Uuid, uuid) || !ReadText(object, key::PciBusId, pciBusId)) {
        reason = "is not a complete result: the device's entries are not what a result holds";
        return false;
    }
    if (!number) return true;
    DeviceRecord& device = record.device.emplace();
    device.number = *number;
    device.name = name.value_or("");
    device.memorySize = Lenient<std::uint64_t>(object, "memory_size_bytes").value_or(0);
    ReadComputeCapability(object, device);
    device.uuid = uuid;
    device.pciBusId = pciBusId;
    return true;
}

// Each round's time: a number, or null for a failed launch.
void ReadRounds(const QJsonObject& json, BlockRecord& block) {
    std::vector<std::optional<double>> rounds;
    for (const QJsonValue round : json.value(QLatin1String("round_milliseconds")).toArray()) {
        if (!round.isNull() && !round.isDouble()) return;
        rounds.push_back(round.isDouble() ? std::optional(round.toDouble()) : std::nullopt);
    }
    block.roundMilliseconds = std::move(rounds);
}

void ReadCheckDetails(const QJsonObject& json, BlockRecord& block) {
    const QJsonObject byPattern = ObjectAt(json, "errors_by_pattern");
    for (std::size_t i = 0; i < CheckPatternCount; ++i)
        block.errorsByPattern[i] = Lenient<std::int64_t>(byPattern, CheckPatternNames[i].key);
    for (const QJsonValue offset : json.value(QLatin1String("error_offsets_bytes")).toArray()) {
        if (const std::optional<std::int64_t> bytes = IntegerOf(offset)) block.errorOffsets.push_back(*bytes);
    }
}

// The passes in order; the block's record is of the last.
void ReadPasses(const QJsonObject& json, BlockRecord& block) {
    for (const QJsonValue entry : json.value(QLatin1String("pass_results")).toArray()) {
        const QJsonObject pass = entry.toObject();
        const std::optional<int> number = Lenient<int>(pass, "pass");
        if (!number) continue;
        PassRecord& read = block.passes.emplace_back();
        read.pass = *number;
        read.bandwidth = Lenient<double>(pass, "bandwidth_bytes_per_second");
        read.errors = Lenient<std::int64_t>(pass, "errors");
    }
    if (!block.passes.empty()) block.pass = block.passes.back().pass;
}

// One block's entry; the reason when it is not what a result holds.
std::optional<BlockRecord> ReadBlock(const QJsonValue& entry, std::size_t index, std::string& reason) {
    const QJsonObject json = entry.toObject();
    std::optional<int> number;
    BlockRecord block;
    const std::string entryName = "block entry " + std::to_string(index + 1);
    if (!entry.isObject()) {
        reason = "is not a complete result: " + entryName + " is not an object";
        return std::nullopt;
    }
    if (!ReadInteger(json, key::Block, number) || !number || *number < 1) {
        reason = "is not a complete result: " + entryName + " has no " + Quoted(key::Block) + " number from 1";
        return std::nullopt;
    }
    if (!json.contains(QLatin1String("bandwidth_bytes_per_second"))) {
        reason = "is not a complete result: " + entryName + " has no " + Quoted("bandwidth_bytes_per_second");
        return std::nullopt;
    }
    // The first entry not of its type, named, so that the file can be mended.
    const char* wrong = nullptr;
#define VELORIA_BLOCK_READ(type, member, name) \
    if (wrong == nullptr && !ReadValue(json, name, block.member)) wrong = name;
    VELORIA_BLOCK_VALUES(VELORIA_BLOCK_READ)
#undef VELORIA_BLOCK_READ
    if (wrong != nullptr) {
        reason = "is not a complete result: " + entryName + " has " + Quoted(wrong) + " of the wrong type";
        return std::nullopt;
    }
    if (const char* negative = NegativeValue(block)) {
        reason = "is not a valid result: block " + std::to_string(*number) + " has a negative " + Quoted(negative);
        return std::nullopt;
    }
    block.number = *number;
    ReadRounds(json, block);
    block.failure = Lenient<std::string>(json, "failure").value_or("");
    block.gap = CoverageGapNamed(Lenient<std::string>(json, "coverage_gap").value_or(""));
    block.gapResult = Lenient<std::string>(json, "coverage_gap_result").value_or("");
    ReadCheckDetails(json, block);
    ReadPasses(json, block);
    return block;
}

bool ReadBlocks(const QJsonObject& json, RunRecord& record, std::string& reason) {
    const QJsonValue blocks = json.value(QLatin1String(key::Blocks));
    if (!blocks.isArray()) {
        reason = "is not a complete result: no " + Quoted(key::Blocks) + " list";
        return false;
    }
    const QJsonArray list = blocks.toArray();
    std::set<int> numbers;
    record.blocks.reserve(static_cast<std::size_t>(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) {
        std::optional<BlockRecord> block = ReadBlock(list[i], static_cast<std::size_t>(i), reason);
        if (!block) return false;
        if (!numbers.insert(block->number).second) {
            reason = "is not a valid result: block " + std::to_string(block->number) + " stands in it twice";
            return false;
        }
        record.blocks.push_back(std::move(*block));
    }
    return true;
}

std::optional<RunOutcome> OutcomeNamed(const std::optional<std::string>& name) {
    for (const RunOutcome outcome : {RunOutcome::Completed, RunOutcome::Stopped, RunOutcome::Failed, RunOutcome::Hung})
        if (name == OutcomeName(outcome)) return outcome;
    return std::nullopt;
}

// The run's parameters, its plan (where it started measuring: the writer
// gives its check then) and how it ended. Only the check is judged by.
bool ReadRun(const QJsonObject& json, RunRecord& record, std::string& reason) {
    const QJsonValue value = json.value(QLatin1String("run"));
    const QJsonObject run = value.toObject();
    std::optional<bool> verify;
    if (value.isObject() && !ReadBool(run, "verify", verify)) {
        reason = "is not a complete result: " + Quoted("run") + " is not what a result holds";
        return false;
    }
    record.parameters = {Lenient<std::int32_t>(run, "memory_block_size_bytes"), Lenient<std::int32_t>(run, "rounds"),
                         Lenient<std::int64_t>(run, "estimated_bandwidth_bytes_per_second")};
    record.memoryBlockCount = Lenient<std::int32_t>(run, "memory_blocks");
    if (verify) {
        RunPlan& plan = record.plan.emplace();
        plan.verify = *verify;
        plan.thorough = Lenient<bool>(run, "thorough").value_or(false);
        if (const auto seed = Lenient<std::int64_t>(run, "check_seed")) plan.seed = static_cast<std::uint64_t>(*seed);
        plan.durationSeconds = Lenient<double>(run, "duration_seconds");
        plan.estimatedSeconds = Lenient<double>(run, "estimated_seconds");
    }
    if (const std::optional<RunOutcome> outcome = OutcomeNamed(Lenient<std::string>(run, "outcome"))) {
        RunEnd& end = record.end.emplace();
        end.outcome = *outcome;
        end.reason = Lenient<std::string>(run, "outcome_reason").value_or("");
        end.atBlock = Lenient<int>(run, "stopped_at_block");
        end.passes = Lenient<int>(run, "passes").value_or(0);
        end.seconds = Lenient<double>(run, "run_seconds");
    }
    return true;
}

void ReadDriver(const QJsonObject& json, RunRecord& record) {
    const QJsonObject driver = ObjectAt(json, "driver");
    record.driver.library = Lenient<std::string>(driver, "library").value_or("");
    record.driver.kind = Lenient<std::string>(driver, "kind").value_or("");
    record.driver.version = Lenient<int>(driver, "version");
}

// Results written before the end time was recorded have none.
void ReadProvenance(const QJsonObject& json, RunRecord& record) {
    const QJsonObject provenance = ObjectAt(json, key::Provenance);
    if (const auto path = Lenient<std::string>(provenance, key::KernelFile))
        record.kernelFile = KernelFileRecord{*path, Lenient<std::string>(provenance, key::KernelSha256)};
    record.started = Lenient<std::string>(provenance, key::RunStarted);
    record.ended = Lenient<std::string>(provenance, key::RunEnded);
}

}  // namespace

std::optional<RunRecord> ReadRunRecord(const QJsonObject& json, std::string& reason) {
    reason = VersionProblem(json);
    if (!reason.empty()) return std::nullopt;
    RunRecord record;
    const QJsonValue setup = json.value(QLatin1String(key::SetupSucceeded));
    if (!setup.isBool()) {
        reason = "is not a complete result: no " + Quoted(key::SetupSucceeded);
        return std::nullopt;
    }
    record.setupSucceeded = setup.toBool();
    if (!ReadDevice(json, record, reason) || !ReadBlocks(json, record, reason) || !ReadRun(json, record, reason))
        return std::nullopt;
    if (!ReadGpu(json, record.gpu)) {
        reason = "is not a complete result: " + Quoted(key::Gpu) + " is not what a result holds";
        return std::nullopt;
    }
    ReadDriver(json, record);
    ReadProvenance(json, record);
    return record;
}

std::optional<RunRecord> ReadRunRecordFile(const std::filesystem::path& path, std::string& reason) {
    const JsonFile file = ReadJsonObject(path);
    reason = file.reason;
    if (!reason.empty()) return std::nullopt;
    return ReadRunRecord(file.object, reason);
}
