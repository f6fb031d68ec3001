// The shipped benchmark kernel run from its own file: which element every work
// item reads over launch shapes of one, two and three dimensions, and broken
// copies of it that the device must refuse to time.
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "device_test.h"

namespace {

// Reads the shipped PTX afresh from the source tree and runs it on the software device, which
// compares the address an item reads with the one it should read. ShippedKernel supplies loading
// and launching. One parameterised suite runs the intact text over many launch shapes and
// reciprocal errors, and another swaps one piece of the text and expects the launch to fail.
// Settings go in through Set before the launch they affect, and results come back through Query
// after it. An unreadable file yields an empty string here, not an error.
std::string ShippedKernelText() {
    std::ifstream file(std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class ShippedKernel : public DeviceTest {
protected:
    // The memory size is set before the context is made. 3G leaves room for the largest shapes,
    // whose blocks come 16 bytes short of 2 GiB.
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_TRUE(Set("memory_size", "3G"));
        WithContext();
    }

    // ASSERT cannot be used in a method that returns a value, so a failed step is recorded and the
    // method goes on to return whatever handle it has.
    CUfunction Load(const std::string& text) {
        CUmodule module = nullptr;
        EXPECT_EQ(sg::cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
        CUfunction function = nullptr;
        EXPECT_EQ(sg::cuModuleGetFunction(&function, module, "BenchMarkDRAMKernel"), CUDA_SUCCESS);
        return function;
    }

    static CUresult Launch(CUfunction kernel, CUdeviceptr block, unsigned count, const unsigned grid[3],
                           const unsigned threads[3]) {
        // The driver takes pointers to the argument values, in the order of the kernel's
        // parameters: block address, then element count. Pointing at this method's own parameters
        // works because the launch copies the values before it returns.
        void* arguments[] = {&block, &count};
        return sg::cuLaunchKernel(kernel, grid[0], grid[1], grid[2], threads[0], threads[1], threads[2], 0, nullptr,
                                  arguments, nullptr);
    }
};

// A launch has grid times threads items, multiplied over the three dimensions, and count elements
// of 16 bytes. Whole1D has 3 * 1024 = 3072 items over 1024 elements, so it passes over the block
// three times.
struct Shape {
    const char* name;
    unsigned grid[3];
    unsigned threads[3];
    unsigned count;
};

// GoogleTest finds this by its name and prints the shape's name in place of its raw bytes.
void PrintTo(const Shape& value, std::ostream* out) { *out << value.name; }

class ShippedKernelShapes : public ShippedKernel, public ::testing::WithParamInterface<std::tuple<Shape, int>> {};

// Every work item of the launch is interpreted from the file's code; each
// must read element (linear index) mod count, and only that, with one load,
// whether the approximate reciprocal is exact or some ulp off.
TEST_P(ShippedKernelShapes, EveryItemReadsItsElement) {
    const Shape& shape = std::get<0>(GetParam());
    // Without this the device checks a small sample, and the count of checked items below would
    // not match.
    ASSERT_TRUE(Set("check_all_items", "1"));
    ASSERT_TRUE(Set("approximate_ulps", std::to_string(std::get<1>(GetParam()))));
    const CUfunction kernel = Load(ShippedKernelText());
    CUdeviceptr block = 0;
    // The count is widened before it is multiplied: (2^27 - 1) * 16 = 2147483632 bytes for the two
    // largest shapes.
    ASSERT_EQ(sg::cuMemAlloc(&block, std::size_t{shape.count} * 16), CUDA_SUCCESS);
    ASSERT_EQ(Launch(kernel, block, shape.count, shape.grid, shape.threads), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    // The leading 1LL makes the whole product 64 bits wide. Grid2D gives 2 * 3 * 16 * 8 = 768
    // items, fewer than its 1023 elements, so it never wraps.
    const long long items =
        1LL * shape.grid[0] * shape.grid[1] * shape.grid[2] * shape.threads[0] * shape.threads[1] * shape.threads[2];
    EXPECT_EQ(Query("checked_items"), items);
    EXPECT_EQ(Query("check_failures"), 0);
    // One load of 16 bytes an item: 3072 items must read 49152 bytes, and a second load would show
    // here.
    EXPECT_EQ(Query("kernel_bytes_read"), items * 16);
}

// 13 shapes times 3 reciprocal errors make 39 tests. Counts next to a power of two probe the wrap:
// Partial1D has 1024 items for 1023 elements, so its last item, index 1023, must go back to
// element 0.
INSTANTIATE_TEST_SUITE_P(
    Launches, ShippedKernelShapes,
    ::testing::Combine(
        ::testing::Values(
            Shape{"OneItem", {1, 1, 1}, {1, 1, 1}, 1}, Shape{"OneElementManyItems", {3, 1, 1}, {64, 1, 1}, 1},
            Shape{"Partial1D", {4, 1, 1}, {256, 1, 1}, 1023}, Shape{"Whole1D", {3, 1, 1}, {1024, 1, 1}, 1024},
            Shape{"OneElementMore", {9, 1, 1}, {256, 1, 1}, 1025}, Shape{"ManyPasses", {200, 1, 1}, {1024, 1, 1}, 1031},
            Shape{"Grid2D", {2, 3, 1}, {16, 8, 1}, 1023}, Shape{"Grid2DOf1DCtas", {7, 5, 1}, {192, 1, 1}, 4099},
            Shape{"Grid3D", {2, 2, 3}, {8, 4, 2}, 1024}, Shape{"Grid3DOf1DCtas", {3, 2, 4}, {128, 1, 1}, 1024},
            Shape{"Odd3DWithPartialWarps", {5, 3, 2}, {7, 3, 5}, 1023},
            Shape{"FewerItemsThanElements", {64, 1, 1}, {256, 1, 1}, (1u << 27) - 1},
            Shape{"TallGrid", {1, 300, 2}, {32, 1, 1}, (1u << 27) - 1}),
        ::testing::Values(0, 3, -3)),
    [](const auto& test) {
        // A test name may not hold a minus sign, so the direction is spelled out: Grid2D with -3
        // becomes Grid2D_RcpDown3.
        const int ulps = std::get<1>(test.param);
        return std::string(std::get<0>(test.param).name) + (ulps == 0  ? ""
                                                            : ulps > 0 ? "_RcpUp" + std::to_string(ulps)
                                                                       : "_RcpDown" + std::to_string(-ulps));
    });

// original has to match the file's text to the letter, tabs included, since it is found by a plain
// search.
struct Breakage {
    const char* name;
    const char* original;
    const char* broken;
    CUresult result;  // 700 outside every allocation, 719 another element inside
};

void PrintTo(const Breakage& value, std::ostream* out) { *out << value.name; }

class BrokenKernel : public ShippedKernel, public ::testing::WithParamInterface<Breakage> {};

// A copy that reads the wrong element fails its launch and is not timed; the
// device tells which item read where.
TEST_P(BrokenKernel, FailsItsLaunch) {
    const Breakage& breakage = GetParam();
    std::string text = ShippedKernelText();
    const std::size_t at = text.find(breakage.original);
    // If the kernel file changes so that the text is gone, the test stops here and does not go on
    // to launch an unbroken copy.
    ASSERT_NE(at, std::string::npos) << breakage.original;
    text.replace(at, std::string(breakage.original).size(), breakage.broken);
    const CUfunction kernel = Load(text);
    // 16 * 256 = 4096 items, one for each element, in a block of 65536 bytes. With the offset
    // scaled by 32, item 2048 lands at 65536, the first byte past the end.
    const unsigned count = 4096;
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, count * 16), CUDA_SUCCESS);
    const unsigned grid[3] = {16, 1, 1}, threads[3] = {256, 1, 1};
    // The launch call itself must return the error; no synchronise is needed to see it.
    EXPECT_EQ(Launch(kernel, block, count, grid, threads), breakage.result);
    EXPECT_EQ(Query("kernel_bytes_read"), 0);
    EXPECT_GE(Query("check_failures"), 1);
    const long long item = Query("check_thread");
    ASSERT_GE(item, 0);
    // The right address is worked out again from the item the device named: item 2048 belongs at
    // block + 32768.
    EXPECT_EQ(static_cast<CUdeviceptr>(Query("check_expected")), block + static_cast<CUdeviceptr>(item % count) * 16);
    EXPECT_NE(Query("check_address"), Query("check_expected"));
}

// OffByOne gives 700 because the last item, 4095, reads element 4096, just past the block.
// AlwaysElementZero stays inside the block, hence 719. NoLoad turns the load into a PTX comment,
// so nothing is read.
INSTANTIATE_TEST_SUITE_P(
    Copies, BrokenKernel,
    ::testing::Values(Breakage{"AddressScaledWrong", "%offset, %element, 16;", "%offset, %element, 32;", 700},
                      Breakage{"OffByOne", "min.u32 \t%element, %r2, %r2c;",
                               "min.u32 %element, %r2, %r2c;\n\tadd.u32 %element, %element, 1;", 700},
                      Breakage{"AlwaysElementZero", "min.u32 \t%element, %r2, %r2c;", "mov.u32 %element, 0;", 719},
                      Breakage{"NoCorrection", "min.u32 \t%element, %r2, %r2c;", "mov.u32 %element, %r2;", 700},
                      Breakage{"NoLoad", "ld.global.v4.u32", "// ld.global.v4.u32", 719}),
    [](const auto& test) { return std::string(test.param.name); });

// The sample checked at every launch stays small beside the launch.
TEST_F(ShippedKernel, EachLaunchChecksASmallSample) {
    const CUfunction kernel = Load(ShippedKernelText());
    const unsigned count = 1 << 16;
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, count * 16), CUDA_SUCCESS);
    // 1024 * 512 = 524288 items, of which between 64 and 320 may be checked.
    const unsigned grid[3] = {1024, 1, 1}, threads[3] = {512, 1, 1};
    ASSERT_EQ(Launch(kernel, block, count, grid, threads), CUDA_SUCCESS);
    EXPECT_GE(Query("checked_items"), 2 * 32);  // the first and last warps at least
    EXPECT_LE(Query("checked_items"), 10 * 32);
    EXPECT_EQ(Query("check_failures"), 0);
}

}  // namespace
