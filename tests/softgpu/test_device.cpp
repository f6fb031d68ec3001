// Start, version, device queries and what the library exports.
#include <cstring>

#include "device_test.h"

namespace {

using Devices = DeviceTest;

// Checks the binding's slots for both presence and absence. A slot is null when the library lacks
// the name, so a caller can test for a feature before using it.
TEST_F(Devices, ExportsWhatItImplementsAndNothingElse) {
    // Each version-2 name answers with the function of its base name.
    EXPECT_NE(sg::cuMemAlloc, nullptr);
    // Compared as untyped addresses, which shows that both names lead to one function and not to
    // two with the same behaviour.
    EXPECT_EQ(reinterpret_cast<void*>(sg::cuMemAlloc_v2), reinterpret_cast<void*>(sg::cuMemAlloc));
    EXPECT_EQ(reinterpret_cast<void*>(sg::cuEventDestroy_v2), reinterpret_cast<void*>(sg::cuEventDestroy));
    EXPECT_NE(sg::cuLaunchKernel, nullptr);
    EXPECT_NE(sg::cuMemcpy3DPeerAsync, nullptr);
    // Texture references, the old launch interface and graphics interop are
    // not implemented, so the binding finds their slots empty.
    EXPECT_EQ(sg::cuTexRefCreate, nullptr);
    EXPECT_EQ(sg::cuLaunchGrid, nullptr);
    EXPECT_EQ(sg::cuGraphicsMapResources, nullptr);
    EXPECT_EQ(sg::cuTexRefSetAddress_v2, nullptr);
    // A mangled C++ name must not be reachable through dlsym: the library's internals stay out of
    // its exported symbols.
    EXPECT_EQ(dlsym(sg::library, "_ZN7softgpu6DeviceEv"), nullptr);
}

// Pins the defaults that hold when no setting has been changed: one device with 1 GiB of memory.
// Index 1 is therefore already out of range.
TEST_F(Devices, ReportsVersionCountAndIdentity) {
    int version = 0, count = 0, major = 0, minor = 0;
    EXPECT_EQ(sg::cuDriverGetVersion(&version), CUDA_SUCCESS);
    // CUDA encodes a version as major * 1000 + minor * 10, so 12040 is 12.4.
    EXPECT_EQ(version, 12040);
    EXPECT_EQ(sg::cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 1);
    CUdevice device = -1;
    EXPECT_EQ(sg::cuDeviceGet(&device, 0), CUDA_SUCCESS);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(sg::cuDeviceGet(&device, 1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(sg::cuDeviceComputeCapability(&major, &minor, 0), CUDA_SUCCESS);
    EXPECT_GE(major * 10 + minor, 20);
    size_t bytes = 0;
    EXPECT_EQ(sg::cuDeviceTotalMem_v2(&bytes, 0), CUDA_SUCCESS);
    EXPECT_EQ(bytes, size_t{1} << 30);
    char name[1024];
    EXPECT_EQ(sg::cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
    EXPECT_STREQ(name, "Veloria Software Device");
}

TEST_F(Devices, NameIsCutToTheBufferAndAlwaysTerminated) {
    char name[8];
    // Filled with non-zero bytes so that the terminator has to come from the call. Eight bytes
    // hold the seven letters of the first word and the closing zero.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(sg::cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
    EXPECT_STREQ(name, "Veloria");
    // A length of 0 leaves no room even for the terminator, so it is refused instead of being
    // answered with an empty name.
    EXPECT_EQ(sg::cuDeviceGetName(name, 0, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetName(nullptr, 8, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetName(name, 8, 3), CUDA_ERROR_INVALID_DEVICE);
}

TEST_F(Devices, AnswersEveryAttributeTheFrameworkReads) {
    const int attributes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                              23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 50};
    for (const int attribute : attributes) {
        // Starts negative, so an attribute that returns success without writing a value fails the
        // check below.
        int value = -1;
        EXPECT_EQ(sg::cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(attribute), 0), CUDA_SUCCESS)
            << attribute;
        EXPECT_GE(value, 0) << attribute;
    }
    int value = 0;
    // One wrong argument at a time: an unknown attribute, a null result pointer, then a negative
    // device index.
    EXPECT_EQ(sg::cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(1000), 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetAttribute(nullptr, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, -1), CUDA_ERROR_INVALID_DEVICE);
}

TEST_F(Devices, EstimatedBandwidthIsThatOfHostMemory) {
    int clock = 0, width = 0;
    ASSERT_EQ(sg::cuDeviceGetAttribute(&clock, CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuDeviceGetAttribute(&width, CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH, 0), CUDA_SUCCESS);
    // The clock is in kHz and the width in bits. Dividing by 4 is dividing by 8 for bytes and
    // doubling for two transfers a clock. A clock of 1,000,000 and a width of 128 would give
    // 32,000,000,000 bytes a second. The cast comes first because the product does not fit an int.
    const long long estimate = static_cast<long long>(clock) * 1000 * width / 4;
    // The bounds are wide, 5 to 200 GB/s, because the estimate only has to be plausible for host
    // memory.
    EXPECT_GE(estimate, 5'000'000'000LL);
    EXPECT_LE(estimate, 200'000'000'000LL);
}

TEST_F(Devices, PropertyRecordAgreesWithTheAttributes) {
    CUdevprop prop{};
    ASSERT_EQ(sg::cuDeviceGetProperties(&prop, 0), CUDA_SUCCESS);
    // Pairs each field of the older property record with the attribute that reports the same
    // limit. In the arrays, index 0 is x and index 2 is z.
    const std::pair<int, CUdevice_attribute> pairs[] = {
        {prop.maxThreadsPerBlock, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK},
        {prop.maxThreadsDim[2], CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z},
        {prop.maxGridSize[0], CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X},
        {prop.sharedMemPerBlock, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK},
        {prop.SIMDWidth, CU_DEVICE_ATTRIBUTE_WARP_SIZE},
        {prop.regsPerBlock, CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK},
        {prop.clockRate, CU_DEVICE_ATTRIBUTE_CLOCK_RATE},
        {prop.textureAlign, CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT},
    };
    for (const auto& [field, attribute] : pairs) {
        int value = 0;
        ASSERT_EQ(sg::cuDeviceGetAttribute(&value, attribute, 0), CUDA_SUCCESS);
        EXPECT_EQ(field, value) << attribute;
    }
}

TEST_F(Devices, CallsBeforeInitialisationAreRefused) {
    // The reset puts the library back before cuInit, which the fixture has already called for the
    // other tests.
    sg::softgpuReset();
    int count = 0, version = 0;
    EXPECT_EQ(sg::cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(sg::cuDriverGetVersion(&version), CUDA_SUCCESS);  // the binding asks before cuInit
    // Only flags of 0 are accepted here; the following call shows that a refused attempt does not
    // prevent a proper one.
    EXPECT_EQ(sg::cuInit(1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuDeviceGetCount(&count), CUDA_SUCCESS);
}

TEST_F(Devices, SettingsChangeWhatIsReported) {
    // These settings take effect on a device that is already initialised: no new cuInit stands
    // between them and the queries.
    ASSERT_TRUE(Set("driver_version", "3010"));
    ASSERT_TRUE(Set("device_count", "3"));
    ASSERT_TRUE(Set("device_name", "Test Board"));
    ASSERT_TRUE(Set("memory_size", "256M"));
    int version = 0, count = 0;
    EXPECT_EQ(sg::cuDriverGetVersion(&version), CUDA_SUCCESS);
    EXPECT_EQ(version, 3010);
    EXPECT_EQ(sg::cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 3);
    char name[64];
    // Index 2 is the last of the three devices just configured, and has the name and memory given
    // without a device number.
    EXPECT_EQ(sg::cuDeviceGetName(name, sizeof name, 2), CUDA_SUCCESS);
    EXPECT_STREQ(name, "Test Board");
    size_t bytes = 0;
    EXPECT_EQ(sg::cuDeviceTotalMem(&bytes, 2), CUDA_SUCCESS);
    // The suffix M counts in units of 2^20, so 256M is 268,435,456 bytes.
    EXPECT_EQ(bytes, size_t{256} << 20);
    EXPECT_EQ(Query("memory_size"), 256LL << 20);
    // A reset brings back the settings of load time.
    sg::softgpuReset();
    EXPECT_EQ(sg::cuDriverGetVersion(&version), CUDA_SUCCESS);
    EXPECT_EQ(version, 12040);
}

TEST_F(Devices, NoDeviceMakesInitialisationFail) {
    sg::softgpuReset();
    // Must follow the reset, which restores the settings of load time and would undo the count.
    // cuInit then finds no device.
    ASSERT_TRUE(Set("device_count", "0"));
    EXPECT_EQ(sg::cuInit(0), CUDA_ERROR_NO_DEVICE);
}

TEST_F(Devices, RefusesSettingsThatDoNotParse) {
    // Each row breaks one rule. 3000 is not a power of two, while 128 is one and is refused all
    // the same. A slow region needs three fields and a factor that does not speed it up. A fail
    // rule needs a known function, a count from 1 and a result code that is not 0, since 0 is
    // success.
    const std::pair<const char*, const char*> refused[] = {
        {"no_such_setting", "1"},  {"device_count", "-1"},     {"device_count", "x"},      {"memory_size", "12Q"},
        {"granularity", "3000"},   {"granularity", "128"},     {"slow_region", "1:2"},     {"slow_region", "0:1M:0.5"},
        {"fail", "cuNothing:1:2"}, {"fail", "cuMemAlloc:0:2"}, {"fail", "cuMemAlloc:1:0"}, {"fail", "cuMemAlloc"},
    };
    for (const auto& [name, value] : refused) EXPECT_FALSE(Set(name, value)) << name << "=" << value;
    EXPECT_EQ(sg::softgpuSet(nullptr, "1"), CUDA_ERROR_INVALID_VALUE);
    // Unknown and null names both answer -1, so a caller can tell them from a counter that stands
    // at 0.
    EXPECT_EQ(Query("no_such_counter"), -1);
    EXPECT_EQ(sg::softgpuQuery(nullptr), -1);
}

}  // namespace
