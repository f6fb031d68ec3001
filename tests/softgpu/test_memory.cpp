// Device memory: the allocator, what cuMemGetInfo tells, and sync copies and fills.
#include <unistd.h>

#include <fstream>
#include <numeric>
#include <vector>

#include "device_test.h"

namespace {

// Checks the simulated device's memory accounting through the sg:: driver calls: what allocations
// cost, when memory is given back, and which copies and fills are refused. SetUp makes a context
// before each test, so each one starts with that context's 64 MiB share already gone from the 1
// GiB device. Tests therefore measure against FreeMemory() read at their start, and those that
// need a device without contexts destroy the current one themselves.
class Memory : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
    }
};

TEST_F(Memory, ContextTakesItsShareAndInfoTellsTheTruth) {
    size_t free = 0, total = 0;
    ASSERT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_SUCCESS);
    EXPECT_EQ(total, size_t{1} << 30);
    EXPECT_EQ(free, total - 64 * MiB);
    // A second context pays its own share, so 2 * 64 MiB are gone now.
    WithContext();
    EXPECT_EQ(FreeMemory(), total - 128 * MiB);
    EXPECT_EQ(sg::cuMemGetInfo(nullptr, &total), CUDA_ERROR_INVALID_VALUE);
}

// With the default 2 MiB granularity, 1 byte takes 2 MiB, 3 MiB takes 4 MiB and 2 MiB stays as it
// is. The blocks lie back to back, and together they cost 8 MiB.
TEST_F(Memory, AddressesRiseAndSizesRoundToTheGranularity) {
    const size_t start = FreeMemory();
    CUdeviceptr first = 0, second = 0, third = 0;
    ASSERT_EQ(sg::cuMemAlloc(&first, 1), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&second, 3 * MiB), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&third, 2 * MiB), CUDA_SUCCESS);
    EXPECT_EQ(second, first + 2 * MiB);
    EXPECT_EQ(third, second + 4 * MiB);
    EXPECT_EQ(first % (2 * MiB), 0u);
    EXPECT_EQ(FreeMemory(), start - 8 * MiB);
    EXPECT_EQ(Query("allocations"), 3);
    // A hole is filled again from the bottom.
    ASSERT_EQ(sg::cuMemFree(second), CUDA_SUCCESS);
    CUdeviceptr again = 0;
    // The freed hole between first and third is 4 MiB wide, so this request, rounded to 2 MiB,
    // fits there and must not go above third.
    ASSERT_EQ(sg::cuMemAlloc(&again, MiB), CUDA_SUCCESS);
    EXPECT_EQ(again, second);
}

TEST_F(Memory, GranularityAndExtraCostAreSettings) {
    ASSERT_TRUE(Set("granularity", "64K"));
    ASSERT_TRUE(Set("allocation_extra", "65536"));
    // Read after both settings are made, so that the difference below holds only the allocation's
    // cost.
    const size_t start = FreeMemory();
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 100000), CUDA_SUCCESS);
    // 100000 rounds to 131072, and every allocation costs 65536 more.
    EXPECT_EQ(start - FreeMemory(), 131072u + 65536u);
    ASSERT_EQ(sg::cuMemFree(block), CUDA_SUCCESS);
    // Freeing gives back the extra cost along with the rounded size.
    EXPECT_EQ(FreeMemory(), start);
}

