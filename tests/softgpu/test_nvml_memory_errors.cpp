// Memory errors as the management library reports them: the counts that
// launches over an error region add, the remapped rows and their histogram,
// a device without error correction, and the settings behind them.
#include <cstdint>
#include <functional>
#include <string>

#include "nvml_test.h"

namespace {

// Marks parts of device memory as faulty through settings, launches kernels over or beside them,
// and compares the management library's counters with what the setting should add. Region offsets
// start at the arena's base, where SetUp places mBlock, so "0:1M" is the block's first half. A
// test sets the region, launches, synchronises and then reads, since the errors are added when a
// launch is done. Counted reads one error type through several calls that must agree, and Query
// gives the simulator's own count beside it. Other tests cover the remapped rows, the text the
// settings accept, and a reset, after which the context has to be built anew.
class NvmlMemoryErrors : public NvmlTest {
protected:
    void SetUp() override {
        NvmlTest::SetUp();
        WithContext();
        // Has to stay the first allocation: another one before it would move the block off the
        // base, and the regions would no longer cover the part of it that the tests expect.
        ASSERT_EQ(sg::cuMemAlloc(&mBlock, 2 * MiB), CUDA_SUCCESS);  // at the arena's base
        ASSERT_EQ(sg::cuMemAlloc(&mResult, 64), CUDA_SUCCESS);
        mBenchmark = Function(LoadTestModule(), "BenchMarkDRAMKernel");
        // The fill and check kernels come from the PTX in the source tree, in a module separate
        // from the one that holds the benchmark kernel.
        const std::string path = std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx";
        CUmodule module = nullptr;
        ASSERT_EQ(sg::cuModuleLoad(&module, path.c_str()), CUDA_SUCCESS);
        mFill = Function(module, "FillPatternKernel");
        mCheck = Function(module, "CheckPatternKernel");
    }

