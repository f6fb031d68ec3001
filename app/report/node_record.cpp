/*
 * Writes the JSON record of a node's part in a Slurm job, in two calls around the run. The first,
 * without an exit status, records the current time as the start; the second reads that start back
 * from the file and replaces the record with one that also has the end and the status. The file is
 * all that links the two calls, so both must be given the same folder. RunNodeRecord drives this,
 * and FormatNodeRecord adds what the environment tells.
 */
#include "node_record.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "fleet_report.h"
#include "provenance.h"
#include "record_values.h"
#include "result_files.h"
#include "result_keys.h"
#include "run_constants.h"
#include "safe_text.h"
#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

// An empty text means not known and becomes null, which is how the end is left open before the run
// and how a start that could not be read back is shown.
QJsonValue Text(const std::string& text) {
    return text.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(text));
}

// Slurm's job and task ids are whole numbers; null when not set.
QJsonValue SlurmId(const char* name) {
    const char* value = std::getenv(name);
    const std::string_view text = value != nullptr ? value : "";
    std::int64_t id = 0;
    // The whole text must be the number: "12a" stops short of the end and gives null, as do an
    // empty value and one too large for 64 bits. "-3" parses, and is refused by the last test.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id < 0) return QJsonValue();
    return QJsonValue(static_cast<qint64>(id));
}

// When the run started, as the record written before it says; empty when
// there is none.
std::string EarlierStart(const fs::path& file) {
    QFile earlier(QString::fromStdString(file.string()));
    if (!earlier.open(QIODevice::ReadOnly)) return "";
    // No separate check for broken JSON is needed: it parses to a null document, whose object is
    // empty and whose value is then not a string, so the result is the empty text.
    const QJsonValue started = QJsonDocument::fromJson(earlier.readAll()).object().value(QLatin1String(key::Started));
    return started.isString() ? started.toString().toStdString() : "";
}

}  // namespace

std::string NodeName() {
    // A variable that is set but empty counts as unset.
    const char* slurm = std::getenv("SLURMD_NODENAME");
    if (slurm != nullptr && *slurm != '\0') return slurm;
    const std::string host = HostName();
    // Without a dot find returns npos, and substr then keeps the whole name; "gpu01.cluster" gives
    // "gpu01". Slurm's own name above is not cut.
    return host.substr(0, host.find('.'));
}

// The status is a pointer so that null, the run not over, stays apart from 0, a run that
// succeeded.
std::string FormatNodeRecord(const std::string& started, const std::string& finished, const int* exitStatus) {
    const QJsonObject json{
        {key::SchemaVersion, QLatin1String(ResultSchemaVersion)},
        {key::Provenance, WrittenProvenanceJson()},
        {key::Node, QString::fromStdString(NodeName())},
        {key::Hostname, QString::fromStdString(HostName())},
        {key::JobId, SlurmId("SLURM_JOB_ID")},
        {key::ArrayJobId, SlurmId("SLURM_ARRAY_JOB_ID")},
        {key::ArrayTaskId, SlurmId("SLURM_ARRAY_TASK_ID")},
        {key::Started, Text(started)},
        {key::Finished, Text(finished)},
        {key::ExitStatus, exitStatus != nullptr ? QJsonValue(*exitStatus) : QJsonValue()},
    };
    return JsonFileText(json);
}

const OptionTable<NodeRecordSettings>& NodeRecordOptions() {
    // Built once, at the first call. Parsing, the usage line and the help all read this one table,
    // so an option changed here changes in all three.
    static const OptionTable<NodeRecordSettings> table(
        {.command = NodeRecordCommandName, .operands = "<folder>"},
        {
            {{.name = "exit-status",
              .valueName = "status",
              .help = "after the run: its exit status, recorded with when it ended; the start is kept from the "
                      "record written before it.",
              .kind = OptionKind::WholeNumber,
              .lowest = 0,
              .highest = 255,
              .noun = "a status"},
             [](NodeRecordSettings& settings, const OptionValue& value) { Store(settings.exitStatus, value); }},
        });
    return table;
}

std::string NodeRecordHelpText(const std::string& program) {
    return UsageLine(program, NodeRecordOptions().Syntax()) +
           "\n"
           "Writes <folder>/" +
           std::string(NodeRecordFileName) +
           ", the record of this node's part in a Slurm job that\n"
           "'veloria report' reads: the node (SLURMD_NODENAME, else the host name up to\n"
           "its first dot), the host, the job and array task from Slurm's environment,\n"
           "and when the run started.\n"
           "\n"
           "Options:\n" +
           NodeRecordOptions().Help();
}

int RunNodeRecord(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out,
                  std::FILE* err) {
    NodeRecordSettings settings;
    const OptionsRead read = NodeRecordOptions().Read(arguments, settings);
    std::string error = read.error;
    // A parsing error goes before a request for help, and help before the count of folders, so
    // asking for help needs no folder.
    if (error.empty() && read.help) {
        std::fputs(NodeRecordHelpText(program).c_str(), out);
        return ExitSuccess;
    }
    // Keeps a parsing error already found rather than writing over it. Past this check there is
    // exactly one operand, which front() below relies on.
    if (error.empty() && read.operands.size() != 1) error = "give one folder";
    if (!error.empty()) {
        std::fprintf(err, "veloria node-record: %s\nTry '%s node-record --help'.\n", error.c_str(), program.c_str());
        return ExitUsage;
    }
    // JSON holds UTF-8 text only: a node name of other bytes is recorded
    // changed, and said so.
    if (const std::string node = NodeName(); !IsUtf8(node)) {
        std::fprintf(
            err,
            "veloria node-record: warning: the node's name \"%s\" is not UTF-8 text: the record gives it as \"%s\"\n",
            TerminalText(node).c_str(), TerminalText(ValidUtf8(node)).c_str());
    }
    const fs::path file = fs::path(read.operands.front()) / NodeRecordFileName;
    // Read once and used as the start or the end, depending on the call.
    const std::string now = UtcNow();
    const std::optional<int>& status = settings.exitStatus;
    // The test is whether a status was given, not its value, so 0 also takes the first branch. The
    // earlier start has to be read before the write below replaces the file. If there is no
    // earlier record, the end and status are still written, with a null start.
    const std::string text =
        status ? FormatNodeRecord(EarlierStart(file), now, &*status) : FormatNodeRecord(now, "", nullptr);
    // The error text is empty up to here, and on failure is printed as the reason.
    if (!WriteWholeFile(file, text, error)) {
        std::fprintf(err, "veloria node-record: %s\n", TerminalText(error).c_str());
        return ExitFailure;
    }
    return ExitSuccess;
}
