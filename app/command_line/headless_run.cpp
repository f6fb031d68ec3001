#include "headless_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "block_summary.h"
#include "console_window.h"
#include "findings.h"
#include "fleet_report.h"
#include "html_report.h"
#include "log_file.h"
#include "measurement_engine.h"
#include "output_folder.h"
#include "prometheus.h"
#include "provenance.h"
#include "result_files.h"
#include "run_charts.h"
#include "run_listeners.h"
#include "run_time.h"
#include "size_text.h"
#include "unit_cuda_driver_api_version_015.h"
#include "verdict.h"
#include "whole_file.h"

namespace {

// A run stopped by a signal: the engine stops after the block in progress,
// or gives up on a driver call that does not return soon after it as hung;
// the signal's number decides the exit status. A second signal ends the
// program at once.
StopRequest StopBySignal;
std::atomic<int> StopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    if (!StopSignal.compare_exchange_strong(none, signal)) _exit(128 + signal);
    StopBySignal.Request();
}

// Installed for the run, the earlier handlers put back after it.
class StopSignals {
public:
    StopSignals() {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(Caught); ++i) sigaction(Caught[i], &action, &mEarlier[i]);
        // A closed standard output (| head) must not end the run: writes
        // to it fail instead, and the files are still written.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &mEarlierPipe);
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(Caught); ++i) sigaction(Caught[i], &mEarlier[i], nullptr);
        sigaction(SIGPIPE, &mEarlierPipe, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    static constexpr int Caught[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction mEarlier[std::size(Caught)]{};
    struct sigaction mEarlierPipe {};
};

int StoppedStatus() { return StopSignal.load() == SIGINT ? ExitInterrupted : ExitTerminated; }

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
    }
    return "a signal";
}

// The log file, as the engine reports, written at each block's end and
// wherever the run may stop.
class LogFileListener : public RunListener {
public:
    explicit LogFileListener(LogFile& file) : mFile(file) {}
    void OnLogLine(const std::string& line) override { mFile.Append(line); }
    void OnFlush() override { mFile.Flush(); }

private:
    LogFile& mFile;
};

// The console's lines held back go out with the log's, after them.
class ConsoleFlushListener : public RunListener {
public:
    explicit ConsoleFlushListener(ConsoleWindow& console) : mConsole(console) {}
    void OnFlush() override { mConsole.Flush(); }

private:
    ConsoleWindow& mConsole;
};

// Writes the CSV, the JSON and the chart images (the log is written as the
// run goes), the charts made from the record with the title the console
// kept; false at the first file that cannot be written.
bool WriteResults(DeviceResult& result, const std::vector<std::string>& titleLines, const std::filesystem::path& folder,
                  std::string& error) {
    const RunRecord& record = result.record;
    const auto json = [&record](const PieceWriter& write) { return WriteJson(record, write); };
    if (!WriteWholeFile(folder / CsvFileName, FormatCsv(record), error) ||
        !WriteWholeFileInPieces(folder / JsonFileName, json, error)) {
        return false;
    }
    result.written = true;
    // Each chart is drawn once for all its files; the bitmap writer takes its
    // format from the file name.
    using charts::ChartFileKind;
    const auto path = [&folder](const char* name) { return (folder / name).string(); };
    const struct {
        WindowChart chart;
        std::vector<charts::ChartFileRequest> files;
    } images[] = {
        {WindowChart::Bandwidth,
         {{ChartFileKind::Bitmap, path(BitmapFileName)},
          {ChartFileKind::Metafile, path(MetafileFileName)},
          {ChartFileKind::Bitmap, path(BandwidthPngFileName)}}},
        {WindowChart::Overhead, {{ChartFileKind::Bitmap, path(OverheadPngFileName)}}},
    };
    for (const auto& image : images) {
        if (!charts::SaveRunChart(image.chart, record, titleLines, image.files, error)) return false;
    }
    return true;
}

// What the command line needs of the set-up beyond the record.
class SetupOutcome : public RunListener {
public:
    void OnSetupFinished(const SetupFinished& event) override {
        mDeviceCount = event.deviceList.size();
        mGpu = event.gpu;
    }
    std::size_t DeviceCount() const { return mDeviceCount; }
    const std::optional<GpuRecord>& Gpu() const { return mGpu; }

private:
    std::size_t mDeviceCount = 0;
    std::optional<GpuRecord> mGpu;
};

// One device's set-up and run, its files into folder.
struct DeviceRun {
    DeviceResult result;
    std::size_t deviceCount = 0;  // as the set-up found them
    bool hung = false;
};

