// Kernels compiled from CUDA C by the vendor's compiler, run on the software
// device's interpreter through the driver interface and checked against the
// same work done on the host.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include "device_test.h"
#include "ptx_reader.h"

namespace {

// Gives each test its own load of the compiled module. A test uploads its inputs, launches a
// kernel by name, downloads the outputs and compares them with the same work done in plain C++.
class CompiledKernels : public DeviceTest {
protected:
    // Without the compiled kernels the skip here keeps the test body from running, so no test sees
    // a null module. The context comes before the load because a module is loaded into the current
    // context.
    void SetUp() override {
        DeviceTest::SetUp();
#ifndef VELORIA_COMPILED_KERNELS
        GTEST_SKIP() << "the vendor's compiler is not installed";
#else
        WithContext();
        ASSERT_EQ(sg::cuModuleLoad(&mModule, VELORIA_COMPILED_KERNELS), CUDA_SUCCESS);
#endif
    }

    // Allocates at least one byte, since cuMemAlloc refuses a size of 0, and copies only when
    // there is something to copy. Checks are EXPECT because the ASSERT macros need a function that
    // returns void. The block is not freed here.
    template <typename T>
    CUdeviceptr Upload(const std::vector<T>& values) {
        CUdeviceptr address = 0;
        EXPECT_EQ(sg::cuMemAlloc(&address, std::max<size_t>(values.size() * sizeof(T), 1)), CUDA_SUCCESS);
        if (!values.empty()) {
            EXPECT_EQ(sg::cuMemcpyHtoD(address, values.data(), values.size() * sizeof(T)), CUDA_SUCCESS);
        }
        return address;
    }

    // count is in elements of T, not bytes. The copy is synchronous, so the vector is filled on
    // return.
    template <typename T>
    std::vector<T> Download(CUdeviceptr address, size_t count) {
        std::vector<T> values(count);
        EXPECT_EQ(sg::cuMemcpyDtoH(values.data(), address, count * sizeof(T)), CUDA_SUCCESS);
        return values;
    }

    // Runs a kernel on the default stream over a grid and CTAs of at most two dimensions and waits
    // for it. The arguments are pointers to the caller's variables, in the kernel's parameter
    // order; shared is the number of bytes of dynamic shared memory. A launch that is refused
    // returns its own error, while an error raised during execution comes back from the
    // synchronize.
    CUresult Launch(const char* name, unsigned gridX, unsigned gridY, unsigned blockX, unsigned blockY,
                    std::vector<void*> arguments, unsigned shared = 0) {
        CUfunction function = nullptr;
        EXPECT_EQ(sg::cuModuleGetFunction(&function, mModule, name), CUDA_SUCCESS);
        const CUresult launched = sg::cuLaunchKernel(function, gridX, gridY, 1, blockX, blockY, 1, shared, nullptr,
                                                     arguments.data(), nullptr);
        if (launched != CUDA_SUCCESS) return launched;
        return sg::cuCtxSynchronize();
    }

    // Null until SetUp loads it; Launch looks its kernels up here.
    CUmodule mModule = nullptr;
};

// Four CTAs of 256 make 1024 threads for 1000 items, so the last 24 threads must write nothing.
TEST_F(CompiledKernels, VectorAddCoversAPartialLastCta) {
    const int n = 1000;
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) a[i] = 0.5f * static_cast<float>(i), b[i] = 1.0f / static_cast<float>(i + 1);
    // The output has room for the 24 surplus threads and starts at -1, which no sum can equal, as
    // a is never negative and b is positive. A stray write is therefore visible. The results can
    // be compared exactly because a single float addition rounds the same way on both sides.
    CUdeviceptr da = Upload(a), db = Upload(b), dc = Upload(std::vector<float>(n + 24, -1.0f));
    int count = n;
    ASSERT_EQ(Launch("VectorAdd", 4, 1, 256, 1, {&da, &db, &dc, &count}), CUDA_SUCCESS);
    const auto c = Download<float>(dc, n + 24);
    for (int i = 0; i < n; ++i) ASSERT_EQ(c[i], a[i] + b[i]) << i;
    for (int i = n; i < n + 24; ++i) ASSERT_EQ(c[i], -1.0f) << "item " << i << " is past n";
}