    // The address pattern.
    void Fill(CUdeviceptr block, unsigned count) {
        // Kind, seed and invert must match those in Check, or the check would look for another
        // pattern and count good elements as errors. The argument array holds pointers to the
        // values in the order of the kernel's parameters.
        unsigned kind = 0, invert = 0;
        std::uint64_t seed = 0;
        void* arguments[] = {&block, &count, &kind, &seed, &invert};
        ASSERT_EQ(sg::cuLaunchKernel(mFill, 16, 1, 1, 256, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
    }

    // The elements of the block that do not hold what the fill wrote.
    unsigned Check(CUdeviceptr block, unsigned count) {
        unsigned kind = 0, invert = 0;
        std::uint64_t seed = 0;
        // Clears 14 words, 56 of the buffer's 64 bytes. The next call overwrites words 2 to 9 with
        // all ones, so the two calls cannot change places. Both run before every check, so no
        // result of an earlier one remains.
        EXPECT_EQ(sg::cuMemsetD32(mResult, 0, 14), CUDA_SUCCESS);
        EXPECT_EQ(sg::cuMemsetD32(mResult + 8, 0xffffffffu, 8), CUDA_SUCCESS);
        void* arguments[] = {&block, &count, &kind, &seed, &invert, &mResult};
        EXPECT_EQ(sg::cuLaunchKernel(mCheck, 16, 1, 1, 256, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
        unsigned errors = 0;
        // The first word of the result is the number of wrong elements.
        EXPECT_EQ(sg::cuMemcpyDtoH(&errors, mResult, sizeof errors), CUDA_SUCCESS);
        return errors;
    }

    // Every counter of one error type, which must all agree.
    static unsigned long long Counted(nvmlDevice_t device, nvmlMemoryErrorType_t type) {
        // The volatile total is the yardstick; the aggregate total, the device memory counters and
        // the detailed counts are all held against it. Disagreement fails the test here, and the
        // caller still gets the volatile total.
        const unsigned long long total = EccErrors(device, type, nvml::VolatileEcc);
        EXPECT_EQ(EccErrors(device, type, nvml::AggregateEcc), total);
        for (const nvmlEccCounterType_t counter : {nvml::VolatileEcc, nvml::AggregateEcc}) {
            // The right answer for the cache is 0, so it starts at 7 to show that the call really
            // wrote it.
            unsigned long long memory = 0, cache = 7;
            EXPECT_EQ(nv::nvmlDeviceGetMemoryErrorCounter(device, type, counter, nvml::LocationDeviceMemory, &memory),
                      nvml::Success);
            EXPECT_EQ(nv::nvmlDeviceGetMemoryErrorCounter(device, type, counter, nvml::LocationL2Cache, &cache),
                      nvml::Success);
            nvmlEccErrorCounts_t counts{};
            EXPECT_EQ(nv::nvmlDeviceGetDetailedEccErrors(device, type, counter, &counts), nvml::Success);
            EXPECT_EQ(memory, total);
            EXPECT_EQ(cache, 0u);
            EXPECT_EQ(counts.deviceMemory, total);
            EXPECT_EQ(counts.l2Cache, 0u);
        }
        return total;
    }

    // These addresses and functions belong to the context made in SetUp and must not be used after
    // softgpuReset.
    CUdeviceptr mBlock = 0, mResult = 0;
    CUfunction mBenchmark = nullptr, mFill = nullptr, mCheck = nullptr;
};

// Each launch that touches the region adds its errors once it is done; the
// data stays as written.
TEST_F(NvmlMemoryErrors, LaunchesOverTheErrorRegionAddItsErrors) {
    // Offset 0, length 1 MiB, then 3 corrected and 1 uncorrected error for a launch that touches
    // it.
    ASSERT_TRUE(Set("ecc_region", "0:1M:3:1"));
    const nvmlDevice_t device = Handle(0);
    // Elements are 16 bytes, so 1 MiB holds 65536 of them and the whole block twice that.
    const unsigned half = MiB / 16;
    const struct {
        const char* what;
        std::function<void()> launch;
        // Whether the launch reads or writes inside the region. The cases meet at its edge: the
        // element at MiB - 16 is the last one inside, the one at MiB the first outside. Their
        // order matters, as the checks need the fills before them. The second half is filled again
        // from its own start and later checked as part of the whole block, so the pattern must not
        // depend on where a launch begins.
        bool touches;
    } cases[] = {
        {"the benchmark kernel over the region",
         [&] { ASSERT_EQ(LaunchDram(mBenchmark, mBlock, half, 16, 256), CUDA_SUCCESS); }, true},
        {"the benchmark kernel over its last element",
         [&] { ASSERT_EQ(LaunchDram(mBenchmark, mBlock + MiB - 16, 1, 1, 1), CUDA_SUCCESS); }, true},
        {"the benchmark kernel beside it",
         [&] { ASSERT_EQ(LaunchDram(mBenchmark, mBlock + MiB, half, 16, 256), CUDA_SUCCESS); }, false},
        {"a fill of the whole block", [&] { Fill(mBlock, 2 * half); }, true},
        {"a fill beside it", [&] { Fill(mBlock + MiB, half); }, false},
        {"a check of the region", [&] { EXPECT_EQ(Check(mBlock, half), 0u); }, true},
        {"a check beside it", [&] { EXPECT_EQ(Check(mBlock + MiB, half), 0u); }, false},
    };
    // Running totals, as the counters are not cleared between cases. Four of the seven cases touch
    // the region, so they end at 12 and 4.
    unsigned long long corrected = 0, uncorrected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long long launches = Query("ecc_launches");
        c.launch();
        // A launch may return before its kernel has finished, and counters read too early would
        // miss its errors.
        ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
        // The amount is per launch, not per element or thread: one element adds as much as the
        // whole region.
        corrected += c.touches ? 3 : 0;
        uncorrected += c.touches ? 1 : 0;
        EXPECT_EQ(Counted(device, nvml::ErrorCorrected), corrected);
        EXPECT_EQ(Counted(device, nvml::ErrorUncorrected), uncorrected);
        EXPECT_EQ(Query("ecc_launches") - launches, c.touches ? 1 : 0);
    }
    // Corrected errors leave the data intact.
    EXPECT_EQ(Check(mBlock, 2 * half), 0u);
    // The counts stay, and nothing is retired or remapped for them.
    unsigned pages = 0, rows[4] = {9, 9, 9, 9};
    nvmlEnableState_t pending = nvml::FeatureEnabled;
    EXPECT_EQ(nv::nvmlDeviceGetRetiredPages(device, nvml::RetiredDoubleBit, &pages, nullptr), nvml::Success);
    EXPECT_EQ(pages, 0u);
    EXPECT_EQ(nv::nvmlDeviceGetRetiredPagesPendingStatus(device, &pending), nvml::Success);
    EXPECT_EQ(pending, nvml::FeatureDisabled);
    EXPECT_EQ(nv::nvmlDeviceGetRemappedRows(device, rows, rows + 1, rows + 2, rows + 3), nvml::Success);
    EXPECT_EQ(rows[0] + rows[1] + rows[2] + rows[3], 0u);
}

// The region and its counts are each device's own.
TEST_F(NvmlMemoryErrors, EachDeviceCountsItsOwn) {
    ASSERT_TRUE(Set("device_count", "2"));
    // The ordinal stands before the @. Device 0 gets 5 corrected errors and, with the last field
    // left out, no uncorrected ones. Device 1 has a region at the same offsets, but nothing is
    // launched there, so its 7 must not appear.
    ASSERT_TRUE(Set("ecc_region", "0@0:1M:5,1@0:1M:7:2"));
    ASSERT_EQ(LaunchDram(mBenchmark, mBlock, 16, 1, 16), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(Counted(Handle(0), nvml::ErrorCorrected), 5u);
    EXPECT_EQ(Counted(Handle(0), nvml::ErrorUncorrected), 0u);
    EXPECT_EQ(Counted(Handle(1), nvml::ErrorCorrected), 0u);
}

TEST_F(NvmlMemoryErrors, RemappedRowsAndTheBanksTheyLeave) {
    const nvmlDevice_t device = Handle(0);
    // 64 banks of 8 spare rows, taken in turn.
    const struct {
        // The fields are corrected rows, uncorrected rows, pending and failed.
        const char* rows;
        unsigned corrected, uncorrected, pending, failed;
        // Banks by spare rows left, in the order max, high, partial, low, none. Both kinds of row
        // use up spares: 0:300 is 4 * 64 + 44, so 44 banks have lost 5 and keep 3 (low), and 20
        // have lost 4 and keep 4 (partial). The cases place 8 spares under max, 6 and 7 under
        // high, 4 and 5 under partial, 1 and 3 under low, and 0 under none.
        nvmlRowRemapperHistogramValues_t banks;
    } cases[] = {
        {"", 0, 0, 0, 0, {64, 0, 0, 0, 0}},
        {"1:0:0:0", 1, 0, 0, 0, {63, 1, 0, 0, 0}},
        {"100:28:1:0", 100, 28, 1, 0, {0, 64, 0, 0, 0}},
        {"200:0:0:1", 200, 0, 0, 1, {0, 0, 64, 0, 0}},
        {"0:300:1:1", 0, 300, 1, 1, {0, 0, 20, 44, 0}},
        {"500:12:0:0", 500, 12, 0, 0, {0, 0, 0, 0, 64}},
        {"448:0:0:0", 448, 0, 0, 0, {0, 0, 0, 64, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        // A new text replaces the old rows and does not add to them: 448 follows 512 here and
        // leaves one spare row in each bank.
        ASSERT_TRUE(Set("remapped_rows", c.rows));
        unsigned corrected = 9, uncorrected = 9, pending = 9, failed = 9;
        ASSERT_EQ(nv::nvmlDeviceGetRemappedRows(device, &corrected, &uncorrected, &pending, &failed), nvml::Success);
        EXPECT_EQ(corrected, c.corrected);
        EXPECT_EQ(uncorrected, c.uncorrected);
        EXPECT_EQ(pending, c.pending);
        EXPECT_EQ(failed, c.failed);
        nvmlRowRemapperHistogramValues_t banks{};
        ASSERT_EQ(nv::nvmlDeviceGetRowRemapperHistogram(device, &banks), nvml::Success);
        EXPECT_EQ(banks.max, c.banks.max);
        EXPECT_EQ(banks.high, c.banks.high);
        EXPECT_EQ(banks.partial, c.banks.partial);
        EXPECT_EQ(banks.low, c.banks.low);
        EXPECT_EQ(banks.none, c.banks.none);
    }
}

// A device whose memory does not correct errors has no counters, retired
// pages or remapped rows, as a GPU without error correction; its error
// region costs nothing.
TEST_F(NvmlMemoryErrors, ADeviceWithoutErrorCorrectionHasNoCounters) {
    ASSERT_TRUE(Set("device_count", "2"));
    // Turns correction off for device 0 alone. Device 1 keeps it and serves as the control: the
    // same calls must succeed there.
    ASSERT_TRUE(Set("ecc", "0@0"));
    ASSERT_TRUE(Set("ecc_region", "0:1M:3"));
    ASSERT_TRUE(Set("remapped_rows", "4:0:0:0"));
    EXPECT_EQ(Query("ecc"), 0);
    ASSERT_EQ(LaunchDram(mBenchmark, mBlock, 16, 1, 16), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    // The launch did touch the region at offset 0, but without error correction it is not counted.
    EXPECT_EQ(Query("ecc_launches"), 0);
    for (const unsigned index : {0u, 1u}) {
        SCOPED_TRACE(index);
        const nvmlDevice_t device = Handle(index);
        const nvmlReturn_t expected = index == 0 ? nvml::ErrorNotSupported : nvml::Success;
        // Both start disabled. On device 0 the refused call must leave them so; on device 1 the
        // call has to switch them to enabled.
        nvmlEnableState_t current = nvml::FeatureDisabled, pending = nvml::FeatureDisabled;
        // The mode belongs to memory with error correction only.
        EXPECT_EQ(nv::nvmlDeviceGetEccMode(device, &current, &pending), expected);
        EXPECT_EQ(current, index == 0 ? nvml::FeatureDisabled : nvml::FeatureEnabled);
        EXPECT_EQ(pending, current);
        unsigned long long count = 0;
        unsigned value = 0, rows[4];
        nvmlEccErrorCounts_t counts{};
        nvmlRowRemapperHistogramValues_t banks{};
        EXPECT_EQ(nv::nvmlDeviceGetTotalEccErrors(device, nvml::ErrorCorrected, nvml::VolatileEcc, &count), expected);
        EXPECT_EQ(nv::nvmlDeviceGetMemoryErrorCounter(device, nvml::ErrorUncorrected, nvml::AggregateEcc,
                                                      nvml::LocationDeviceMemory, &count),
                  expected);
        EXPECT_EQ(nv::nvmlDeviceGetDetailedEccErrors(device, nvml::ErrorCorrected, nvml::AggregateEcc, &counts),
                  expected);
        EXPECT_EQ(nv::nvmlDeviceGetRetiredPages(device, nvml::RetiredDoubleBit, &value, nullptr), expected);
        // Reuses current as the output, which is harmless because its value was compared above.
        EXPECT_EQ(nv::nvmlDeviceGetRetiredPagesPendingStatus(device, &current), expected);
        EXPECT_EQ(nv::nvmlDeviceGetRemappedRows(device, rows, rows + 1, rows + 2, rows + 3), expected);
        EXPECT_EQ(nv::nvmlDeviceGetRowRemapperHistogram(device, &banks), expected);
    }
}

TEST_F(NvmlMemoryErrors, SettingsRefuseWhatDoesNotReadAndAnEmptyTextClears) {
    // The cases pin the limits. A throttle mask must lie between 0x1 and 0x1ff and may be hex or
    // decimal. An error region takes one or two counts of at most 1000000. Remapped rows need all
    // four fields, flags of 0 or 1, and at most 512 rows together, so 500 + 12 passes and 500 + 13
    // does not. Ordinals up to 3 are accepted although this test sets no device count.
    const struct {
        const char* name;
        const char* value;
        bool taken;
    } cases[] = {
        {"throttle_region", "0:1M:0x4", true},
        {"throttle_region", "1@0:1M:0x1ff,0@4K:4K:32", true},
        {"throttle_region", "0:1M:0", false},
        {"throttle_region", "0:1M:0x200", false},
        {"throttle_region", "0:1M", false},
        {"throttle_region", "0:1M:hot", false},
        {"throttle_region", "", true},
        {"ecc_region", "0:1M:1", true},
        {"ecc_region", "2@0:1M:0:1000000", true},
        {"ecc_region", "0:1M:x", false},
        {"ecc_region", "0:1M:1:2:3", false},
        {"ecc_region", "0:1M:1000001", false},
        {"ecc_region", "0:1M:-1", false},
        {"ecc_region", "", true},
        {"remapped_rows", "1:2:1:0", true},
        {"remapped_rows", "512:0:0:0", true},
        {"remapped_rows", "1:2:3", false},
        {"remapped_rows", "1:1:2:0", false},
        {"remapped_rows", "500:13:0:0", false},
        {"remapped_rows", "", true},
        {"ecc", "0", true},
        {"ecc", "3@0,1@1", true},
        {"ecc", "2", false},
        {"ecc", "yes", false},
        {"ecc", "", true},
    };
    // The last case for each name is the empty text, so no setting remains in force when the loop
    // ends.
    for (const auto& c : cases) EXPECT_EQ(Set(c.name, c.value), c.taken) << c.name << "=" << c.value;
    EXPECT_EQ(Query("ecc"), 1);
    ASSERT_TRUE(Set("ecc", "0"));
    EXPECT_EQ(Query("ecc"), 0);
    // Correction was just switched off, so reading 1 afterwards shows that the empty text restores
    // the default and is not simply ignored.
    ASSERT_TRUE(Set("ecc", ""));
    EXPECT_EQ(Query("ecc"), 1);
}

// A reset brings back the settings of the load and clears every counter.
TEST_F(NvmlMemoryErrors, AResetClearsTheSettingsAndTheCounts) {
    ASSERT_TRUE(Set("ecc_region", "0:1M:2:1"));
    ASSERT_TRUE(Set("throttle_region", "0:1M:0x4"));
    ASSERT_TRUE(Set("remapped_rows", "3:1:1:1"));
    ASSERT_EQ(LaunchDram(mBenchmark, mBlock, MiB / 16, 16, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    // Nonzero figures before the reset give the zeros after it a meaning.
    EXPECT_EQ(Counted(Handle(0), nvml::ErrorCorrected), 2u);
    EXPECT_GT(Violation(Handle(0), nvml::PolicyPower), 0u);
    EXPECT_GT(Query("throttled_bytes_read"), 0);
    // Comes after the counters are read, because a device without error correction would refuse to
    // report them.
    ASSERT_TRUE(Set("ecc", "0"));

    // The counters and settings are read straight after the reset, before cuInit: neither Query
    // nor the management library needs the driver to be initialised again.
    sg::softgpuReset();
    EXPECT_EQ(Query("ecc"), 1);
    EXPECT_EQ(Query("throttled_bytes_read"), 0);
    EXPECT_EQ(Query("ecc_launches"), 0);
    const nvmlDevice_t device = Handle(0);
    EXPECT_EQ(Counted(device, nvml::ErrorCorrected), 0u);
    EXPECT_EQ(Counted(device, nvml::ErrorUncorrected), 0u);
    EXPECT_EQ(Violation(device, nvml::PolicyPower), 0u);
    EXPECT_EQ(Violation(device, nvml::PolicyTotalBaseClocks), 0u);
    unsigned rows[4] = {9, 9, 9, 9};
    ASSERT_EQ(nv::nvmlDeviceGetRemappedRows(device, rows, rows + 1, rows + 2, rows + 3), nvml::Success);
    EXPECT_EQ(rows[0] + rows[1] + rows[2] + rows[3], 0u);
    // The regions are gone: a launch over them counts nothing.
    ASSERT_EQ(sg::cuInit(0), CUDA_SUCCESS);
    WithContext();
    CUdeviceptr block = 0;
    // A new block and a newly loaded kernel, since those of SetUp went with the old context. The
    // launch has the same shape as the one that added 2 corrected errors and violation time before
    // the reset.
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    const CUfunction kernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
    ASSERT_EQ(LaunchDram(kernel, block, MiB / 16, 16, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(Counted(device, nvml::ErrorCorrected), 0u);
    EXPECT_EQ(Violation(device, nvml::PolicyPower), 0u);
}

}  // namespace
