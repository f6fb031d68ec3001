/*
 * Checks how a problem size is turned into threads per block and blocks per grid under the limits
 * of a device and a kernel. A table of worked cases is copied into a parameter object, the
 * calculation is run, and residency, optimal sizes, shape and uncovered remainder are compared.
 * Further tests spoil one input at a time and demand that a failed calculation changes no field,
 * and that a reset clears some fields and keeps others. The first table row also serves these
 * tests as their valid starting point.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "unit_TKernelLaunchParameters_version_022.h"

namespace {

constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t Int64Max = std::numeric_limits<std::int64_t>::max();

struct Dim3 {
    std::int32_t x, y, z;
};

// Rows are initialised by position, so a field that is added or moved here must be added or moved
// in each row as well.
struct GeometryCase {
    const char* name;
    int major, minor;
    std::int64_t problemSize;
    std::int32_t maxThreadsPerBlock;
    Dim3 blockLimits;  // device maximum block dimensions
    Dim3 gridLimits;   // device maximum grid dimensions
    // Expected: residency blocks / warps / threads, optimal warps / threads.
    std::int32_t residentBlocks, residentWarps, residentThreads, optimalWarps, optimalThreads;
    Dim3 threads;
    Dim3 blocks;
    std::int32_t remaining;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const GeometryCase& c) { return out << c.name; }

constexpr Dim3 BlockLimits = {1024, 1024, 64};
// The x limit is so large that most rows need only one row of blocks. The case with 65535 in x
// shows the overflow into y: 2^32 / 256 = 16777216 blocks, and 65535 * 256 falls just short of
// that, so y becomes 257.
constexpr Dim3 GridLimits = {Int32Max, 65535, 65535};

// One case a row reads better than one field a line.
// clang-format off
const GeometryCase Cases[] = {
    {"cc35_2pow23", 3, 5, std::int64_t{1} << 23, 1024, BlockLimits, GridLimits, 16, 64, 2048, 4, 512,
     {512, 1, 1}, {1 << 14, 1, 1}, 0},
    {"cc52_2pow34_falls_to_last_row", 5, 2, std::int64_t{1} << 34, 1024, BlockLimits, GridLimits, 8, 24, 768, 3, 256,
     {256, 1, 1}, {1 << 26, 1, 1}, 0},
    {"cc20_2pow32_small_grid", 2, 0, std::int64_t{1} << 32, 1024, BlockLimits, {65535, 65535, 65535}, 8, 48, 1536, 6,
     256, {256, 1, 1}, {65535, 257, 1}, 0},
    {"cc30_kernel100_blocks32x4x64", 3, 0, 500, 100, {32, 4, 64}, GridLimits, 16, 64, 2048, 4, 512, {32, 3, 1},
     {6, 1, 1}, 0},
    {"cc35_kernel100_grid2x2x2_uncovered", 3, 5, 900, 100, BlockLimits, {2, 2, 2}, 16, 64, 2048, 4, 512,
     {100, 1, 1}, {2, 2, 2}, 100},
    {"problem_1", 3, 5, 1, 1024, BlockLimits, GridLimits, 16, 64, 2048, 4, 512, {1, 1, 1}, {1, 1, 1}, 0},
    {"problem_below_optimal", 3, 5, 100, 1024, BlockLimits, GridLimits, 16, 64, 2048, 4, 512, {100, 1, 1},
     {1, 1, 1}, 0},
    {"cc12_row", 1, 2, 1 << 20, 1024, BlockLimits, GridLimits, 8, 32, 1024, 4, 256, {256, 1, 1}, {4096, 1, 1}, 0},
    {"cc11_falls_to_last_row", 1, 1, 1 << 20, 1024, BlockLimits, GridLimits, 8, 24, 768, 3, 256, {256, 1, 1},
     {4096, 1, 1}, 0},
    {"cc0_falls_to_last_row", 0, 9, 1 << 20, 1024, BlockLimits, GridLimits, 8, 24, 768, 3, 256, {256, 1, 1},
     {4096, 1, 1}, 0},
    {"negative_minor_falls_to_last_row", 3, -1, 1 << 20, 1024, BlockLimits, GridLimits, 8, 24, 768, 3, 256,
     {256, 1, 1}, {4096, 1, 1}, 0},
    // A problem that the y and z thread dimensions must carry.
    {"narrow_x_uses_y_and_z", 3, 5, 1 << 20, 1024, {4, 8, 64}, GridLimits, 16, 64, 2048, 4, 512, {4, 8, 16},
     {2048, 1, 1}, 0},
    // Rounding up makes the covered count exceed the largest 64-bit value.
    {"largest_problem_covered_beyond_64_bits", 3, 5, Int64Max, 1024, BlockLimits, GridLimits, 16, 64, 2048, 4, 512,
     {512, 1, 1}, {Int32Max, 65535, 129}, 0},
    // An uncovered count too large for its 32-bit field is stored as its largest value.
    {"uncovered_beyond_32_bits_saturates", 3, 5, std::int64_t{1} << 40, 1, BlockLimits, {1, 1, 1}, 16, 64, 2048,
     4, 512, {1, 1, 1}, {1, 1, 1}, Int32Max},
    {"uncovered_just_fits", 3, 5, std::int64_t{Int32Max} + 1, 1, BlockLimits, {1, 1, 1}, 16, 64, 2048, 4, 512,
     {1, 1, 1}, {1, 1, 1}, Int32Max},
};
// clang-format on

void FillInputs(TKernelLaunchParameters& p, const GeometryCase& c) {
    p.SetComputeCapabilityMajor(c.major);
    p.SetComputeCapabilityMinor(c.minor);
    p.SetProblemSize(c.problemSize);
    p.SetMaxThreadsPerBlock(c.maxThreadsPerBlock);
    // A block is measured in threads and a grid in blocks, so the block limits go to the thread
    // setters and the grid limits to the block setters.
    p.SetMaxThreadWidth(c.blockLimits.x);
    p.SetMaxThreadHeight(c.blockLimits.y);
    p.SetMaxThreadDepth(c.blockLimits.z);
    p.SetMaxBlockWidth(c.gridLimits.x);
    p.SetMaxBlockHeight(c.gridLimits.y);
    p.SetMaxBlockDepth(c.gridLimits.z);
}

// Holds no state; it only carries the table row to the test.
class LaunchGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(LaunchGeometry, ComputesTheWorkedShape) {
    const GeometryCase& c = GetParam();
    TKernelLaunchParameters p;
    FillInputs(p, c);
    // A stale residency value written by a caller has no effect.
    p.SetMaxResidentThreadsPerMultiProcessor(-5);
    ASSERT_TRUE(p.CalculateOptimalDimensions());
    EXPECT_EQ(p.MaxResidentBlocksPerMultiProcessor(), c.residentBlocks);
    EXPECT_EQ(p.MaxResidentWarpsPerMultiProcessor(), c.residentWarps);
    EXPECT_EQ(p.MaxResidentThreadsPerMultiProcessor(), c.residentThreads);
    // In the table this is resident warps divided by resident blocks, such as 64 / 16 = 4 or 24 /
    // 8 = 3. The optimal thread count does not follow from it: the first row expects 512, not 4 *
    // 32.
    EXPECT_EQ(p.OptimalWarpsPerBlock(), c.optimalWarps);
    EXPECT_EQ(p.OptimalThreadsPerBlock(), c.optimalThreads);
    // Threads fill x first, then y, then z, within the smaller of the optimal count and the
    // kernel's limit. With a limit of 100 and at most 32 x 4 x 64, x takes 32, y takes 100 / 32 =
    // 3 and z takes 100 / 96 = 1. A problem of 100 with room for 512 gets a width of just 100.
    EXPECT_EQ(p.ThreadWidth(), c.threads.x);
    EXPECT_EQ(p.ThreadHeight(), c.threads.y);
    EXPECT_EQ(p.ThreadDepth(), c.threads.z);
    // The block count is rounded up: 500 threads in blocks of 96 need 6 blocks, although the last
    // is only partly used.
    EXPECT_EQ(p.BlockWidth(), c.blocks.x);
    EXPECT_EQ(p.BlockHeight(), c.blocks.y);
    EXPECT_EQ(p.BlockDepth(), c.blocks.z);
    // Zero when the grid covers the problem, even with threads to spare. Otherwise it is what is
    // left over: 2 x 2 x 2 blocks of 100 threads cover 800 of 900, leaving 100.
    EXPECT_EQ(p.RemainingProblemSize(), c.remaining);
    EXPECT_EQ(p.ProblemSize(), c.problemSize);

    // Calculating again from the same inputs gives the same shape.
    ASSERT_TRUE(p.CalculateOptimalDimensions());
    EXPECT_EQ(p.BlockWidth(), c.blocks.x);
    EXPECT_EQ(p.RemainingProblemSize(), c.remaining);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, LaunchGeometry, ::testing::ValuesIn(Cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Every field's value, in declared order.
std::vector<std::int64_t> Snapshot(const TKernelLaunchParameters& p) {
    std::vector<std::int64_t> values;
// The field list macro calls this once per field, so a field added to that list is compared
// without any change here. Only the name is used; the type and reset arguments are ignored.
#define VELORIA_SNAPSHOT(type, name, reset) values.push_back(p.name());
    VELORIA_KERNEL_LAUNCH_PARAMETERS(VELORIA_SNAPSHOT)
#undef VELORIA_SNAPSHOT
    return values;
}

// The function pointer takes a lambda without captures, which spoils one input and leaves the
// others valid, so a refusal can be traced to that input.
struct UnusableInput {
    const char* name;
    void (*spoil)(TKernelLaunchParameters&);
};

const UnusableInput Unusable[] = {
    {"problem_0", [](TKernelLaunchParameters& p) { p.SetProblemSize(0); }},
    {"problem_negative", [](TKernelLaunchParameters& p) { p.SetProblemSize(-1); }},
    {"problem_most_negative",
     [](TKernelLaunchParameters& p) { p.SetProblemSize(std::numeric_limits<std::int64_t>::min()); }},
    {"max_thread_width_0", [](TKernelLaunchParameters& p) { p.SetMaxThreadWidth(0); }},
    {"max_thread_height_0", [](TKernelLaunchParameters& p) { p.SetMaxThreadHeight(0); }},
    {"max_thread_depth_negative", [](TKernelLaunchParameters& p) { p.SetMaxThreadDepth(-1); }},
    {"max_block_width_0", [](TKernelLaunchParameters& p) { p.SetMaxBlockWidth(0); }},
    {"max_block_height_0", [](TKernelLaunchParameters& p) { p.SetMaxBlockHeight(0); }},
    {"max_block_depth_0", [](TKernelLaunchParameters& p) { p.SetMaxBlockDepth(0); }},
    // A kernel limit below 1 would make the first width 0 or negative.
    {"kernel_limit_0", [](TKernelLaunchParameters& p) { p.SetMaxThreadsPerBlock(0); }},
    {"kernel_limit_negative", [](TKernelLaunchParameters& p) { p.SetMaxThreadsPerBlock(-512); }},
};

TEST(LaunchGeometryFailure, UnusableInputsChangeNothing) {
    for (const UnusableInput& input : Unusable) {
        SCOPED_TRACE(input.name);
        TKernelLaunchParameters p;
        FillInputs(p, Cases[0]);
        // A successful run first fills the results with nonzero values, so that a failed run that
        // cleared or rewrote them would be noticed.
        ASSERT_TRUE(p.CalculateOptimalDimensions());
        // Another capability, so that a recomputed residency would show.
        p.SetComputeCapabilityMajor(2);
        input.spoil(p);
        // Taken after the input is spoiled, so the bad value itself must also still be there
        // afterwards.
        const std::vector<std::int64_t> before = Snapshot(p);
        EXPECT_FALSE(p.CalculateOptimalDimensions());
        EXPECT_EQ(Snapshot(p), before);
    }
}

TEST(LaunchGeometryFailure, NewObjectHasNoUsableInputs) {
    TKernelLaunchParameters p;
    // Comparing whole vectors checks the number of fields as well, so this 22 has to follow the
    // field list.
    EXPECT_EQ(Snapshot(p), std::vector<std::int64_t>(22, 0));
    EXPECT_FALSE(p.CalculateOptimalDimensions());
    EXPECT_EQ(Snapshot(p), std::vector<std::int64_t>(22, 0));
}

TEST(LaunchGeometryReset, ClearsInputsAndShapeButKeepsCapabilityResidencyAndOptimal) {
    TKernelLaunchParameters p;
    FillInputs(p, Cases[0]);
    ASSERT_TRUE(p.CalculateOptimalDimensions());
    // The first row leaves a remainder of 0, so without this nonzero value the check that the
    // reset clears it would prove nothing.
    p.SetRemainingProblemSize(9);
    p.Reset();
    EXPECT_EQ(p.ComputeCapabilityMajor(), 3);
    EXPECT_EQ(p.ComputeCapabilityMinor(), 5);
    EXPECT_EQ(p.MaxResidentThreadsPerMultiProcessor(), 2048);
    EXPECT_EQ(p.MaxResidentWarpsPerMultiProcessor(), 64);
    EXPECT_EQ(p.MaxResidentBlocksPerMultiProcessor(), 16);
    EXPECT_EQ(p.OptimalThreadsPerBlock(), 512);
    EXPECT_EQ(p.OptimalWarpsPerBlock(), 4);
    // These 15 fields and the 7 checked above make up all 22, so a new field belongs in one group
    // or the other.
    const std::int64_t cleared[] = {
        p.ProblemSize(),    p.RemainingProblemSize(), p.MaxThreadsPerBlock(), p.MaxThreadWidth(), p.MaxThreadHeight(),
        p.MaxThreadDepth(), p.MaxBlockWidth(),        p.MaxBlockHeight(),     p.MaxBlockDepth(),  p.ThreadWidth(),
        p.ThreadHeight(),   p.ThreadDepth(),          p.BlockWidth(),         p.BlockHeight(),    p.BlockDepth()};
    for (std::int64_t value : cleared) EXPECT_EQ(value, 0);
}

}  // namespace