// 1892 items make 8 CTAs, the last with only 100 items, and each CTA writes one sum. The values
// lie in -1000..1000, so a sum stays far inside an int.
TEST_F(CompiledKernels, SharedReductionWithBarriers) {
    const int n = 256 * 7 + 100;
    std::vector<int> in(n);
    std::mt19937 random(7);
    for (int& v : in) v = static_cast<int>(random() % 2001) - 1000;
    const unsigned ctas = (n + 255) / 256;
    CUdeviceptr din = Upload(in), dout = Upload(std::vector<int>(ctas, 0));
    int count = n;
    ASSERT_EQ(Launch("SharedReduce", ctas, 1, 256, 1, {&din, &dout, &count}), CUDA_SUCCESS);
    const auto out = Download<int>(dout, ctas);
    for (unsigned k = 0; k < ctas; ++k) {
        // Cuts the last range short: for k = 7 the end is 1892, not 2048.
        const int end = std::min<int>(n, static_cast<int>(256 * (k + 1)));
        EXPECT_EQ(out[k], std::accumulate(in.begin() + 256 * k, in.begin() + end, 0)) << "CTA " << k;
    }
}

// Two CTAs of 128 threads are eight warps of 32. Every warp is checked against a host loop over
// its own 32 inputs.
TEST_F(CompiledKernels, WarpShufflesAndVotes) {
    const unsigned threads = 128, ctas = 2, n = threads * ctas, warps = n / 32;
    std::vector<int> in(n);
    // All values are at most 1000 except element 70, which becomes 588 + 5000 = 5588. It is lane 6
    // of warp 2, so the "any above 1000" vote holds in that warp alone.
    for (unsigned i = 0; i < n; ++i) in[i] = static_cast<int>((i * 37) % 1001) + (i == 70 ? 5000 : 0);
    CUdeviceptr din = Upload(in), dsums = Upload(std::vector<int>(warps)),
                dballots = Upload(std::vector<unsigned>(warps));
    // Two votes for each warp come first, then three shuffle results for each thread: 2 * 8 + 3 *
    // 256 = 784 ints.
    CUdeviceptr dvotes = Upload(std::vector<int>(2 * warps + 3 * n));
    ASSERT_EQ(Launch("WarpReduce", ctas, 1, threads, 1, {&din, &dsums, &dballots, &dvotes}), CUDA_SUCCESS);
    const auto sums = Download<int>(dsums, warps);
    const auto ballots = Download<unsigned>(dballots, warps);
    const auto votes = Download<int>(dvotes, 2 * warps + 3 * n);
    for (unsigned w = 0; w < warps; ++w) {
        int sum = 0;
        unsigned ballot = 0;
        bool any = false;
        for (unsigned l = 0; l < 32; ++l) {
            const int v = in[w * 32 + l];
            sum += v;
            // Bit l of the ballot belongs to lane l and is set when that lane's value divides by
            // 3.
            ballot |= (v % 3 == 0 ? 1u : 0u) << l;
            any |= v > 1000;
        }
        EXPECT_EQ(sums[w], sum) << "warp " << w;
        EXPECT_EQ(ballots[w], ballot) << "warp " << w;
        EXPECT_EQ(votes[2 * w], 1) << "warp " << w;
        EXPECT_EQ(votes[2 * w + 1], any ? 1 : 0) << "warp " << w;
    }
    for (unsigned i = 0; i < n; ++i) {
        const unsigned base = i / 32 * 32, lane = i % 32;
        // The three shuffles are a broadcast from lane 0, a shift up by one lane and a mirror. The
        // mirror, lane ^ 31, pairs lane 0 with 31 and lane 5 with 26.
        EXPECT_EQ(votes[2 * warps + 3 * i], in[base]) << i;
        EXPECT_EQ(votes[2 * warps + 3 * i + 1], in[lane == 0 ? i : i - 1]) << i;  // lane 0 keeps its own
        EXPECT_EQ(votes[2 * warps + 3 * i + 2], in[base + (lane ^ 31)]) << i;
    }
}

