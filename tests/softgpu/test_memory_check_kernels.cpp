// The shipped memory-check kernels, run by the interpreter: the fill writes
// each element's address pattern, the check counts the elements that differ
// and keeps the lowest ones, in ascending order, for every launch shape.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "device_test.h"

namespace {

struct Shape {
    unsigned grid[3];
    unsigned block[3];
};

struct CheckResult {
    unsigned errors = 0;
    std::vector<unsigned> first;  // the lowest element numbers, as many as were kept
};

}  // namespace

class MemoryCheckKernels : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
        const std::string path = std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx";
        ASSERT_EQ(sg::cuModuleLoad(&mModule, path.c_str()), CUDA_SUCCESS);
        mFill = Function(mModule, "FillMemoryKernel");
        mCheck = Function(mModule, "CheckMemoryKernel");
        ASSERT_EQ(sg::cuMemAlloc_v2(&mResult, 64), CUDA_SUCCESS);
    }

    void Fill(CUdeviceptr block, unsigned count, unsigned complement, const Shape& shape) {
        void* arguments[] = {&block, &count, &complement};
        ASSERT_EQ(Launch(mFill, shape, arguments), CUDA_SUCCESS);
    }

    CheckResult Check(CUdeviceptr block, unsigned count, unsigned complement, const Shape& shape) {
        EXPECT_EQ(sg::cuMemsetD32_v2(mResult, 0xffffffffu, 16), CUDA_SUCCESS);
        EXPECT_EQ(sg::cuMemsetD32_v2(mResult, 0, 1), CUDA_SUCCESS);
        void* arguments[] = {&block, &count, &complement, &mResult};
        EXPECT_EQ(Launch(mCheck, shape, arguments), CUDA_SUCCESS);
        unsigned words[9] = {};
        EXPECT_EQ(sg::cuMemcpyDtoH_v2(words, mResult, sizeof words), CUDA_SUCCESS);
        CheckResult result;
        result.errors = words[0];
        result.first.assign(words + 1, words + 1 + std::min(words[0], 8u));
        return result;
    }

    static CUresult Launch(CUfunction f, const Shape& s, void** arguments) {
        const CUresult result = sg::cuLaunchKernel(f, s.grid[0], s.grid[1], s.grid[2], s.block[0], s.block[1],
                                                   s.block[2], 0, nullptr, arguments, nullptr);
        return result != CUDA_SUCCESS ? result : sg::cuCtxSynchronize();
    }

    CUmodule mModule = nullptr;
    CUfunction mFill = nullptr;
    CUfunction mCheck = nullptr;
    CUdeviceptr mResult = 0;
};