DeviceRun RunDevice(const CommandLine& commandLine, const ChosenDriver& driver, int number,
                    const std::filesystem::path& folder, std::FILE* out, std::FILE* progress) {
    DeviceRun run;
    run.result.folder = folder.filename().string();
    // The output folder itself was checked before any device; a device's
    // folder is made under its lock.
    std::string folderError;
    if (folder != commandLine.output && !PrepareInnerFolder(folder, folderError)) {
        std::fprintf(stderr, "veloria: %s\n", folderError.c_str());
        run.result.exitStatus = ExitFailure;
        return run;
    }
    LogFile log(folder);
    if (!log.Error().empty()) {
        std::fprintf(stderr, "veloria: %s\n", log.Error().c_str());
        run.result.exitStatus = ExitFailure;
        return run;
    }
    ConsoleWindow face(out, progress);
    FaceListener faceEvents(face);
    RunRecorder recorder;
    SetupOutcome setup;
    LogFileListener logEvents(log);
    ConsoleFlushListener consoleEvents(face);
    // The log file first, and flushed before the console: a block shown
    // whole on the console is in it.
    auto engine = std::make_unique<MeasurementEngine>(
        std::vector<RunListener*>{&logEvents, &faceEvents, &recorder, &setup, &consoleEvents}, StopBySignal);
    const RunSettings& settings = commandLine.run;
    // The set-up's calls are bounded as the run's are.
    if (settings.timeoutSeconds) engine->BoundCalls(*settings.timeoutSeconds);
    engine->Setup(number);
    engine->WaitUntilIdle();
    const bool setUp = engine->CudaSetup();
    // A stop during the set-up comes before the device's run: it is not run.
    run.result.notRun = setUp && StopBySignal.Requested();
    if (setUp && !StopBySignal.Requested() && !engine->Hung()) {
        // Said once, before the run: whether the blocks get the GPU's own readings.
        if (const auto& gpu = setup.Gpu()) std::fprintf(out, "%s\n", GpuReadingsText(*gpu).c_str());
        const std::int64_t estimate = settings.estimatedBandwidth.value_or(engine->EstimatedBandwidth());
        std::fprintf(out,
                     "Run: Memory Block Size %d bytes (%s), Rounds %d, Estimated Bandwidth %lld bytes / sec (%s)\n",
                     settings.memoryBlockSize, SizeText(settings.memoryBlockSize).c_str(), settings.rounds,
                     static_cast<long long>(estimate), BandwidthText(static_cast<double>(estimate)).c_str());
        std::fflush(out);
        engine->Run(settings);
        engine->WaitUntilIdle();
    } else {
        // A run on a failed set-up could measure nothing; what it was asked
        // to do is recorded all the same.
        recorder.SetParameters(RunParameters{settings.memoryBlockSize, settings.rounds,
                                             settings.estimatedBandwidth.value_or(engine->EstimatedBandwidth())});
    }
    run.hung = engine->Hung();
    run.result.record = recorder.Snapshot();
    run.result.record.driver = DescribeDriver(driver);
    const RunRecord& record = run.result.record;
    run.deviceCount = setup.DeviceCount();
    std::string hang;
    if (run.hung) hang = record.end ? record.end->reason : "the device hung";

    // The other files even when the log could not be written whole (a full
    // disk); the log's failure is said after theirs, once the tear-down's
    // lines are in it.
    std::string error;
    const bool written = WriteResults(run.result, face.TitleLines(), folder, error);
    if (!written) {
        std::fprintf(stderr, "veloria: %s\n", error.c_str());
    } else if (log.Error().empty()) {
        if (record.end && record.end->seconds) {
            std::string line = "Run time: " + DurationText(*record.end->seconds);
            if (record.plan && record.plan->estimatedSeconds)
                line += " (estimated " + DurationText(*record.plan->estimatedSeconds) + ")";
            if (record.plan && record.plan->durationSeconds)
                line += ", " + std::to_string(record.end->passes) + " passes";
            std::fprintf(out, "%s\n", line.c_str());
        }
        std::fprintf(out, "Results: %s\n", folder.c_str());
        std::fflush(out);
    }
    // The files come before the tear-down, so that a hang in it loses none.
    if (!run.hung) {
        engine->Teardown();
        engine->ReleaseGpu();
        engine->WaitUntilIdle();
        if (engine->Hung()) {
            run.hung = true;
            const RunRecord ended = recorder.Snapshot();
            hang = ended.end ? ended.end->reason : "the device hung";
        }
    }
    if (run.hung) {
        run.result.hang = hang;
        // Its thread is stuck in the driver and may come back at any time:
        // the engine stays for it, and the program ends without it.
        static_cast<void>(engine.release());
        std::fprintf(stderr, "veloria: %s\n", hang.c_str());
    } else {
        engine.reset();
    }
    if (!log.Finish()) std::fprintf(stderr, "veloria: %s\n", log.Error().c_str());
    if (!written || !log.Error().empty()) {
        run.result.exitStatus = ExitFailure;
        return run;
    }
    if (record.end && record.end->outcome == RunOutcome::Stopped) {
        std::fprintf(stderr, "veloria: stopped by %s at memory block %d; the files hold the blocks measured\n",
                     SignalName(StopSignal.load()), record.end->atBlock.value_or(0));
        run.result.exitStatus = StoppedStatus();
        return run;
    }
    if (run.hung) {
        // A signal during the hang is what ended the wait.
        run.result.exitStatus = StopBySignal.Requested() ? StoppedStatus() : ExitFailure;
        return run;
    }
    const bool measured = AnyBlockMeasured(record);
    if (record.end && record.end->blockSizeRefused) {
        // Another block size would do: the command line is what is wrong.
        std::fprintf(stderr, "veloria: --block-size %d: %s\n", settings.memoryBlockSize, record.end->reason.c_str());
        run.result.exitStatus = ExitUsage;
        return run;
    }
    if (!record.setupSucceeded) {
        if (run.deviceCount > 0 && static_cast<std::size_t>(number) >= run.deviceCount) {
            std::fprintf(stderr, "veloria: there is no device %d; the driver offers %zu (0 to %zu)\n", number,
                         run.deviceCount, run.deviceCount - 1);
        } else {
            std::fprintf(stderr, "veloria: the set-up of device %d failed; see %s\n", number,
                         (folder / LogFileName).c_str());
        }
    } else if (!measured && !run.result.notRun) {
        const std::string why = record.end && !record.end->reason.empty() ? ": " + record.end->reason : "";
        std::fprintf(stderr, "veloria: no memory block was measured%s; see the log\n", why.c_str());
    }
    if (StopBySignal.Requested()) {
        run.result.exitStatus = StoppedStatus();
        return run;
    }
    if (!record.setupSucceeded || !measured) {
        run.result.exitStatus = ExitFailure;
        return run;
    }
    // The status is the findings', as the report judges the same result.
    const std::vector<Finding> findings =
        DeviceFindings(record, SummarizeBlocks(record.blocks), record.plan && record.plan->verify,
                       {commandLine.peakThreshold, commandLine.variationThreshold});
    if (HasFinding(findings, FindingKind::MemoryErrors))
        std::fprintf(stderr, "veloria: the memory check found errors; see the log\n");
    for (const Finding& finding : SoakFindings(record.blocks, commandLine.variationThreshold))
        std::fprintf(stderr, "veloria: %s\n", FindingText(finding, NamedBlocksOnTerminal).c_str());
    // The GPU's own count: a corrected error reads right, yet shows a weak cell.
    const std::int64_t eccErrors = EccErrorsDuringRun(record).value_or(0);
    if (eccErrors > 0) {
        std::fprintf(stderr, "veloria: the GPU counted %lld ECC errors during the run; see the log\n",
                     static_cast<long long>(eccErrors));
    }
    // Blocks left out: said whatever else the run found, though memory
    // errors decide the status.
    for (const CoverageLoss& loss : CoverageLosses(record))
        std::fprintf(stderr, "veloria: %s\n", CoverageLossText(loss, record.memoryBlockCount.value_or(0)).c_str());
    run.result.exitStatus = ExitStatusOf(findings);
    // An ECC error counted between the blocks is still this GPU's memory
    // failing: the GPU's count over the run decides as the blocks' would.
    if (eccErrors > 0 && run.result.exitStatus != ExitFailure) run.result.exitStatus = ExitMemoryErrors;
    return run;
}