TEST_F(CompiledKernels, AtomicsOnGlobalAndSharedMemory) {
    const int n = 3000;
    std::vector<int> in(n);
    std::mt19937 random(11);
    for (int& v : in) v = static_cast<int>(random() % 100000);
    CUdeviceptr din = Upload(in);
    // The second and third counters start at the values that any input can replace, the smallest
    // int for the maximum and the largest for the minimum. Their order must match the checks
    // below.
    CUdeviceptr dcounters =
        Upload(std::vector<int>{0, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0, 0, 0});
    CUdeviceptr dhistogram = Upload(std::vector<unsigned>(16, 0));
    CUdeviceptr dtotal = Upload(std::vector<float>{0.0f});
    int count = n;
    ASSERT_EQ(Launch("Atomics", (n + 127) / 128, 1, 128, 1, {&din, &count, &dcounters, &dhistogram, &dtotal}),
              CUDA_SUCCESS);
    const auto counters = Download<int>(dcounters, 6);
    const auto histogram = Download<unsigned>(dhistogram, 16);
    // At most 3000 * 99999, just under 300 million, so the sum fits an int.
    EXPECT_EQ(counters[0], std::accumulate(in.begin(), in.end(), 0));
    EXPECT_EQ(counters[1], *std::max_element(in.begin(), in.end()));
    EXPECT_EQ(counters[2], *std::min_element(in.begin(), in.end()));
    // The counter runs through the 1001 values 0 to 1000 and then returns to 0, so 3000 increments
    // leave 3000 - 2 * 1001 = 998.
    EXPECT_EQ(counters[3], n % 1001);  // atomicInc wraps past its limit
    int bits = 0;
    std::vector<unsigned> bins(16, 0);
    for (const int v : in) bits |= 1 << (v & 31), ++bins[v & 15];
    EXPECT_EQ(counters[4], bits);
    // Only a range is asked of this counter, not one exact value.
    EXPECT_GE(counters[5], 1);
    EXPECT_LE(counters[5], n);
    EXPECT_EQ(histogram, bins);
    // The total is 1500. Multiples of 0.5 of this size are exact in a float, so adding halves
    // gives the same total in whatever order the threads come.
    EXPECT_EQ(Download<float>(dtotal, 1)[0], 0.5f * n);
}

// A grid of 3 by 3 CTAs, each 16 by 16 threads, covers the 48 by 48 result with one thread for
// each element. n must stay a multiple of 16, or the division would drop the last rows and
// columns.
TEST_F(CompiledKernels, TiledMatrixMultiply) {
    const int n = 48;
    std::vector<float> a(n * n), b(n * n);
    // Small integers times quarters: every product and partial sum is a multiple of 0.25 no larger
    // than 144, so the host's sums carry no rounding error.
    for (int i = 0; i < n * n; ++i) a[i] = static_cast<float>(i % 7) - 3.0f, b[i] = static_cast<float>(i % 5) * 0.25f;
    CUdeviceptr da = Upload(a), db = Upload(b), dc = Upload(std::vector<float>(n * n));
    int size = n;
    ASSERT_EQ(Launch("TiledMatrixMultiply", n / 16, n / 16, 16, 16, {&da, &db, &dc, &size}), CUDA_SUCCESS);
    const auto c = Download<float>(dc, n * n);
    for (int r = 0; r < n; ++r) {
        for (int col = 0; col < n; ++col) {
            float sum = 0;
            for (int k = 0; k < n; ++k) sum += a[r * n + k] * b[k * n + col];
            ASSERT_FLOAT_EQ(c[r * n + col], sum) << r << "," << col;
        }
    }
}