TEST_F(MemoryCheckKernels, EveryShapeFillsAndChecksEveryElementOnce) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, 2 * MiB), CUDA_SUCCESS);
    const struct {
        unsigned count;
        Shape shape;
    } cases[] = {
        {4096, {{16, 1, 1}, {256, 1, 1}}},                                  // a thread per element
        {4096, {{3, 1, 1}, {100, 1, 1}}},                                   // fewer threads: each takes several
        {1000, {{16, 1, 1}, {256, 1, 1}}},                                  // more threads than elements
        {1, {{1, 1, 1}, {1, 1, 1}}},       {4096, {{2, 3, 2}, {8, 4, 2}}},  // 3-D grid and CTA
        {65536, {{4, 2, 1}, {32, 2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(sg::cuMemsetD8_v2(block, 0xee, 2 * MiB), CUDA_SUCCESS);
        for (const unsigned complement : {0u, 1u}) {
            Fill(block, c.count, complement, c.shape);
            std::vector<std::uint64_t> words(2 * c.count + 2);
            ASSERT_EQ(sg::cuMemcpyDtoH_v2(words.data(), block, words.size() * 8), CUDA_SUCCESS);
            for (unsigned e = 0; e < c.count; e += std::max(1u, c.count / 64)) {
                const std::uint64_t address = block + 16ull * e;
                EXPECT_EQ(words[2 * e], complement ? ~address : address) << e;
                EXPECT_EQ(words[2 * e + 1], complement ? address : ~address) << e;
            }
            // Nothing past the count is written.
            EXPECT_EQ(words[2 * c.count], 0xeeeeeeeeeeeeeeeeull);
            EXPECT_EQ(Check(block, c.count, complement, c.shape).errors, 0u);
            // Read back against the other pattern, every element differs,
            // each counted once.
            const CheckResult wrong = Check(block, c.count, 1 - complement, c.shape);
            EXPECT_EQ(wrong.errors, c.count);
            std::vector<unsigned> lowest(std::min(c.count, 8u));
            std::iota(lowest.begin(), lowest.end(), 0u);
            EXPECT_EQ(wrong.first, lowest);
        }
    }
    // A count of 0 touches nothing.
    ASSERT_EQ(sg::cuMemsetD8_v2(block, 0xee, 64), CUDA_SUCCESS);
    Fill(block, 0, 0, {{1, 1, 1}, {32, 1, 1}});
    EXPECT_EQ(Check(block, 0, 0, {{1, 1, 1}, {32, 1, 1}}).errors, 0u);
    unsigned first = 0;
    ASSERT_EQ(sg::cuMemcpyDtoH_v2(&first, block, 4), CUDA_SUCCESS);
    EXPECT_EQ(first, 0xeeeeeeeeu);
}

TEST_F(MemoryCheckKernels, FaultyBitsAreFoundExactlyWhereTheyAre) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    // The second 64 KiB of the block; the result buffer, the context's first
    // allocation, lies at the base of the device's memory.
    const std::string offset = std::to_string(block - mResult + 65536);
    const unsigned count = MiB / 16;
    const Shape shape{{count / 256, 1, 1}, {256, 1, 1}};
    for (const char* mask : {"0x1", "0x8000000000000000", "0x100"}) {
        SCOPED_TRACE(mask);
        ASSERT_TRUE(Set("bad_region", offset + ":65536:" + mask));
        for (const unsigned complement : {0u, 1u}) {
            Fill(block, count, complement, shape);
            const CheckResult found = Check(block, count, complement, shape);
            EXPECT_EQ(found.errors, 65536u / 16);
            EXPECT_EQ(found.first, (std::vector<unsigned>{4096, 4097, 4098, 4099, 4100, 4101, 4102, 4103}));
        }
    }
}

// Scattered faulty words, found by launches of every shape: the same lowest
// elements, ascending, though the threads that find them run in any order.
TEST_F(MemoryCheckKernels, TheLowestFaultyElementsWhateverTheLaunchShape) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    const unsigned count = MiB / 16;
    // Bit 0 of every word from 300 KiB on reads flipped: elements 19200 and on.
    ASSERT_TRUE(Set("bad_region", std::to_string(block - mResult + 300 * 1024) + ":65536:0x1"));
    const std::vector<unsigned> lowest = {19200, 19201, 19202, 19203, 19204, 19205, 19206, 19207};
    const Shape shapes[] = {
        {{count / 256, 1, 1}, {256, 1, 1}}, {{3, 1, 1}, {100, 1, 1}}, {{2, 3, 2}, {8, 4, 2}}, {{1, 1, 1}, {1, 1, 1}},
        {{7, 1, 1}, {992, 1, 1}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.grid[0] * shape.block[0]);
        Fill(block, count, 0, shape);
        const CheckResult found = Check(block, count, 0, shape);
        EXPECT_EQ(found.errors, 65536u / 16);
        EXPECT_EQ(found.first, lowest);
    }
    // Fewer faulty elements than slots: each once, the rest of the slots unused.
    ASSERT_TRUE(Set("bad_region", std::to_string(block - mResult + 16 * 1000) + ":48:0x1"));
    Fill(block, count, 1, shapes[1]);
    const CheckResult few = Check(block, count, 1, shapes[1]);
    EXPECT_EQ(few.errors, 3u);
    EXPECT_EQ(few.first, (std::vector<unsigned>{1000, 1001, 1002}));
}
