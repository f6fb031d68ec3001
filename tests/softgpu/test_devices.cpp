// Several devices, each with its own name, memory and regions, and memory
// regions whose bits read inverted.
#include <vector>

#include "device_test.h"

namespace {

// Copies 16 bytes with one four-element vector load and one vector store. It uses no thread index,
// so a launch of a single thread is enough; more threads would all copy the same element.
constexpr const char* CopyKernel = R"(
.version 7.0
.target sm_52
.address_size 64
.visible .entry CopyElement(
    .param .u64 from,
    .param .u64 to
)
{
    .reg .b64 %rd<3>;
    .reg .b32 %r<5>;
    ld.param.u64 %rd1, [from];
    ld.param.u64 %rd2, [to];
    ld.global.v4.u32 {%r1, %r2, %r3, %r4}, [%rd1];
    st.global.v4.u32 [%rd2], {%r1, %r2, %r3, %r4};
    ret;
}
)";

}  // namespace

class SeveralDevices : public DeviceTest {
protected:
    // The helpers return values, so they use EXPECT: ASSERT only works in functions returning
    // void. The result is a std::string copy, which outlives the local buffer.
    static std::string Name(CUdevice device) {
        char name[256] = {};
        EXPECT_EQ(sg::cuDeviceGetName(name, sizeof name, device), CUDA_SUCCESS);
        return name;
    }
    static size_t Memory(CUdevice device) {
        size_t bytes = 0;
        EXPECT_EQ(sg::cuDeviceTotalMem_v2(&bytes, device), CUDA_SUCCESS);
        return bytes;
    }
    // A context on the device, current on the test's thread.
    CUcontext On(CUdevice device) {
        // Creation also makes the context current. The caller owns it, and the tests destroy it at
        // the end of each pass before turning to the next device.
        CUcontext context = nullptr;
        EXPECT_EQ(sg::cuCtxCreate_v2(&context, 0, device), CUDA_SUCCESS);
        return context;
    }
};

TEST_F(SeveralDevices, EachHasItsOwnNameAndMemory) {
    ASSERT_TRUE(Set("device_count", "3"));
    // A number and @ after a comma begin the value for that device; the other comma, followed by a
    // space, stays part of the name. Device 2 has no entry and takes the unnumbered one.
    ASSERT_TRUE(Set("device_name", "Bench GPU, rev. 2,1@Second GPU"));
    // Only device 2 changes; devices 0 and 1 keep the default of 1 GiB.
    ASSERT_TRUE(Set("memory_size", "2@256M"));
    EXPECT_EQ(Name(0), "Bench GPU, rev. 2");
    EXPECT_EQ(Name(1), "Second GPU");
    EXPECT_EQ(Name(2), "Bench GPU, rev. 2");
    EXPECT_EQ(Memory(0), size_t{1} << 30);
    EXPECT_EQ(Memory(2), size_t{256} << 20);
    EXPECT_EQ(Query("memory_size"), 1LL << 30);  // device 0's

    // Tries the per-device form on each region setting, with the expected verdict. An index may be
    // too high, a factor below 1, a mask unreadable or missing, or a memory size too small.
    const struct {
        const char* name;
        const char* value;
        bool taken;
    } settings[] = {
        {"slow_region", "1@384M:128M:4", true}, {"slow_region", "1@", true},  // clears device 1's
        {"slow_region", "64@0:1M:2", false},    {"slow_region", "1@0:1M:0.5", false},
        {"bad_region", "2@0:4K:0xff00", true},  {"bad_region", "0:4K:0xzz", false},
        {"bad_region", "0:4K", false},          {"memory_size", "1@1K", false},
    };
    for (const auto& s : settings) EXPECT_EQ(Set(s.name, s.value), s.taken) << s.name << "=" << s.value;
    // A refused value changes nothing.
    EXPECT_EQ(Memory(1), size_t{1} << 30);
}

TEST_F(SeveralDevices, ASlowRegionSlowsOnlyItsDevice) {
    ASSERT_TRUE(Set("device_count", "2"));
    ASSERT_TRUE(Set("slow_region", "1@0:64M:2"));
    // Elements of 16 bytes: 4 MiB / 16 = 262144, launched as 1024 blocks of 256 threads. Together
    // they read the allocation exactly once, which is what the byte counter is compared with.
    const unsigned count = 4 * MiB / 16;
    for (const CUdevice device : {0, 1}) {
        const CUcontext context = On(device);
        const CUfunction kernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
        CUdeviceptr block = 0;
        ASSERT_EQ(sg::cuMemAlloc_v2(&block, 4 * MiB), CUDA_SUCCESS);
        // The counter is compared as a difference, so reads counted before this launch do not
        // matter.
        const long long before = Query("slow_bytes_read");
        ASSERT_EQ(LaunchDram(kernel, block, count, count / 256, 256), CUDA_SUCCESS);
        // The launch may still be running when it returns; the counter is complete only after
        // this.
        ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
        EXPECT_EQ(Query("slow_bytes_read") - before, device == 1 ? 4LL * MiB : 0) << "device " << device;
        ASSERT_EQ(sg::cuCtxDestroy_v2(context), CUDA_SUCCESS);
    }
}

