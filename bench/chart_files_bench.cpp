// The charts with many blocks. First the four chart files a headless run
// writes (Bandwidth.bmp, .wmf, .png, Overhead.png) for 3,008, 12,032 and
// 48,000 blocks: each chart built once for all its files, beside building it
// anew for each file. Then the window's cost per added block (both charts'
// points and the repaint, as a run adds them) over the first and the last
// blocks of a 12,000-block run, on the offscreen platform.
#include <QApplication>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chart_files.h"
#include "chart_look.h"
#include "headless_window.h"
#include "main_window.h"
#include "run_constants.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A bandwidth around 40 GB/s with a little noise, a slow region, one slow
// and one faulty block; an overhead of 2 MiB with a few larger; the GPU's
// memory clock, down over the slow region, and a temperature that wavers by
// a degree, as the GPU's readings give them on axes of their own.
struct Block {
    double bandwidth;
    double overhead;
    ChartColour colour;
};
Block BlockAt(int number, int count) {
    const double noise = std::sin(number * 12.9898) * 4e8;
    double bandwidth = 4e10 + noise;
    if (number > count / 2 && number <= count / 2 + count / 100) bandwidth *= 0.6;
    if (number == count / 3) bandwidth *= 0.3;
    const double overhead = number % 97 == 0 ? 4194304 : 2097152;
    return {bandwidth, overhead, number == count / 4 ? ErrorColour : SeriesOwnColour};
}

void Fill(HeadlessWindow& face, int count) {
    face.AddTitleLine(WindowChart::Bandwidth, "Device: Bench Device");
    face.AddTitleLine(WindowChart::Bandwidth, "Memory Blocks:" + std::to_string(count));
    const int bandwidth = face.NewSeries(WindowChart::Bandwidth);
    const int overhead = face.NewSeries(WindowChart::Overhead);
    const int clock = face.NewSideSeries(WindowChart::Bandwidth, bandwidth, "Memory Clock (MHz)", "Memory clock");
    const int temperature = face.NewSideSeries(WindowChart::Bandwidth, bandwidth, "Temperature (C)", "Temperature");
    for (int number = 1; number <= count; ++number) {
        const Block block = BlockAt(number, count);
        const std::string label = std::to_string(number);
        face.AddXY(WindowChart::Overhead, overhead, number, block.overhead, label, SeriesOwnColour);
        face.AddXY(WindowChart::Bandwidth, bandwidth, number, block.bandwidth, label, block.colour);
        const bool slow = number > count / 2 && number <= count / 2 + count / 100;
        face.AddSideXY(WindowChart::Bandwidth, clock, number, slow ? 625 : 1250);
        face.AddSideXY(WindowChart::Bandwidth, temperature, number, 58 + (number * 7919 % 3) - 1);
    }
}

bool WriteFiles(HeadlessWindow& face, const std::filesystem::path& folder, bool once, std::string& error) {
    const std::string bmp = (folder / BitmapFileName).string(), wmf = (folder / MetafileFileName).string(),
                      png = (folder / BandwidthPngFileName).string(),
                      overhead = (folder / OverheadPngFileName).string();
    if (once) {
        using charts::ChartFileKind;
        return face.SaveChartFiles(
                   WindowChart::Bandwidth,
                   {{ChartFileKind::Bitmap, bmp}, {ChartFileKind::Metafile, wmf}, {ChartFileKind::Bitmap, png}},
                   error) &&
               face.SaveChartFiles(WindowChart::Overhead, {{ChartFileKind::Bitmap, overhead}}, error);
    }
    return face.SaveChartToBitmapFile(WindowChart::Bandwidth, bmp, error) &&
           face.SaveChartToMetafile(WindowChart::Bandwidth, wmf, error) &&
           face.SaveChartToBitmapFile(WindowChart::Bandwidth, png, error) &&
           face.SaveChartToBitmapFile(WindowChart::Overhead, overhead, error);
}

bool BenchFiles(const std::filesystem::path& folder) {
    std::printf("chart files (Bandwidth.bmp, .wmf, .png, Overhead.png):\n");
    std::printf("  %8s  %14s  %16s  %s\n", "blocks", "built once (s)", "built per file (s)", "Bandwidth.png size");
    for (const int count : {3008, 12032, 48000}) {
        HeadlessWindow face;
        Fill(face, count);
        std::string error;
        Clock::time_point start = Clock::now();
        if (!WriteFiles(face, folder, true, error)) {
            std::fprintf(stderr, "cannot write the charts: %s\n", error.c_str());
            return false;
        }
        const double once = Seconds(Clock::now() - start);
        start = Clock::now();
        if (!WriteFiles(face, folder, false, error)) {
            std::fprintf(stderr, "cannot write the charts: %s\n", error.c_str());
            return false;
        }
        const double perFile = Seconds(Clock::now() - start);
        const QSize size = charts::FileSize(count);
        std::printf("  %8d  %14.3f  %16.3f  %dx%d\n", count, once, perFile, size.width(), size.height());
    }
    return true;
}

void BenchWindow() {
    constexpr int Count = 12000;
    constexpr int Sample = 500;
    // Where in the run the cost per block is taken: the first blocks, and
    // stretches further on up to the last.
    constexpr int Starts[] = {1, 1001, 3001, 6001, Count - Sample + 1};
    // No driver: the window's set-up stops at its first step.
    cudadriver::ResetCudaDriverBinding();
    MainWindow window;
    window.show();
    const int bandwidth = window.NewSeries(WindowChart::Bandwidth);
    const int overhead = window.NewSeries(WindowChart::Overhead);
    std::vector<Clock::duration> spent(std::size(Starts));
    for (int number = 1; number <= Count; ++number) {
        const Block block = BlockAt(number, Count);
        const std::string label = std::to_string(number);
        const Clock::time_point start = Clock::now();
        window.ShowProgress(RunProgress{number, Count, 1, 1, std::nullopt, std::nullopt});
        window.AddXY(WindowChart::Overhead, overhead, number, block.overhead, label, SeriesOwnColour);
        window.AddXY(WindowChart::Bandwidth, bandwidth, number, block.bandwidth, label, block.colour);
        window.Repaint();
        const Clock::duration taken = Clock::now() - start;
        for (std::size_t i = 0; i < std::size(Starts); ++i) {
            if (number >= Starts[i] && number < Starts[i] + Sample) spent[i] += taken;
        }
    }
    std::printf("window, %d blocks, cost per added block (both charts' points, progress and repaint):\n", Count);
    for (std::size_t i = 0; i < std::size(Starts); ++i) {
        std::printf("  blocks %5d-%5d: %.3f ms\n", Starts[i], Starts[i] + Sample - 1, Seconds(spent[i]) * 1e3 / Sample);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // "window" or "files" runs only that part; "files <folder>" keeps the
    // files there, for a look at them.
    const std::string only = argc > 1 ? argv[1] : "";
    const bool keep = argc > 2;
    std::string pattern = (std::filesystem::temp_directory_path() / "veloria-chart-bench-XXXXXX").string();
    const std::filesystem::path folder = keep ? std::filesystem::path(argv[2]) : mkdtemp(pattern.data());
    const bool written = only == "window" || BenchFiles(folder);
    if (!keep) std::filesystem::remove_all(folder);
    if (!written) return 1;
    if (only != "files") BenchWindow();
    return 0;
}
