/*
 * Condenses the results of one node into a single verdict for a monitoring check: a short line or
 * a JSON object, and an exit status. The folder is read into the same kind of fleet report that
 * the report command uses, reduced to the latest row of each GPU, and judged in a fixed order: no
 * results, then too old, then problems, then healthy. The verdict holds copies of what it needs,
 * so the report can be dropped once it is judged.
 */
#include "status_command.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "safe_text.h"

namespace fs = std::filesystem;

namespace {

using Row = Option<StatusSettings>;

// The rows of each GPU's latest run: a folder may hold a run per day.
std::vector<const FleetRow*> LatestRows(const FleetReport& report) {
    // The pointers lead into report.rows, so the report must outlive the result and its rows must
    // not be moved meanwhile.
    std::map<std::string, const FleetRow*> latest;
    std::vector<const FleetRow*> rows;
    for (const FleetRow& row : report.rows) {
        // A row with neither device nor UUID cannot be matched with an earlier run of the same
        // thing, so it is kept as it is, however old.
        if (!row.device && !row.uuid) {
            rows.push_back(&row);
            continue;
        }
        // The UUID identifies a GPU across folders. Without one the key is the file's folder plus
        // the device number, for example "results/device-3 device 3", so such rows replace each
        // other only within one folder.
        const std::string key =
            row.uuid ? "uuid " + *row.uuid
                     : fs::path(row.file).parent_path().generic_string() + " device " + std::to_string(*row.device);
        const FleetRow*& kept = latest[key];
        // A new key starts as a null pointer, so its first row is taken whatever its time. A row
        // without a readable end time counts as 0 and loses to one with a later time; on a tie the
        // row met first stays.
        if (kept == nullptr || IsoMilliseconds(row.runEnded).value_or(0) > IsoMilliseconds(kept->runEnded).value_or(0))
            kept = &row;
    }
    for (const auto& [key, row] : latest) rows.push_back(row);
    return rows;
}

// "memory errors: GPU 3 blocks 17, 18"
std::string Piece(const Finding& finding) {
    std::string text = FindingHeadline(finding);
    if (finding.device) text += ": GPU " + std::to_string(*finding.device);
    if (!finding.blocks.empty())
        text += std::string(finding.device ? " " : ": ") + (finding.blocks.size() == 1 ? "block " : "blocks ") +
                BlockList(finding.blocks, NamedBlocksOnTerminal);
    return text;
}

// As many pieces after the start as the line holds, the rest counted.
std::string Line(std::string line, const std::vector<std::string>& pieces, bool countRest) {
    // Lengths are in bytes, not in characters as displayed.
    const auto fits = [](const std::string& text) { return text.size() <= StatusLineLimit; };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string separator = line.empty() ? "" : "; ";
        // Room for the count is reserved before a piece is accepted. With three pieces the first
        // must fit together with "; +2 more"; if the second then does not fit, that same suffix is
        // added and is known to fit.
        const std::string more = countRest && i + 1 < pieces.size()
                                     ? "; +" + std::to_string(pieces.size() - i - 1) + " more"
                                     : std::string();
        if (!fits(line + separator + pieces[i] + more)) {
            // Only a line with no start and no piece yet gets here, so a cut piece is shown rather
            // than an empty message. The three bytes taken off make room for the dots.
            if (line.empty()) return pieces[i].substr(0, StatusLineLimit - 3) + "...";
            if (countRest) {
                const std::string rest = "; +" + std::to_string(pieces.size() - i) + " more";
                if (fits(line + rest)) line += rest;
            }
            return line;
        }
        line += separator + pieces[i];
    }
    return line;
}

// Sets only the state and the message; the exit status and the other fields keep the defaults of
// NodeStatus. The message may hold file names, so it is cleaned for the terminal first and cut
// afterwards.
NodeStatus Unknown(const std::string& state, const std::string& message) {
    NodeStatus status;
    status.state = state;
    status.message = TerminalText(message).substr(0, StatusLineLimit);
    return status;
}

}  // namespace

