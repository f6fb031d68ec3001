// What a headless run costs beside its timed kernels, on the software
// device, through the command line's own run (log, console, result files):
//   - a run of many small blocks (64 KiB, the device's allocation granule,
//     one round): the time per block outside the kernel, from the run's
//     clock and the kernels' intervals in bandwidth.json, against 0.1 ms;
//   - the default run (1 GiB device, 128 MiB blocks): the share of its wall
//     time, from the "Run:" line to the "Results:" line, outside the timed
//     kernels, against 1%.
// Each run is a child process of its own, as the software device reads its
// settings when it loads. By default two busy processes spin beside the
// runs, as other work on a shared node would.
// Usage: bench_headless_run [--no-load] [--blocks N]
//   --blocks: the many-block run's blocks (default 10000: the cost per
//             block is the same from the first thousand to the last, and
//             the run with its files takes well under a minute here; 48000
//             for the run the goal names, a few minutes)
//   --no-load: no busy processes beside the runs
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "busy_processes.h"
#include "command_line.h"
#include "driver_choice.h"
#include "headless_run.h"
#include "integer_text.h"
#include "measurement_engine.h"
#include "run_constants.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double BlockGoalMilliseconds = 0.1;
constexpr double WallGoalShare = 0.01;
constexpr long SmallBlock = 65536;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The console as a file, written as the program writes its standard output,
// with the times of the lines the bench looks for.
struct Console {
    int descriptor = -1;
    std::optional<Clock::time_point> runLine;      // "Run: ..."
    std::optional<Clock::time_point> resultsLine;  // "Results: ..."
};

ssize_t WriteConsole(void* cookie, const char* bytes, std::size_t size) {
    auto& console = *static_cast<Console*>(cookie);
    const Clock::time_point now = Clock::now();
    const std::string_view text(bytes, size);
    // A write holds whole lines: each marker starts one.
    const auto starts = [&text](std::string_view marker) {
        return text.starts_with(marker) || text.find("\n" + std::string(marker)) != std::string_view::npos;
    };
    if (!console.runLine && starts("Run: ")) console.runLine = now;
    if (starts("Results: ")) console.resultsLine = now;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(console.descriptor, bytes + done, size - done);
        if (written <= 0) return -1;
        done += static_cast<std::size_t>(written);
    }
    return static_cast<ssize_t>(size);
}

struct Figures {
    long blocks = 0;
    double kernelMs = 0;  // the timed launches' intervals
    double runMs = 0;     // the run's clock, first block to last
    double wallMs = 0;    // "Run:" to "Results:"
};