TEST_F(CompiledKernels, IntegerDivisionEdgeCases) {
    using Limits64 = std::numeric_limits<long long>;
    // Covers all sign pairs, a zero dividend, the 64-bit extremes and operands on either side of
    // 32 bits. No 64-bit divisor may be 0, because the host divides by it unguarded.
    const std::vector<std::pair<long long, long long>> cases = {
        // clang-format off
        {7, 2},          {-7, 2},         {7, -2},         {-7, -2},          {0, 5},
        {1, 1},          {Limits64::max(), 1}, {Limits64::min(), 1}, {Limits64::min(), 3}, {Limits64::max(), -3},
        {-1, 0x100000000LL}, {0x123456789abcLL, 0x10001}, {-1, -1}, {(1LL << 32) + 5, (1LL << 32) - 1},
        {2147483647, -2147483647LL - 1}, {-2147483647LL - 1, 7}, {100, 2147483647},
        // clang-format on
    };
    const int n = static_cast<int>(cases.size());
    std::vector<long long> a, b;
    for (const auto& [x, y] : cases) a.push_back(x), b.push_back(y);
    // Eight results for each case, in pairs of quotient and remainder: signed 64-bit, unsigned
    // 64-bit, signed 32-bit, unsigned 32-bit.
    CUdeviceptr da = Upload(a), db = Upload(b), dout = Upload(std::vector<long long>(8 * n));
    int count = n;
    ASSERT_EQ(Launch("IntegerDivision", 1, 1, 32, 1, {&da, &db, &dout, &count}), CUDA_SUCCESS);
    const auto out = Download<long long>(dout, 8 * n);
    for (int i = 0; i < n; ++i) {
        const long long x = a[i], y = b[i];
        const auto ux = static_cast<unsigned long long>(x), uy = static_cast<unsigned long long>(y);
        // The 32-bit operands are the low halves. For 2^32 + 5 over 2^32 - 1 the 64-bit quotient
        // is 1 with remainder 6, but the signed 32-bit division is 5 / -1 = -5, and the unsigned
        // one gives 0 with remainder 5.
        const int x32 = static_cast<int>(x), y32 = static_cast<int>(y);
        const auto ux32 = static_cast<unsigned>(x), uy32 = static_cast<unsigned>(y);
        const long long* o = out.data() + 8 * i;
        SCOPED_TRACE(std::to_string(x) + " / " + std::to_string(y));
        // The smallest value divided by -1 overflows, which is undefined in C++ and can trap on
        // the host, so neither side is compared for it.
        if (!(x == Limits64::min() && y == -1)) {
            EXPECT_EQ(o[0], x / y);
            EXPECT_EQ(o[1], x % y);
        }
        EXPECT_EQ(o[2], static_cast<long long>(ux / uy));
        EXPECT_EQ(o[3], static_cast<long long>(ux % uy));
        // A 64-bit divisor can have a zero low half, as 0x100000000 does, so the 32-bit divisions
        // need their own guards.
        if (y32 != 0 && !(x32 == std::numeric_limits<int>::min() && y32 == -1)) {
            EXPECT_EQ(o[4], x32 / y32);
            EXPECT_EQ(o[5], x32 % y32);
        }
        if (uy32 != 0) {
            EXPECT_EQ(o[6], ux32 / uy32);
            EXPECT_EQ(o[7], ux32 % uy32);
        }
    }
}

