#include "report_command.h"

#include <QCommandLineParser>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "fleet_charts.h"
#include "fleet_report.h"
#include "prometheus.h"
#include "result_files.h"

namespace fs = std::filesystem;

namespace {

struct ReportOptions {
    fs::path folder;
    std::optional<fs::path> output;  // the results folder unless given
    FleetThresholds thresholds;
    std::optional<fs::path> baseline;    // an earlier fleet.json
    std::optional<fs::path> drainList;   // where the nodes to drain go
    bool drain = false;                  // and drain them through scontrol
    std::optional<fs::path> prometheus;  // the metrics file, when asked for
    PrometheusOptions prometheusOptions;
    bool help = false;
};

struct ThresholdOption {
    const char* name;
    double FleetThresholds::*value;
};
constexpr ThresholdOption ThresholdOptions[] = {
    {"device-threshold", &FleetThresholds::device},
    {"block-threshold", &FleetThresholds::block},
    {"peak-threshold", &FleetThresholds::peak},
    {"variation-threshold", &FleetThresholds::variation},
    {"regression-threshold", &FleetThresholds::regression},
};

// The options that take a file or folder.
struct PathOption {
    const char* name;
    const char* valueName;
    std::optional<fs::path> ReportOptions::*value;
};
constexpr PathOption PathOptions[] = {
    {"output", "folder", &ReportOptions::output},
    {"baseline", "file", &ReportOptions::baseline},
    {"drain-list", "file", &ReportOptions::drainList},
};

// A fraction from 0 to 1, as "0.9".
std::optional<double> Fraction(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > 1) {
        return std::nullopt;
    }
    return value;
}

// The options, or the message that names what is wrong.
std::optional<ReportOptions> ParseReportOptions(const std::vector<std::string>& arguments, std::string& error) {
    QCommandLineParser parser;
    for (const ThresholdOption& option : ThresholdOptions) {
        parser.addOption({QStringList{QString::fromUtf8(option.name)}, QString(), QStringLiteral("fraction")});
    }
    for (const PathOption& option : PathOptions) {
        parser.addOption({QStringList{QString::fromUtf8(option.name)}, QString(), QString::fromUtf8(option.valueName)});
    }
    parser.addOption({{QStringLiteral("drain")}, QString()});
    parser.addOption({{QStringLiteral("prometheus")}, QString(), QStringLiteral("file")});
    parser.addOption({{QStringLiteral("prometheus-blocks")}, QString()});
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    QStringList texts{QStringLiteral("veloria report")};
    for (const std::string& argument : arguments) texts << QString::fromStdString(argument);
    if (!parser.parse(texts)) {
        error = parser.errorText().toStdString();
        return std::nullopt;
    }
    ReportOptions options;
    if (parser.isSet(QStringLiteral("help"))) {
        options.help = true;
        return options;
    }
    for (const ThresholdOption& option : ThresholdOptions) {
        if (!parser.isSet(QLatin1String(option.name))) continue;
        const std::string text = parser.value(QLatin1String(option.name)).toStdString();
        const std::optional<double> fraction = Fraction(text);
        if (!fraction) {
            error = std::string("--") + option.name + " takes a fraction from 0 to 1, not \"" + text + "\"";
            return std::nullopt;
        }
        options.thresholds.*(option.value) = *fraction;
    }
    for (const PathOption& option : PathOptions) {
        if (!parser.isSet(QLatin1String(option.name))) continue;
        const std::string path = parser.value(QLatin1String(option.name)).toStdString();
        if (path.empty()) {
            error = std::string("--") + option.name + " needs a value";
            return std::nullopt;
        }
        options.*(option.value) = path;
    }
    options.drain = parser.isSet(QStringLiteral("drain"));
    if (parser.isSet(QStringLiteral("prometheus"))) {
        const std::string file = parser.value(QStringLiteral("prometheus")).toStdString();
        if (file.empty()) {
            error = "--prometheus needs a value";
            return std::nullopt;
        }
        options.prometheus = file;
    }
    options.prometheusOptions.blocks = parser.isSet(QStringLiteral("prometheus-blocks"));
    if (options.prometheusOptions.blocks && !options.prometheus) {
        error = "--prometheus-blocks needs --prometheus <file>";
        return std::nullopt;
    }
    const QStringList folders = parser.positionalArguments();
    if (folders.size() != 1) {
        error = folders.isEmpty() ? "which results folder? Give one"
                                  : "one results folder, not " + std::to_string(folders.size());
        return std::nullopt;
    }
    options.folder = folders.front().toStdString();
    return options;
}