TEST_F(Memory, OutOfMemoryWhenNoRoomIsLeft) {
    const size_t free = FreeMemory();
    CUdeviceptr block = 0;
    // One byte more than is free fails, while the next line shows that exactly the free amount
    // still fits as a single block.
    EXPECT_EQ(sg::cuMemAlloc(&block, free + 1), CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(sg::cuMemAlloc(&block, free), CUDA_SUCCESS);
    EXPECT_EQ(FreeMemory(), 0u);
    CUdeviceptr more = 0;
    EXPECT_EQ(sg::cuMemAlloc(&more, 1), CUDA_ERROR_OUT_OF_MEMORY);
    // Rounding this size up to the granularity would overflow size_t and wrap to a tiny value, so
    // it has to be refused before that. A size of zero is an invalid argument, not a lack of
    // memory, even on a full device.
    EXPECT_EQ(sg::cuMemAlloc(&more, ~size_t{0}), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(sg::cuMemAlloc(&more, 0), CUDA_ERROR_INVALID_VALUE);
}

// Resident memory of the test process. The second field of statm counts pages, hence the factor of
// the page size; if the file can't be read, the result is 0.
long long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(Memory, AllocationsAreBackedAndFreedMemoryIsKeptUntilTheDeviceHasNoContext) {
    const long long before = ResidentBytes();
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 64 * MiB), CUDA_SUCCESS);
    // Nothing has written to the block, so the pages must be resident from the allocation alone.
    // The limit is 60 and not 64 MiB to leave slack for other changes in the process.
    EXPECT_GE(ResidentBytes() - before, static_cast<long long>(60 * MiB));
    ASSERT_EQ(sg::cuMemFree(block), CUDA_SUCCESS);
    EXPECT_GE(ResidentBytes() - before, static_cast<long long>(60 * MiB));
    // The next allocation takes the kept memory instead of more.
    ASSERT_EQ(sg::cuMemAlloc(&block, 64 * MiB), CUDA_SUCCESS);
    // Fresh memory on top of the kept block would bring the growth to about 128 MiB.
    EXPECT_LT(ResidentBytes() - before, static_cast<long long>(72 * MiB));
    CUcontext context = nullptr;
    ASSERT_EQ(sg::cuCtxGetCurrent(&context), CUDA_SUCCESS);
    // The block is still allocated here; destroying the last context must release it as well as
    // any kept memory.
    ASSERT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);
    EXPECT_LT(ResidentBytes() - before, static_cast<long long>(8 * MiB));
}

// The setting is accepted at once, but the total stays 1 GiB until the only context is destroyed
// and a new one made. Then 256 MiB less the 64 MiB share leaves 192 MiB.
TEST_F(Memory, ANewMemorySizeTakesEffectWhenTheDeviceHasNoContext) {
    ASSERT_TRUE(Set("memory_size", "256M"));
    size_t free = 0, total = 0;
    ASSERT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_SUCCESS);
    EXPECT_EQ(total, size_t{1} << 30);  // the device is in use
    CUcontext context = nullptr;
    ASSERT_EQ(sg::cuCtxGetCurrent(&context), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxDestroy(context), CUDA_SUCCESS);
    WithContext();
    ASSERT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_SUCCESS);
    EXPECT_EQ(total, 256 * MiB);
    EXPECT_EQ(free, 192 * MiB);
}

TEST_F(Memory, ContextShareLargerThanTheDeviceFailsCreation) {
    ASSERT_TRUE(Set("context_share", "2G"));
    CUcontext context = nullptr;
    EXPECT_EQ(sg::cuCtxCreate(&context, 0, 0), CUDA_ERROR_OUT_OF_MEMORY);
    // Only the context from SetUp counts; the failed creation leaves none behind.
    EXPECT_EQ(Query("contexts"), 1);
}

// The range has the requested 1000 bytes, not the rounded 2 MiB: offset 999 is inside, offset 1000
// is not. The size pointer may be null.
TEST_F(Memory, AddressRangeAnswersForInteriorAddresses) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 1000), CUDA_SUCCESS);
    CUdeviceptr base = 0;
    size_t size = 0;
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, &size, block + 256), CUDA_SUCCESS);
    EXPECT_EQ(base, block);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, nullptr, block + 999), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, &size, block + 1000), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, &size, 16), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Memory, FreeRefusesAddressesThatAreNotAllocations) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    // Only the base address frees a block; an interior one is refused and leaves it allocated, as
    // the later free shows.
    EXPECT_EQ(sg::cuMemFree(block + 16), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemFree(0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemFree(block), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemFree(block), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Memory, HostToDeviceToHostKeepsTheBytes) {
    std::vector<unsigned char> source(5000), back(5000);
    // The values wrap after 255, so the bytes repeat every 256.
    std::iota(source.begin(), source.end(), 0);
    CUdeviceptr a = 0, b = 0;
    ASSERT_EQ(sg::cuMemAlloc(&a, source.size()), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&b, source.size()), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD(a, source.data(), source.size()), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyDtoD(b, a, source.size()), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyDtoH(back.data(), b, source.size()), CUDA_SUCCESS);
    EXPECT_EQ(back, source);
    // Unified addresses: cuMemcpy takes device addresses on both sides.
    ASSERT_EQ(sg::cuMemsetD8(b, 0, source.size()), CUDA_SUCCESS);
    // Different offsets on the two sides, so the first byte read back must be source[20], which is
    // 20.
    ASSERT_EQ(sg::cuMemcpy(b + 10, a + 20, 100), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyDtoH(back.data(), b + 10, 100), CUDA_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, source.begin() + 20));
}

