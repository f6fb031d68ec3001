// Memory faults that change over time or with what is written: a bad region
// that fails only late and only at some reads, and coupled elements where a
// write to one disturbs the other.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device_test.h"

namespace {

constexpr const char* kFaultKernels = R"(
.version 7.0
.target sm_75
.address_size 64

// Each thread loads its 64-bit element of in twice in a row and stores both
// values side by side in out.
.visible .entry ReadTwice(.param .u64 in, .param .u64 out)
{
    .reg .b32 %r<4>;
    .reg .b64 %rd<8>;
    ld.param.u64 %rd1, [in];
    ld.param.u64 %rd2, [out];
    mov.u32 %r1, %ctaid.x;
    mov.u32 %r2, %ntid.x;
    mov.u32 %r3, %tid.x;
    mad.lo.u32 %r1, %r1, %r2, %r3;
    mul.wide.u32 %rd3, %r1, 8;
    add.s64 %rd4, %rd1, %rd3;
    ld.global.u64 %rd5, [%rd4];
    ld.global.u64 %rd6, [%rd4];
    mul.wide.u32 %rd3, %r1, 16;
    add.s64 %rd7, %rd2, %rd3;
    st.global.v2.u64 [%rd7], {%rd5, %rd6};
    ret;
}

// One warp fills 32 16-byte elements with value, lane l the element l, or
// 31 - l when descending: the lanes store in lane order, so the elements
// are written upwards or downwards.
.visible .entry FillElements(.param .u64 base, .param .u32 descending, .param .u64 value)
{
    .reg .pred %p1;
    .reg .b32 %r<4>;
    .reg .b64 %rd<5>;
    ld.param.u64 %rd1, [base];
    ld.param.u32 %r1, [descending];
    ld.param.u64 %rd2, [value];
    mov.u32 %r2, %tid.x;
    setp.ne.u32 %p1, %r1, 0;
    mov.u32 %r3, 31;
    @%p1 sub.u32 %r2, %r3, %r2;
    mul.wide.u32 %rd3, %r2, 16;
    add.s64 %rd4, %rd1, %rd3;
    st.global.v2.u64 [%rd4], {%rd2, %rd2};
    ret;
}
)";

class MemoryFaults : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
        ASSERT_EQ(sg::cuModuleLoadData(&mModule, kFaultKernels), CUDA_SUCCESS);
    }

    // The first allocation of a fresh device starts at its memory's base, so
    // that offsets of the settings are offsets into it.
    CUdeviceptr Allocate(size_t bytes) {
        CUdeviceptr block = 0;
        EXPECT_EQ(sg::cuMemAlloc_v2(&block, bytes), CUDA_SUCCESS);
        return block;
    }

    // Runs ReadTwice over count elements of in; what each element's first and
    // second load read, in that order.
    std::vector<std::uint64_t> ReadTwice(CUdeviceptr in, CUdeviceptr out, unsigned count) {
        constexpr unsigned threads = 256;
        void* arguments[] = {&in, &out};
        EXPECT_EQ(sg::cuLaunchKernel(Function(mModule, "ReadTwice"), count / threads, 1, 1, threads, 1, 1, 0, nullptr,
                                     arguments, nullptr),
                  CUDA_SUCCESS);
        std::vector<std::uint64_t> seen(2 * size_t{count});
        EXPECT_EQ(sg::cuMemcpyDtoH_v2(seen.data(), out, seen.size() * 8), CUDA_SUCCESS);
        return seen;
    }

    void FillElements(CUdeviceptr base, bool descending, std::uint64_t value) {
        unsigned down = descending ? 1 : 0;
        void* arguments[] = {&base, &down, &value};
        ASSERT_EQ(
            sg::cuLaunchKernel(Function(mModule, "FillElements"), 1, 1, 1, 32, 1, 1, 0, nullptr, arguments, nullptr),
            CUDA_SUCCESS);
        ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    }

    static std::vector<unsigned char> Bytes(CUdeviceptr from, size_t count) {
        std::vector<unsigned char> bytes(count);
        EXPECT_EQ(sg::cuMemcpyDtoH_v2(bytes.data(), from, count), CUDA_SUCCESS);
        return bytes;
    }

    // count bytes of value at offset (a multiple of 8), the mask's bits inverted.
    static std::vector<unsigned char> Inverted(unsigned char value, size_t count, std::uint64_t mask) {
        std::vector<unsigned char> bytes(count, value);
        for (size_t i = 0; i < count; ++i) bytes[i] ^= static_cast<unsigned char>(mask >> (8 * (i % 8)));
        return bytes;
    }

    CUmodule mModule = nullptr;
};

