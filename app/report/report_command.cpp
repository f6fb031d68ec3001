/*
 * Turns a folder of results into a fleet report and acts on it. The option table fills a settings
 * object, and everything after that reads the settings, not the command line. One report object is
 * built from the folder and extended by the baseline comparison; the drain list, node verdicts and
 * metrics are then derived from it before anything is printed or written. Files are written in a
 * fixed order that stops at the first failure. Draining nodes comes last, because it acts on the
 * cluster and not just on local files. The exit status tells a script whether anything was flagged
 * or the report could not be made.
 */
#include "report_command.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <system_error>

#include "fleet_charts.h"
#include "fleet_report.h"
#include "html_report.h"
#include "kubernetes_objects.h"
#include "prometheus.h"
#include "result_files.h"
#include "safe_text.h"
#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

using Row = Option<ReportSettings>;

// A threshold of the report: a fraction of what its help names.
template <double FleetThresholds::*Threshold>
Row ThresholdRow(const char* name, std::string help) {
    // The member pointer is a template argument, so the lambda below needs no capture to know
    // which threshold it sets: with &FleetThresholds::block the parsed value lands in
    // settings.thresholds.block. The default shown in the help is read from a default-constructed
    // FleetThresholds, the same source the settings start from, so changing a default there
    // changes both. The bounds 0 and 1 are shared by the rows built here.
    return {{.name = name,
             .valueName = "fraction",
             .help = std::move(help),
             .defaultText = ShortNumberText(FleetThresholds{}.*Threshold),
             .kind = OptionKind::Number,
             .lowest = 0,
             .highest = 1,
             .noun = "a fraction"},
            [](ReportSettings& settings, const OptionValue& value) { Store(settings.thresholds.*Threshold, value); }};
}

}  // namespace

