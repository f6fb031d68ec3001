// "veloria report" over large fleets: each fleet is written to disk as the
// runs and the batch script write it (bandwidth.json per GPU, summary.json
// and slurm.json per node), then the report reads it in a child process of
// its own, which gives the wall time and the peak resident memory.
//   bench_fleet_report [scratch folder] [case ...]
// The fleets stay in the scratch folder (default /tmp/veloria-fleet-bench)
// and are written again only when missing; the cases are named as printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "busy_processes.h"
#include "fleet_report.h"
#include "node_record.h"
#include "report_command.h"
#include "result_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct FleetCase {
    const char* name;
    int nodes;
    int gpus;  // a node
    int blocks;
};
// What the largest fleet's report must keep within on this machine.
constexpr const char* GoalCase = "8000x640";
constexpr double GoalSeconds = 30;
constexpr double GoalMiB = 1024;

constexpr FleetCase Cases[] = {
    {"160x640", 20, 8, 640},
    {"1x195000", 1, 1, 195000},
    {"50x3008", 50, 1, 3008},
    {"8000x640", 1000, 8, 640},
};

// About 3 TB/s with a little noise. Every 97th GPU is slow as a whole,
// every 41st has scattered slow blocks, every 53rd a few throttled blocks
// and every 89th memory errors, so that the table, the charts' flagged lines
// and the legend all have something to show.
RunRecord DeviceRun(int gpu, int device, int blocks, const std::string& node) {
    RunRecord record;
    record.setupSucceeded = true;
    record.started = "2026-12-16T10:00:00Z";
    record.ended = "2026-12-16T10:20:00Z";
    record.device = DeviceRecord{device,
                                 "Bench GPU",
                                 80ull << 30,
                                 9,
                                 0,
                                 "GPU-" + node + "-" + std::to_string(device),
                                 "0000:" + std::to_string(device) + ":00.0"};
    record.memoryBlockCount = blocks;
    record.parameters = {128 << 20, 3, std::nullopt};
    GpuRecord gpuRecord;
    gpuRecord.available = true;
    gpuRecord.library = "libnvidia-ml.so.1";
    gpuRecord.matchedBy = "uuid";
    gpuRecord.memoryBusWidthBits = 5120;
    gpuRecord.maxMemoryClockMHz = 2619;
    gpuRecord.peakBandwidth = PeakBandwidth(gpuRecord.maxMemoryClockMHz, gpuRecord.memoryBusWidthBits);
    GpuHealth health;
    health.eccEnabled = true;
    health.eccCorrectedVolatile = 0;
    health.eccUncorrectedVolatile = 0;
    gpuRecord.before = health;
    gpuRecord.after = health;
    record.gpu = gpuRecord;
    const double scale = gpu % 97 == 5 ? 0.8 : 1.0;
    for (int number = 1; number <= blocks; ++number) {
        BlockRecord block;
        block.number = number;
        double bandwidth = 3.0e12 * scale * (1 + 0.01 * std::sin(number * 12.9898 + gpu));
        if (gpu % 41 == 7 && number % 7 == 3) bandwidth *= 0.5;
        block.bandwidth = bandwidth;
        block.overhead = 2097152;
        block.peakShare = bandwidth / *gpuRecord.peakBandwidth;
        block.memoryClockLowest = block.memoryClockHighest = 2619;
        block.smClockLowest = block.smClockHighest = 1980;
        block.temperatureHighest = 61;
        block.powerHighest = 512.5;
        block.clockEventReasons = gpu % 53 == 11 && number % 50 == 1 ? 0x4 : 0;
        block.powerViolation = block.thermalViolation = 0;
        block.eccCorrected = block.eccUncorrected = 0;
        block.gpuSamples = 3;
        if (gpu % 89 == 13) {
            block.errors = number % 60 == 2 ? 4 : 0;
        }
        block.roundMilliseconds = {0.09, 0.089, 0.09};
        record.blocks.push_back(std::move(block));
    }
    return record;
}

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The node's record as node-record writes it in a Slurm job.
std::string NodeRecord(const std::string& node, int job) {
    setenv("SLURMD_NODENAME", node.c_str(), 1);
    setenv("SLURM_JOB_ID", std::to_string(job).c_str(), 1);
    unsetenv("SLURM_ARRAY_JOB_ID");
    unsetenv("SLURM_ARRAY_TASK_ID");
    const int exitStatus = 0;
    return FormatNodeRecord("2026-12-16T10:00:00Z", "2026-12-16T10:20:00Z", &exitStatus);
}