// ---- the settings' texts ------------------------------------------------------

TEST_F(MemoryFaults, SettingsTakeTheirFormsAndRefuseTheRest) {
    const struct {
        const char* name;
        const char* value;
        bool taken;
    } cases[] = {
        {"bad_region", "0:4K:0x1", true},
        {"bad_region", "0:4K:0x1:0", true},
        {"bad_region", "0:4K:0x1:2.5", true},
        {"bad_region", "0:4K:0x1:1e3:0.5", true},
        {"bad_region", "0:4K:0x1:0:1", true},
        {"bad_region", "0:4K:0x1:0:0.001", true},
        {"bad_region", "0@0:4K:0x1:0.5:0.5", true},
        {"bad_region", "0:4K:0x1:1000000000", true},
        {"bad_region", "", true},
        {"bad_region", "0:4K:0x1:-1", false},
        {"bad_region", "0:4K:0x1:inf", false},
        {"bad_region", "0:4K:0x1:nan", false},
        {"bad_region", "0:4K:0x1:1000000001", false},
        {"bad_region", "0:4K:0x1:soon", false},
        {"bad_region", "0:4K:0x1:", false},
        {"bad_region", "0:4K:0x1::0.5", false},
        {"bad_region", "0:4K:0x1:0:0", false},
        {"bad_region", "0:4K:0x1:0:-0.5", false},
        {"bad_region", "0:4K:0x1:0:1.5", false},
        {"bad_region", "0:4K:0x1:0:nan", false},
        {"bad_region", "0:4K:0x1:0:", false},
        {"bad_region", "0:4K:0x1:0:0.5:1", false},
        {"coupled_cells", "0:16:0x1", true},
        {"coupled_cells", "1K:16:18446744073709551615", true},
        {"coupled_cells", "48:0:0", true},
        {"coupled_cells", "0@32:64:0xff", true},
        {"coupled_cells", "", true},
        {"coupled_cells", "8:32:0x1", false},
        {"coupled_cells", "0:17:0x1", false},
        {"coupled_cells", "16:16:0x1", false},
        {"coupled_cells", "0:16", false},
        {"coupled_cells", "0:16:0x1:0", false},
        {"coupled_cells", "-16:0:0x1", false},
        {"coupled_cells", "0:16:0xzz", false},
        {"coupled_cells", "0:16:0x10000000000000000", false},
        {"coupled_cells", "64@0:16:0x1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Set(c.name, c.value), c.taken) << c.name << "=" << c.value;
}

// softgpuSet holds no region to the memory's size, which may change later:
// a victim beyond the memory is never written.
TEST_F(MemoryFaults, AVictimBeyondTheMemoryIsLeftAlone) {
    ASSERT_TRUE(Set("coupled_cells", "0:4G:0xff"));
    const CUdeviceptr block = Allocate(4096);
    ASSERT_EQ(sg::cuMemsetD8_v2(block, 0, 4096), CUDA_SUCCESS);
    FillElements(block, false, 0);
    EXPECT_EQ(Bytes(block, 16), std::vector<unsigned char>(16, 0));
}

// ---- a bad region that shows late -------------------------------------------

// Under the modelled clock only the device's work moves time on: before the
// region's time a kernel and a copy read right, after it both read wrong.
TEST_F(MemoryFaults, ALateFaultShowsOnlyOnceTheDevicesClockPassesItsTime) {
    ASSERT_TRUE(Set("clock", "model"));
    ASSERT_TRUE(Set("bandwidth", "1000000000"));  // 1 GB/s: 16 MiB take 16.8 ms
    constexpr unsigned count = 512;
    ASSERT_TRUE(Set("bad_region", "0:4096:0x1:0.01"));
    const CUdeviceptr in = Allocate(4096);
    const CUdeviceptr out = Allocate(16 * count);
    const CUdeviceptr filler = Allocate(16 * MiB);
    ASSERT_EQ(sg::cuMemsetD8_v2(in, 0, 4096), CUDA_SUCCESS);

    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "after the time" : "before the time");
        if (late) {
            ASSERT_EQ(sg::cuMemsetD8_v2(filler, 0, 16 * MiB), CUDA_SUCCESS);
        }
        const std::vector<std::uint64_t> seen = ReadTwice(in, out, count);
        size_t wrong = 0;
        for (const std::uint64_t value : seen) wrong += value == 1;
        EXPECT_EQ(wrong, late ? seen.size() : 0);
        EXPECT_EQ(Bytes(in, 16), late ? Inverted(0, 16, 0x1) : std::vector<unsigned char>(16, 0));
    }
}