// The node the metrics name: the Slurm node's name, else the host's up to
// its first dot, as the batch script names the node's folder.
std::string NodeName() {
    if (const char* slurm = std::getenv("SLURMD_NODENAME"); slurm != nullptr && *slurm != '\0') return slurm;
    const std::string host = HostName();
    return host.substr(0, host.find('.'));
}

// The run's devices as the report makes its rows of the files the run
// wrote: a device whose result file was written by its result, one whose
// file is missing by what the summary (when written) says of it; each with
// the run's exit status and this program as the writer of its file. A run
// that wrote no result still has a row for its status; a run of one device
// names it even where its set-up could not.
FleetReport RunFleetReport(const CommandLine& commandLine, const std::vector<DeviceResult>& results, bool deviceFolders,
                           bool summaryWritten, int status, std::optional<int> device) {
    FleetReport report;
    report.folder = commandLine.output;
    report.thresholds.peak = commandLine.peakThreshold;
    report.thresholds.variation = commandLine.variationThreshold;
    for (const DeviceResult& result : results) {
        // One device's files stand in the output folder itself.
        const std::filesystem::path file =
            deviceFolders ? std::filesystem::path(result.folder) / JsonFileName : std::filesystem::path(JsonFileName);
        if (result.notRun && (result.written || summaryWritten)) {
            report.rows.push_back(NotRunDeviceRow(result.record, deviceFolders ? result.folder : "",
                                                  result.written ? file.generic_string() : SummaryFileName,
                                                  report.thresholds));
        } else if (result.written) {
            report.rows.push_back(DeviceResultRow(result.record, file, report.thresholds));
        } else if (summaryWritten) {
            report.rows.push_back(ListedDeviceRow(result.record, SummaryFileName, report.thresholds));
        }
    }
    FinishFleetReport(report);
    if (report.rows.empty()) report.rows.emplace_back();
    for (FleetRow& row : report.rows) {
        row.node = NodeName();
        row.exitStatus = status;
        if (!row.device) row.device = device;
        row.provenance.writer = WriterRecord{ProgramVersion(), ProgramCommit(), HostName()};
    }
    return report;
}

