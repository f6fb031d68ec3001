// The default bandwidth run, as the headless command line makes it, on the
// software device. After each block's bandwidth point the plain host read
// loop reads a host block of the same size on as many threads as the device
// uses (the best of a few), so that each block's figure stands beside the
// host's in the same run.
// Then the run's wall time (the host loops taken out) against the sum of its
// timed kernel intervals: allocation, logging and charting are the rest.
// The software device's settings come from the environment as usual, e.g.
// VELORIA_SOFTGPU_SLOW_REGION=384M:128M:4.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UnitMain.h"
#include "headless_window.h"
#include "host_read_loop.h"
#include "integer_text.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

using Clock = std::chrono::steady_clock;

// The host loop reads its block HostPasses times, best of HostRounds.
constexpr unsigned HostPasses = 8;
constexpr int HostRounds = 3;

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

class BenchWindow : public HeadlessWindow {
public:
    BenchWindow(std::size_t blockBytes, int threads)
        : mBlockBytes(blockBytes), mThreads(threads), mHostBlock(std::aligned_alloc(64, blockBytes)) {
        std::fill_n(static_cast<unsigned char*>(mHostBlock.get()), blockBytes, 0x5A);
    }

    void AddXY(WindowChart chart, int series, double x, double y, const std::string& label, PointStyle style) override {
        HeadlessWindow::AddXY(chart, series, x, y, label, style);
        if (chart != WindowChart::Bandwidth) return;
        const Clock::time_point start = Clock::now();
        double best = 0;
        for (int round = 0; round < HostRounds; ++round) {
            best = std::max(best, bench::HostReadLoopBytesPerSecond(static_cast<const __m128i*>(mHostBlock.get()),
                                                                    mBlockBytes / 16, HostPasses, mThreads));
        }
        mHost.push_back(best);
        mHostTime += Clock::now() - start;
    }

    void AppendLogLine(const std::string& line) override {
        HeadlessWindow::AppendLogLine(line);
        mStamps.push_back(Clock::now() - mHostTime);
    }

    // When each log line came, the host loops taken out.
    const std::vector<Clock::time_point>& Stamps() const { return mStamps; }
    const std::vector<double>& Host() const { return mHost; }
    Clock::duration HostTime() const { return mHostTime; }

private:
    std::size_t mBlockBytes;
    int mThreads;
    std::unique_ptr<void, AlignedFree> mHostBlock;
    std::vector<double> mHost;
    std::vector<Clock::time_point> mStamps;
    Clock::duration mHostTime{};
};

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Run() {
    cudadriver::StartCudaDriver(VELORIA_SOFTGPU_PATH);
    const std::int32_t blockSize = DefaultMemoryBlockSize;
    const char* threadsSetting = std::getenv("VELORIA_SOFTGPU_KERNEL_THREADS");
    int threads = 0;
    if (threadsSetting == nullptr || !ParseInteger(threadsSetting, threads) || threads <= 0) {
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    BenchWindow face(static_cast<std::size_t>(blockSize), threads);
    Clock::duration wall{};
    Clock::time_point runStart, runEnd;
    bool setUp = false;
    RunRecord record;
    {
        TFormMain form(face);
        form.FormCreate();
        form.WaitUntilIdle();
        setUp = form.CudaSetup();
        if (setUp) {
            runStart = Clock::now();
            form.ButtonRunClick();
            form.WaitUntilIdle();
            runEnd = Clock::now() - face.HostTime();
            wall = runEnd - runStart;
        }
        record = form.Record();
    }
    cudadriver::StopCudaDriver();
    if (!setUp) {
        for (const std::string& line : face.LogLines()) std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }

    double intervalMs = 0;
    int launches = 0;
    for (const BlockRecord& block : record.blocks) {
        for (const std::optional<double>& ms : block.roundMilliseconds) {
            if (!ms) continue;
            intervalMs += *ms;
            ++launches;
        }
    }

    std::printf("Default run on the software device: %s byte blocks, rounds %s, estimate %s bytes/s, %d threads\n",
                face.FieldText(WindowField::MemoryBlockSize).c_str(), face.FieldText(WindowField::Rounds).c_str(),
                face.FieldText(WindowField::EstimatedBandwidth).c_str(), threads);
    std::printf("%6s %16s %16s %8s\n", "block", "kernel GB/s", "host loop GB/s", "ratio");
    // The host loop ran once for each charted bandwidth, in block order.
    std::size_t host = 0;
    for (const BlockRecord& block : record.blocks) {
        if (!block.bandwidth || host >= face.Host().size()) continue;
        const double kernel = *block.bandwidth;
        std::printf("%6d %16.2f %16.2f %7.1f%%\n", block.number, kernel / 1e9, face.Host()[host] / 1e9,
                    kernel / face.Host()[host] * 100);
        ++host;
    }
    const double wallMs = Milliseconds(wall);
    std::printf("run wall time (host loops taken out): %.0f ms\n", wallMs);
    std::printf("timed kernel intervals: %d launches, %.0f ms\n", launches, intervalMs);
    std::printf("outside the timed intervals: %.0f ms, %.1f%% of the run\n", wallMs - intervalMs,
                (wallMs - intervalMs) / wallMs * 100);
    // Where the rest goes: from each block's first line to its free-memory
    // line is the allocation, its synchronisation and the memory query; after
    // the last line the blocks are released.
    const std::vector<std::string>& log = face.LogLines();
    double allocationMs = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind("Memory Block Number: ", 0) != 0) continue;
        for (std::size_t j = i + 1; j < log.size() && log[j].rfind("Memory Block Number: ", 0) != 0; ++j) {
            if (log[j].rfind("NewMemoryFree: ", 0) == 0 || log[j].rfind("Error: ", 0) == 0) {
                allocationMs += Milliseconds(face.Stamps()[j] - face.Stamps()[i]);
                break;
            }
        }
    }
    const double releaseMs = face.Stamps().empty() ? 0 : Milliseconds(runEnd - face.Stamps().back());
    std::printf("  allocation, synchronisation and memory query: %.0f ms\n", allocationMs);
    std::printf("  releasing the blocks at the end: %.0f ms\n", releaseMs);
    std::printf("  the rest (launch set-up, event waits, logging, charting): %.0f ms\n",
                wallMs - intervalMs - allocationMs - releaseMs);
    return 0;
}

}  // namespace

int main() { return Run(); }