// The real clock counts from the load or reset: a fault days away shows in
// no test, and the form without a time shows at once.
TEST_F(MemoryFaults, AFaultFarAheadOfTheRealClockDoesNotShow) {
    const CUdeviceptr block = Allocate(4096);
    ASSERT_EQ(sg::cuMemsetD8_v2(block, 0, 4096), CUDA_SUCCESS);
    ASSERT_TRUE(Set("bad_region", "0:4096:0xff:1000000"));
    EXPECT_EQ(Bytes(block, 16), std::vector<unsigned char>(16, 0));
    ASSERT_TRUE(Set("bad_region", "0:4096:0xff"));
    EXPECT_EQ(Bytes(block, 16), Inverted(0, 16, 0xff));
}

// ---- a bad region that shows at some reads ----------------------------------

struct Transients {
    size_t firstWrong = 0;    // elements whose first load read wrong
    size_t thenRight = 0;     // of those, the ones whose second load read right
    size_t copiesWrong = 0;   // copies of the region that read it wrong
    bool wholeCopies = true;  // a copy reads all of the region wrong or none
};

class TransientFaults : public MemoryFaults {
protected:
    static constexpr unsigned Count = 8192;  // elements, in 32 CTAs
    static constexpr int Copies = 256;

    // The same program on a fresh device: a kernel reads each element twice,
    // then the region is copied out again and again.
    Transients Run(const char* probability, const char* threads) {
        sg::softgpuReset();
        EXPECT_EQ(sg::cuInit(0), CUDA_SUCCESS);
        WithContext();
        EXPECT_EQ(sg::cuModuleLoadData(&mModule, kFaultKernels), CUDA_SUCCESS);
        EXPECT_TRUE(Set("kernel_threads", threads));
        EXPECT_TRUE(Set("bad_region", std::string("0:") + std::to_string(8 * Count) + ":0x1:0:" + probability));
        const CUdeviceptr in = Allocate(8 * Count);
        const CUdeviceptr out = Allocate(16 * Count);
        EXPECT_EQ(sg::cuMemsetD8_v2(in, 0, 8 * Count), CUDA_SUCCESS);
        Transients found;
        const std::vector<std::uint64_t> seen = ReadTwice(in, out, Count);
        for (size_t i = 0; i < Count; ++i) {
            const std::uint64_t first = seen[2 * i], second = seen[2 * i + 1];
            EXPECT_TRUE(first <= 1 && second <= 1) << "element " << i << " read only the mask's bit wrong";
            found.firstWrong += first == 1;
            found.thenRight += first == 1 && second == 0;
        }
        for (int copy = 0; copy < Copies; ++copy) {
            std::vector<std::uint64_t> region(Count);
            EXPECT_EQ(sg::cuMemcpyDtoH_v2(region.data(), in, 8 * Count), CUDA_SUCCESS);
            size_t wrong = 0;
            for (const std::uint64_t value : region) wrong += value == 1;
            found.copiesWrong += wrong == Count;
            found.wholeCopies = found.wholeCopies && (wrong == 0 || wrong == Count);
        }
        return found;
    }
};

// The draws depend on the work alone: a run on four threads and one on a
// single thread read exactly the same values wrong, about as often as the
// probability says, and most wrong values read right at once again.
TEST_F(TransientFaults, ReadWrongAtRandomTheSameWayInEveryRun) {
    const struct {
        const char* probability;
        double p;
    } cases[] = {{"0.1", 0.1}, {"0.5", 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probability);
        const Transients first = Run(c.probability, "4");
        const Transients again = Run(c.probability, "1");
        EXPECT_EQ(again.firstWrong, first.firstWrong);
        EXPECT_EQ(again.thenRight, first.thenRight);
        EXPECT_EQ(again.copiesWrong, first.copiesWrong);
        EXPECT_GE(first.firstWrong, static_cast<size_t>(c.p / 2 * Count));
        EXPECT_LE(first.firstWrong, static_cast<size_t>(c.p * 2 * Count));
        EXPECT_GE(first.thenRight, static_cast<size_t>(c.p * (1 - c.p) / 2 * Count));
        EXPECT_LE(first.thenRight, first.firstWrong);
        EXPECT_TRUE(first.wholeCopies);
        EXPECT_GE(first.copiesWrong, static_cast<size_t>(c.p / 2 * Copies));
        EXPECT_LE(first.copiesWrong, static_cast<size_t>(c.p * 2 * Copies));
    }
}

