#include "node_record.h"

#include <QCommandLineParser>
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
#include "result_files.h"
#include "result_keys.h"
#include "run_constants.h"

namespace fs = std::filesystem;

namespace {

QJsonValue Text(const std::string& text) {
    return text.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(text));
}

// Slurm's job and task ids are whole numbers; null when not set.
QJsonValue SlurmId(const char* name) {
    const char* value = std::getenv(name);
    const std::string_view text = value != nullptr ? value : "";
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id < 0) return QJsonValue();
    return QJsonValue(static_cast<qint64>(id));
}

// When the run started, as the record written before it says; empty when
// there is none.
std::string EarlierStart(const fs::path& file) {
    QFile earlier(QString::fromStdString(file.string()));
    if (!earlier.open(QIODevice::ReadOnly)) return "";
    const QJsonValue started = QJsonDocument::fromJson(earlier.readAll()).object().value(QLatin1String(key::Started));
    return started.isString() ? started.toString().toStdString() : "";
}

}  // namespace

std::string NodeName() {
    const char* slurm = std::getenv("SLURMD_NODENAME");
    if (slurm != nullptr && *slurm != '\0') return slurm;
    const std::string host = HostName();
    return host.substr(0, host.find('.'));
}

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
    return QJsonDocument(json).toJson(QJsonDocument::Indented).toStdString();
}

int RunNodeRecord(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out,
                  std::FILE* err) {
    QCommandLineParser parser;
    parser.addOption({{QStringLiteral("exit-status")}, QString(), QStringLiteral("status")});
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    QStringList texts{QStringLiteral("veloria node-record")};
    for (const std::string& argument : arguments) texts << QString::fromStdString(argument);
    std::string error;
    std::optional<int> status;
    if (!parser.parse(texts)) {
        error = parser.errorText().toStdString();
    } else if (parser.isSet(QStringLiteral("help"))) {
        std::fprintf(out,
                     "Usage: %s node-record [--exit-status <status>] <folder>\n"
                     "\n"
                     "Writes <folder>/%s, the record of this node's part in a Slurm job that\n"
                     "'veloria report' reads: the node (SLURMD_NODENAME, else the host name up to\n"
                     "its first dot), the host, the job and array task from Slurm's environment,\n"
                     "and when the run started. With --exit-status, after the run: its status and\n"
                     "when it ended, keeping the start of the record written before it.\n",
                     program.c_str(), NodeRecordFileName);
        return ExitSuccess;
    } else if (parser.positionalArguments().size() != 1) {
        error = "give one folder";
    } else if (parser.isSet(QStringLiteral("exit-status"))) {
        const std::string text = parser.value(QStringLiteral("exit-status")).toStdString();
        int value = 0;
        const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || failed != std::errc() || end != text.data() + text.size() || value < 0 || value > 255) {
            error = "--exit-status takes a status from 0 to 255, not \"" + text + "\"";
        } else {
            status = value;
        }
    }
    if (!error.empty()) {
        std::fprintf(err, "veloria node-record: %s\nTry '%s node-record --help'.\n", error.c_str(), program.c_str());
        return ExitUsage;
    }
    const fs::path file = fs::path(parser.positionalArguments().front().toStdString()) / NodeRecordFileName;
    const std::string now = UtcNow();
    const std::string text =
        status ? FormatNodeRecord(EarlierStart(file), now, &*status) : FormatNodeRecord(now, "", nullptr);
    if (!WriteTextFile(file, text, error)) {
        std::fprintf(err, "veloria node-record: %s\n", error.c_str());
        return ExitFailure;
    }
    return ExitSuccess;
}