// The step counts differ between neighbouring threads, so the lanes of a warp leave the loop at
// different times. The last launch argument gives each CTA 96 * 4 bytes of dynamic shared memory,
// one unsigned for each thread.
TEST_F(CompiledKernels, DivergentPathsLocalArraysAndDynamicSharedMemory) {
    const unsigned threads = 96, ctas = 3, n = threads * ctas;
    std::vector<unsigned> in(n);
    for (unsigned i = 0; i < n; ++i) in[i] = i * 7 + 1;
    CUdeviceptr din = Upload(in), dsteps = Upload(std::vector<unsigned>(n)), dpicks = Upload(std::vector<unsigned>(n));
    ASSERT_EQ(Launch("Divergence", ctas, 1, threads, 1, {&din, &dsteps, &dpicks}, threads * 4), CUDA_SUCCESS);
    const auto steps = Download<unsigned>(dsteps, n);
    const auto picks = Download<unsigned>(dpicks, n);
    for (unsigned i = 0; i < n; ++i) {
        unsigned long long v = in[i];
        // Counts steps of "halve if even, else 3v + 1" until 1. Thread 0 starts at 1 and takes
        // none; thread 1 starts at 8 and takes three.
        unsigned count = 0;
        while (v != 1 && v != 0) v = (v & 1) ? 3 * v + 1 : v / 2, ++count;
        EXPECT_EQ(steps[i], count) << i;
        // The mirrored thread of the same CTA: 0 pairs with 95, and thread 100 with 96 + (95 - 4)
        // = 187.
        const unsigned partner = i / threads * threads + (threads - 1 - i % threads);
        // The factor is 1 to 8, taken from the partner's low three bits. For thread 0 the partner
        // holds 666, so the factor is 3 and the pick 1998.
        EXPECT_EQ(picks[i], in[partner] * ((in[partner] & 7) + 1)) << i;
    }
}

TEST_F(CompiledKernels, FloatingPointFunctionsAndConversions) {
    // Holds ties for rounding (2.5, -2.5, 3.5), a zero whose reciprocal is infinite, values at
    // either side of 256 and one far beyond an int.
    const std::vector<float> in = {0.0f,  1.0f,    -1.0f,  2.5f,   -2.5f,  3.5f, 0.3f,
                                   -0.7f, 100.25f, -1e-3f, 255.9f, 300.0f, 1e10f};
    const int n = static_cast<int>(in.size());
    CUdeviceptr din = Upload(in), dout = Upload(std::vector<float>(8 * n)), dints = Upload(std::vector<int>(3 * n));
    CUdeviceptr ddoubles = Upload(std::vector<double>(2 * n));
    int count = n;
    ASSERT_EQ(Launch("FloatMath", 1, 1, 32, 1, {&din, &dout, &dints, &ddoubles, &count}), CUDA_SUCCESS);
    const auto out = Download<float>(dout, 8 * n);
    const auto ints = Download<int>(dints, 3 * n);
    const auto doubles = Download<double>(ddoubles, 2 * n);
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        SCOPED_TRACE(x);
        EXPECT_EQ(out[8 * i + 0], std::sqrt(std::fabs(x)));
        EXPECT_EQ(out[8 * i + 1], 1.0f / x);
        // For 1e10 the exponential overflows to infinity on both sides. The difference of two
        // infinities is NaN, which no tolerance accepts, so that input is compared for equality.
        if (std::fabs(x) < 1000)
            EXPECT_NEAR(out[8 * i + 2], std::exp(x * 0.01f), 1e-5 * std::exp(x * 0.01f));
        else
            EXPECT_EQ(out[8 * i + 2], std::exp(x * 0.01f));
        EXPECT_EQ(out[8 * i + 3], std::clamp(x, 0.0f, 1.0f));
        EXPECT_EQ(out[8 * i + 4], std::fmin(x, 2.5f) - std::fmax(x, -2.5f));
        EXPECT_NEAR(out[8 * i + 5], 1.0f / std::sqrt(std::fabs(x) + 1.0f), 1e-6);
        // From 100 upwards the tolerance is so wide that the check says little about accuracy.
        EXPECT_NEAR(out[8 * i + 6], std::sin(x), std::fabs(x) < 100 ? 1e-5 : 1.0);
        // The weights 1, 2 and 4 tell the three roundings apart in one number: 2.5 gives 2 + 3 * 2
        // + 2 * 4 = 16.
        EXPECT_EQ(out[8 * i + 7], std::floor(x) + std::ceil(x) * 2.0f + std::trunc(x) * 4.0f);
        // Out of range conversions saturate on a GPU.
        const int high = std::numeric_limits<int>::max();
        // The host cast is undefined from 2^31 on, so the saturated value is chosen before
        // casting. Only the upper side needs this, as no input lies below the int range.
        EXPECT_EQ(ints[3 * i + 0], x >= 2147483648.0f ? high : static_cast<int>(std::trunc(x)));
        // Nearest with ties to even: 2.5 becomes 2 and 3.5 becomes 4.
        EXPECT_EQ(ints[3 * i + 1], x >= 2147483648.0f ? high : static_cast<int>(std::nearbyint(x)));
        // Compared only where the truncated value is 0 to 255: -0.7 gives 0 and 255.9 gives 255,
        // while -1 and 300 are left out.
        if (x > -1.0f && x < 256.0f) {
            EXPECT_EQ(ints[3 * i + 2], static_cast<int>(std::trunc(x)));
        }
        EXPECT_EQ(doubles[2 * i + 0], static_cast<double>(x) * 3.0);
        EXPECT_EQ(doubles[2 * i + 1], std::sqrt(static_cast<double>(std::fabs(x))));
    }
}

