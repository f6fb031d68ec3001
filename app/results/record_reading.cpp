/*
 * Turns a JSON result into a RunRecord, or into a reason worded to follow the file's name. Text
 * and file input pass through ReadPadded, which parses with simdjson and falls back to Qt's
 * parser; a caller's own QJsonObject skips that step. Both parsers end in the same ReadRecord
 * template, so one set of rules holds for either. Values a result is judged by are read strictly
 * and refuse the whole file, while the others go through Lenient and are simply left unset. The
 * simdjson parser and the file buffer are kept per thread, so reading threads share neither.
 */
#include "record_reading.h"

#include <charconv>
#include <memory>
#include <set>

#include "fast_json_view.h"
#include "json_reads.h"
#include "json_view.h"
#include "result_keys.h"
#include "result_reading.h"

namespace {

using namespace json_reads;

// A value nothing is judged by: one not of its type is left out, not the
// file refused.
template <typename Value, typename View>
std::optional<Value> Lenient(const View& object, const char* key) {
    // Missing, null and wrong type all come back unset, so a caller cannot tell them apart. A
    // missing parent object gives the same, which lets callers read its keys without checking it
    // first.
    std::optional<Value> value;
    if (!ReadValue(object, key, value)) value.reset();
    return value;
}

// A list's whole number, as a key's is read.
template <typename View>
std::optional<std::int64_t> LenientInteger(const View& value) {
    std::optional<std::int64_t> integer;
    if (!IntegerOf(value, integer)) integer.reset();
    return integer;
}

// "8.6" as the writer gives a compute capability.
template <typename View>
void ReadComputeCapability(const View& object, DeviceRecord& device) {
    const std::string text = Lenient<std::string>(object, "compute_capability").value_or("");
    const char* end = text.data() + text.size();
    int major = 0, minor = 0;
    const auto [dot, majorError] = std::from_chars(text.data(), end, major);
    // Both numbers are parsed before either is stored, so the device never gets half a version.
    // "8.6" gives 8 and 6; "8", "8." and "8.6x" leave the record as it was.
    if (majorError != std::errc() || dot == end || *dot != '.') return;
    const auto [last, minorError] = std::from_chars(dot + 1, end, minor);
    if (minorError != std::errc() || last != end) return;
    device.computeCapabilityMajor = major;
    device.computeCapabilityMinor = minor;
}

// Known where its number is: the writer gives every entry for a known
// device, and all of them null for one the set-up never read.
template <typename View>
bool ReadDevice(const View& json, RunRecord& record, std::string& reason) {
    const View object = json.Member(key::Device);
    if (object.IsNull() || object.IsMissing()) return true;
    if (!object.IsObject()) {
        reason = "is not a complete result: " + Quoted(key::Device) + " is not an object";
        return false;
    }
    std::optional<int> number;
    std::optional<std::string> name, uuid, pciBusId;
    if (!ReadInteger(object, key::Number, number) || !ReadText(object, key::Name, name) ||
        !ReadText(object, key::Uuid, uuid) || !ReadText(object, key::PciBusId, pciBusId)) {
        reason = "is not a complete result: the device's entries are not what a result holds";
        return false;
    }
    // A null number counts as no device, even if the other entries hold text; record.device then
    // stays unset and the file is still accepted.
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
template <typename View>
void ReadRounds(const View& json, BlockRecord& block) {
    std::vector<std::optional<double>> rounds;
    // A position in the list stands for a round, so one bad entry drops the whole list instead of
    // shifting the later ones. [1.5, null, 2.0] is kept as three entries with the second unset;
    // [1.5, "x", 2.0] stores nothing.
    bool whole = true;
    json.Member("round_milliseconds").ForEachElement([&](const View& round) {
        whole = whole && (round.IsNull() || round.IsNumber());
        if (whole) rounds.push_back(round.IsNumber() ? std::optional(round.Number()) : std::nullopt);
    });
    if (whole) block.roundMilliseconds = std::move(rounds);
}

template <typename View>
void ReadCheckDetails(const View& json, BlockRecord& block) {
    const View byPattern = json.Member("errors_by_pattern");
    for (std::size_t i = 0; i < CheckPatternCount; ++i)
        block.errorsByPattern[i] = Lenient<std::int64_t>(byPattern, CheckPatternNames[i].key);
    // Unlike the rounds, an offset that is not a whole number is dropped alone, so the stored list
    // can be shorter than the file's.
    json.Member("error_offsets_bytes").ForEachElement([&](const View& offset) {
        if (const std::optional<std::int64_t> bytes = LenientInteger(offset)) block.errorOffsets.push_back(*bytes);
    });
}

// The passes in order; the block's record is of the last.
template <typename View>
void ReadPasses(const View& json, BlockRecord& block) {
    json.Member("pass_results").ForEachElement([&](const View& pass) {
        const std::optional<int> number = Lenient<int>(pass, "pass");
        if (!number) return;
        PassRecord& read = block.passes.emplace_back();
        read.pass = *number;
        read.bandwidth = Lenient<double>(pass, "bandwidth_bytes_per_second");
        read.errors = Lenient<std::int64_t>(pass, "errors");
    });
    // Takes the number of the last entry kept, not the highest. Entries without a whole pass
    // number were skipped above, and when none is left block.pass keeps its value.
    if (!block.passes.empty()) block.pass = block.passes.back().pass;
}

// One block's entry; the reason when it is not what a result holds.
template <typename View>
std::optional<BlockRecord> ReadBlock(const View& json, std::size_t index, std::string& reason) {
    std::optional<int> number;
    BlockRecord block;
    // The block's own number is not known yet, so early reasons count entries from 1: index 0 is
    // "block entry 1".
    const std::string entryName = "block entry " + std::to_string(index + 1);
    if (!json.IsObject()) {
        reason = "is not a complete result: " + entryName + " is not an object";
        return std::nullopt;
    }
    if (!ReadInteger(json, key::Block, number) || !number || *number < 1) {
        reason = "is not a complete result: " + entryName + " has no " + Quoted(key::Block) + " number from 1";
        return std::nullopt;
    }
    // ReadValue treats missing and null alike, so a missing key has to be caught here; a null
    // passes this test.
    if (json.Member("bandwidth_bytes_per_second").IsMissing()) {
        reason = "is not a complete result: " + entryName + " has no " + Quoted("bandwidth_bytes_per_second");
        return std::nullopt;
    }
    // The first entry not of its type, named, so that the file can be mended.
    const char* wrong = nullptr;
// Expands to one test per row of VELORIA_BLOCK_VALUES, with the ReadValue overload chosen by the
// row's type, so a new row is read without a change here. Once wrong is set, the remaining rows
// are skipped.
#define VELORIA_BLOCK_READ(type, member, name) \
    if (wrong == nullptr && !ReadValue(json, name, block.member)) wrong = name;
    VELORIA_BLOCK_VALUES(VELORIA_BLOCK_READ)
#undef VELORIA_BLOCK_READ
    if (wrong != nullptr) {
        reason = "is not a complete result: " + entryName + " has " + Quoted(wrong) + " of the wrong type";
        return std::nullopt;
    }
    // Has to follow the typed reads, as it looks at the values they stored in the block.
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

// Requires the list but accepts an empty one. ForEachElement cannot be stopped, so after the first
// failure the whole flag turns the remaining visits into no-ops and keeps the first reason from
// being overwritten. Blocks numbered 1, 2, 2 fail at the third entry, when the set refuses the
// second 2. Blocks already stored stay in the record, which ReadRecord discards on failure.
template <typename View>
bool ReadBlocks(const View& json, RunRecord& record, std::string& reason) {
    const View blocks = json.Member(key::Blocks);
    if (!blocks.IsArray()) {
        reason = "is not a complete result: no " + Quoted(key::Blocks) + " list";
        return false;
    }
    std::set<int> numbers;
    std::size_t index = 0;
    bool whole = true;
    blocks.ForEachElement([&](const View& entry) {
        if (!whole) return;
        std::optional<BlockRecord> block = ReadBlock(entry, index++, reason);
        if (!block) {
            whole = false;
        } else if (!numbers.insert(block->number).second) {
            reason = "is not a valid result: block " + std::to_string(block->number) + " stands in it twice";
            whole = false;
        } else {
            record.blocks.push_back(std::move(*block));
        }
    });
    return whole;
}

// An unset name equals none of the outcome names, so a missing outcome and an unknown one both
// give nothing, and ReadRun then leaves record.end unset.
std::optional<RunOutcome> OutcomeNamed(const std::optional<std::string>& name) {
    for (const RunOutcome outcome : {RunOutcome::Completed, RunOutcome::Stopped, RunOutcome::Failed, RunOutcome::Hung})
        if (name == OutcomeName(outcome)) return outcome;
    return std::nullopt;
}

// The run's parameters, its plan (where it started measuring: the writer
// gives its check then) and how it ended. Only the check is judged by.
template <typename View>
bool ReadRun(const View& json, RunRecord& record, std::string& reason) {
    const View run = json.Member("run");
    std::optional<bool> verify;
    // A run that is missing or not an object is let through and leaves the fields below unset; a
    // verify of the wrong type inside an object refuses the file.
    if (run.IsObject() && !ReadBool(run, "verify", verify)) {
        reason = "is not a complete result: " + Quoted("run") + " is not what a result holds";
        return false;
    }
    // The braces fill the parameters by position, so this order must match their declaration.
    record.parameters = {Lenient<std::int32_t>(run, "memory_block_size_bytes"), Lenient<std::int32_t>(run, "rounds"),
                         Lenient<std::int64_t>(run, "estimated_bandwidth_bytes_per_second")};
    record.memoryBlockCount = Lenient<std::int32_t>(run, "memory_blocks");
    // Tests that the key was given, not that it is true: a verify of false still makes a plan.
    if (verify) {
        RunPlan& plan = record.plan.emplace();
        plan.verify = *verify;
        plan.thorough = Lenient<bool>(run, "thorough").value_or(false);
        // Read as a signed number and converted modulo 2^64, so -1 becomes 18446744073709551615.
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

template <typename View>
void ReadDriver(const View& json, RunRecord& record) {
    const View driver = json.Member("driver");
    record.driver.library = Lenient<std::string>(driver, "library").value_or("");
    record.driver.kind = Lenient<std::string>(driver, "kind").value_or("");
    record.driver.version = Lenient<int>(driver, "version");
}

// Results written before the end time was recorded have none.
template <typename View>
void ReadProvenance(const View& json, RunRecord& record) {
    const View provenance = json.Member(key::Provenance);
    // The path decides whether there is a kernel file record; a hash without a path is not kept.
    if (const auto path = Lenient<std::string>(provenance, key::KernelFile))
        record.kernelFile = KernelFileRecord{*path, Lenient<std::string>(provenance, key::KernelSha256)};
    record.started = Lenient<std::string>(provenance, key::RunStarted);
    record.ended = Lenient<std::string>(provenance, key::RunEnded);
    WriterRecord writer{Lenient<std::string>(provenance, key::Version), Lenient<std::string>(provenance, key::Commit),
                        Lenient<std::string>(provenance, key::Host)};
    if (writer.version || writer.commit || writer.host) record.writer = std::move(writer);
}

template <typename View>
std::optional<RunRecord> ReadRecord(const View& json, std::string& reason) {
    // Assigning the result also clears text left in reason by the caller. The version comes first
    // because the reads below rely on the keys' known meaning.
    reason = VersionProblem(json);
    if (!reason.empty()) return std::nullopt;
    RunRecord record;
    const View setup = json.Member(key::SetupSucceeded);
    if (!setup.IsBool()) {
        reason = "is not a complete result: no " + Quoted(key::SetupSucceeded);
        return std::nullopt;
    }
    record.setupSucceeded = setup.Bool();
    if (!ReadDevice(json, record, reason) || !ReadBlocks(json, record, reason) || !ReadRun(json, record, reason))
        return std::nullopt;
    // ReadGpu reports failure without words, so the reason is set here.
    if (!ReadGpu(json, record.gpu)) {
        reason = "is not a complete result: " + Quoted(key::Gpu) + " is not what a result holds";
        return std::nullopt;
    }
    ReadDriver(json, record);
    ReadProvenance(json, record);
    return record;
}

// Each reading thread keeps its parser and its file buffer, and with them
// the room of the largest file it has read, up to this much; one that grew
// past it is let go.
constexpr std::size_t KeptParserBytes = std::size_t{64} << 20;

}  // namespace

std::optional<RunRecord> ReadRunRecord(const QJsonObject& json, std::string& reason) {
    return ReadRecord(QtJsonView(json), reason);
}

namespace {

// The bytes are followed by simdjson's padding.
std::optional<RunRecord> ReadPadded(std::string_view bytes, std::string& reason) {
    thread_local std::unique_ptr<simdjson::dom::parser> parser;
    if (!parser) parser = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element root;
    std::optional<RunRecord> record;
    // The false tells simdjson that the padding is already there, so it does not copy the bytes. A
    // record refused by ReadRecord is not tried again with Qt; the fallback is for bytes that do
    // not parse or whose root is not an object.
    if (parser->parse(bytes.data(), bytes.size(), false).get(root) == simdjson::SUCCESS && root.is_object()) {
        record = ReadRecord(FastJsonView(root), reason);
    } else {
        // What simdjson refuses (bytes that are not UTF-8, say), Qt's parser
        // reads, or names the fault of as the report always has.
        const JsonFile file = ParseJsonObject(bytes);
        reason = file.reason;
        if (reason.empty()) record = ReadRunRecord(file.object, reason);
    }
    // Must stay after the read, since root points into memory the parser owns.
    if (parser->capacity() > KeptParserBytes) parser.reset();
    return record;
}

}  // namespace

std::optional<RunRecord> ReadRunRecordText(std::string_view text, std::string& reason) {
    if (text.empty()) {
        reason = "is empty";
        return std::nullopt;
    }
    // Copies the text to add the padding, and must outlive the ReadPadded call that views it.
    const simdjson::padded_string padded(text);
    return ReadPadded(std::string_view(padded.data(), padded.size()), reason);
}

std::optional<RunRecord> ReadRunRecordFile(const std::filesystem::path& path, std::string& reason) {
    thread_local std::string bytes;
    std::size_t size = 0;
    reason = ReadFileBytes(path, simdjson::SIMDJSON_PADDING, bytes, size);
    std::optional<RunRecord> record;
    // The view ends at size, not at bytes.size(), because the buffer also holds the padding.
    if (reason.empty()) record = ReadPadded(std::string_view(bytes.data(), size), reason);
    // The swap gives the memory back, where clear() would normally keep the capacity.
    if (bytes.size() > KeptParserBytes) std::string().swap(bytes);
    return record;
}
