// The cost of a launch on the software device beside the number of live
// allocations: a tiny interpreted kernel and the benchmark kernel over a 4 KiB
// block, each launched on a stream and waited for, at 10 to 50,000 live
// allocations. The median host time of launch and wait is given, and for the
// benchmark kernel the median time between events recorded around it, which
// is what the application measures. Exit status 0 when the cost at the most
// allocations stays within twice that at the fewest (plus 50 us of noise), 1
// when not, 2 on an error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "softgpu_library.h"

namespace {

using namespace bench;

constexpr int LiveCounts[] = {10, 1000, 10000, 50000};
constexpr int Launches = 200;  // per kernel and count; the median is kept
constexpr std::size_t AllocationBytes = 256;
constexpr unsigned BlockElements = 256;  // 4 KiB of 16-byte elements
constexpr double Slack = 2.0;
constexpr double NoiseMicroseconds = 50.0;

constexpr const char* TinyKernel = R"(
.version 7.0
.target sm_75
.address_size 64

.visible .entry Tiny(.param .u64 out)
{
    .reg .b32 %r<2>;
    .reg .b64 %rd<2>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %tid.x;
    st.global.u32 [%rd1], %r1;
    ret;
}
)";

bool Check(CUresult result, const char* what) {
    if (result != CUDA_SUCCESS) std::fprintf(stderr, "%s failed with %d\n", what, result);
    return result == CUDA_SUCCESS;
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double tinyUs = 0;  // launch and wait, host time
    double benchmarkUs = 0;
    double eventUs = 0;  // between the events around the benchmark kernel
};

int Run() {
    if (!LoadSoftGpu()) return 2;
    // Small allocations, so that 50,000 of them fit the device.
    softgpuSet("granularity", "256");

    std::ifstream file(VELORIA_KERNEL_FILE);
    std::ostringstream text;
    text << file.rdbuf();
    CUcontext context = nullptr;
    CUmodule tinyModule = nullptr, shipped = nullptr;
    CUfunction tiny = nullptr, benchmark = nullptr;
    CUstream stream = nullptr;
    CUevent start = nullptr, stop = nullptr;
    CUdeviceptr block = 0;
    if (!Check(cuInit(0), "cuInit") || !Check(cuCtxCreate(&context, 0, 0), "cuCtxCreate") ||
        !Check(cuModuleLoadData(&tinyModule, TinyKernel), "cuModuleLoadData") ||
        !Check(cuModuleGetFunction(&tiny, tinyModule, "Tiny"), "cuModuleGetFunction") ||
        !Check(cuModuleLoadData(&shipped, text.str().c_str()), "cuModuleLoadData") ||
        !Check(cuModuleGetFunction(&benchmark, shipped, "BenchMarkDRAMKernel"), "cuModuleGetFunction") ||
        !Check(cuStreamCreate(&stream, 0), "cuStreamCreate") || !Check(cuEventCreate(&start, 0), "cuEventCreate") ||
        !Check(cuEventCreate(&stop, 0), "cuEventCreate") ||
        !Check(cuMemAlloc(&block, std::size_t{BlockElements} * 16), "cuMemAlloc"))
        return 2;

    unsigned count = BlockElements;
    void* tinyArguments[] = {&block};
    void* benchmarkArguments[] = {&block, &count};
    std::vector<CUdeviceptr> others;
    std::vector<Figures> figures;
    for (const int live : LiveCounts) {
        while (static_cast<int>(others.size()) + 1 < live) {
            CUdeviceptr pointer = 0;
            if (!Check(cuMemAlloc(&pointer, AllocationBytes), "cuMemAlloc")) return 2;
            others.push_back(pointer);
        }
        std::vector<double> tinyTimes, benchmarkTimes, eventTimes;
        for (int i = 0; i < Launches; ++i) {
            auto begin = std::chrono::steady_clock::now();
            if (!Check(cuLaunchKernel(tiny, 1, 1, 1, 32, 1, 1, 0, stream, tinyArguments, nullptr), "cuLaunchKernel") ||
                !Check(cuStreamSynchronize(stream), "cuStreamSynchronize"))
                return 2;
            tinyTimes.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());

            float milliseconds = 0;
            begin = std::chrono::steady_clock::now();
            if (!Check(cuEventRecord(start, stream), "cuEventRecord") ||
                !Check(cuLaunchKernel(benchmark, 1, 1, 1, BlockElements, 1, 1, 0, stream, benchmarkArguments, nullptr),
                       "cuLaunchKernel") ||
                !Check(cuEventRecord(stop, stream), "cuEventRecord") ||
                !Check(cuEventSynchronize(stop), "cuEventSynchronize") ||
                !Check(cuEventElapsedTime(&milliseconds, start, stop), "cuEventElapsedTime"))
                return 2;
            benchmarkTimes.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
            eventTimes.push_back(milliseconds * 1e3);
        }
        figures.push_back({Median(tinyTimes), Median(benchmarkTimes), Median(eventTimes)});
    }

    std::printf("%18s %22s %24s %26s\n", "live allocations", "tiny kernel (us)", "benchmark kernel (us)",
                "between its events (us)");
    for (std::size_t i = 0; i < figures.size(); ++i)
        std::printf("%18d %22.1f %24.1f %26.1f\n", LiveCounts[i], figures[i].tinyUs, figures[i].benchmarkUs,
                    figures[i].eventUs);
    std::printf("{");
    for (std::size_t i = 0; i < figures.size(); ++i)
        std::printf("%s\"%d\": {\"tiny_us\": %.1f, \"benchmark_us\": %.1f, \"event_us\": %.1f}", i ? ", " : "",
                    LiveCounts[i], figures[i].tinyUs, figures[i].benchmarkUs, figures[i].eventUs);
    std::printf("}\n");

    for (const CUdeviceptr pointer : others) cuMemFree(pointer);
    cuCtxDestroy(context);
    auto flat = [](double fewest, double most) { return most <= fewest * Slack + NoiseMicroseconds; };
    const Figures& fewest = figures.front();
    const Figures& most = figures.back();
    return flat(fewest.tinyUs, most.tinyUs) && flat(fewest.benchmarkUs, most.benchmarkUs) &&
                   flat(fewest.eventUs, most.eventUs)
               ? 0
               : 1;
}

}  // namespace

int main() { return Run(); }