const OptionTable<StatusSettings>& StatusOptions() {
    // As in the report's table, "26h" is only what the help shows; the value in force without the
    // option is the initial one in StatusSettings.
    static const OptionTable<StatusSettings> table(
        {.command = StatusCommandName, .operands = "<results folder>"},
        {
            Row{{.name = "max-age",
                 .valueName = "time",
                 .help = "results whose latest run ended longer ago than this are stale: unknown (2).",
                 .defaultText = "26h",
                 .kind = OptionKind::Duration,
                 .lowest = 0,
                 .highest = 366 * 86400,
                 .aboveLowest = true,
                 .example = ", for example 26h, 7d or 90m"},
                [](StatusSettings& settings, const OptionValue& value) { Store(settings.maxAgeSeconds, value); }},
            Row{{.name = "json", .help = "the same verdict as one JSON object."},
                [](StatusSettings& settings, const OptionValue& value) { Store(settings.json, value); }},
        });
    return table;
}

std::string AgeText(double seconds) {
    struct Unit {
        double seconds;
        const char* name;
    };
    // Ordered from the largest unit down, as the first one that fits is used.
    static constexpr Unit Units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}};
    // A run that ended in the future by this clock counts as 0 s old. The division drops the
    // remainder: 7200 gives "2 h", 5400 gives "1 h" and 45 falls through to "45 s".
    const double age = std::max(seconds, 0.0);
    for (const Unit& unit : Units)
        if (age >= unit.seconds) return std::to_string(static_cast<long long>(age / unit.seconds)) + " " + unit.name;
    return std::to_string(static_cast<long long>(age)) + " s";
}

// The time is a parameter and not read here, so the same report and time give the same verdict.
NodeStatus JudgeNodeStatus(const FleetReport& report, double maxAgeSeconds, const QDateTime& now) {
    const std::vector<const FleetRow*> rows = LatestRows(report);
    if (rows.empty()) {
        if (!report.skipped.empty())
            return Unknown("unreadable",
                           "unreadable: " + report.skipped.front().file + ": " + report.skipped.front().reason);
        return Unknown("no results", "no results");
    }
    NodeStatus status;
    std::optional<qint64> newest;
    for (const FleetRow* row : rows) {
        if (row->device) ++status.gpus;
        // An empty optional compares less than any value, so the first readable time is taken
        // without a special case. The newest row sets the age for the whole node.
        if (const std::optional<qint64> ended = IsoMilliseconds(row->runEnded); ended && ended > newest) {
            newest = ended;
            status.lastRun = row->runEnded;
        }
        status.findings.insert(status.findings.end(), row->findings.begin(), row->findings.end());
    }
    if (!newest) {
        // Rows without an end time cannot be shown to be recent, so they do not count as healthy;
        // the GPU count and findings are still handed on for the JSON.
        NodeStatus none = Unknown("no results", "no results: no run ended");
        none.gpus = status.gpus;
        none.findings = std::move(status.findings);
        return none;
    }
    status.ageSeconds = static_cast<double>(now.toMSecsSinceEpoch() - *newest) / 1000;
    // Age is judged before the findings, so an old run is stale even if it had problems; they
    // remain in the findings. An age exactly at the limit, 93600 s for 26h, still passes.
    if (*status.ageSeconds > maxAgeSeconds) {
        status.state = "stale";
        status.message = "stale: last run " + AgeText(*status.ageSeconds) + " ago";
        return status;
    }
    // The gravest first, as a reader should meet them.
    std::vector<Finding> problems, notes;
    for (const Finding& finding : status.findings) (IsProblem(finding) ? problems : notes).push_back(finding);
    const auto graver = [](const Finding& a, const Finding& b) {
        return InfoOf(a.kind).severity > InfoOf(b.kind).severity;
    };
    // Stable, so findings of equal severity keep the order of their rows.
    std::stable_sort(problems.begin(), problems.end(), graver);
    std::stable_sort(notes.begin(), notes.end(), graver);
    std::vector<std::string> pieces;
    if (!problems.empty()) {
        for (const Finding& finding : problems) pieces.push_back(TerminalText(Piece(finding)));
        status.exitStatus = StatusProblem;
        status.state = "problem";
        status.message = Line("", pieces, true);
        return status;
    }
    for (const Finding& finding : notes) pieces.push_back(TerminalText(Piece(finding)));
    status.exitStatus = StatusHealthy;
    status.state = "ok";
    // Notes are added as far as they fit, but those left out are not counted: the node is healthy,
    // and the start of the line already says so.
    status.message = Line("ok: " + std::to_string(status.gpus) + (status.gpus == 1 ? " GPU, " : " GPUs, ") +
                              AgeText(*status.ageSeconds) + " ago",
                          pieces, false);
    return status;
}

