/*
 * Describes the command line's options once, in a table that both parsing and help draw on. Each
 * row pairs an option's name, help, limits and dependencies with a small function that stores its
 * value in a CommandLine. ParseCommandLine lets the table read the arguments into a fresh
 * CommandLine, then settles what depends on several options together: errors, help, stray operands
 * and what the window toolkit receives. HelpText prints the same rows with the usage forms, the
 * output files and the exit statuses. The only shared state is the table, built at the first call
 * and constant afterwards.
 */
#include "command_line.h"

#include <cstdint>
#include <limits>

#include "driver_choice.h"
#include "measurement_engine.h"
#include "node_record.h"
#include "report_command.h"
#include "result_files.h"
#include "size_text.h"
#include "status_command.h"

namespace {

// The upper bound for options whose value ends up in a 32-bit int, such as the block size and the
// rounds; it is held as 64 bits to match the wider bounds of the other rows. It is 2147483647, so
// a block size of 2G (2 * 1024^3 = 2147483648) is one byte too large, while 2GB (2000000000) is
// within it.
constexpr std::int64_t LargestInt32 = std::numeric_limits<std::int32_t>::max();

using Row = Option<CommandLine>;

// A threshold of the run's files: a share of what its help names.
template <double CommandLine::*Share>
Row ShareRow(const char* name, std::string help) {
    // The default shown in the help is read from a default-constructed CommandLine, so it follows
    // the field's initialiser without a second constant to keep in step. Share is a template
    // argument, which lets the storing lambda name the field without capturing anything. The
    // bounds are 0 excluded and 1 included: 0.7 and 1 are accepted, 0 and 1.5 are not.
    return {{.name = name,
             .valueName = "fraction",
             .help = std::move(help),
             .defaultText = ShortNumberText(CommandLine{}.*Share),
             .kind = OptionKind::Number,
             .lowest = 0,
             .highest = 1,
             .aboveLowest = true,
             .example = ", for example 0.7",
             .onlyWith = "headless"},
            [](CommandLine& line, const OptionValue& value) { Store(line.*Share, value); }};
}

}  // namespace

