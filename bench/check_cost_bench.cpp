// What the memory check costs per GiB on the software device, the quick one
// and the thorough one, beside a plain host loop that writes and reads the
// same bytes as often on as many threads. The check's time is a run with it
// less the same run without it; the device's memory is the run's (256 MiB
// unless VELORIA_SOFTGPU_MEMORY_SIZE says otherwise).
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UnitMain.h"
#include "headless_window.h"
#include "integer_text.h"
#include "measurement_engine.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double Gibibyte = 1073741824.0;
constexpr int Rounds = 3;  // the best of

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

std::atomic<long long> sink{0};

// Seconds for a host loop to move `bytes` traffic times over: each pass
// writes every 16-byte element or reads and compares it, alternately.
double HostLoopSeconds(__m128i* block, std::size_t elements, int traffic, int threads) {
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            const std::size_t begin = elements * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
            const std::size_t end = elements * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
            long long wrong = 0;
            for (int pass = 0; pass < traffic; ++pass) {
                const __m128i pattern = _mm_set1_epi32(pass / 2);
                if (pass % 2 == 0) {
                    for (std::size_t i = begin; i < end; ++i) _mm_store_si128(block + i, pattern);
                } else {
                    for (std::size_t i = begin; i < end; ++i)
                        wrong += _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block + i), pattern)) != 0xffff;
                }
                asm volatile("" ::: "memory");
            }
            sink.fetch_add(wrong);
        });
    }
    for (std::thread& worker : workers) worker.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Measured {
    double seconds = 0;
    double checkedBytes = 0;
};

// The best wall time of a whole run, from the click to its end.
Measured RunSeconds(bool verify, bool thorough) {
    Measured best{1e300, 0};
    for (int round = 0; round < Rounds; ++round) {
        HeadlessWindow face;
        face.SetFieldText(WindowField::Rounds, "1");
        // Launches short beside the check.
        face.SetFieldText(WindowField::EstimatedBandwidth, "160000000");
        face.SetVerifyMemory(verify);
        face.SetThoroughCheck(thorough);
        TFormMain form(face);
        form.FormCreate();
        form.WaitUntilIdle();
        if (!form.CudaSetup()) return {};
        const Clock::time_point start = Clock::now();
        form.ButtonRunClick();
        form.WaitUntilIdle();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const RunRecord record = form.Record();
        double bytes = 0;
        for (const BlockRecord& block : record.blocks)
            if (block.errors) bytes += static_cast<double>(record.parameters.memoryBlockSize.value_or(0));
        if (seconds < best.seconds) best = {seconds, verify ? bytes : 0};
    }
    return best;
}

int Run() {
    setenv("VELORIA_SOFTGPU_MEMORY_SIZE", "256M", 0);
    setenv("VELORIA_SOFTGPU_CONTEXT_SHARE", "0", 0);
    cudadriver::StartCudaDriver(VELORIA_SOFTGPU_PATH);
    const char* threadsSetting = std::getenv("VELORIA_SOFTGPU_KERNEL_THREADS");
    int threads = 0;
    if (threadsSetting == nullptr || !ParseInteger(threadsSetting, threads) || threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    const Measured plain = RunSeconds(false, false);
    const Measured quick = RunSeconds(true, false);
    const Measured thorough = RunSeconds(true, true);
    cudadriver::StopCudaDriver();
    if (quick.checkedBytes <= 0 || thorough.checkedBytes <= 0) {
        std::fprintf(stderr, "the runs checked no block\n");
        return 1;
    }

    constexpr std::size_t HostBytes = std::size_t{64} << 20;
    std::unique_ptr<void, AlignedFree> host(std::aligned_alloc(64, HostBytes));
    const auto hostPerGib = [&](int traffic) {
        double best = 1e300;
        for (int round = 0; round < Rounds; ++round)
            best = std::min(best, HostLoopSeconds(static_cast<__m128i*>(host.get()), HostBytes / 16, traffic, threads));
        return best / (static_cast<double>(HostBytes) / Gibibyte);
    };

    std::printf("Memory check on the software device, %d threads; best of %d runs\n", threads, Rounds);
    std::printf("%-10s %8s %16s %18s %8s\n", "check", "traffic", "device s/GiB", "host loop s/GiB", "ratio");
    for (const auto& [name, run, isThorough] :
         {std::tuple{"quick", quick, false}, std::tuple{"thorough", thorough, true}}) {
        const int traffic = CheckTrafficFactor(isThorough);
        const double device = (run.seconds - plain.seconds) / (run.checkedBytes / Gibibyte);
        const double loop = hostPerGib(traffic);
        std::printf("%-10s %7dx %16.2f %18.3f %7.0fx\n", name, traffic, device, loop, device / loop);
    }
    std::printf("(traffic: how many times the check writes or reads each byte)\n");
    return 0;
}

}  // namespace

int main() { return Run(); }