// The run's metrics and its page, each when asked for; a failure is told as
// the other files' are, false then.
bool WriteRunReport(const CommandLine& commandLine, const FleetReport& report, std::FILE* out) {
    std::string error;
    if (commandLine.prometheus) {
        std::vector<std::string> warnings;
        const std::string metrics = FormatPrometheus(report, {commandLine.prometheusBlocks}, &warnings);
        for (const std::string& warning : warnings) std::fprintf(stderr, "veloria: warning: %s\n", warning.c_str());
        if (!WriteWholeFile(*commandLine.prometheus, metrics, error)) {
            std::fprintf(stderr, "veloria: %s\n", error.c_str());
            return false;
        }
        std::fprintf(out, "Metrics: %s\n", commandLine.prometheus->c_str());
        std::fflush(out);
    }
    if (commandLine.html) {
        if (!WriteWholeFile(*commandLine.html, FormatFleetHtml(report, HtmlPageKind::Run), error)) {
            std::fprintf(stderr, "veloria: %s\n", error.c_str());
            return false;
        }
        std::fprintf(out, "Page: %s\n", commandLine.html->c_str());
        std::fflush(out);
    }
    return true;
}

// The last lines of the run, on the console whatever else it leaves out.
void PrintVerdict(const FleetReport& report, int status, bool namesDevices, std::FILE* verdict) {
    for (const std::string& line : VerdictLines(report, status, namesDevices))
        std::fprintf(verdict, "%s\n", line.c_str());
    std::fflush(verdict);
}

// A stream's writes that go nowhere.
const cookie_io_functions_t DiscardingWrites{
    .read = nullptr,
    .write = [](void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); },
    .seek = nullptr,
    .close = nullptr,
};

// A hung device leaves a thread in the driver: the program ends here,
// without running the exit code that would wait for it or unload the
// driver under it.
[[noreturn]] void EndAfterHang(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// The longest path the run writes under its folder: a device's folder, a
// file and the name of the file while it is written. Measured before the
// run, so that a path the system cannot open does not fail after it.
std::string PathTooLong(const CommandLine& commandLine) {
    constexpr std::size_t TemporaryNameLength = 32;
    std::size_t longestName = 0;
    for (const char* name : {LogFileName, CsvFileName, JsonFileName, BandwidthPngFileName, OverheadPngFileName,
                             BitmapFileName, MetafileFileName, SummaryFileName})
        longestName = std::max(longestName, std::strlen(name));
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(commandLine.output, error);
    const std::size_t longest = folder.native().size() + (commandLine.allDevices ? std::strlen("/device-999") : 0) + 1 +
                                longestName + TemporaryNameLength;
    if (longest < PATH_MAX) return "";
    return "--output is too long: the files in it would have paths of up to " + std::to_string(longest) +
           " characters, and the system opens paths of at most " + std::to_string(PATH_MAX - 1) +
           "; choose a shorter folder";
}

}  // namespace

