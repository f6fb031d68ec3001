#include "report_command.h"

#include <QCommandLineParser>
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
    parser.addOption({{QStringLiteral("output")}, QString(), QStringLiteral("folder")});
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
    if (parser.isSet(QStringLiteral("output"))) {
        const std::string output = parser.value(QStringLiteral("output")).toStdString();
        if (output.empty()) {
            error = "--output needs a value";
            return std::nullopt;
        }
        options.output = output;
    }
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
    const FleetReport report = MakeFleetReport(options->folder, options->thresholds);
    for (const SkippedFile& file : report.skipped) {
        std::fprintf(err, "veloria report: skipped %s: it %s\n", file.file.c_str(), file.reason.c_str());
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
    if (error.empty() && options->prometheus &&
        WriteTextFile(*options->prometheus, FormatPrometheus(report, options->prometheusOptions), error)) {
        written.push_back(*options->prometheus);
    }
    for (const fs::path& path : written) std::fprintf(out, "Report: %s\n", path.c_str());
    std::fflush(out);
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
           "[--peak-threshold <fraction>] [--variation-threshold <fraction>]\n" + indent + "[--output <folder>]\n" +
           indent + "[--prometheus <file> [--prometheus-blocks]]\n" + indent +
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
           "\n"
           "Files: " +
           std::string(FleetCsvFileName) + " and " + FleetJsonFileName +
           " (the table with exact figures, in bytes\n"
           "per second), and fleet-<name>.png for each device name, comparing its\n"
           "devices block by block (slow blocks amber, blocks with errors red,\n"
           "throttled blocks marked in purple below).\n"
           "\n"
           "Exit status: 0 when nothing is flagged, 1 when anything is, 2 for a wrong\n"
           "command line, a results folder without results, or files not written.\n";
}
