#include "command_line.h"

#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "UnitMain.h"
#include "driver_choice.h"
#include "headless_run.h"
#include "integer_text.h"
#include "measurement_engine.h"
#include "nvml_api.h"
#include "result_files.h"
#include "run_time.h"
#include "unit_cuda_driver_api_version_015.h"
#include "window_face.h"

namespace {

// The kernel's unit of memory traffic: a block or a second's worth of
// bandwidth smaller than it gives a launch nothing to do.
constexpr std::int64_t ElementBytes = 16;

enum class ValueKind {
    Text,
    WholeNumber,  // from smallest to largest
    Seconds,      // greater than 0, up to largest; decimals allowed
    Fraction,     // greater than 0, up to 1
    Duration,     // "90s", "30m", "2h", "1h30m", or seconds; up to largest seconds
};

// One row per option: its names, its value, what the help says of it, and
// what it sets. A number is checked before it is taken.
struct OptionRow {
    const char* name;
    const char* shortName;  // or null
    const char* valueName;  // null for a switch
    std::string description;
    void (*take)(CommandLine& commandLine, const std::string& value);
    bool headlessOnly = false;
    ValueKind kind = ValueKind::Text;
    std::int64_t largest = 0;
    std::int64_t smallest = 1;
    const char* smallestMeaning = nullptr;  // what the smallest stands for, after the number
};

// A number of seconds, as "0.5", "+2" or "1e3"; nothing for anything else.
std::optional<double> Seconds(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

const std::vector<OptionRow>& Options() {
    static const std::vector<OptionRow> rows = {
        {"driver", nullptr, "library",
         "the driver library to load: a file name or path (default " + std::string(cudadriver::DefaultDriverLibrary) +
             ", NVIDIA's driver). \"auto\" takes NVIDIA's driver when it loads, initialises and offers a device, "
             "and otherwise the software device, " +
             SoftwareDeviceFileName + " beside the program.",
         [](CommandLine& line, const std::string& value) { line.driver = value; }},
        {"nvml", nullptr, "library",
         "NVIDIA's management library, which gives the GPU's own clocks, temperature, power, throttling and ECC "
         "counts for each block: a file name or path (default " +
             std::string(nvml::DefaultLibrary) +
             "). \"none\" leaves them out. The run goes on without them when it does not load.",
         [](CommandLine& line, const std::string& value) { line.nvml = value; }},
        {"headless", nullptr, nullptr, "run without a window (see below).",
         [](CommandLine& line, const std::string&) { line.headless = true; }},
        {"block-size", nullptr, "bytes",
         "size of each memory block (default " + std::string(FieldDefaultText(WindowField::MemoryBlockSize)) + ").",
         [](CommandLine& line, const std::string& value) { line.memoryBlockSize = value; }, true,
         ValueKind::WholeNumber, std::numeric_limits<std::int32_t>::max(), ElementBytes, "bytes (one 16-byte element)"},
        {"rounds", nullptr, "n",
         "kernel launches per block; all but the last warm up, the last is measured (default " +
             std::string(FieldDefaultText(WindowField::Rounds)) + ").",
         [](CommandLine& line, const std::string& value) { line.rounds = value; }, true, ValueKind::WholeNumber,
         std::numeric_limits<std::int32_t>::max()},
        {"estimate", nullptr, "bytes per second",
         "the bandwidth each launch is sized for, so that a launch lasts about a second at that speed (default: the "
         "estimate the set-up works out from the device).",
         [](CommandLine& line, const std::string& value) { line.estimatedBandwidth = value; }, true,
         ValueKind::WholeNumber, std::numeric_limits<std::int64_t>::max(), ElementBytes,
         "bytes per second (one 16-byte element per second)"},
        {"timeout", nullptr, "seconds",
         "how long a kernel launch, a synchronisation or a copy may go on before the run reports it as hung; "
         "decimals allowed, as 0.5 (default: 20 times a launch's expected time, and at least 30 seconds).",
         [](CommandLine& line, const std::string& value) { line.timeoutSeconds = Seconds(value); }, true,
         ValueKind::Seconds, 1'000'000'000},
        {"device", nullptr, "n|all",
         "the device to measure, by the driver's number (default 0); \"all\" measures each in turn, with each "
         "device's files in device-<n>/ of the output folder and summary.json beside them.",
         [](CommandLine& line, const std::string& value) { line.device = value; }, true},
        {"verify", nullptr, nullptr,
         "before each block is timed, fill it with a pattern of each element's address and check it, then with the "
         "pattern's complement; blocks with errors are logged, charted in red and counted in the files, and the "
         "exit status is 3.",
         [](CommandLine& line, const std::string&) { line.verify = true; }},
        {"thorough", nullptr, nullptr,
         "check each block in depth, as --verify and then with moving inversions of zeros and ones (each element "
         "checked and inverted up the block and then down it), walking ones and random data from a seed; an "
         "element read wrong is read again at once, to tell a stuck error from a transient one. Implies --verify.",
         [](CommandLine& line, const std::string&) { line.thorough = true; }},
        {"seed", nullptr, "n",
         "the seed of --thorough's random data, to check with the same data again (default: drawn for the run and "
         "recorded in the log and bandwidth.json).",
         [](CommandLine& line, const std::string& value) { line.seed = std::stoull(value); }, true,
         ValueKind::WholeNumber, static_cast<std::int64_t>(LargestCheckSeed), 0},
        {"duration", nullptr, "time",
         "soak: keep the blocks allocated and measure them pass after pass (with the check when asked) until this "
         "time is up, as 30m, 2h, 1h30m or seconds; a pass begun is finished. The files give each block's lowest, "
         "median and highest bandwidth over the passes and the pass in which its errors first appeared.",
         [](CommandLine& line, const std::string& value) { line.durationSeconds = ParseDuration(value); }, true,
         ValueKind::Duration, 366 * 86400},
        {"peak-threshold", nullptr, "fraction",
         "flag a device in summary.json whose median bandwidth is below this share of its theoretical peak, "
         "when the GPU tells its peak (default 0.7).",
         [](CommandLine& line, const std::string& value) { line.peakThreshold = *Seconds(value); }, true,
         ValueKind::Fraction},
        {"variation-threshold", nullptr, "fraction",
         "with --duration, flag a block whose bandwidth spreads wider than this share of its median over the "
         "passes, (highest - lowest) / median, as unstable (default 0.1).",
         [](CommandLine& line, const std::string& value) { line.variationThreshold = *Seconds(value); }, true,
         ValueKind::Fraction},
        {"output", nullptr, "folder", "where the files go; created if missing (default: the current directory).",
         [](CommandLine& line, const std::string& value) { line.output = value; }, true},
        {"prometheus", nullptr, "file",
         "also write the run's figures as metrics for Prometheus (node_exporter's textfile collector) to this "
         "file, as veloria report --prometheus gives them, with the run's exit status and the node (the Slurm "
         "node name, else the host name) as a label.",
         [](CommandLine& line, const std::string& value) { line.prometheus = value; }, true},
        {"prometheus-blocks", nullptr, nullptr, "with --prometheus, also each block's bandwidth and errors.",
         [](CommandLine& line, const std::string&) { line.prometheusBlocks = true; }, true},
        {"help", "h", nullptr, "show this text.", [](CommandLine& line, const std::string&) { line.help = true; }},
    };
    return rows;
}

QString Text(const char* text) { return QString::fromUtf8(text); }

void AddOptions(QCommandLineParser& parser) {
    // "-style" is the toolkit's option "style", not five one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionRow& row : Options()) {
        QStringList names{Text(row.name)};
        if (row.shortName != nullptr) names.prepend(Text(row.shortName));
        parser.addOption(QCommandLineOption(names, QString::fromStdString(row.description),
                                            row.valueName != nullptr ? Text(row.valueName) : QString()));
    }
}

// "style" for "-style", "--style" and "--style=x".
QString OptionName(const QString& argument) {
    QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
    return name.left(name.indexOf(QLatin1Char('=')));
}

// The option's value checked, a whole number as its plain decimal text; or
// the message that says what is wrong with it.
std::string CheckValue(const OptionRow& row, std::string& value) {
    const std::string name = std::string("--") + row.name;
    switch (row.kind) {
        case ValueKind::Text:
            if (row.valueName != nullptr && value.empty()) return name + " needs a value";
            return "";
        case ValueKind::WholeNumber: {
            // Read as the window reads its fields.
            std::int64_t number = 0;
            if (!ParseInteger(value, number) || number < std::min<std::int64_t>(row.smallest, 1) ||
                number > row.largest) {
                return name + " takes a whole number from " + std::to_string(row.smallest) + " to " +
                       std::to_string(row.largest) + ", not \"" + value + "\"";
            }
            if (number < row.smallest) {
                return name + " must be at least " + std::to_string(row.smallest) + " " + row.smallestMeaning;
            }
            value = std::to_string(number);
            return "";
        }
        case ValueKind::Seconds: {
            const std::optional<double> seconds = Seconds(value);
            if (!seconds || *seconds <= 0 || *seconds > static_cast<double>(row.largest)) {
                return name + " takes a number of seconds greater than 0 and up to " + std::to_string(row.largest) +
                       ", as 0.5 or 30, not \"" + value + "\"";
            }
            return "";
        }
        case ValueKind::Duration: {
            const std::optional<double> seconds = ParseDuration(value);
            if (!seconds || *seconds > static_cast<double>(row.largest)) {
                return name + " takes a time greater than 0 and up to " + std::to_string(row.largest / 86400) +
                       " days, as 30m, 2h, 1h30m or 90 (seconds), not \"" + value + "\"";
            }
            return "";
        }
        case ValueKind::Fraction: {
            const std::optional<double> fraction = Seconds(value);
            if (!fraction || *fraction <= 0 || *fraction > 1) {
                return name + " takes a number greater than 0 and up to 1, as 0.7, not \"" + value + "\"";
            }
            return "";
        }
    }
    return "";
}

bool LooksLikeAnOption(const QString& text) {
    return text.startsWith(QStringLiteral("--")) ||
           (text.size() > 1 && text[0] == QLatin1Char('-') && text[1].isLetter());
}

// The parser takes the word after an option as its value whatever it is,
// so "--rounds --output x" would set the rounds to "--output"; such an
// option, and one that ends the line, has no value.
std::string OptionWithoutItsValue(const QStringList& texts) {
    for (qsizetype i = 1; i < texts.size(); ++i) {
        const QString& text = texts[i];
        if (text == QStringLiteral("--")) break;
        if (!text.startsWith(QLatin1Char('-')) || text.contains(QLatin1Char('='))) continue;
        const QString name = OptionName(text);
        const auto row = std::find_if(Options().begin(), Options().end(), [&name](const OptionRow& option) {
            return name == Text(option.name) || (option.shortName != nullptr && name == Text(option.shortName));
        });
        if (row == Options().end() || row->valueName == nullptr) continue;
        if (i + 1 == texts.size() || LooksLikeAnOption(texts[i + 1])) {
            return std::string("--") + row->name + " needs a value";
        }
        ++i;
    }
    return "";
}

// "--a, --b and --c".
std::string HeadlessOnlyNames() {
    std::vector<std::string> names;
    for (const OptionRow& row : Options()) {
        if (row.headlessOnly) names.push_back(std::string("--") + row.name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// Help rows: a name at two spaces' indent, and its text beside it from the
// column on, wrapped at the width; a name too long for its room stands on a
// line of its own. A "\n" in a text starts a new line.
using HelpRow = std::pair<std::string, std::string>;
std::string HelpColumns(const std::vector<HelpRow>& rows, std::size_t column) {
    constexpr std::size_t Width = 77;
    std::string help;
    for (const auto& [name, text] : rows) {
        std::string line = "  " + name;
        if (line.size() + 2 > column) {
            help += line + "\n";
            line.clear();
        }
        line.resize(column, ' ');
        bool empty = true;
        std::size_t at = 0;
        while (at <= text.size()) {
            const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
            const std::string word = text.substr(at, end - at);
            if (!word.empty()) {
                if (!empty && line.size() + 1 + word.size() > Width) {
                    help += line + "\n";
                    line.assign(column, ' ');
                    empty = true;
                }
                line += (empty ? "" : " ") + word;
                empty = false;
            }
            if (end == text.size() || text[end] == '\n') {
                help += line + "\n";
                line.assign(column, ' ');
                empty = true;
                if (end == text.size()) break;
            }
            at = end + 1;
        }
    }
    return help;
}

std::string OptionsHelp() {
    std::vector<HelpRow> rows;
    for (const OptionRow& row : Options()) {
        std::string name = std::string("--") + row.name;
        if (row.valueName != nullptr) name += std::string(" <") + row.valueName + ">";
        rows.emplace_back(name, row.description);
    }
    return HelpColumns(rows, 22);
}

// The CSV's header with room to wrap: "block, bandwidth_bytes_per_second, ...".
std::string CsvColumnList() {
    std::string list;
    for (const char c : CsvHeader()) list += c == ',' ? std::string(", ") : std::string(1, c);
    return list;
}

std::string FilesHelp() {
    return HelpColumns(
        {
            {LogFileName, "the log, as the window's log would hold it"},
            {CsvFileName, CsvColumnList() + ": one row per block; an empty cell where a block got no value"},
            {JsonFileName,
             "which program made it (version and commit), from which kernel file (path and SHA-256), on "
             "which host and when (UTC); the device, the driver, the run's parameters, what the GPU's "
             "management library told of "
             "the device and of its memory's health before and after the run, and the same rows with "
             "whether the GPU throttled each block and why, what the check found in it by pattern, and "
             "with --duration each pass's bandwidth and errors (null where a block or the GPU gave no value)"},
            {std::string(BitmapFileName) + ", " + MetafileFileName,
             "the bandwidth chart, as \"Save Chart To File\" writes it: blocks with errors, slow blocks "
             "and throttled blocks marked, and the GPU's memory clock and temperature on axes of their own "
             "where it gave them"},
            {std::string(BandwidthPngFileName) + ", " + OverheadPngFileName, "both charts as PNG images"},
            {SummaryFileName,
             "with --device all, beside the device-<n> folders: each device's figures and what they "
             "flag (throttled blocks, ECC errors, row remapping, a median below --peak-threshold of the "
             "GPU's peak, and for a soak unstable bandwidth and errors under load)"},
        },
        18);
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    QStringList texts{QStringLiteral("veloria")};
    for (const std::string& argument : arguments) texts << QString::fromStdString(argument);

    if (std::string missing = OptionWithoutItsValue(texts); !missing.empty()) return {std::nullopt, missing};

    // A first reading tells whether there is a window, which leaves the
    // options that are not ours to the toolkit.
    QCommandLineParser first;
    AddOptions(first);
    first.parse(texts);
    const bool headless = first.isSet(QStringLiteral("headless"));
    if (!headless) {
        const QStringList unknown = first.unknownOptionNames();
        texts.removeIf([&unknown](const QString& text) {
            return text.startsWith(QLatin1Char('-')) && unknown.contains(OptionName(text));
        });
    }
    QCommandLineParser parser;
    AddOptions(parser);
    if (!parser.parse(texts)) return {std::nullopt, parser.errorText().toStdString()};
    if (headless && !parser.positionalArguments().isEmpty()) {
        return {std::nullopt, "Unknown argument '" + parser.positionalArguments().front().toStdString() + "'."};
    }

    CommandLine commandLine;
    commandLine.driver = cudadriver::DefaultDriverLibrary;
    commandLine.nvml = nvml::DefaultLibrary;
    bool headlessOptionGiven = false;
    for (const OptionRow& row : Options()) {
        if (!parser.isSet(Text(row.name))) continue;
        std::string value = row.valueName != nullptr ? parser.value(Text(row.name)).toStdString() : "";
        if (std::string wrong = CheckValue(row, value); !wrong.empty()) return {std::nullopt, wrong};
        row.take(commandLine, value);
        headlessOptionGiven = headlessOptionGiven || row.headlessOnly;
    }
    if (!commandLine.device.empty() && commandLine.device != AllDevices) {
        const std::string& text = commandLine.device;
        const bool number =
            text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number) return {std::nullopt, "--device takes a device number or \"all\", not \"" + text + "\""};
    }
    if (headlessOptionGiven && !commandLine.headless && !commandLine.help) {
        return {std::nullopt, HeadlessOnlyNames() + " are for --headless"};
    }
    if (commandLine.prometheusBlocks && !commandLine.prometheus && !commandLine.help) {
        return {std::nullopt, "--prometheus-blocks needs --prometheus <file>"};
    }
    if (!commandLine.headless) commandLine.toolkitArguments = arguments;
    return {commandLine, ""};
}

std::string HelpText(const std::string& program) {
    return "Usage: " + program +
           " [--driver <library>|auto]\n"
           "       " +
           program +
           " --headless [--driver <library>|auto] [--block-size <bytes>] [--rounds <n>]\n"
           "       " +
           std::string(program.size(), ' ') +
           " [--estimate <bytes per second>] [--device <n>|all] [--verify]\n"
           "       " +
           std::string(program.size(), ' ') +
           " [--timeout <seconds>] [--nvml <library>|none]\n"
           "       " +
           std::string(program.size(), ' ') +
           " [--peak-threshold <fraction>] [--output <folder>]\n"
           "       " +
           std::string(program.size(), ' ') +
           " [--prometheus <file> [--prometheus-blocks]]\n"
           "       " +
           program + " report [options] <results folder>    (see " + program +
           " report --help)\n"
           "\n"
           "Veloria measures a GPU's device memory bandwidth block by block. Without\n"
           "--headless it opens its window; with it, it runs the same set-up and one\n"
           "bandwidth run without a display and writes the results to files.\n"
           "\n"
           "Options:\n" +
           OptionsHelp() +
           "--block-size, --rounds and --estimate take whole numbers: --rounds from 1,\n"
           "--block-size and --estimate from 16, one 16-byte element (per second).\n"
           "\n"
           "Headless output: the driver used, the device, the run's parameters and the\n"
           "log lines as they come on standard output; which block is being measured\n"
           "on standard error when that is a terminal. In the output folder:\n" +
           FilesHelp() +
           "\n"
           "Exit status: 0 when the set-up succeeded and the blocks were measured (and\n"
           "checked); 1 when the set-up failed, no block was measured or the files could\n"
           "not be written; 2 for a wrong command line; 3 when --verify found a block\n"
           "with errors (--thorough and --duration too), or the GPU counted ECC errors\n"
           "during the run; 4 when some blocks were not measured, or not checked with\n"
           "--verify (a launch, a copy or an allocation failed), each cause said on\n"
           "standard error; 3 comes before 4. With --device all: 3 when any device had\n"
           "errors, else 1 when any device failed, else 4 when any device missed blocks,\n"
           "else 0.\n" +
           std::to_string(ExitInterrupted) + " when a run was stopped by SIGINT (Ctrl+C),\n" +
           std::to_string(ExitTerminated) +
           " when by SIGTERM or SIGHUP; a stopped run still writes its files, with\n"
           "the blocks measured until it stopped.\n";
}