// The run in this process; false (told) when it did not go through.
bool RunOnce(const std::vector<std::string>& arguments, const fs::path& output, Figures& figures) {
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    if (!parsed.commandLine) {
        std::fprintf(stderr, "bench: %s\n", parsed.error.c_str());
        return false;
    }
    const CommandLine& commandLine = *parsed.commandLine;
    const ChosenDriver driver = StartChosenDriver(commandLine.driver);
    ChooseNvmlLibrary(ChosenNvml(driver, commandLine.nvml));
    Console console;
    console.descriptor = ::open((output.parent_path() / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    cookie_io_functions_t io{};
    io.write = WriteConsole;
    std::FILE* out = fopencookie(&console, "w", io);
    const int status = RunHeadless(commandLine, driver, out, nullptr);
    std::fclose(out);
    ::close(console.descriptor);
    if (status != 0 || !console.runLine || !console.resultsLine) {
        std::fprintf(stderr, "bench: the run ended with status %d; see %s\n", status, (output / LogFileName).c_str());
        return false;
    }
    figures.wallMs = Milliseconds(*console.resultsLine - *console.runLine);
    std::ostringstream text;
    text << std::ifstream(output / JsonFileName).rdbuf();
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(text.str())).object();
    const QJsonArray blocks = json["blocks"].toArray();
    figures.blocks = blocks.size();
    for (const auto& block : blocks) {
        for (const auto& ms : block.toObject()["round_milliseconds"].toArray()) figures.kernelMs += ms.toDouble();
    }
    figures.runMs = json["run"].toObject()["run_seconds"].toDouble() * 1000;
    return figures.blocks > 0;
}

// Runs the arguments in a child process with the software device set up by
// settings; its figures come back through a pipe.
std::optional<Figures> RunChild(const std::vector<std::pair<const char*, std::string>>& settings,
                                std::vector<std::string> arguments, const fs::path& folder) {
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
        const fs::path output = folder / "results";
        arguments.insert(arguments.end(), {"--output", output.string()});
        Figures figures;
        const bool ran = RunOnce(arguments, output, figures);
        if (ran) static_cast<void>(write(channel[1], &figures, sizeof figures));
        _exit(ran ? 0 : 1);
    }
    close(channel[1]);
    Figures figures;
    const bool got = read(channel[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got) return std::nullopt;
    return figures;
}

bool NumberOption(int argc, char** argv, int& i, const char* name, long& value) {
    if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return false;
    return ParseInteger(argv[++i], value) && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int busy = bench::BusyCountFromArguments(argc, argv);
    long blocks = 10000;
    for (int i = 1; i < argc; ++i) {
        if (!NumberOption(argc, argv, i, "--blocks", blocks)) {
            std::fprintf(stderr, "usage: %s [--no-load] [--blocks N]\n", argv[0]);
            return 2;
        }
    }
    char scratchName[] = "/tmp/veloria-bench-XXXXXX";
    if (mkdtemp(scratchName) == nullptr) return 1;
    const fs::path scratch = scratchName;
    const std::vector<std::string> common{"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--nvml",
                                          VELORIA_SOFTGPU_NVML_PATH};
    std::printf("%d busy processes beside the runs\n", busy);
    std::fflush(stdout);
    int status = 0;
    {
        const bench::BusyProcesses spinners(busy);

        // Blocks of one granule each, on a device that holds them beside its context.
        std::vector<std::string> many = common;
        many.insert(many.end(), {"--block-size", std::to_string(SmallBlock), "--rounds", "1", "--estimate", "1048576"});
        const std::string memory = std::to_string(blocks * SmallBlock / 1048576 + 64) + "M";
        fs::create_directory(scratch / "many");
        const std::optional<Figures> small =
            RunChild({{"VELORIA_SOFTGPU_MEMORY_SIZE", memory}, {"VELORIA_SOFTGPU_GRANULARITY", "65536"}}, many,
                     scratch / "many");
        if (small) {
            const double perBlock = (small->runMs - small->kernelMs) / static_cast<double>(small->blocks);
            std::printf(
                "many-block run: %ld blocks of %ld bytes, blocks %.0f ms, kernels %.0f ms; "
                "before and after the blocks (files included) %.0f ms\n",
                small->blocks, SmallBlock, small->runMs, small->kernelMs, small->wallMs - small->runMs);
            std::printf("outside the kernel per block: %.3f ms = %.2f of the %.1f ms goal\n", perBlock,
                        perBlock / BlockGoalMilliseconds, BlockGoalMilliseconds);
        } else {
            status = 1;
        }
        std::fflush(stdout);

        fs::create_directory(scratch / "default");
        const std::optional<Figures> whole = RunChild({}, common, scratch / "default");
        if (whole) {
            const double share = (whole->wallMs - whole->kernelMs) / whole->wallMs;
            std::printf("default run: %ld blocks, wall %.0f ms (run %.0f ms), kernels %.0f ms\n", whole->blocks,
                        whole->wallMs, whole->runMs, whole->kernelMs);
            std::printf("outside the timed kernels: %.2f%% of the wall time = %.2f of the %.0f%% goal\n", share * 100,
                        share / WallGoalShare, WallGoalShare * 100);
        } else {
            status = 1;
        }
    }
    std::error_code error;
    fs::remove_all(scratch, error);
    return status;
}