// Fat binaries as the compiler writes them: their PTX is taken, compressed
// or not, through every call that takes an image; machine code alone, or PTX
// only for a newer GPU, is refused as a GPU of another generation would.
struct FatBinaryCase {
    // Names the test and completes the path of the image file.
    const char* variant;
    // The one result that all the ways of loading this image must give.
    CUresult result;
};

void PrintTo(const FatBinaryCase& value, std::ostream* out) { *out << value.variant; }

// Adds the parameter through WithParamInterface because DeviceTest already is the fixture;
// TestWithParam would bring in a second test base.
class CompiledFatBinaries : public DeviceTest, public ::testing::WithParamInterface<FatBinaryCase> {};

TEST_P(CompiledFatBinaries, LoadTheirPtxOrRefuse) {
#ifndef VELORIA_COMPILED_FAT_BINARIES
    GTEST_SKIP() << "the vendor's compiler is not installed";
#else
    WithContext();
    const std::string path = std::string(VELORIA_COMPILED_FAT_BINARIES) + GetParam().variant + ".fatbin";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    // Kept as a string with its length because a binary image can contain zero bytes.
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The wrapper that a program's own fat binary sits in.
    struct {
        unsigned magic = 0x466243b1, version = 1;
        const void* data;
        const void* unused = nullptr;
    } wrapper{.data = image.data()};
    // All five ways go to the same file or its bytes. The lambdas capture by reference, so path,
    // image and wrapper must outlive the loop below.
    const std::vector<std::pair<const char*, std::function<CUresult(CUmodule*)>>> loaders = {
        {"file", [&](CUmodule* m) { return sg::cuModuleLoad(m, path.c_str()); }},
        {"data", [&](CUmodule* m) { return sg::cuModuleLoadData(m, image.data()); }},
        {"fat binary", [&](CUmodule* m) { return sg::cuModuleLoadFatBinary(m, image.data()); }},
        {"wrapper", [&](CUmodule* m) { return sg::cuModuleLoadFatBinary(m, &wrapper); }},
        {"data with options",
         [&](CUmodule* m) {
             CUjit_option options[] = {CU_JIT_OPTIMIZATION_LEVEL, static_cast<CUjit_option>(12)};  // and verbose
             // Integer options travel in the pointer itself, not through memory: here level 4 and
             // a flag of 1.
             void* values[] = {reinterpret_cast<void*>(4), reinterpret_cast<void*>(1)};
             return sg::cuModuleLoadDataEx(m, image.data(), 2, options, values);
         }},
    };
    for (const auto& [name, load] : loaders) {
        SCOPED_TRACE(name);
        CUmodule module = nullptr;
        ASSERT_EQ(load(&module), GetParam().result);
        // A refused image leaves no module to launch from or unload.
        if (GetParam().result != CUDA_SUCCESS) continue;
        CUfunction function = nullptr;
        ASSERT_EQ(sg::cuModuleGetFunction(&function, module, "VectorAdd"), CUDA_SUCCESS);
        std::vector<float> a = {1, 2, 3}, b = {10, 20, 30}, c(3);
        CUdeviceptr da = 0, db = 0, dc = 0;
        for (CUdeviceptr* d : {&da, &db, &dc}) ASSERT_EQ(sg::cuMemAlloc(d, 12), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuMemcpyHtoD(da, a.data(), 12), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuMemcpyHtoD(db, b.data(), 12), CUDA_SUCCESS);
        int n = 3;
        void* arguments[] = {&da, &db, &dc, &n};
        // One CTA of 32 threads for three items. The synchronous copy that follows waits for the
        // default stream, so no separate synchronize is needed.
        ASSERT_EQ(sg::cuLaunchKernel(function, 1, 1, 1, 32, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuMemcpyDtoH(c.data(), dc, 12), CUDA_SUCCESS);
        EXPECT_EQ(c, (std::vector<float>{11, 22, 33}));
        EXPECT_EQ(sg::cuModuleUnload(module), CUDA_SUCCESS);
    }
#endif
}

// The variant becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Variants, CompiledFatBinaries,
                         ::testing::Values(FatBinaryCase{"zstd", CUDA_SUCCESS}, FatBinaryCase{"lz4", CUDA_SUCCESS},
                                           FatBinaryCase{"plain", CUDA_SUCCESS}, FatBinaryCase{"mixed", CUDA_SUCCESS},
                                           FatBinaryCase{"sass", CUDA_ERROR_NO_BINARY_FOR_GPU},
                                           FatBinaryCase{"newer", CUDA_ERROR_NO_BINARY_FOR_GPU}),
                         [](const auto& test) { return std::string(test.param.variant); });

