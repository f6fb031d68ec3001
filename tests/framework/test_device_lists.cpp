// The device's list of device memory blocks, and the order in which the
// device releases what its three lists hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "expect_assertion.h"
#include "test_memory_support.h"
#include "unit_TCudaDriverMemory_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"

namespace {

constexpr const char* DeviceUnit = "unit_TCudaDriverDevice_version_022";
constexpr std::int64_t MiB = 1 << 20;

// Needs no driver: the blocks keep size 0 throughout, and only the list itself is exercised.
TEST(DeviceMemoryList, SizedByCountWithItsOwnChecks) {
    TCudaDriverDevice device;
    EXPECT_EQ(device.CudaMemoryCount(), 0);
    device.SetCudaMemoryCount(3);
    ASSERT_EQ(device.CudaMemoryCount(), 3);
    // The address is kept to show that going from 3 blocks to 1 and back to 2 leaves the first
    // object in place, so references to surviving blocks stay valid.
    TCudaDriverMemory* first = &device.CudaMemory(0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device.CudaMemory(i).Size(), 0);
    device.SetCudaMemoryCount(1);
    EXPECT_EQ(&device.CudaMemory(0), first);
    device.SetCudaMemoryCount(2);
    EXPECT_EQ(&device.CudaMemory(0), first);

    // With two blocks the valid indices are 0 and 1. Each bound has its own check and message, and
    // the upper message shows both the index and the count.
    ExpectAssertion([&] { device.CudaMemory(-1); }, "TCudaDriverDevice.GetCudaMemory: ParaIndex(-1) >= 0", DeviceUnit,
                    742);
    ExpectAssertion([&] { device.CudaMemory(2); },
                    "TCudaDriverDevice.GetCudaMemory: ParaIndex(2) < mCudaMemoryCount(2)", DeviceUnit, 743);
    EXPECT_THROW(device.SetCudaMemoryCount(-1), AssertionFailure);
    EXPECT_EQ(device.CudaMemoryCount(), 2);
    device.Reset();
    EXPECT_EQ(device.CudaMemoryCount(), 0);
}

// A minimal PTX module whose single entry returns at once; the test only needs something that
// loads and can be counted.
constexpr const char* ModuleText = R"(
.version 7.0
.target sm_50
.address_size 64
.visible .entry Touch(.param .u64 address)
{
    ret;
}
)";

class DeviceLists : public SoftGpuFixture {
protected:
    void SetUp() override {
        // The base fixture is set up before the driver is initialised.
        SoftGpuFixture::SetUp();
        InitDriver();
    }
};

// Blocks go first, then modules, then contexts, so each block is freed while
// its context still exists; nothing stays on the device.
TEST_F(DeviceLists, DestroyingTheDeviceReleasesBlocksThenModulesThenContexts) {
    // Held by pointer so that the test can choose the moment of destruction, while the observers
    // below are in place.
    auto device = std::make_unique<TCudaDriverDevice>();
    ASSERT_TRUE(device->GetHandle(0));
    device->SetContextCount(1);
    device->SetModuleCount(1);
    device->SetCudaMemoryCount(1);
    TCudaDriverContext& context = device->Context(0);
    ASSERT_TRUE(context.Open(0, device.get(), false));
    // The context must be current before the module is loaded and the block is sized, since the
    // driver creates both in the current context.
    ASSERT_TRUE(context.Enter());
    ASSERT_TRUE(device->Module(0).LoadData(ModuleText));
    device->CudaMemory(0).SetSize(MiB);
    // Counting one of each beforehand gives the zeros at the end their meaning.
    EXPECT_EQ(Query("allocations"), 1);
    EXPECT_EQ(Query("modules"), 1);
    EXPECT_EQ(Query("contexts"), 1);

    std::vector<std::string> releases;
    {
        // Each observer notes the kind of release and the driver's result code, and 0 is success.
        // The inner scope ends the observers' lives before the list is examined.
        SlotObserver<cudadriver::cuMemFree> blocks(
            [&](CUresult result, CUdeviceptr) { releases.push_back("block:" + std::to_string(result)); });
        SlotObserver<cudadriver::cuModuleUnload> modules(
            [&](CUresult result, CUmodule) { releases.push_back("module:" + std::to_string(result)); });
        SlotObserver<cudadriver::cuCtxDestroy> contexts(
            [&](CUresult result, CUcontext) { releases.push_back("context:" + std::to_string(result)); });
        device.reset();
    }
    ASSERT_GE(releases.size(), 2u);
    EXPECT_EQ(releases.front(), "block:0");
    EXPECT_EQ(releases.back(), "context:0");
    // The colon matters: "block:100" also ends in 0 but is a failure.
    for (const std::string& release : releases) EXPECT_TRUE(release.ends_with(":0")) << release;
    EXPECT_EQ(Query("allocations"), 0);
    EXPECT_EQ(Query("modules"), 0);
    EXPECT_EQ(Query("contexts"), 0);
}

TEST_F(DeviceLists, ShrinkingAndResetFreeTheBlocks) {
    TCudaDriverDevice device;
    ASSERT_TRUE(device.GetHandle(0));
    // This context stands outside the device's own list, so resetting the device frees the blocks
    // while the context is still open. Locals are destroyed in reverse, so the entry goes first,
    // then the context, then the device.
    TCudaDriverContext context;
    ASSERT_TRUE(context.Open(0, &device, false));
    ContextEntry entry(context);
    ASSERT_TRUE(entry);
    device.SetCudaMemoryCount(2);
    device.CudaMemory(0).SetSize(MiB);
    device.CudaMemory(1).SetSize(2 * MiB);
    EXPECT_EQ(Query("allocations"), 2);
    // Dropping from two blocks to one must free device memory at once, not when the device is
    // destroyed.
    device.SetCudaMemoryCount(1);
    EXPECT_EQ(Query("allocations"), 1);
    device.Reset();
    EXPECT_EQ(Query("allocations"), 0);
}

}  // namespace