TEST_F(Memory, CopiesOutsideAnAllocationAreRefused) {
    std::vector<unsigned char> host(4096);
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 1000), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemcpyHtoD(block, host.data(), 1001), CUDA_ERROR_INVALID_VALUE);
    // The start is the last valid byte, but the second byte falls outside.
    EXPECT_EQ(sg::cuMemcpyHtoD(block + 999, host.data(), 2), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemcpyDtoH(host.data(), 64, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemcpyDtoH(nullptr, block, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemcpyHtoD(block, host.data(), 0), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemcpy(block, reinterpret_cast<CUdeviceptr>(host.data()), 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemsetD32(block + 2, 0, 1), CUDA_ERROR_INVALID_VALUE);  // misaligned
    // The count is in elements: 251 * 4 = 1004 bytes, past the 1000 allocated.
    EXPECT_EQ(sg::cuMemsetD32(block, 0, 251), CUDA_ERROR_INVALID_VALUE);
    // Adding this length to the address wraps to just below the block, so a bounds check on the
    // sum alone would let it through.
    EXPECT_EQ(sg::cuMemcpyHtoD(block, host.data(), ~size_t{0}), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Memory, FillsWriteElementsOfTheirWidth) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 64), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD8(block, 0xab, 64), CUDA_SUCCESS);
    // Counts are elements, so this covers bytes 2 to 7, and the next fill bytes 16 to 23. Values
    // land low byte first, and the 0xab at index 24 shows that the last fill stopped in time.
    ASSERT_EQ(sg::cuMemsetD16(block + 2, 0x1234, 3), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD32(block + 16, 0xdeadbeef, 2), CUDA_SUCCESS);
    std::vector<unsigned char> host(64);
    ASSERT_EQ(sg::cuMemcpyDtoH(host.data(), block, 64), CUDA_SUCCESS);
    const std::vector<unsigned char> expected = {0xab, 0xab, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xab,
                                                 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xef, 0xbe,
                                                 0xad, 0xde, 0xef, 0xbe, 0xad, 0xde, 0xab};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), host.begin()));
}

TEST_F(Memory, PitchedAllocationAnd2DFill) {
    CUdeviceptr block = 0;
    size_t pitch = 0;
    // An element size of 2 is refused; with 4 the 100-byte rows get a pitch of 512.
    EXPECT_EQ(sg::cuMemAllocPitch(&block, &pitch, 100, 4, 2), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(sg::cuMemAllocPitch(&block, &pitch, 100, 4, 4), CUDA_SUCCESS);
    EXPECT_EQ(pitch, 512u);
    ASSERT_EQ(sg::cuMemsetD8(block, 0, pitch * 4), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD2D32(block, pitch, 7, 25, 4), CUDA_SUCCESS);
    // pitch elements of 4 bytes are 2048 bytes, just the four rows of 512.
    std::vector<unsigned int> host(pitch);
    ASSERT_EQ(sg::cuMemcpyDtoH(host.data(), block, pitch * 4), CUDA_SUCCESS);
    for (size_t row = 0; row < 4; ++row) {
        // A row is 512 / 4 = 128 elements apart from the next. The fill is 25 wide, so column 24
        // is its last and column 25 keeps the zero from the clearing.
        EXPECT_EQ(host[row * 128 + 24], 7u);
        EXPECT_EQ(host[row * 128 + 25], 0u);
    }
    EXPECT_EQ(sg::cuMemsetD2D32(block, 64, 7, 25, 4), CUDA_ERROR_INVALID_VALUE);  // pitch below width
}

}  // namespace