// The fleet as the batch script lays it out, unless already written; in a
// child, so that the report's child does not start with its pages.
void MakeFleet(const FleetCase& fleet, const fs::path& folder) {
    const fs::path done = folder / ".complete";
    if (fs::exists(done)) return;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child != 0) {
        int status = 0;
        if (child > 0) waitpid(child, &status, 0);
        return;
    }
    fs::remove_all(folder);
    const Clock::time_point start = Clock::now();
    int gpu = 0;
    for (int n = 0; n < fleet.nodes; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "gpu%04d", n + 1);
        const fs::path node = folder / name;
        std::vector<DeviceResult> devices;
        for (int d = 0; d < fleet.gpus; ++d, ++gpu) {
            DeviceResult result;
            result.folder = "device-" + std::to_string(d);
            result.record = DeviceRun(gpu, d, fleet.blocks, name);
            Write(node / result.folder / JsonFileName, FormatJson(result.record));
            devices.push_back(std::move(result));
        }
        Write(node / SummaryFileName, FormatSummaryJson(devices, 0, DefaultPeakThreshold));
        Write(node / NodeRecordFileName, NodeRecord(name, 1000));
    }
    Write(done, "");
    std::printf("  (wrote %s in %.1f s)\n", fleet.name, std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    _exit(0);
}

// The seconds `cat` takes to read the files the report reads, a thousand
// to a process, to /dev/null.
double CatSeconds(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path().string());
    }
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    for (std::size_t first = 0; first < files.size(); first += 1000) {
        std::vector<char*> arguments{const_cast<char*>("cat")};
        for (std::size_t i = first; i < std::min(files.size(), first + 1000); ++i) arguments.push_back(files[i].data());
        arguments.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
            execvp("cat", arguments.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The report as the command line makes it, in a child, so that its peak
// memory is its own.
void MeasureReport(const FleetCase& fleet, const fs::path& folder, const fs::path& output) {
    fs::create_directories(output);
    const double cat = CatSeconds(folder);
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::FILE* table = std::fopen((output / "table.txt").c_str(), "w");
        const int status = RunReport({folder.string(), "--output", output.string()}, "veloria", table, stderr);
        std::fclose(table);
        _exit(status);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        std::printf("%-10s  could not run the report\n", fleet.name);
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const long long blocks = static_cast<long long>(fleet.nodes) * fleet.gpus * fleet.blocks;
    std::printf("%-10s  %6d GPUs  %9lld blocks  %8.2f s  %8.1f MiB peak  exit %d\n", fleet.name,
                fleet.nodes * fleet.gpus, blocks, seconds, mib, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (cat > 0)
        std::printf("%-10s  cat of the same files: %.2f s; the report took %.1f times as long\n", "", cat,
                    seconds / cat);
    if (std::string(fleet.name) == GoalCase) {
        std::printf("%-10s  time: %.2f of the %.0f s goal; memory: %.2f of the %.0f MiB goal\n", "",
                    seconds / GoalSeconds, GoalSeconds, mib / GoalMiB, GoalMiB);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int busy = bench::BusyCountFromArguments(argc, argv);
    const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/veloria-fleet-bench");
    std::vector<std::string> wanted(argv + std::min(argc, 2), argv + argc);
    std::printf(
        "veloria report: wall time and peak resident memory of the report process, %d busy processes beside it\n",
        busy);
    for (const FleetCase& fleet : Cases) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), fleet.name) == wanted.end()) continue;
        const fs::path folder = scratch / fleet.name;
        MakeFleet(fleet, folder);
        const bench::BusyProcesses beside(busy);
        MeasureReport(fleet, folder, scratch / (std::string(fleet.name) + "-report"));
    }
    return 0;
}
