// What reading the GPU's own account costs a run, on the software device.
// The same run (the default block size and rounds, 1 GiB device) is made with
// and without the management library, in turns, best of a few each; beside
// that, the cost of one sample and one counter reading, and what a block
// spends on them (two samples and a sample every interval through its
// measured round, four counter readings), against the block's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu_monitor.h"
#include "measurement_engine.h"
#include "run_listeners.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Turns = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Timed {
    double seconds = 0;
    RunRecord record;
};

Timed TimeRun(const char* nvml) {
    StopRequest stop;
    RunRecorder recorder;
    MeasurementEngine engine({&recorder}, stop);
    engine.UseNvmlLibrary(nvml);
    engine.Setup(0);
    engine.WaitUntilIdle();
    const Clock::time_point start = Clock::now();
    engine.Run(RunSettings{});
    engine.WaitUntilIdle();
    Timed timed{Seconds(Clock::now() - start), recorder.Snapshot()};
    return timed;
}

// Seconds a call of read takes, over enough calls to time.
template <typename Read>
double PerCall(Read read) {
    constexpr int Calls = 20000;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < Calls; ++i) read();
    return Seconds(Clock::now() - start) / Calls;
}

}  // namespace

int main() {
    cudadriver::StartCudaDriver(VELORIA_SOFTGPU_PATH);
    double without = 1e300;
    double with = 1e300;
    RunRecord sampled;
    for (int turn = 0; turn < Turns; ++turn) {
        without = std::min(without, TimeRun(nvml::NoLibrary).seconds);
        Timed timed = TimeRun(VELORIA_SOFTGPU_NVML_PATH);
        if (timed.seconds < with) {
            with = timed.seconds;
            sampled = std::move(timed.record);
        }
    }
    if (!sampled.gpu || !sampled.gpu->available || sampled.blocks.empty()) {
        std::fprintf(stderr, "the run with the management library got no readings\n");
        return 1;
    }

    // The cost of each reading, on a device found as the engine finds it.
    TCudaDriverLibrary library;
    TCudaDriverDevice device;
    std::string why;
    auto monitor = GpuMonitor::Open(VELORIA_SOFTGPU_NVML_PATH, why);
    if (!library.Initialize() || !device.GetHandle(0) || !monitor) {
        std::fprintf(stderr, "no device: %s\n", why.c_str());
        return 1;
    }
    device.ReadIdentity();
    monitor->Attach(device.Uuid(), device.PciBusId(), why);
    const double sample = PerCall([&] { static_cast<void>(monitor->Sample()); });
    const double counters = PerCall([&] { static_cast<void>(monitor->Counters()); });
    monitor.reset();

    double samples = 0;
    double measuredSeconds = 0;
    for (const BlockRecord& block : sampled.blocks) {
        samples += static_cast<double>(block.gpuSamples.value_or(0));
        for (const auto& ms : block.roundMilliseconds) measuredSeconds += ms.value_or(0) / 1000;
    }
    const double blocks = static_cast<double>(sampled.blocks.size());
    const double spent = samples * sample + 4 * blocks * counters;
    std::printf("run of %zu blocks: %.3f s without the management library, %.3f s with it (best of %d): %+.2f%%\n",
                sampled.blocks.size(), without, with, Turns, (with - without) / without * 100);
    std::printf("one sample %.1f us, one counter reading %.1f us; %.1f samples a block\n", sample * 1e6, counters * 1e6,
                samples / blocks);
    std::printf("readings: %.2f ms of the run's %.3f s (%.4f%%); of its launches' %.3f s: %.4f%%\n", spent * 1e3, with,
                spent / with * 100, measuredSeconds, spent / measuredSeconds * 100);
    cudadriver::StopCudaDriver();
    return 0;
}