// The table is a function-local static: it is built once, at the first call, and the reference
// returned stays valid until the program ends. The element text is made again at each call but
// only the first one uses it, so nothing in a row may depend on state that changes between calls.
const OptionTable<CommandLine>& CommandLineOptions() {
    // Below one element a launch has nothing to do.
    const std::string element = std::to_string(ElementSize) + "-byte element";
    // Options refer to each other by name: "headless" and "prometheus" in onlyWith, needs and
    // toolkitUnless must match the names of their rows, and the compiler does not check this. The
    // rows without onlyWith (driver, nvml, headless, verify and thorough) hold for the window as
    // well. Designated initialisers have to follow the order in which the option's fields are
    // declared. Where a default is given as text or a constant, it must agree with the value the
    // CommandLine starts with.
    static const OptionTable<CommandLine> table(
        {.toolkitUnless = "headless"},
        {
            Row{{.name = "driver",
                 .valueName = "library",
                 .help = "the driver library to load: a file name or path. \"auto\" takes NVIDIA's driver when it "
                         "loads, initialises and offers a device, and otherwise the software device, " +
                         std::string(SoftwareDeviceFileName) + " beside the program.",
                 .defaultText = std::string(cudadriver::DefaultDriverLibrary) + ", NVIDIA's driver"},
                [](CommandLine& line, const OptionValue& value) { Store(line.driver, value); }},
            Row{{.name = "nvml",
                 .valueName = "library",
                 .help = "NVIDIA's management library, which gives the GPU's own clocks, temperature, power, "
                         "throttling and ECC counts for each block: a file name or path. \"" +
                         std::string(nvml::NoLibrary) +
                         "\" leaves them out. The run goes on without them when it does not load.",
                 .defaultText = nvml::DefaultLibrary},
                [](CommandLine& line, const OptionValue& value) { Store(line.nvml, value); }},
            Row{{.name = "headless", .help = "run without a window (see below)."},
                [](CommandLine& line, const OptionValue& value) { Store(line.headless, value); }},
            Row{{.name = "block-size",
                 .valueName = "bytes",
                 .help = "size of each memory block.",
                 .defaultText = std::to_string(DefaultMemoryBlockSize) + " (" + SizeText(DefaultMemoryBlockSize) + ")",
                 .kind = OptionKind::Size,
                 .lowest = ElementSize,
                 .highest = LargestInt32,
                 .example = " bytes, for example 134217728, 128M, 1536K or 64KiB (K, M, G: powers of 1024; kB, MB, "
                            "GB: powers of 1000)",
                 .lowestMeaning = "bytes (one " + element + ")",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.memoryBlockSize, value); }},
            Row{{.name = "rounds",
                 .valueName = "n",
                 .help = "kernel launches per block; all but the last warm up, the last is measured.",
                 .defaultText = std::to_string(DefaultRounds),
                 .kind = OptionKind::WholeNumber,
                 .lowest = 1,
                 .highest = LargestInt32,
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.rounds, value); }},
            Row{{.name = "estimate",
                 .valueName = "bytes per second",
                 .help = "the bandwidth each launch is sized for, so that a launch lasts about a second at that "
                         "speed.",
                 .defaultText = "the estimate the set-up works out from the device",
                 .kind = OptionKind::WholeNumber,
                 .lowest = ElementSize,
                 .highest = std::numeric_limits<std::int64_t>::max(),
                 .lowestMeaning = "bytes per second (one " + element + " per second)",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.estimatedBandwidth, value); }},
            Row{{.name = "timeout",
                 .valueName = "seconds",
                 .help = "how long a kernel launch, a synchronisation, a copy or any other driver call of the "
                         "set-up, the run or the tear-down may go on before the run reports it as hung.",
                 .defaultText = ShortNumberText(TimeoutFactor) + " times a launch's expected time, and at least " +
                                ShortNumberText(DefaultTimeoutSeconds) + " seconds",
                 .kind = OptionKind::Number,
                 .lowest = 0,
                 .highest = 1'000'000'000,
                 .aboveLowest = true,
                 .noun = "a number of seconds",
                 .example = ", for example 0.5 or 30",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.timeoutSeconds, value); }},
            Row{{.name = "device",
                 .valueName = "n|all",
                 .help = "the device to measure, by the driver's number; \"all\" measures each in turn, with "
                         "each device's files in " +
                         std::string(DeviceFolderPrefix) + "<n>/ of the output folder and " + SummaryFileName +
                         " beside them.",
                 .defaultText = "0",
                 .kind = OptionKind::WholeNumber,
                 .lowest = 0,
                 .highest = 999'999'999,
                 .noun = "a device number or \"all\"",
                 .orWord = AllDevices,
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) {
                    // Assigned either way, not only set: should the row be applied twice, "all"
                    // and then "2", the later number clears the flag again. The comparison is on
                    // the text as typed, since "all" has no number to store.
                    line.allDevices = value.text == AllDevices;
                    // With "all" there is no number to store, and device keeps the value it had, 0
                    // unless set before. RunHeadless does not look at it then: it starts at device
                    // 0 and takes the count from that first run.
                    if (!line.allDevices) Store(line.device, value);
                }},
            Row{{.name = "verify",
                 .help = "before each block is timed, fill it with a pattern of each element's address and check "
                         "it, then with the pattern's complement; blocks with errors are logged, charted in red and "
                         "counted in the files, and the exit status is 3."},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.verify, value); }},
            Row{{.name = "thorough",
                 .help = "check each block in depth, as --verify and then with moving inversions of zeros and ones "
                         "(each element checked and inverted up the block and then down it), walking ones and "
                         "random data from a seed; an element read wrong is read again at once, to tell a stuck "
                         "error from a transient one. Implies --verify."},
                [](CommandLine& line, const OptionValue& value) {
                    Store(line.run.thorough, value);
                    // The same value goes into both fields, so code that asks only whether blocks
                    // are verified, such as the choice of findings after a run, need not ask about
                    // the thorough check too. Without this line --thorough alone would leave
                    // verify off, against what its help promises.
                    Store(line.run.verify, value);
                }},
            Row{{.name = "seed",
                 .valueName = "n",
                 .help = "the seed of --thorough's random data, to check with the same data again.",
                 .defaultText = "drawn for the run and recorded in the log and bandwidth.json",
                 .kind = OptionKind::WholeNumber,
                 .lowest = 0,
                 .highest = static_cast<std::int64_t>(LargestCheckSeed),
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.seed, value); }},
            Row{{.name = "duration",
                 .valueName = "time",
                 .help = "soak: keep the blocks allocated and measure them pass after pass (with the check when "
                         "asked) until this time is up; a pass begun is finished. The files give each block's "
                         "lowest, median and highest bandwidth over the passes and the pass in which its errors "
                         "first appeared.",
                 .defaultText = "one pass",
                 .kind = OptionKind::Duration,
                 .lowest = 0,
                 .highest = 366 * 86400,
                 .aboveLowest = true,
                 .example = ", for example 30m, 2h, 1h30m or 90 (seconds)",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.run.durationSeconds, value); }},
            ShareRow<&CommandLine::peakThreshold>(
                "peak-threshold",
                "flag a device in summary.json whose median bandwidth is below this share of its theoretical "
                "peak, when the GPU tells its peak."),
            ShareRow<&CommandLine::variationThreshold>(
                "variation-threshold",
                "with --duration, flag a block whose bandwidth spreads wider than this share of its median over "
                "the passes, (highest - lowest) / median, as unstable."),
            Row{{.name = "output",
                 .valueName = "folder",
                 .help = "where the files go; created if missing.",
                 .defaultText = "the current directory",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.output, value); }},
            Row{{.name = "html",
                 .valueName = "file",
                 .help = "also write the run's devices to this file as the page veloria report --html gives: "
                         "their figures and findings, each one's blocks charted with the faulty, slow, throttled "
                         "and unmeasured blocks marked, its GPU's readings and where its result came from.",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.html, value); }},
            Row{{.name = "prometheus",
                 .valueName = "file",
                 .help = "also write the run's figures as metrics for Prometheus (node_exporter's textfile "
                         "collector) to this file, as veloria report --prometheus gives them, with the run's exit "
                         "status and the node (the Slurm node name, else the host name) as a label.",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.prometheus, value); }},
            Row{{.name = "prometheus-blocks",
                 .help = "with --prometheus, also each block's bandwidth and errors.",
                 .onlyWith = "headless",
                 .needs = "prometheus"},
                [](CommandLine& line, const OptionValue& value) { Store(line.prometheusBlocks, value); }},
            Row{{.name = "quiet",
                 .help = "print only the verdict: the exit status with its meaning and each finding (see below); "
                         "errors still go to standard error.",
                 .onlyWith = "headless"},
                [](CommandLine& line, const OptionValue& value) { Store(line.quiet, value); }},
        });
    return table;
}