// The mask applies to each eight-byte word. 0x100 is bit 8, which on a little-endian host is bit 0
// of the byte at offset 1. Device 0 goes through the same steps as the control, with no byte
// expected to differ.
TEST_F(SeveralDevices, BadBitsReadInvertedInCopiesAndKernels) {
    ASSERT_TRUE(Set("device_count", "2"));
    // The first MiB of device 1: bit 0 of every byte at an address 8k + 1.
    ASSERT_TRUE(Set("bad_region", "1@0:1M:0x100"));
    for (const CUdevice device : {0, 1}) {
        SCOPED_TRACE(device);
        const CUcontext context = On(device);
        CUdeviceptr block = 0, clean = 0;
        // The first allocation of a fresh device starts at its memory's base.
        ASSERT_EQ(sg::cuMemAlloc_v2(&block, 2 * MiB), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuMemAlloc_v2(&clean, 2 * MiB), CUDA_SUCCESS);
        // With zeros written everywhere, a byte that reads back as non-zero shows an inverted bit.
        ASSERT_EQ(sg::cuMemsetD8_v2(block, 0, 2 * MiB), CUDA_SUCCESS);
        std::vector<unsigned char> seen(2 * MiB);
        ASSERT_EQ(sg::cuMemcpyDtoH_v2(seen.data(), block, seen.size()), CUDA_SUCCESS);
        size_t inverted = 0;
        // One flag gathers the verdict over two million bytes, in place of an assertion for each.
        // It checks place and value; the count beside it, 1 MiB / 8 = 131072 on device 1, confirms
        // the total.
        bool onlyWhereBad = true;
        for (size_t i = 0; i < seen.size(); ++i) {
            const bool bad = device == 1 && i < MiB && i % 8 == 1;
            inverted += seen[i] != 0;
            onlyWhereBad = onlyWhereBad && seen[i] == (bad ? 1 : 0);
        }
        EXPECT_TRUE(onlyWhereBad);
        EXPECT_EQ(inverted, device == 1 ? MiB / 8 : 0);
        // Copied within the device, the inverted bits are written as read.
        ASSERT_EQ(sg::cuMemcpyDtoD_v2(clean, block, 64), CUDA_SUCCESS);
        std::vector<unsigned char> copied(64);
        ASSERT_EQ(sg::cuMemcpyDtoH_v2(copied.data(), clean, copied.size()), CUDA_SUCCESS);
        // The second allocation lies beyond the bad first MiB. A 1 found there was therefore
        // stored by the copy and not produced by reading it back.
        EXPECT_EQ(copied[1], device == 1 ? 1 : 0);
        EXPECT_EQ(copied[0], 0);
        // A kernel's load reads them inverted too.
        CUmodule module = nullptr;
        ASSERT_EQ(sg::cuModuleLoadData(&module, CopyKernel), CUDA_SUCCESS);
        // The target is also outside the bad region, and away from the 64 bytes just copied, so
        // only the kernel's load can invert a bit.
        const CUdeviceptr to = clean + MiB;
        // A launch takes pointers to the argument values in the order of the kernel's parameters.
        // The const_cast only serves the void* element type.
        void* arguments[] = {&block, const_cast<CUdeviceptr*>(&to)};
        ASSERT_EQ(sg::cuLaunchKernel(Function(module, "CopyElement"), 1, 1, 1, 1, 1, 1, 0, nullptr, arguments, nullptr),
                  CUDA_SUCCESS);
        ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
        std::vector<unsigned char> loaded(16);
        ASSERT_EQ(sg::cuMemcpyDtoH_v2(loaded.data(), to, loaded.size()), CUDA_SUCCESS);
        const unsigned char expected = device == 1 ? 1 : 0;
        // The 16 bytes span two eight-byte words, so the inverted bit shows at offsets 1 and 9.
        EXPECT_EQ(loaded, (std::vector<unsigned char>{0, expected, 0, 0, 0, 0, 0, 0, 0, expected, 0, 0, 0, 0, 0, 0}));
        ASSERT_EQ(sg::cuCtxDestroy_v2(context), CUDA_SUCCESS);
    }
}