int RunHeadless(const CommandLine& commandLine, const ChosenDriver& driver, std::FILE* console, std::FILE* progress) {
    // --quiet: everything but the verdict goes nowhere; errors still go to
    // standard error.
    std::FILE* const verdict = console;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> discard(
        commandLine.quiet ? fopencookie(nullptr, "w", DiscardingWrites) : nullptr, &std::fclose);
    std::FILE* const out = discard ? discard.get() : console;
    if (commandLine.quiet) progress = nullptr;
    if (const std::string tooLong = PathTooLong(commandLine); !tooLong.empty()) {
        std::fprintf(stderr, "veloria: %s\n", tooLong.c_str());
        return ExitUsage;
    }
    const StopSignals stopSignals;
    // A folder that cannot be written fails now, not after the run; and one
    // run at a time writes into it.
    std::string folderError;
    if (!PrepareOutputFolder(commandLine.output, folderError)) {
        std::fprintf(stderr, "veloria: %s\n", folderError.c_str());
        return ExitFailure;
    }
    const std::optional<OutputFolderLock> lock = OutputFolderLock::Acquire(commandLine.output, folderError);
    if (!lock) {
        std::fprintf(stderr, "veloria: %s\n", folderError.c_str());
        return ExitFailure;
    }
    std::fprintf(out, "%s\n", DriverLine(driver).c_str());
    std::fflush(out);
    if (!cudadriver::CudaDriverLoaded) {
        std::fprintf(stderr, "veloria: the driver library could not be loaded: %s\n",
                     cudadriver::CudaDriverLoadError().c_str());
    }
    if (!commandLine.allDevices) {
        const int number = commandLine.device;
        const DeviceRun run = RunDevice(commandLine, driver, number, commandLine.output, out, progress);
        int status = run.result.exitStatus;
        const FleetReport report = RunFleetReport(commandLine, {run.result}, false, false, status, number);
        if ((commandLine.prometheus || commandLine.html) && !WriteRunReport(commandLine, report, out))
            status = ExitFailure;
        PrintVerdict(report, status, false, verdict);
        if (run.hung) EndAfterHang(status);
        return status;
    }
    // Every device in turn, each into a folder of its own; the first run
    // tells how many there are. A stop ends the sequence; the devices not
    // reached are listed as not run.
    std::vector<DeviceResult> results;
    std::size_t count = 1;
    bool hung = false;
    for (std::size_t number = 0; number < count; ++number) {
        const std::string name = DeviceFolderPrefix + std::to_string(number);
        if (StopBySignal.Requested() || hung) {
            DeviceResult skipped;
            skipped.folder = name;
            skipped.notRun = true;
            skipped.exitStatus = hung ? ExitFailure : StoppedStatus();
            results.push_back(std::move(skipped));
            continue;
        }
        std::fprintf(out, "Device %zu\n", number);
        DeviceRun run =
            RunDevice(commandLine, driver, static_cast<int>(number), commandLine.output / name, out, progress);
        if (number == 0) count = std::max<std::size_t>(run.deviceCount, 1);
        hung = run.hung;
        results.push_back(std::move(run.result));
    }
    // Memory errors first: they are what a test of many GPUs looks for; then
    // a device not measured at all, then one measured in part.
    const auto any = [&results](int status) {
        return std::any_of(results.begin(), results.end(),
                           [status](const DeviceResult& result) { return result.exitStatus == status; });
    };
    int status = ExitSuccess;
    for (const int worse : {ExitIncompleteCoverage, ExitFailure, ExitMemoryErrors})
        if (any(worse)) status = worse;
    if (hung) status = ExitFailure;
    if (StopBySignal.Requested()) status = StoppedStatus();
    std::string error;
    const bool summaryWritten = WriteWholeFile(
        commandLine.output / SummaryFileName,
        FormatSummaryJson(results, status, commandLine.peakThreshold, commandLine.variationThreshold), error);
    if (!summaryWritten) {
        std::fprintf(stderr, "veloria: %s\n", error.c_str());
        status = ExitFailure;
    } else {
        std::fprintf(out, "Summary: %s\n", (commandLine.output / SummaryFileName).c_str());
    }
    const FleetReport report = RunFleetReport(commandLine, results, true, summaryWritten, status, std::nullopt);
    if ((commandLine.prometheus || commandLine.html) && !WriteRunReport(commandLine, report, out)) status = ExitFailure;
    PrintVerdict(report, status, true, verdict);
    if (hung) EndAfterHang(status);
    return status;
}