namespace {

// The CSV's header with room to wrap: "block, bandwidth_bytes_per_second, ...".
std::string CsvColumnList() {
    std::string list;
    // Both arms are made std::string because a conditional cannot mix a string literal with a
    // char. Each comma is widened, wherever it stands, so this suits a header of plain column
    // names.
    for (const char c : CsvHeader()) list += c == ',' ? std::string(", ") : std::string(1, c);
    return list;
}

// The file names come from the constants the run writes its files under, so a renamed file is
// renamed here too. The descriptions are typed by hand: the device-<n> folders, the option names
// and the contents of each file have to be changed along with the code that produces them.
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

// The order of the checks matters: a wrong option wins over all else, then a request for help,
// then an operand that nothing would take. On failure the CommandLine is unset and only the error
// is filled; on success, help included, the error is empty. Callers should therefore test
// commandLine before using it.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    // The rows store straight into commandLine while the arguments are read, so after an error it
    // may be half filled; it is dropped then and never returned.
    const OptionsRead read = CommandLineOptions().Read(arguments, commandLine);
    if (!read.error.empty()) return {std::nullopt, read.error};
    // Help is answered before the operands are looked at, so a stray word beside it does not turn
    // the answer into an error. No row stores the help flag, hence it is copied from the read's
    // result here.
    if (read.help) {
        commandLine.help = true;
        return {commandLine, ""};
    }
    // Without a window nobody else could understand a leftover argument, so it is refused:
    // "--headless foo" gives "Unknown argument 'foo'." Only the first one is named. With a window
    // it is let through, as it may be meant for the toolkit.
    if (commandLine.headless && !read.operands.empty()) {
        return {std::nullopt, "Unknown argument '" + read.operands.front() + "'."};
    }
    // The toolkit gets the whole list, the program's own options included, not just what the table
    // left over. This waits until reading is done, because --headless may stand anywhere in the
    // arguments; a headless run keeps the list empty.
    if (!commandLine.headless) commandLine.toolkitArguments = arguments;
    return {commandLine, ""};
}

// The usage forms and the option list are generated from the option tables, the other commands'
// included, so a new row shows up without a change here. The prose is not: the exit statuses 0 to
// 4 and their order of precedence are written out and must follow RunHeadless, while the two
// statuses for a stopped run are taken from their constants.
std::string HelpText(const std::string& program) {
    const std::string indent = "       ";
    // Neighbouring literals are joined by the compiler before any + is applied, so the long
    // paragraphs need no operator between their lines. A + between two bare literals would not
    // compile; one side has to be a std::string, as the calls and std::to_string provide.
    return UsageLine(program, CommandLineOptions().Syntax()) + indent + program + " --headless [options]\n" + indent +
           CommandForm(program, ReportOptions().Syntax()) + "\n" + indent +
           CommandForm(program, NodeRecordOptions().Syntax()) + "\n" + indent +
           CommandForm(program, StatusOptions().Syntax()) +
           "\n"
           "\n"
           "Veloria measures a GPU's device memory bandwidth block by block. Without\n"
           "--headless it opens its window; with it, it runs the same set-up and one\n"
           "bandwidth run without a display and writes the results to files. The\n"
           "report, node-record and status commands list their own options with --help.\n"
           "\n"
           "Options:\n" +
           CommandLineOptions().Help() +
           "\n"
           "Headless output: the driver used, the device, the run's parameters and the\n"
           "log lines as they come on standard output; which block is being measured\n"
           "on standard error when that is a terminal; last, the verdict: the exit\n"
           "status with its meaning and each finding with its blocks, in the words of\n"
           "veloria report (per device with --device all). In the output folder:\n" +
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
