/*
 * Parses the argument list, starts a driver library and carries out one measuring run without a
 * display. ParseCommandLine stores the run parameters through the RunOptions table, and
 * RunHeadless walks the same table to copy them into the window's fields. The run drives TFormMain
 * against a ConsoleWindow; once the form is gone, its log, fields and chart data are read back
 * from that face and written to the output folder. The binding state in cudadriver is shared:
 * StartChosenDriver has to run before RunHeadless, which only checks whether a library is loaded.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <system_error>

#include "UnitMain.h"
#include "integer_text.h"
#include "run_results.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

// The three run parameters: option, the window's field, the largest value
// the field takes.
struct RunOption {
    const char* name;
    // A pointer to a member, so one piece of code can set or read whichever CommandLine field the
    // table entry names.
    std::optional<std::string> CommandLine::*value;
    WindowField field;
    std::int64_t largest;
};
// An entry added here is parsed and handed to the window without further code. The option names in
// HelpText and in the error at the end of ParseCommandLine are spelled out separately and have to
// be kept in step.
constexpr RunOption RunOptions[] = {
    {"--block-size", &CommandLine::memoryBlockSize, WindowField::MemoryBlockSize,
     std::numeric_limits<std::int32_t>::max()},
    {"--rounds", &CommandLine::rounds, WindowField::Rounds, std::numeric_limits<std::int32_t>::max()},
    {"--estimate", &CommandLine::estimatedBandwidth, WindowField::EstimatedBandwidth,
     std::numeric_limits<std::int64_t>::max()},
};

// A whole number from 1 to largest, read as the window reads its fields; its
// plain decimal text.
std::optional<std::string> PositiveInteger(const std::string& text, std::int64_t largest) {
    std::int64_t value = 0;
    // Both ends are inclusive: with a largest of 2147483647, that number passes, while 0 and
    // 2147483648 are refused.
    if (!ParseInteger(text, value) || value < 1 || value > largest) return std::nullopt;
    return std::to_string(value);
}

// Unlike PositiveInteger this sets no range; text that is not a number gives an unset value, so
// the description shows the figure as absent instead of as 0.
std::optional<std::int64_t> FieldNumber(const std::string& text) {
    std::int64_t value = 0;
    if (!ParseInteger(text, value)) return std::nullopt;
    return value;
}

// Splits "--name=value" into its two parts; value unset without "=".
std::pair<std::string, std::optional<std::string>> SplitOption(const std::string& argument) {
    // The first "=" is the split point, so "--output=a=b" gives "--output" and "a=b". "--rounds="
    // gives a value that is set but empty, which differs from no value at all.
    const std::size_t equals = argument.find('=');
    // rfind with position 0 tests the prefix only. An argument such as "x=y" has no leading dashes
    // and stays whole.
    if (argument.rfind("--", 0) != 0 || equals == std::string::npos) return {argument, std::nullopt};
    return {argument.substr(0, equals), argument.substr(equals + 1)};
}

bool WriteText(const std::filesystem::path& path, const std::string& text, std::string& error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Text may still sit in the stream's buffer here. Without the flush, a full disk could show up
    // only when the destructor closes the file, after the check below.
    file.flush();
    if (!file) error = "cannot write " + path.string();
    return static_cast<bool>(file);
}

// Every line gets its own newline, the last one included; an empty list gives an empty text.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// What the set-up learnt of the device and the driver.
void DescribeSetup(const TFormMain& form, const HeadlessWindow& face, RunDescription& description) {
    description.setupSucceeded = form.CudaSetup();
    // The title lines are added only after all four reads of the device
    // succeeded, so they tell whether its name and sizes are real.
    const TCudaDriverDevice* device = form.CudaDevice();
    if (device != nullptr && !face.ChartData(WindowChart::Bandwidth).titleLines.empty()) {
        description.deviceName = device->Name();
        description.deviceMemorySize = device->MemorySize();
        description.computeCapability =
            std::to_string(device->ComputeCapability().mMajor) + "." + std::to_string(device->ComputeCapability().mMinor);
    }
    // Asked independently of the device, so the driver version can be recorded even when the
    // set-up failed. The loaded check comes first, so nothing is queried without a library.
    TCudaDriverVersionManagement version;
    if (cudadriver::CudaDriverLoaded && version.GetVersion()) description.driverVersion = version.Version();
}

// Reads the fields from the face and not from the command line, so defaults that no option
// replaced are recorded too. It needs only the face and can run after the form is gone.
void DescribeRun(const HeadlessWindow& face, RunDescription& description) {
    description.memoryBlockSize = FieldNumber(face.FieldText(WindowField::MemoryBlockSize));
    description.rounds = FieldNumber(face.FieldText(WindowField::Rounds));
    description.estimatedBandwidth = FieldNumber(face.FieldText(WindowField::EstimatedBandwidth));
    description.memoryBlockCount = MemoryBlockCountFromLog(face.LogLines());
}

// Writes the log, the CSV, the JSON and the chart images; false at the first
// file that cannot be written.
bool WriteResults(HeadlessWindow& face, const RunDescription& description, const std::vector<RunRow>& rows,
                  const std::filesystem::path& folder, std::string& error) {
    // The chain stops at the first failure, so error describes that file; files written before it
    // stay in the folder.
    if (!WriteText(folder / LogFileName, JoinLines(face.LogLines()), error) ||
        !WriteText(folder / CsvFileName, FormatCsv(rows), error) ||
        !WriteText(folder / JsonFileName, FormatJson(description, rows), error)) {
        return false;
    }
    using Save = bool (WindowFace::*)(WindowChart, const std::string&, std::string&);
    // Ties a chart to its file name and to the WindowFace method that writes it, so the loop below
    // handles all image formats alike.
    struct Image {
        WindowChart chart;
        const char* name;
        Save save;
    };
    // The bitmap writer takes its format from the file name.
    const Image images[] = {
        {WindowChart::Bandwidth, BitmapFileName, &WindowFace::SaveChartToBitmapFile},
        {WindowChart::Bandwidth, MetafileFileName, &WindowFace::SaveChartToMetafile},
        {WindowChart::Bandwidth, BandwidthPngFileName, &WindowFace::SaveChartToBitmapFile},
        {WindowChart::Overhead, OverheadPngFileName, &WindowFace::SaveChartToBitmapFile},
    };
    for (const Image& image : images) {
        const std::string path = (folder / image.name).string();
        std::string reason;
        if (!(face.*image.save)(image.chart, path, reason)) {
            error = "cannot write " + path + ": " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace

// Goes through the arguments once and stops at the first error, returning no command line. When an
// option is repeated, the last value stands.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    commandLine.driver = cudadriver::DefaultDriverLibrary;
    bool runOptionGiven = false;
    // Looked up before the loop because an unknown argument may come ahead of --headless, and
    // whether it is an error or belongs to the toolkit depends on that option.
    const bool headless = std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto [name, inlineValue] = SplitOption(arguments[i]);
        // The option's value: after "=" or the next argument.
        auto value = [&, &name = name, &inlineValue = inlineValue]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            // Moves the loop's own index on, so the value is not parsed again as an option. For
            // "--rounds", "3" at positions 0 and 1, i becomes 1 here and the loop goes on at 2.
            // Call it at most once per option.
            if (i + 1 < arguments.size()) return arguments[++i];
            return std::nullopt;
        };
        if (name == "--help" || name == "-h") {
            commandLine.help = true;
        } else if (name == "--headless") {
            commandLine.headless = true;
        } else if (name == "--driver" || name == "--output") {
            const std::optional<std::string> text = value();
            // Refuses an empty value as well as a missing one, so "--output=" is an error.
            if (!text || text->empty()) return {std::nullopt, name + " needs a value"};
            if (name == "--driver") {
                commandLine.driver = *text;
            } else {
                commandLine.output = *text;
                // --output counts as a run option, but --driver does not, since the window uses a
                // driver too.
                runOptionGiven = true;
            }
        } else if (const auto option = std::find_if(std::begin(RunOptions), std::end(RunOptions),
                                                    [&name = name](const RunOption& o) { return name == o.name; });
                   option != std::end(RunOptions)) {
            const std::optional<std::string> text = value();
            // Catches only a missing value; an empty one goes on to PositiveInteger.
            if (!text) return {std::nullopt, name + " needs a value"};
            const std::optional<std::string> number = PositiveInteger(*text, option->largest);
            if (!number) {
                return {std::nullopt, name + " takes a whole number from 1 to " + std::to_string(option->largest) +
                                          ", not \"" + *text + "\""};
            }
            // Stores the normalised number through the table's member pointer, for example into
            // rounds.
            commandLine.*(option->value) = number;
            runOptionGiven = true;
        } else if (!headless) {
            // Without --headless, what is not ours belongs to the window toolkit.
            commandLine.toolkitArguments.push_back(arguments[i]);
        } else {
            return {std::nullopt, "unknown option: " + arguments[i]};
        }
    }
    // Checked after the loop because --headless may follow the options that need it. With --help
    // the check is skipped, so the help text is still shown.
    if (runOptionGiven && !commandLine.headless && !commandLine.help) {
        return {std::nullopt, "--block-size, --rounds, --estimate and --output are for --headless"};
    }
    return {commandLine, ""};
}

// The second usage line is padded by the length of the program's name to keep the options aligned.
// The default values are written out as plain text and do not follow changes elsewhere; only the
// software device's file name is inserted from its constant.
std::string HelpText(const std::string& program) {
    return "Usage: " + program + " [--driver <library>|auto]\n"
           "       " + program + " --headless [--driver <library>|auto] [--block-size <bytes>] [--rounds <n>]\n"
           "       " + std::string(program.size(), ' ') +
           " [--estimate <bytes per second>] [--output <folder>]\n"
           "\n"
           "Veloria measures a GPU's device memory bandwidth block by block. Without\n"
           "--headless it opens its window; with it, it runs the same set-up and one\n"
           "bandwidth run without a display and writes the results to files.\n"
           "\n"
           "Options:\n"
           "  --driver <library>  the driver library to load: a file name or path\n"
           "                      (default libcuda.so.1, NVIDIA's driver). \"auto\" takes\n"
           "                      NVIDIA's driver when it loads, initialises and offers a\n"
           "                      device, and otherwise the software device,\n"
           "                      " + std::string(SoftwareDeviceFileName) + " beside the program.\n"
           "  --headless          run without a window (see below).\n"
           "  --block-size <bytes>\n"
           "                      size of each memory block (default 134217728).\n"
           "  --rounds <n>        kernel launches per block; all but the last warm up,\n"
           "                      the last is measured (default 2).\n"
           "  --estimate <bytes per second>\n"
           "                      the bandwidth each launch is sized for, so that a launch\n"
           "                      lasts about a second at that speed (default: the\n"
           "                      estimate the set-up works out from the device).\n"
           "  --output <folder>   where the files go; created if missing (default: the\n"
           "                      current directory).\n"
           "  --help              show this text.\n"
           "The run options take whole numbers greater than 0.\n"
           "\n"
           "Headless output: the driver used, the device, the run's parameters and the\n"
           "log lines as they come on standard output; which block is being measured\n"
           "on standard error when that is a terminal. In the output folder:\n"
           "  veloria.log     the log, as the window's log would hold it\n"
           "  bandwidth.csv   block,bandwidth_bytes_per_second,overhead_bytes: one row per\n"
           "                  block; an empty cell where a block got no point\n"
           "  bandwidth.json  the device, the driver, the run's parameters and the same\n"
           "                  rows (null where a block got no point)\n"
           "  Bandwidth.bmp, Bandwidth.wmf\n"
           "                  the bandwidth chart, as \"Save Chart To File\" writes it\n"
           "  Bandwidth.png, Overhead.png\n"
           "                  both charts as PNG images\n"
           "\n"
           "Exit status: 0 when the set-up succeeded and at least one block was\n"
           "measured; 1 when the set-up failed, no block was measured or the files could\n"
           "not be written; 2 for a wrong command line.\n";
}

std::filesystem::path SoftwareDevicePath() {
    std::error_code error;
    // On Linux this link points to the running executable, so the result does not depend on the
    // current directory. If it cannot be read, the bare file name is returned.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path() : executable.parent_path()) / SoftwareDeviceFileName;
}

// The result names the library that was tried, whether or not it loaded; the caller learns that
// from CudaDriverLoaded.
ChosenDriver StartChosenDriver(const std::string& driver) {
    if (driver != AutoDriver) {
        cudadriver::StartCudaDriver(driver);
        return {driver, GivenDriverKind};
    }
    cudadriver::StartCudaDriver(cudadriver::DefaultDriverLibrary);
    bool offersDevice = false;
    if (cudadriver::CudaDriverLoaded) {
        TCudaDriverLibrary library;
        TCudaDriverDeviceManagement devices;
        // The order matters: the driver is initialised before it is asked for devices, and the
        // count is read only after the query succeeded. A driver that loads but reports 0 devices
        // is passed over.
        offersDevice = library.Initialize() && devices.GetDeviceCount() && devices.DeviceCount() > 0;
    }
    if (offersDevice) return {cudadriver::DefaultDriverLibrary, NvidiaDriverKind};
    // Reached also when the first library never loaded. The helper objects above have left their
    // scope by now, so neither outlives the binding being released.
    cudadriver::StopCudaDriver();
    cudadriver::ResetCudaDriverBinding();
    const std::string software = SoftwareDevicePath().string();
    cudadriver::StartCudaDriver(software);
    return {software, SoftwareDriverKind};
}

// A library given with --driver has no special label and falls through to the last line.
std::string DriverLine(const ChosenDriver& driver) {
    if (driver.kind == NvidiaDriverKind) return "Driver: NVIDIA " + driver.library;
    if (driver.kind == SoftwareDriverKind) return "Driver: software device (" + driver.library + ")";
    return "Driver: " + driver.library;
}

int RunHeadless(const CommandLine& commandLine, const ChosenDriver& driver, std::FILE* out, std::FILE* progress) {
    std::error_code folderError;
    // Done before the run, so an unusable folder is reported before any time is spent measuring.
    // An existing folder is no error, though the call then returns false; hence the test of the
    // error code.
    std::filesystem::create_directories(commandLine.output, folderError);
    if (folderError) {
        std::fprintf(stderr, "veloria: cannot create the output folder %s: %s\n", commandLine.output.c_str(),
                     folderError.message().c_str());
        return ExitFailure;
    }
    std::fprintf(out, "%s\n", DriverLine(driver).c_str());
    std::fflush(out);
    // Not a reason to return: the set-up still runs and the files are still written, so the log is
    // kept.
    if (!cudadriver::CudaDriverLoaded) {
        std::fprintf(stderr, "veloria: the driver library could not be loaded: %s\n",
                     cudadriver::CudaDriverLoadError().c_str());
    }

    // Declared outside the block below because the log and the chart data are read after the form
    // has been destroyed.
    ConsoleWindow face(out, progress);
    RunDescription description;
    description.driverLibrary = driver.library;
    description.driverKind = driver.kind;
    {
        TFormMain form(face);
        form.FormCreate();
        // Has to happen while the form, and the device it hands out, still exist.
        DescribeSetup(form, face, description);
        // Comes after FormCreate, so that given values replace what the fields hold by then; unset
        // options leave their field alone.
        for (const RunOption& option : RunOptions) {
            if (const auto& text = commandLine.*(option.value)) face.SetFieldText(option.field, *text);
        }
        // A run on a failed set-up could measure nothing.
        if (form.CudaSetup()) {
            std::fprintf(out, "Run: Memory Block Size %s bytes, Rounds %s, Estimated Bandwidth %s bytes / sec\n",
                         face.FieldText(WindowField::MemoryBlockSize).c_str(), face.FieldText(WindowField::Rounds).c_str(),
                         face.FieldText(WindowField::EstimatedBandwidth).c_str());
            std::fflush(out);
            form.ButtonRunClick();
        }
        // Runs on both paths, after a run as well as after a failed set-up.
        form.FormDestroy();
    }
    DescribeRun(face, description);
    // Without a block count in the log, 0 is passed on.
    const std::vector<RunRow> rows = CollectRows(face, description.memoryBlockCount.value_or(0));

    std::string error;
    if (!WriteResults(face, description, rows, commandLine.output, error)) {
        std::fprintf(stderr, "veloria: %s\n", error.c_str());
        return ExitFailure;
    }
    std::fprintf(out, "Results: %s\n", commandLine.output.c_str());
    // One row with a bandwidth is enough. With no rows at all any_of gives false, so an empty run
    // counts as not measured.
    const bool measured = std::any_of(rows.begin(), rows.end(), [](const RunRow& row) { return row.bandwidth; });
    if (!description.setupSucceeded) {
        std::fprintf(stderr, "veloria: the set-up failed; see the log\n");
    } else if (!measured) {
        std::fprintf(stderr, "veloria: no memory block was measured; see the log\n");
    }
    return description.setupSucceeded && measured ? ExitSuccess : ExitFailure;
}
