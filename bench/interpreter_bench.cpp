// The software device's PTX interpreter on one core: lane-instructions per
// second (an instruction run for one lane of a warp counts once) on an
// arithmetic-heavy and a memory-heavy kernel, and how long the check of the
// benchmark kernel's sample takes beside a launch of it. Exit status 0 when
// both kernels reach their goals (1e9 and 3e8 lane-instructions per second),
// 1 when not, 2 on an error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "softgpu_library.h"

namespace {

using namespace bench;

constexpr int Rounds = 5;  // the best of each, so that a busy moment does not decide
constexpr double ArithmeticGoal = 1e9;
constexpr double MemoryGoal = 3e8;

// Integer and single-precision work on registers: 11 instructions a turn.
// Memory: per turn a load and a store of 4 bytes and a 16-byte vector load,
// beside the address and loop arithmetic: 9 instructions, 3 of them memory.
constexpr const char* Kernels = R"(
.version 7.0
.target sm_75
.address_size 64

.visible .entry Arithmetic(.param .u64 out, .param .u32 turns)
{
    .reg .pred %p<2>;
    .reg .b32 %r<10>;
    .reg .f32 %f<5>;
    .reg .b64 %rd<4>;
    ld.param.u32 %r1, [turns];
    mov.u32 %r2, %tid.x;
    mov.u32 %r3, 0;
    mov.u32 %r4, %r2;
    mov.f32 %f1, 0f3F800000;
    cvt.rn.f32.u32 %f2, %r2;
$turn:
    mad.lo.u32 %r4, %r4, 1664525, 1013904223;
    xor.b32 %r5, %r4, %r2;
    shr.u32 %r6, %r5, 3;
    add.u32 %r2, %r2, %r6;
    fma.rn.f32 %f1, %f1, 0f3F7FF000, %f2;
    mul.f32 %f3, %f1, 0f3F000000;
    add.f32 %f2, %f2, %f3;
    and.b32 %r7, %r4, 255;
    add.u32 %r3, %r3, 1;
    setp.lt.u32 %p1, %r3, %r1;
    @%p1 bra $turn;
    mov.u32 %r8, %ctaid.x;
    mov.u32 %r9, %ntid.x;
    mad.lo.u32 %r8, %r8, %r9, %tid.x;
    ld.param.u64 %rd1, [out];
    mul.wide.u32 %rd2, %r8, 4;
    add.s64 %rd3, %rd1, %rd2;
    add.u32 %r7, %r7, %r2;
    st.global.u32 [%rd3], %r7;
    ret;
}

.visible .entry Memory(.param .u64 data, .param .u32 turns)
{
    .reg .pred %p<2>;
    .reg .b32 %r<12>;
    .reg .b64 %rd<6>;
    ld.param.u64 %rd1, [data];
    ld.param.u32 %r1, [turns];
    mov.u32 %r2, %ctaid.x;
    mov.u32 %r3, %ntid.x;
    mad.lo.u32 %r2, %r2, %r3, %tid.x;
    mul.wide.u32 %rd2, %r2, 16;
    add.s64 %rd3, %rd1, %rd2;
    mov.u32 %r4, 0;
    mov.u32 %r5, 0;
$turn:
    ld.global.u32 %r6, [%rd3];
    add.u32 %r5, %r5, %r6;
    st.global.u32 [%rd3+4], %r5;
    ld.global.v4.u32 {%r7, %r8, %r9, %r10}, [%rd3];
    add.u32 %r5, %r5, %r9;
    xor.b32 %r5, %r5, %r10;
    add.u32 %r4, %r4, 1;
    setp.lt.u32 %p1, %r4, %r1;
    @%p1 bra $turn;
    st.global.u32 [%rd3+8], %r5;
    ret;
}
)";

bool Check(CUresult result, const char* what) {
    if (result != CUDA_SUCCESS) std::fprintf(stderr, "%s failed with %d\n", what, result);
    return result == CUDA_SUCCESS;
}