// ---- coupled elements ---------------------------------------------------------

// Element 2 disturbs element 5 of the first allocation, at bit 0 and bit 7
// of the victim's bytes 0 and 8 and all of its bytes 7 and 15.
constexpr size_t Aggressor = 32, Victim = 80;
constexpr std::uint64_t CouplingMask = 0xff00000000000081;

// A warp that writes upwards writes the victim after the aggressor and leaves
// no trace; written downwards, the victim keeps the inverted bits. The
// aggressor itself is never disturbed.
TEST_F(MemoryFaults, AWarpsStoreOrderDecidesWhetherTheVictimKeepsTheDisturbance) {
    ASSERT_TRUE(Set("coupled_cells", std::to_string(Aggressor) + ":" + std::to_string(Victim) + ":0xff00000000000081"));
    const CUdeviceptr block = Allocate(4096);
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "downwards" : "upwards");
        FillElements(block, descending, 0x5a5a5a5a5a5a5a5a);
        const std::vector<unsigned char> written(16, 0x5a);
        EXPECT_EQ(Bytes(block + Victim, 16), descending ? Inverted(0x5a, 16, CouplingMask) : written);
        EXPECT_EQ(Bytes(block + Aggressor, 16), written);
        EXPECT_EQ(Bytes(block + Victim + 16, 16), written);  // the next element is not coupled
    }
}

// Copies and fills write upwards too: one over the aggressor alone, or over
// both from the victim up, leaves the victim disturbed; one over both from
// the aggressor up rewrites it. The disturbance stays in memory until the
// victim is written.
TEST_F(MemoryFaults, CopiesAndFillsOverTheAggressorDisturbTheVictim) {
    const CUdeviceptr block = Allocate(4096);
    const std::vector<unsigned char> host(4096, 0x33);
    const struct {
        const char* name;
        size_t aggressor, victim;  // offsets in the block
        size_t from, bytes;        // what is written
        bool disturbed;
    } cases[] = {
        {"aggressor alone", 32, 80, 32, 16, true},         {"a byte of the aggressor", 32, 80, 47, 1, true},
        {"aggressor, then victim", 32, 80, 0, 128, false}, {"victim, then aggressor", 80, 32, 0, 128, true},
        {"victim alone", 32, 80, 80, 16, false},
    };
    const struct {
        const char* name;
        bool fill;
    } writes[] = {{"copy", false}, {"fill", true}};
    for (const auto& c : cases) {
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(w.name) + " over " + c.name);
            ASSERT_TRUE(Set("coupled_cells", ""));
            ASSERT_EQ(sg::cuMemsetD8_v2(block, 0x33, 4096), CUDA_SUCCESS);
            ASSERT_TRUE(Set("coupled_cells", std::to_string(c.aggressor) + ":" + std::to_string(c.victim) + ":" +
                                                 std::to_string(CouplingMask)));
            const CUresult written = w.fill ? sg::cuMemsetD8_v2(block + c.from, 0x33, c.bytes)
                                            : sg::cuMemcpyHtoD_v2(block + c.from, host.data(), c.bytes);
            ASSERT_EQ(written, CUDA_SUCCESS);
            const std::vector<unsigned char> expected =
                c.disturbed ? Inverted(0x33, 16, CouplingMask) : std::vector<unsigned char>(16, 0x33);
            EXPECT_EQ(Bytes(block + c.victim, 16), expected);
            EXPECT_EQ(Bytes(block + c.victim, 16), expected) << "read again";
        }
    }
}

// Each write to the aggressor inverts again, so two read right; the victim
// written anew holds what was written.
TEST_F(MemoryFaults, EachWriteToTheAggressorInvertsAgain) {
    ASSERT_TRUE(Set("coupled_cells", "0:16:0xff"));
    const CUdeviceptr block = Allocate(4096);
    const std::vector<unsigned char> zeros(16, 0);
    ASSERT_EQ(sg::cuMemsetD8_v2(block + 16, 0, 16), CUDA_SUCCESS);
    for (int write = 1; write <= 2; ++write) {
        ASSERT_EQ(sg::cuMemsetD8_v2(block, 0, 16), CUDA_SUCCESS);
        EXPECT_EQ(Bytes(block + 16, 16), write == 1 ? Inverted(0, 16, 0xff) : zeros) << "write " << write;
    }
    ASSERT_EQ(sg::cuMemsetD8_v2(block, 0, 16), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD_v2(block + 16, zeros.data(), 16), CUDA_SUCCESS);
    EXPECT_EQ(Bytes(block + 16, 16), zeros);
}

}  // namespace