// Absent values are written as null, so the keys are the same in every verdict. Text passes
// through ValidUtf8 because a message cut by bytes can end inside a character.
std::string FormatStatusJson(const NodeStatus& status) {
    QJsonArray findings;
    for (const Finding& finding : status.findings) {
        findings.append(QJsonObject{
            {"device", finding.device ? QJsonValue(*finding.device) : QJsonValue()},
            {"kind", QString::fromUtf8(InfoOf(finding.kind).label.data(),
                                       static_cast<qsizetype>(InfoOf(finding.kind).label.size()))},
            {"problem", IsProblem(finding)},
            {"text", QString::fromStdString(ValidUtf8(FindingText(finding)))},
        });
    }
    const QJsonObject json{
        {"status", status.exitStatus},
        {"state", QString::fromStdString(status.state)},
        {"message", QString::fromStdString(ValidUtf8(status.message))},
        {"gpus", status.gpus},
        {"last_run", status.lastRun ? QJsonValue(QString::fromStdString(*status.lastRun)) : QJsonValue()},
        {"age_seconds", status.ageSeconds ? QJsonValue(std::round(*status.ageSeconds)) : QJsonValue()},
        {"findings", findings},
    };
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

std::string StatusHelpText(const std::string& program) {
    return UsageLine(program, StatusOptions().Syntax()) +
           "\n"
           "Reads the latest result of each GPU under the results folder (one node's\n"
           "output folders), judges it as 'veloria report' does, and answers in one\n"
           "line of at most 80 characters, as a node problem detector's custom plugin:\n"
           "  0  healthy: \"ok: 8 GPUs, 2 h ago\"\n"
           "  1  a problem: memory errors, ECC errors, failed row remapping, a failed\n"
           "     run: \"memory errors: GPU 3 blocks 17, 18\"\n"
           "  2  unknown: no results, none readable, or the latest run ended longer ago\n"
           "     than --max-age: \"stale: last run 3 d ago\"; a wrong command line too\n"
           "It reads files only: the measurement itself runs as a job of its own.\n"
           "\n"
           "Options:\n" +
           StatusOptions().Help();
}

int RunStatus(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out, std::FILE* err) {
    StatusSettings settings;
    const OptionsRead read = StatusOptions().Read(arguments, settings);
    std::string error = read.error;
    if (error.empty() && !read.help && read.operands.size() != 1) {
        error = read.operands.empty() ? "which results folder? Give one"
                                      : "one results folder, not " + std::to_string(read.operands.size());
    }
    if (!error.empty()) {
        std::fprintf(err, "veloria status: %s\nTry '%s status --help'.\n", error.c_str(), program.c_str());
        return StatusUnknown;
    }
    if (read.help) {
        std::fputs(StatusHelpText(program).c_str(), out);
        return StatusHealthy;
    }
    const fs::path folder = read.operands.front();
    std::error_code folderError;
    // A missing folder is a verdict and not a usage error, so it goes to standard output in the
    // chosen format, where the caller looks for it. The empty braces take the default thresholds,
    // as this command has no options for them.
    const NodeStatus status =
        fs::is_directory(folder, folderError)
            ? JudgeNodeStatus(MakeFleetReport(folder, {}), settings.maxAgeSeconds, QDateTime::currentDateTimeUtc())
            : Unknown("no results", "no results: " + folder.string() + " is not a folder");
    if (settings.json) {
        std::fputs(FormatStatusJson(status).c_str(), out);
    } else {
        std::fprintf(out, "%s\n", status.message.c_str());
    }
    return status.exitStatus;
}
