// BenchMarkDRAMKernel on the software device over a 128 MiB block, on every
// core, against a plain host loop of 16-byte loads over the same memory with
// the same number of threads. Both are measured in the same run, alternately,
// and the best of several rounds of each is compared. Exit status 0 when the
// kernel reaches at least 90% of the host loop, 1 when not, 2 on an error.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host_read_loop.h"
#include "softgpu_library.h"

namespace {

using namespace bench;

constexpr size_t BlockBytes = size_t{128} << 20;
constexpr unsigned ElementCount = BlockBytes / 16;
constexpr unsigned Passes = 16;  // each launch reads the block this often
constexpr int Rounds = 10;       // the best of each, so that a busy moment does not decide
constexpr double RequiredRatio = 0.90;

bool Check(CUresult result, const char* what) {
    if (result != CUDA_SUCCESS) std::fprintf(stderr, "%s failed with %d\n", what, result);
    return result == CUDA_SUCCESS;
}

int Run() {
    if (!LoadSoftGpu()) return 2;

    CUcontext context = nullptr;
    CUmodule module = nullptr;
    CUfunction kernel = nullptr;
    CUstream stream = nullptr;
    CUevent start = nullptr, stop = nullptr;
    CUdeviceptr block = 0;
    if (!Check(cuInit(0), "cuInit") || !Check(cuCtxCreate(&context, CU_CTX_SCHED_BLOCKING_SYNC, 0), "cuCtxCreate") ||
        !Check(cuModuleLoad(&module, VELORIA_KERNEL_FILE), "cuModuleLoad") ||
        !Check(cuModuleGetFunction(&kernel, module, "BenchMarkDRAMKernel"), "cuModuleGetFunction") ||
        !Check(cuStreamCreate(&stream, 0), "cuStreamCreate") || !Check(cuEventCreate(&start, 0), "cuEventCreate") ||
        !Check(cuEventCreate(&stop, 0), "cuEventCreate") || !Check(cuMemAlloc(&block, BlockBytes), "cuMemAlloc") ||
        !Check(cuMemsetD32(block, 0x01020304, BlockBytes / 4), "cuMemsetD32"))
        return 2;

    int cores = 0;
    if (!Check(cuDeviceGetAttribute(&cores, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0), "cuDeviceGetAttribute"))
        return 2;
    // Unified addressing: the block's device address is where its bytes are.
    const auto* host = reinterpret_cast<const __m128i*>(block);

    unsigned count = ElementCount;
    void* arguments[] = {&block, &count};
    const unsigned threadsPerBlock = 256;
    const unsigned blocks = ElementCount / threadsPerBlock * Passes;
    // One launch timed between the two events; false when a call failed.
    const auto timedLaunch = [&](float& milliseconds) {
        return Check(cuEventRecord(start, stream), "cuEventRecord") &&
               Check(cuLaunchKernel(kernel, blocks, 1, 1, threadsPerBlock, 1, 1, 0, stream, arguments, nullptr),
                     "cuLaunchKernel") &&
               Check(cuEventRecord(stop, stream), "cuEventRecord") &&
               Check(cuEventSynchronize(stop), "cuEventSynchronize") &&
               Check(cuEventElapsedTime(&milliseconds, start, stop), "cuEventElapsedTime");
    };
    double bestKernel = 0, bestHost = 0;
    for (int round = 0; round < Rounds; ++round) {
        float milliseconds = 0;
        if (!timedLaunch(milliseconds)) return 2;
        bestKernel = std::max(bestKernel, double(BlockBytes) * Passes / (milliseconds / 1000.0));
        bestHost = std::max(bestHost, bench::HostReadLoopBytesPerSecond(host, ElementCount, Passes, cores));
    }
    const double ratio = bestKernel / bestHost;

    // The slow region over the whole block at factor 2 should halve the figure.
    double slowest = 0;
    if (softgpuSet("slow_region", "0:128M:2") == CUDA_SUCCESS) {
        float milliseconds = 0;
        if (!timedLaunch(milliseconds)) return 2;
        slowest = double(BlockBytes) * Passes / (milliseconds / 1000.0);
        softgpuSet("slow_region", "");
    }
    std::printf("BenchMarkDRAMKernel, 128 MiB block, %d threads: %.2f GB/s\n", cores, bestKernel / 1e9);
    std::printf("host loop of 16-byte loads, same block, %d threads: %.2f GB/s\n", cores, bestHost / 1e9);
    std::printf("ratio: %.1f%% (required: %.0f%%)\n", ratio * 100, RequiredRatio * 100);
    if (slowest > 0) std::printf("with the whole block a slow region of factor 2: %.2f GB/s\n", slowest / 1e9);
    std::printf("{\"kernel_bytes_per_second\": %.0f, \"host_bytes_per_second\": %.0f, \"ratio\": %.4f}\n", bestKernel,
                bestHost, ratio);
    cuCtxDestroy(context);
    return ratio >= RequiredRatio ? 0 : 1;
}

}  // namespace

int main() { return Run(); }