// The one description of the command line: RunReport parses with it, and ReportHelpText takes both
// the usage line and the option list from it. A new option needs a row here and a field in
// ReportSettings for its lambda to store into.
const OptionTable<ReportSettings>& ReportOptions() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The "26h" of max-age is only the text for the help; the value in force without
    // the option is DefaultMaxAgeSeconds, 26 * 3600 = 93600 seconds, so the two have to be changed
    // together. The upper bound is 366 days, 31622400 seconds.
    static const OptionTable<ReportSettings> table(
        {.command = ReportCommandName, .operands = "<results folder>"},
        {
            ThresholdRow<&FleetThresholds::device>(
                "device-threshold",
                "flag a device whose median block bandwidth is below this fraction of the median of the devices "
                "of the same name."),
            ThresholdRow<&FleetThresholds::block>("block-threshold",
                                                  "flag a block below this fraction of its device's median; a "
                                                  "block the GPU throttled is flagged as throttled instead."),
            ThresholdRow<&FleetThresholds::peak>("peak-threshold",
                                                 "flag a device whose median block bandwidth is below this "
                                                 "fraction of its GPU's theoretical peak."),
            ThresholdRow<&FleetThresholds::variation>("variation-threshold",
                                                      "flag a block of a soak whose bandwidth spread over the "
                                                      "passes, (highest - lowest) / median, is above this "
                                                      "fraction."),
            Row{{.name = "baseline",
                 .valueName = FleetJsonFileName,
                 .help = "compare each GPU, matched by UUID, with its row in an earlier report's " +
                         std::string(FleetJsonFileName) +
                         ": the table and the files show its earlier median beside today's, and flag a GPU whose "
                         "median fell (regressed), blocks slow now that were not (new slow blocks), and a GPU "
                         "that has disappeared."},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.baseline, value); }},
            ThresholdRow<&FleetThresholds::regression>(
                "regression-threshold",
                "flag a GPU whose median is below this fraction of its median in the baseline."),
            Row{{.name = "drain-list",
                 .valueName = "file",
                 .help = "write one line per node with a flagged device: the node and a short reason, for\n"
                         "  while read -r node reason; do\n"
                         "    scontrol update nodename=\"$node\" state=drain reason=\"$reason\"\n"
                         "  done < <file>"},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.drainList, value); }},
            Row{{.name = "drain", .help = "drain those nodes through Slurm's scontrol (on the PATH)."},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.drain, value); }},
            Row{{.name = "html",
                 .valueName = "file",
                 .help = "also write the report as one page for a browser to this file, with everything it shows "
                         "inside it: the summary, the table of devices (sorted by a click on a column's title, "
                         "filtered to the flagged ones) with their findings, and for the device chosen its "
                         "blocks' chart with the faulty, slow, throttled and unmeasured blocks and those with ECC "
                         "errors marked, its slowest blocks, its GPU's readings and where its result came from."},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.html, value); }},
            Row{{.name = "output",
                 .valueName = "folder",
                 .help = "where the files go.",
                 .defaultText = "the results folder"},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.output, value); }},
            Row{{.name = "prometheus",
                 .valueName = "file",
                 .help = "also write the figures as metrics for Prometheus (node_exporter's textfile collector) "
                         "to this file: each device's median and lowest block bandwidth, its share of the peak, "
                         "memory and ECC errors, throttled blocks, its run's end time and exit status, and a 0/1 "
                         "gauge for each kind of flag."},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.prometheus, value); }},
            Row{{.name = "prometheus-blocks",
                 .help = "with --prometheus, also each block's bandwidth and errors.",
                 .needs = "prometheus"},
                [](ReportSettings& settings, const OptionValue& value) {
                    // Stored even though it has no effect alone: the block series are options of
                    // FormatPrometheus, which RunReport calls only when a metrics file was named.
                    Store(settings.prometheusOptions.blocks, value);
                }},
            Row{{.name = "kubernetes",
                 .valueName = "file",
                 .help = "write Kubernetes objects for kubectl apply --server-side: each node labelled " +
                         std::string(GpuMemoryLabel) +
                         "=pass|fail|stale, a NoSchedule taint on a node with a failed GPU, and a "
                         "DeviceTaintRule for each failed GPU by UUID, for clusters that allocate GPUs "
                         "through dynamic resource allocation."},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.kubernetes, value); }},
            Row{{.name = "max-age",
                 .valueName = "time",
                 .help = "with --kubernetes, a node whose latest run ended longer ago than this is stale.",
                 .defaultText = "26h",
                 .kind = OptionKind::Duration,
                 .lowest = 0,
                 .highest = 366 * 86400,
                 .aboveLowest = true,
                 .example = ", for example 26h, 7d or 90m",
                 .needs = "kubernetes"},
                [](ReportSettings& settings, const OptionValue& value) { Store(settings.maxAgeSeconds, value); }},
        });
    return table;
}

namespace {

// Drains each node through Slurm's own command, its arguments passed as they
// are, never through a shell. False, naming the node, at the first refusal.
bool Drain(const std::vector<DrainEntry>& drains, std::FILE* out, std::string& error) {
    // Looked up once, before the first node, so a missing scontrol is reported with no node
    // drained yet. This holds for an empty list too: --drain without scontrol is an error even
    // when there is nothing to drain.
    const QString scontrol = QStandardPaths::findExecutable(QStringLiteral("scontrol"));
    if (scontrol.isEmpty()) {
        error = "--drain needs Slurm's scontrol on the PATH";
        return false;
    }
    for (const DrainEntry& entry : drains) {
        // A fresh process for each node, so that neither output nor exit status carries over from
        // the one before.
        QProcess process;
        // With standard error merged into standard output, the single readAll below also picks up
        // what scontrol says when it refuses, which then goes into the error message.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Each list element reaches scontrol as one argument, so a reason with spaces stays whole
        // without quotes. Quotes added here would become part of the reason.
        process.start(
            scontrol,
            {QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromStdString(entry.node),
             QStringLiteral("state=drain"), QStringLiteral("reason=") + QString::fromStdString(entry.reason)});
        // Waits up to 60 seconds for each node. The result is false on a timeout and also when the
        // program could not be started, so both end up in the failure branch below.
        const bool finished = process.waitForFinished(60000);
        const std::string said = process.readAll().trimmed().toStdString();
        // The exit code means something only after a normal exit, so a timeout and a crash are
        // ruled out first. Nodes handled earlier in the loop stay drained, and their lines are
        // already printed; those after this one are not tried.
        if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            error = "scontrol did not drain " + entry.node + (said.empty() ? std::string() : ": " + said);
            return false;
        }
        std::fprintf(out, "Drained %s: %s\n", entry.node.c_str(), entry.reason.c_str());
    }
    return true;
}

}  // namespace

