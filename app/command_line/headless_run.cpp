#include "headless_run.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "UnitMain.h"
#include "console_window.h"
#include "result_files.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

// The three run parameters: what the command line holds for each field.
struct RunOption {
    std::optional<std::string> CommandLine::*value;
    WindowField field;
};
constexpr RunOption RunOptions[] = {
    {&CommandLine::memoryBlockSize, WindowField::MemoryBlockSize},
    {&CommandLine::rounds, WindowField::Rounds},
    {&CommandLine::estimatedBandwidth, WindowField::EstimatedBandwidth},
};

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Writes the log, the CSV, the JSON and the chart images; false at the first
// file that cannot be written.
bool WriteResults(HeadlessWindow& face, const RunRecord& record, const std::filesystem::path& folder,
                  std::string& error) {
    if (!WriteTextFile(folder / LogFileName, JoinLines(face.LogLines()), error) ||
        !WriteTextFile(folder / CsvFileName, FormatCsv(record), error) ||
        !WriteTextFile(folder / JsonFileName, FormatJson(record), error)) {
        return false;
    }
    using Save = bool (WindowFace::*)(WindowChart, const std::string&, std::string&);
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

// One device's set-up and run, its files into folder.
struct DeviceRun {
    DeviceResult result;
    std::size_t deviceCount = 0;  // as the set-up found them
};

DeviceRun RunDevice(const CommandLine& commandLine, const ChosenDriver& driver, int number,
                    const std::filesystem::path& folder, std::FILE* out, std::FILE* progress) {
    DeviceRun run;
    run.result.folder = folder.filename().string();
    std::error_code folderError;
    std::filesystem::create_directories(folder, folderError);
    if (folderError) {
        std::fprintf(stderr, "veloria: cannot create the output folder %s: %s\n", folder.c_str(),
                     folderError.message().c_str());
        run.result.exitStatus = ExitFailure;
        return run;
    }
    ConsoleWindow face(out, progress);
    RunRecord record;
    {
        TFormMain form(face);
        form.SetDeviceNumber(number);
        form.FormCreate();
        for (const RunOption& option : RunOptions) {
            if (const auto& text = commandLine.*(option.value)) face.SetFieldText(option.field, *text);
        }
        face.SetVerifyMemory(commandLine.verify);
        // A run on a failed set-up could measure nothing; what it was asked
        // to do is recorded all the same.
        if (form.CudaSetup()) {
            std::fprintf(out, "Run: Memory Block Size %s bytes, Rounds %s, Estimated Bandwidth %s bytes / sec\n",
                         face.FieldText(WindowField::MemoryBlockSize).c_str(),
                         face.FieldText(WindowField::Rounds).c_str(),
                         face.FieldText(WindowField::EstimatedBandwidth).c_str());
            std::fflush(out);
            form.ButtonRunClick();
        } else {
            form.RecordRunParameters();
        }
        form.FormDestroy();
        record = form.Record();
        run.deviceCount = form.DeviceList().size();
    }
    record.driver = DescribeDriver(driver);
    run.result.record = record;

    std::string error;
    if (!WriteResults(face, record, folder, error)) {
        std::fprintf(stderr, "veloria: %s\n", error.c_str());
        run.result.exitStatus = ExitFailure;
        return run;
    }
    std::fprintf(out, "Results: %s\n", folder.c_str());
    const bool measured = AnyBlockMeasured(record);
    if (!record.setupSucceeded) {
        std::fprintf(stderr, "veloria: the set-up failed; see the log\n");
    } else if (!measured) {
        std::fprintf(stderr, "veloria: no memory block was measured; see the log\n");
    }
    if (!record.setupSucceeded || !measured) {
        run.result.exitStatus = ExitFailure;
        return run;
    }
    const bool faulty = std::any_of(record.blocks.begin(), record.blocks.end(),
                                    [](const BlockRecord& block) { return block.errors.value_or(0) > 0; });
    if (faulty) std::fprintf(stderr, "veloria: the memory check found errors; see the log\n");
    run.result.exitStatus = faulty ? ExitMemoryErrors : ExitSuccess;
    return run;
}

}  // namespace

int RunHeadless(const CommandLine& commandLine, const ChosenDriver& driver, std::FILE* out, std::FILE* progress) {
    std::error_code folderError;
    std::filesystem::create_directories(commandLine.output, folderError);
    if (folderError) {
        std::fprintf(stderr, "veloria: cannot create the output folder %s: %s\n", commandLine.output.c_str(),
                     folderError.message().c_str());
        return ExitFailure;
    }
    std::fprintf(out, "%s\n", DriverLine(driver).c_str());
    std::fflush(out);
    if (!cudadriver::CudaDriverLoaded) {
        std::fprintf(stderr, "veloria: the driver library could not be loaded: %s\n",
                     cudadriver::CudaDriverLoadError().c_str());
    }
    if (commandLine.device != AllDevices) {
        const int number = commandLine.device.empty() ? 0 : std::stoi(commandLine.device);
        return RunDevice(commandLine, driver, number, commandLine.output, out, progress).result.exitStatus;
    }
    // Every device in turn, each into a folder of its own; the first run
    // tells how many there are.
    std::vector<DeviceResult> results;
    std::size_t count = 1;
    for (std::size_t number = 0; number < count; ++number) {
        std::fprintf(out, "Device %zu\n", number);
        const std::string name = DeviceFolderPrefix + std::to_string(number);
        DeviceRun run =
            RunDevice(commandLine, driver, static_cast<int>(number), commandLine.output / name, out, progress);
        if (number == 0) count = std::max<std::size_t>(run.deviceCount, 1);
        results.push_back(std::move(run.result));
    }
    // Memory errors first: they are what a test of many GPUs looks for.
    const auto any = [&results](int status) {
        return std::any_of(results.begin(), results.end(),
                           [status](const DeviceResult& result) { return result.exitStatus == status; });
    };
    const int status = any(ExitMemoryErrors) ? ExitMemoryErrors : any(ExitFailure) ? ExitFailure : ExitSuccess;
    std::string error;
    if (!WriteTextFile(commandLine.output / SummaryFileName, FormatSummaryJson(results, status), error)) {
        std::fprintf(stderr, "veloria: %s\n", error.c_str());
        return ExitFailure;
    }
    std::fprintf(out, "Summary: %s\n", (commandLine.output / SummaryFileName).c_str());
    return status;
}
