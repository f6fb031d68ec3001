/*
 * Tests the queries of a single driver device and the list of devices built from them. The fixture
 * has already queried device 0, so its values serve as the reference for freshly queried objects.
 * Faults refuse a chosen call, and slot overrides replace a driver function to record its
 * arguments or supply unusual results. Many checks turn on the difference between the return
 * value, which covers a whole operation, and the error code, which holds the result of the last
 * driver call recorded by that object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "expect_assertion.h"
#include "framework_on_softgpu.h"
#include "slot_override.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"

namespace {

using DeviceQueries = FrameworkOnSoftGpu;

TEST_F(DeviceQueries, IdentityIsTheDevicesOwnWhereTheDriverOffersIt) {
    Setting("device_count", "2");
    TCudaDriverDevice second;
    ASSERT_TRUE(second.GetHandle(1));
    ASSERT_TRUE(device.ReadIdentity());
    ASSERT_TRUE(second.ReadIdentity());
    ASSERT_TRUE(device.Uuid() && device.PciBusId());
    // "GPU-" and a UUID of 36 characters make 40. Its first group has eight digits, so the first
    // dash inside the UUID is at index 4 + 8 = 12.
    EXPECT_EQ(device.Uuid()->size(), 40u);
    EXPECT_EQ(device.Uuid()->substr(0, 4), "GPU-");
    EXPECT_EQ((*device.Uuid())[12], '-');
    EXPECT_NE(device.Uuid(), second.Uuid());
    // "dddd:bb:00.0": the host's devices side by side on one domain.
    const std::string first = *device.PciBusId(), next = *second.PciBusId();
    // Characters 5 and 6 are the bus number in hexadecimal, hence the base 16 below; the second
    // device is expected on the next bus.
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(first.substr(7), ":00.0");
    EXPECT_EQ(next.substr(0, 5), first.substr(0, 5));
    EXPECT_EQ(std::stoi(next.substr(5, 2), nullptr, 16), std::stoi(first.substr(5, 2), nullptr, 16) + 1);
    // A driver without them leaves both unknown, and no error.
    SlotOverride noUuid(cudadriver::cuDeviceGetUuid_v2, cudadriver::cuDeviceGetUuid_v2_t{});
    SlotOverride noOldUuid(cudadriver::cuDeviceGetUuid, cudadriver::cuDeviceGetUuid_t{});
    SlotOverride noBus(cudadriver::cuDeviceGetPCIBusId, cudadriver::cuDeviceGetPCIBusId_t{});
    const CUresult before = device.CudaErrorCode();
    EXPECT_FALSE(device.ReadIdentity());
    EXPECT_FALSE(device.Uuid() || device.PciBusId());
    EXPECT_EQ(device.CudaErrorCode(), before);
}

// 6442450944 is 6 GiB; cut to 32 bits it would read 2147483648. QueryDevice chains the six queries
// with &&, so it stops at the first that fails.
TEST_F(DeviceQueries, AllSixQueriesFillTheDevice) {
    Setting("device_name", "Veloria SGX");
    // More than 4 GiB: the size must come through in 64 bits.
    Setting("memory_size", "6442450944");
    TCudaDriverDevice fresh;
    EXPECT_EQ(fresh.CudaErrorCode(), NO_CUDA_ERROR);
    ASSERT_TRUE(QueryDevice(fresh, 0)) << fresh.CudaErrorString();
    EXPECT_EQ(fresh.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_EQ(fresh.Number(), 0u);
    EXPECT_EQ(fresh.Name(), "Veloria SGX");
    EXPECT_EQ(fresh.MemorySize(), 6442450944u);
    EXPECT_GE(fresh.ComputeCapability().mMajor, 1);

    // Properties and attributes come from different driver calls, so equal numbers show that the
    // members of both records are filled in the right places.
    const CUdevprop& properties = fresh.Properties()->mDevProp;
    PCudaDriverDeviceAttributes attributes = fresh.Attributes();
    EXPECT_GT(attributes->mMaxThreadsPerBlock, 0);
    EXPECT_EQ(properties.maxThreadsPerBlock, attributes->mMaxThreadsPerBlock);
    EXPECT_EQ(properties.maxThreadsDim[0], attributes->mMaxBlockDimensionX);
    EXPECT_EQ(properties.maxThreadsDim[2], attributes->mMaxBlockDimensionZ);
    EXPECT_EQ(properties.maxGridSize[0], attributes->mMaxGridDimensionX);
    EXPECT_EQ(properties.SIMDWidth, attributes->mMaxWarpSize);
    EXPECT_GT(attributes->mMultiProcessorCount, 0);
    EXPECT_GT(attributes->mMemoryClockFrequencyInKhz, 0);
    EXPECT_GT(attributes->mGlobalMemoryBusWidthInBits, 0);
    // The layered-texture attributes and their older array names read the same numbers.
    EXPECT_EQ(attributes->mMaxTexture2DArrayWidth, attributes->mMaxTexture2DLayeredWidth);
    EXPECT_EQ(attributes->mMaxTexture2DArrayHeight, attributes->mMaxTexture2DLayeredHeight);
    EXPECT_EQ(attributes->mMaxTexture2DArraySlices, attributes->mMaxTexture2DLayeredLayers);
}

// The expected list is 1 to 29, then 27 to 43, then 50, which makes 29 + 17 + 1 = 47 calls.
// Numbers 27 to 29 occur twice because the layered-texture attributes and their older array names
// share them. The spy passes each call on, so the device is still filled.
TEST_F(DeviceQueries, GetAttributesAsksForAll47InTheRecordsOrder) {
    static std::string asked;
    static cudadriver::cuDeviceGetAttribute_t original;
    asked.clear();
    original = cudadriver::cuDeviceGetAttribute;
    SlotOverride spy(
        cudadriver::cuDeviceGetAttribute, +[](int* value, CUdevice_attribute attribute, CUdevice dev) {
            asked += std::to_string(attribute) + " ";
            return original(value, attribute, dev);
        });
    ASSERT_TRUE(device.GetAttributes());
    std::string expected;
    for (int number = 1; number <= 29; ++number) expected += std::to_string(number) + " ";
    for (int number = 27; number <= 43; ++number) expected += std::to_string(number) + " ";
    expected += "50 ";
    EXPECT_EQ(asked, expected);
}

// The fixture's own attribute calls came before the fault was set and do not count towards its 16.
// GetAttributes carries on after a refusal and returns false at the end, even though the error
// code already reads success again.
TEST_F(DeviceQueries, OneRefusedAttributeLeavesTheOther46FilledAndTheLastCallsCode) {
    TCudaDriverDevice probe;
    ASSERT_TRUE(probe.GetHandle(0));
    const long long callsBefore = Calls("cuDeviceGetAttribute");
    // The 16th attribute is the multiprocessor count.
    Fault("cuDeviceGetAttribute", 16, CUDA_ERROR_INVALID_VALUE);
    EXPECT_FALSE(probe.GetAttributes());
    EXPECT_EQ(Calls("cuDeviceGetAttribute") - callsBefore, 47);
    // The last call (attribute 50) succeeded, so the code reads success.
    EXPECT_EQ(probe.CudaErrorCode(), CUDA_SUCCESS);
    // The refused member is copied from the probe itself, so the byte comparison covers the other
    // 46 attributes and says nothing about that one.
    TCudaDriverDeviceAttributes expected = *device.Attributes();
    expected.mMultiProcessorCount = probe.Attributes()->mMultiProcessorCount;
    EXPECT_EQ(std::memcmp(&expected, probe.Attributes(), sizeof expected), 0);

    // A refusal of the last one is what the code then holds.
    Fault("cuDeviceGetAttribute", 47, CUDA_ERROR_INVALID_VALUE);
    EXPECT_FALSE(probe.GetAttributes());
    EXPECT_EQ(probe.CudaErrorCode(), CUDA_ERROR_INVALID_VALUE);
}

// What cuDeviceGetName writes into the 1024-byte buffer, and the name that results.
struct NameCase {
    const char* label;
    std::string buffer;  // written from the start of the buffer
    std::string name;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// The driver need not end the name with a zero, so its length is bounded by the 1024-byte buffer.
// In the first case the zero at index 11 ends the name and the junk behind it is dropped; with
// 1024 letters the whole buffer is the name.
TEST_F(DeviceQueries, NameEndsAtTheFirstZeroOrFillsTheBuffer) {
    static std::string written;
    const NameCase cases[] = {
        {"eleven characters then zero", std::string("GeForce 123") + '\0' + "junk", "GeForce 123"},
        {"no zero byte in 1024", Repeat('A', 1024), Repeat('A', 1024)},
        {"zero at 1023", Repeat('B', 1023) + '\0', Repeat('B', 1023)},
        {"starts with zero", std::string("\0Hidden", 7), ""},
    };
    // The text is static because the replacement function cannot capture it. The override lives
    // for one pass, so the slot is restored before the next case.
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        written = c.buffer;
        SlotOverride fake(
            cudadriver::cuDeviceGetName, +[](char* name, int length, CUdevice) {
                EXPECT_EQ(length, 1024);
                std::memcpy(name, written.data(), written.size());
                return CUDA_SUCCESS;
            });
        ASSERT_TRUE(device.GetName());
        EXPECT_EQ(device.Name(), c.name);
    }
}

// The fixture had already read a name, so the empty string shows that a refused query clears the
// old one.
TEST_F(DeviceQueries, RefusedNameLeavesItEmpty) {
    Fault("cuDeviceGetName", 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_FALSE(device.GetName());
    EXPECT_EQ(device.CudaErrorCode(), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(device.Name(), "");
}

// The number is stored before the driver answers, so Number alone does not prove that the device
// exists.
TEST_F(DeviceQueries, HandleOfAMissingOrdinalIsRefusedButRemembersTheNumber) {
    TCudaDriverDevice missing;
    EXPECT_FALSE(missing.GetHandle(5));
    EXPECT_EQ(missing.Number(), 5u);
    EXPECT_EQ(missing.CudaErrorCode(), CUDA_ERROR_INVALID_DEVICE);
    // Queries do not check the handle first; the driver's refusal comes back.
    Fault("cuDeviceComputeCapability", 1, CUDA_ERROR_INVALID_DEVICE);
    EXPECT_FALSE(missing.GetComputeCapability());
    EXPECT_EQ(missing.CudaErrorCode(), CUDA_ERROR_INVALID_DEVICE);
}

TEST_F(DeviceQueries, ResetForgetsEverything) {
    device.Reset();
    EXPECT_EQ(device.CudaErrorCode(), NO_CUDA_ERROR);
    EXPECT_EQ(device.Number(), 0u);
    EXPECT_EQ(device.Name(), "");
    EXPECT_EQ(device.MemorySize(), 0u);
    EXPECT_EQ(device.ComputeCapability().mMajor, 0);
    EXPECT_EQ(device.Attributes()->mMaxGridDimensionX, 0);
    EXPECT_EQ(device.Properties()->mDevProp.maxThreadsPerBlock, 0);
}

using DeviceManagement = FrameworkOnSoftGpu;

// The second GetDeviceCount, with one device configured, must replace the list and not add to it;
// otherwise the count would be 3. Device checks the index against zero first and against the count
// second, and the expected messages carry the offending index, so -1 and 1 fail at different
// checks.
TEST_F(DeviceManagement, BuildsOneQueriedDevicePerOrdinalAndRebuildsOnEveryCall) {
    Setting("device_count", "2");
    TCudaDriverDeviceManagement management;
    EXPECT_EQ(management.DeviceCount(), 0);
    ASSERT_TRUE(management.GetDeviceCount()) << management.CudaErrorString();
    ASSERT_EQ(management.DeviceCount(), 2);
    for (int i = 0; i < 2; ++i) {
        TCudaDriverDevice& listed = management.Device(i);
        EXPECT_EQ(listed.Number(), static_cast<unsigned int>(i));
        EXPECT_EQ(listed.CudaErrorCode(), CUDA_SUCCESS);
        EXPECT_FALSE(listed.Name().empty());
        EXPECT_EQ(listed.MemorySize(), device.MemorySize());
        EXPECT_EQ(listed.Attributes()->mMaxBlockDimensionX, device.Attributes()->mMaxBlockDimensionX);
    }

    Setting("device_count", "1");
    ASSERT_TRUE(management.GetDeviceCount());
    EXPECT_EQ(management.DeviceCount(), 1);
    ExpectAssertion([&] { management.Device(1); },
                    "TCudaDriverDeviceManagement.GetDeviceReference: ParaIndex(1) < mDeviceCount(1)",
                    "unit_TCudaDriverDeviceManagement_version_022", 161);
    ExpectAssertion([&] { management.Device(-1); },
                    "TCudaDriverDeviceManagement.GetDeviceReference: ParaIndex(-1) >= 0",
                    "unit_TCudaDriverDeviceManagement_version_022", 160);
}

// The list is filled with one device first, so that the zero count has something to remove. Having
// no device is a success, but even index 0 is then out of range.
TEST_F(DeviceManagement, NoDeviceGivesAnEmptyList) {
    TCudaDriverDeviceManagement management;
    ASSERT_TRUE(management.GetDeviceCount());
    ASSERT_EQ(management.DeviceCount(), 1);
    Setting("device_count", "0");
    EXPECT_TRUE(management.GetDeviceCount());
    EXPECT_EQ(management.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_EQ(management.DeviceCount(), 0);
    ExpectAssertion([&] { management.Device(0); },
                    "TCudaDriverDeviceManagement.GetDeviceReference: ParaIndex(0) < mDeviceCount(0)",
                    "unit_TCudaDriverDeviceManagement_version_022", 161);
}

// The replacement makes the real call first and then overwrites the count, so the driver reports
// success together with -3. The list must treat that as empty and not use it as a size.
TEST_F(DeviceManagement, ANegativeCountFromTheDriverMeansNoDevices) {
    static cudadriver::cuDeviceGetCount_t original;
    original = cudadriver::cuDeviceGetCount;
    SlotOverride negative(
        cudadriver::cuDeviceGetCount, +[](int* count) {
            const CUresult result = original(count);
            *count = -3;
            return result;
        });
    TCudaDriverDeviceManagement management;
    EXPECT_TRUE(management.GetDeviceCount());
    EXPECT_EQ(management.DeviceCount(), 0);
}

// A list from an earlier success is dropped when the count is refused, so stale devices are not
// offered.
TEST_F(DeviceManagement, RefusedCountEmptiesTheList) {
    TCudaDriverDeviceManagement management;
    ASSERT_TRUE(management.GetDeviceCount());
    Fault("cuDeviceGetCount", 1, CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_FALSE(management.GetDeviceCount());
    EXPECT_EQ(management.CudaErrorCode(), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(management.DeviceCount(), 0);
}

// The false result reports the failed name query, though neither error code shows it: the list
// holds the code of the count, and the device that of its last query, which succeeded. A caller
// that looks at the codes alone would miss the empty name.
TEST_F(DeviceManagement, AFailedDeviceQueryKeepsTheDeviceWithWhatItRead) {
    TCudaDriverDeviceManagement management;
    Fault("cuDeviceGetName", 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_FALSE(management.GetDeviceCount());
    // The management's own code is that of the count, which succeeded.
    EXPECT_EQ(management.CudaErrorCode(), CUDA_SUCCESS);
    ASSERT_EQ(management.DeviceCount(), 1);
    TCudaDriverDevice& listed = management.Device(0);
    EXPECT_EQ(listed.Name(), "");
    // Every query after the failing one still ran.
    EXPECT_EQ(listed.MemorySize(), device.MemorySize());
    EXPECT_EQ(listed.Attributes()->mPCIDomainID, device.Attributes()->mPCIDomainID);
    EXPECT_EQ(listed.CudaErrorCode(), CUDA_SUCCESS);
}

}  // namespace