// Works in stages: parse, build the report, derive drains, verdicts and metrics, print, write
// files, drain. The early returns before the output folder is created leave no files behind. Later
// failures are collected in error instead, so that what was written can still be listed before the
// failure is told.
int RunReport(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out, std::FILE* err) {
    ReportSettings settings;
    const OptionsRead read = ReportOptions().Read(arguments, settings);
    std::string error = read.error;
    // A parse error takes precedence over the operand count, and a request for help needs no
    // folder, so "report --help" alone passes.
    if (error.empty() && !read.help && read.operands.size() != 1) {
        error = read.operands.empty() ? "which results folder? Give one"
                                      : "one results folder, not " + std::to_string(read.operands.size());
    }
    if (!error.empty()) {
        std::fprintf(err, "veloria report: %s\nTry '%s report --help'.\n", error.c_str(), program.c_str());
        return ReportNotMade;
    }
    // Checked after the errors, so a command line that has both a mistake and --help gets the
    // error and status 2.
    if (read.help) {
        std::fputs(ReportHelpText(program).c_str(), out);
        return ReportClean;
    }
    const fs::path folder = read.operands.front();
    std::error_code folderError;
    // The overload with an error code does not throw: a path that is missing or cannot be examined
    // gives false and is answered with the same message as a plain file.
    if (!fs::is_directory(folder, folderError)) {
        std::fprintf(err, "veloria report: %s is not a folder\n", TerminalText(folder.string()).c_str());
        return ReportNotMade;
    }
    FleetReport report = MakeFleetReport(folder, settings.thresholds);
    // The comparison has to come before the drains, verdicts and metrics, which are made from the
    // report as it stands after it. It also comes before fleet.json is written, so the baseline
    // may be the fleet.json of the same output folder: the old figures are read before the new
    // ones replace them.
    if (settings.baseline && !CompareWithBaseline(report, *settings.baseline, error)) {
        std::fprintf(err, "veloria report: %s\n", TerminalText(error).c_str());
        return ReportNotMade;
    }
    std::vector<std::string> drainWarnings;
    // Made whether or not a drain option was given, so its warnings are printed in either case.
    // The drain file and scontrol both use this one list, so they name the same nodes with the
    // same reasons.
    const std::vector<DrainEntry> drains = DrainList(report, drainWarnings);
    report.warnings.insert(report.warnings.end(), drainWarnings.begin(), drainWarnings.end());
    std::vector<NodeVerdict> verdicts;
    // Without --kubernetes the verdicts stay empty and are not used. The clock is read here, at
    // the time of the report, and the age limit counts back from it. New warnings go straight into
    // the report, ahead of the loop that prints them.
    if (settings.kubernetes) {
        verdicts = NodeVerdicts(report, settings.maxAgeSeconds, QDateTime::currentDateTimeUtc(), report.warnings);
    }
    // Made before the other files, so that they name the labels it changed.
    std::string metrics;
    // Only the text is made here; it is written further down, after the CSV and JSON.
    if (settings.prometheus) metrics = FormatPrometheus(report, settings.prometheusOptions, &report.warnings);
    // Names from files and folders reach the terminal without their control
    // characters.
    for (const SkippedFile& file : report.skipped) {
        std::fprintf(err, "veloria report: skipped %s: it %s\n", TerminalText(file.file).c_str(),
                     TerminalText(file.reason).c_str());
    }
    for (const std::string& warning : report.warnings) {
        std::fprintf(err, "veloria report: warning: %s\n", TerminalText(warning).c_str());
    }
    // Tested after the skipped files and warnings are printed, so that a user whose files were all
    // unreadable sees why there are no results. Returning here also keeps an empty report from
    // replacing the files of an earlier one.
    if (report.Empty()) {
        std::fprintf(err, "veloria report: no results under %s\n", TerminalText(folder.string()).c_str());
        return ReportNotMade;
    }
    // The table goes out before the first write, so a full disk or a read-only folder does not
    // cost the user the result.
    std::fputs(FormatFleetTable(report).c_str(), out);

    const fs::path output = settings.output.value_or(folder);
    std::vector<fs::path> written;
    // The error code is what tells success here, not the return value: create_directories returns
    // false for a folder that already exists, which is the usual case when the output is the
    // results folder itself.
    fs::create_directories(output, folderError);
    if (folderError) {
        error = "cannot create the output folder " + output.string() + ": " + folderError.message();
    } else if (WriteWholeFile(output / FleetCsvFileName, FormatFleetCsv(report), error) &&
               WriteWholeFile(output / FleetJsonFileName, FormatFleetJson(report), error)) {
        // Set only once both files are written; the && above skips the JSON when the CSV fails,
        // and error then holds the first failure.
        written = {output / FleetCsvFileName, output / FleetJsonFileName};
        // Takes the list and the error by reference, and the steps below test that error before
        // they go on.
        SaveFleetCharts(report, output, written, error);
    }
    // An empty list too: an earlier one must not drain nodes that are well now.
    if (error.empty() && settings.drainList) {
        if (WriteWholeFile(*settings.drainList, FormatDrainList(drains), error)) written.push_back(*settings.drainList);
    }
    // Each optional file is guarded by error.empty(), so the first failure stops the later writes
    // and its message is the one reported at the end.
    if (error.empty() && settings.prometheus && WriteWholeFile(*settings.prometheus, metrics, error)) {
        written.push_back(*settings.prometheus);
    }
    if (error.empty() && settings.kubernetes &&
        WriteWholeFile(*settings.kubernetes, FormatKubernetesObjects(verdicts), error)) {
        written.push_back(*settings.kubernetes);
    }
    if (error.empty() && settings.html &&
        WriteWholeFile(*settings.html, FormatFleetHtml(report, HtmlPageKind::Fleet), error)) {
        written.push_back(*settings.html);
    }
    // Runs after a failure as well, so that files already in place are named before the error is.
    for (const fs::path& path : written) std::fprintf(out, "Report: %s\n", TerminalText(path.string()).c_str());
    // Pushes the buffered table and file list out before scontrol runs, which may take up to a
    // minute for a node, and before an error goes to the other stream.
    std::fflush(out);
    // Nodes are drained only when every requested file was written. The returned bool can be
    // dropped because Drain fills error on both of its failure paths, and the test below turns
    // that into status 2.
    if (error.empty() && settings.drain) Drain(drains, out, error);
    if (!error.empty()) {
        std::fprintf(err, "veloria report: %s\n", TerminalText(error).c_str());
        return ReportNotMade;
    }
    // Draining does not change the status: a run that flagged a device and drained its node
    // successfully still ends with 1.
    return report.Flagged() ? ReportFlagged : ReportClean;
}

// The usage line and the options come from the table, and the file names from their constants, so
// those follow a change by themselves. The rest is fixed prose about findings, files and exit
// statuses and has to be edited by hand when that behaviour changes.
std::string ReportHelpText(const std::string& program) {
    return UsageLine(program, ReportOptions().Syntax()) +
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
           "Options:\n" +
           ReportOptions().Help() +
           "\n"
           "Also flagged: memory errors, a failed set-up, blocks not measured, blocks\n"
           "the GPU throttled, blocks it counted ECC errors in, row remapping pending\n"
           "or failed, blocks of a soak whose errors first appeared after its first\n"
           "pass (errors under load), a stopped run (where it stopped and the blocks it\n"
           "never reached), a device a summary lists without its result file or as not\n"
           "run (a stop came before it), a node without results or whose run did not\n"
           "finish or failed, and a file skipped.\n"
           "Beside a summary.json only its run's device results count: a device-<n>\n"
           "folder of an earlier run is named in a warning and left out. Results of\n"
           "different nodes with one UUID are warned of.\n"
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