// Lane-instructions per second of the best of several launches; 0 on an error.
double Measure(CUfunction kernel, CUdeviceptr buffer, unsigned turns, unsigned ctas, unsigned threads) {
    void* arguments[] = {&buffer, &turns};
    double best = 0;
    for (int round = 0; round < Rounds; ++round) {
        const long long before = softgpuQuery("lane_instructions");
        const auto start = std::chrono::steady_clock::now();
        if (!Check(cuLaunchKernel(kernel, ctas, 1, 1, threads, 1, 1, 0, nullptr, arguments, nullptr),
                   "cuLaunchKernel") ||
            !Check(cuCtxSynchronize(), "cuCtxSynchronize"))
            return 0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(softgpuQuery("lane_instructions") - before) / seconds);
    }
    return best;
}

int Run() {
    if (!LoadSoftGpu()) return 2;
    softgpuSet("kernel_threads", "1");  // per core

    CUcontext context = nullptr;
    CUmodule module = nullptr, shipped = nullptr;
    CUfunction arithmetic = nullptr, memory = nullptr, dram = nullptr;
    CUdeviceptr buffer = 0;
    const unsigned ctas = 64, threads = 256;
    std::ifstream file(VELORIA_KERNEL_FILE);
    std::ostringstream text;
    text << file.rdbuf();
    if (!Check(cuInit(0), "cuInit") || !Check(cuCtxCreate(&context, 0, 0), "cuCtxCreate") ||
        !Check(cuModuleLoadData(&module, Kernels), "cuModuleLoadData") ||
        !Check(cuModuleGetFunction(&arithmetic, module, "Arithmetic"), "cuModuleGetFunction") ||
        !Check(cuModuleGetFunction(&memory, module, "Memory"), "cuModuleGetFunction") ||
        !Check(cuModuleLoadData(&shipped, text.str().c_str()), "cuModuleLoadData") ||
        !Check(cuModuleGetFunction(&dram, shipped, "BenchMarkDRAMKernel"), "cuModuleGetFunction") ||
        !Check(cuMemAlloc(&buffer, std::size_t{ctas} * threads * 16), "cuMemAlloc") ||
        !Check(cuMemsetD32(buffer, 1, std::size_t{ctas} * threads * 4), "cuMemsetD32"))
        return 2;

    const double arithmeticRate = Measure(arithmetic, buffer, 2000, ctas, threads);
    const double memoryRate = Measure(memory, buffer, 1000, ctas, threads);
    if (arithmeticRate == 0 || memoryRate == 0) return 2;

    // The benchmark kernel's check beside its launch: 16 passes over a
    // 128 MiB block, on every core, as the kernel benchmark launches it.
    softgpuSet("kernel_threads", "0");
    CUdeviceptr block = 0;
    const std::size_t blockBytes = std::size_t{128} << 20;
    if (!Check(cuMemAlloc(&block, blockBytes), "cuMemAlloc")) return 2;
    unsigned count = static_cast<unsigned>(blockBytes / 16);
    void* arguments[] = {&block, &count};
    double checkSeconds = 1e9, launchSeconds = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        const long long before = softgpuQuery("check_ns");
        const auto start = std::chrono::steady_clock::now();
        if (!Check(cuLaunchKernel(dram, count / 256 * 16, 1, 1, 256, 1, 1, 0, nullptr, arguments, nullptr),
                   "cuLaunchKernel"))
            return 2;
        launchSeconds =
            std::min(launchSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        checkSeconds = std::min(checkSeconds, static_cast<double>(softgpuQuery("check_ns") - before) / 1e9);
    }

    std::printf("arithmetic-heavy kernel: %.3g lane-instructions per second on one core (goal %.0e)\n", arithmeticRate,
                ArithmeticGoal);
    std::printf("memory-heavy kernel: %.3g lane-instructions per second on one core (goal %.0e)\n", memoryRate,
                MemoryGoal);
    std::printf(
        "benchmark kernel, 16 passes over 128 MiB: launch %.3f ms, of which the check of its sample %.3f ms (%.3f%%)\n",
        launchSeconds * 1e3, checkSeconds * 1e3, 100 * checkSeconds / launchSeconds);
    std::printf(
        "{\"arithmetic_lane_instructions_per_second\": %.0f, \"memory_lane_instructions_per_second\": %.0f, "
        "\"check_share_of_launch\": %.5f}\n",
        arithmeticRate, memoryRate, checkSeconds / launchSeconds);
    cuCtxDestroy(context);
    return arithmeticRate >= ArithmeticGoal && memoryRate >= MemoryGoal ? 0 : 1;
}

}  // namespace

int main() { return Run(); }