// Drains each node through Slurm's own command, its arguments passed as they
// are, never through a shell. False, naming the node, at the first refusal.
bool Drain(const std::vector<DrainEntry>& drains, std::FILE* out, std::string& error) {
    const QString scontrol = QStandardPaths::findExecutable(QStringLiteral("scontrol"));
    if (scontrol.isEmpty()) {
        error = "--drain needs Slurm's scontrol on the PATH";
        return false;
    }
    for (const DrainEntry& entry : drains) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            scontrol,
            {QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromStdString(entry.node),
             QStringLiteral("state=drain"), QStringLiteral("reason=") + QString::fromStdString(entry.reason)});
        const bool finished = process.waitForFinished(60000);
        const std::string said = process.readAll().trimmed().toStdString();
        if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            error = "scontrol did not drain " + entry.node + (said.empty() ? std::string() : ": " + said);
            return false;
        }
        std::fprintf(out, "Drained %s: %s\n", entry.node.c_str(), entry.reason.c_str());
    }
    return true;
}

}  // namespace

int RunReport(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out, std::FILE* err) {
    std::string error;
    const std::optional<ReportOptions> options = ParseReportOptions(arguments, error);
    if (!options) {
        std::fprintf(err, "veloria report: %s\nTry '%s report --help'.\n", error.c_str(), program.c_str());
        return ReportNotMade;
    }
    if (options->help) {
        std::fputs(ReportHelpText(program).c_str(), out);
        return ReportClean;
    }
    std::error_code folderError;
    if (!fs::is_directory(options->folder, folderError)) {
        std::fprintf(err, "veloria report: %s is not a folder\n", options->folder.c_str());
        return ReportNotMade;
    }
    FleetReport report = MakeFleetReport(options->folder, options->thresholds);
    if (options->baseline && !CompareWithBaseline(report, *options->baseline, error)) {
        std::fprintf(err, "veloria report: %s\n", error.c_str());
        return ReportNotMade;
    }
    std::vector<std::string> drainWarnings;
    const std::vector<DrainEntry> drains = DrainList(report, drainWarnings);
    report.warnings.insert(report.warnings.end(), drainWarnings.begin(), drainWarnings.end());
    for (const SkippedFile& file : report.skipped) {
        std::fprintf(err, "veloria report: skipped %s: it %s\n", file.file.c_str(), file.reason.c_str());
    }
    for (const std::string& warning : report.warnings) {
        std::fprintf(err, "veloria report: warning: %s\n", warning.c_str());
    }
    if (report.Empty()) {
        std::fprintf(err, "veloria report: no results under %s\n", options->folder.c_str());
        return ReportNotMade;
    }
    std::fputs(FormatFleetTable(report).c_str(), out);

    const fs::path output = options->output.value_or(options->folder);
    std::vector<fs::path> written;
    fs::create_directories(output, folderError);
    if (folderError) {
        error = "cannot create the output folder " + output.string() + ": " + folderError.message();
    } else if (WriteTextFile(output / FleetCsvFileName, FormatFleetCsv(report), error) &&
               WriteTextFile(output / FleetJsonFileName, FormatFleetJson(report), error)) {
        written = {output / FleetCsvFileName, output / FleetJsonFileName};
        SaveFleetCharts(report, output, written, error);
    }
    // An empty list too: an earlier one must not drain nodes that are well now.
    if (error.empty() && options->drainList) {
        if (WriteTextFile(*options->drainList, FormatDrainList(drains), error)) written.push_back(*options->drainList);
    }
    if (error.empty() && options->prometheus &&
        WriteTextFile(*options->prometheus, FormatPrometheus(report, options->prometheusOptions), error)) {
        written.push_back(*options->prometheus);
    }
    for (const fs::path& path : written) std::fprintf(out, "Report: %s\n", path.c_str());
    std::fflush(out);
    if (error.empty() && options->drain) Drain(drains, out, error);
    if (!error.empty()) {
        std::fprintf(err, "veloria report: %s\n", error.c_str());
        return ReportNotMade;
    }
    return report.Flagged() ? ReportFlagged : ReportClean;
}