// What the compiler emits for texture kernels is read (instructions such as
// tex.2d included), and refused when loaded: the interpreter has no textures.
TEST_F(DeviceTest, CompiledTextureKernelsAreReadAndRefusedAtLoad) {
#ifndef VELORIA_COMPILED_TEXTURE_KERNELS
    GTEST_SKIP() << "the vendor's compiler is not installed";
#else
    std::ifstream file(VELORIA_COMPILED_TEXTURE_KERNELS);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string error;
    // Reading is tried on its own first, so a failure to parse is told apart from the refusal at
    // load.
    const auto module = softgpu::ReadPtx(text, &error);
    ASSERT_TRUE(module.has_value()) << error;
    ASSERT_EQ(module->entries.size(), 2u);
    EXPECT_EQ(module->entries[0].name, "SampleTexture");
    EXPECT_EQ(module->entries[0].parameters.size(), 3u);
    WithContext();
    char log[256] = {};
    // The log's size is passed by value in the matching slot of values. The buffer starts zeroed,
    // so it can be read as a string even if nothing is written.
    CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
    void* values[] = {log, reinterpret_cast<void*>(sizeof log)};
    CUmodule loaded = nullptr;
    EXPECT_EQ(sg::cuModuleLoadDataEx(&loaded, text.c_str(), 2, options, values), 218);  // invalid PTX
    // The log has to name the instruction, so that a refusal for some other reason does not pass.
    EXPECT_NE(std::string(log).find("tex.2d"), std::string::npos) << log;
#endif
}

}  // namespace