std::string ReportHelpText(const std::string& program) {
    const FleetThresholds defaults;
    const auto fraction = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return std::string(text);
    };
    const std::string indent(program.size() + 15, ' ');
    return "Usage: " + program + " report [--device-threshold <fraction>]\n" + indent +
           "[--block-threshold <fraction>]\n" + indent +
           "[--peak-threshold <fraction>] [--variation-threshold <fraction>]\n" + indent +
           "[--baseline <fleet.json>] [--regression-threshold <fraction>]\n" + indent +
           "[--drain-list <file>] [--drain] [--output <folder>]\n" + indent +
           "[--prometheus <file> [--prometheus-blocks]]\n" + indent +
           "<results folder>\n"
           "\n"
           "Reads every device result (bandwidth.json) and run summary (summary.json)\n"
           "under the results folder, with the node records (slurm.json) that the\n"
           "Slurm batch script writes beside them, and prints one table of the fleet:\n"
           "node, device, name, UUID, median and lowest block bandwidth, slowest block,\n"
           "memory errors, the median's share of the GPU's theoretical peak, the blocks\n"
           "the GPU throttled, the ECC errors it counted during the run, and set-up. A\n"
           "file that cannot be read is named and skipped.\n"
           "A device's node is the one its nearest node record names, else the first\n"
           "folder under the results folder.\n"
           "\n"
           "Options:\n"
           "  --device-threshold <fraction>\n"
           "                    flag a device whose median block bandwidth is below this\n"
           "                    fraction of the median of the devices of the same name\n"
           "                    (default " +
           fraction(defaults.device) +
           ").\n"
           "  --block-threshold <fraction>\n"
           "                    flag a block below this fraction of its device's median\n"
           "                    (default " +
           fraction(defaults.block) +
           "); a block the GPU throttled is flagged as\n"
           "                    throttled instead.\n"
           "  --peak-threshold <fraction>\n"
           "                    flag a device whose median block bandwidth is below this\n"
           "                    fraction of its GPU's theoretical peak (default " +
           fraction(defaults.peak) +
           ").\n"
           "  --variation-threshold <fraction>\n"
           "                    flag a block of a soak whose bandwidth spread over the\n"
           "                    passes, (highest - lowest) / median, is above this\n"
           "                    fraction (default " +
           fraction(defaults.variation) +
           ").\n"
           "  --baseline <fleet.json>\n"
           "                    compare each GPU, matched by UUID, with its row in an\n"
           "                    earlier report's fleet.json: the table and the files show\n"
           "                    its earlier median beside today's, and flag a GPU whose\n"
           "                    median fell (regressed), blocks slow now that were not\n"
           "                    (new slow blocks), and a GPU that has disappeared.\n"
           "  --regression-threshold <fraction>\n"
           "                    flag a GPU whose median is below this fraction of its\n"
           "                    median in the baseline (default " +
           fraction(defaults.regression) +
           ").\n"
           "  --drain-list <file>\n"
           "                    write one line per node with a flagged device: the node\n"
           "                    and a short reason, for\n"
           "                      while read -r node reason; do\n"
           "                        scontrol update nodename=\"$node\" state=drain reason=\"$reason\"\n"
           "                      done < <file>\n"
           "  --drain           drain those nodes through Slurm's scontrol (on the PATH).\n"
           "  --output <folder> where the files go (default: the results folder).\n"
           "  --prometheus <file>\n"
           "                    also write the figures as metrics for Prometheus\n"
           "                    (node_exporter's textfile collector) to this file: each\n"
           "                    device's median and lowest block bandwidth, its share of\n"
           "                    the peak, memory and ECC errors, throttled blocks, its\n"
           "                    run's end time and exit status, and a 0/1 gauge for\n"
           "                    each kind of flag.\n"
           "  --prometheus-blocks\n"
           "                    with --prometheus, also each block's bandwidth and\n"
           "                    errors.\n"
           "  --help, -h        show this text.\n"
           "\n"
           "Also flagged: memory errors, a failed set-up, blocks not measured, blocks\n"
           "the GPU throttled, blocks it counted ECC errors in, row remapping pending\n"
           "or failed, blocks of a soak whose errors first appeared after its first\n"
           "pass (errors under load), a device a summary lists without its result file, a node\n"
           "without results or whose run did not finish or failed, and a file skipped.\n"
           "Results of different nodes with one UUID are warned of.\n"
           "\n"
           "Files: " +
           std::string(FleetCsvFileName) + " and " + FleetJsonFileName +
           " (the table with exact figures, in bytes\n"
           "per second), and fleet-<name>.png for each device name, comparing its\n"
           "devices block by block (slow blocks amber, blocks with errors red,\n"
           "throttled blocks marked in purple below).\n"
           "\n"
           "Every file carries schema_version; one of a newer major version than this\n"
           "program reads is named and skipped.\n"
           "\n"
           "Exit status: 0 when nothing is flagged, 1 when anything is, 2 for a wrong\n"
           "command line, a results folder without results, a baseline that cannot be\n"
           "read, files not written, or a node scontrol did not drain.\n";
}
