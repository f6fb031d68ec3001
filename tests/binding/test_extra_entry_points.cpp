// The driver's newer functions, resolved by the binding beside its fixed
// slots and called through them on the software device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_driver_library.h"
#include "softgpu_fixture.h"

namespace cd = cudadriver;

namespace {

// Every extra function as an untyped value with its name, from the list.
std::vector<std::pair<const char*, void*>> ExtraSlots() {
    // Both macros turn a list line into the function's name and the current value of its slot,
    // ignoring the other arguments. The values are copied at the time of the call, so call this
    // again after each load or reset.
    return {
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) {#name, reinterpret_cast<void*>(cd::name)},
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) {#name, reinterpret_cast<void*>(cd::name)},
#include "cuda_driver_extra_entry_points.def"
    };
}

// The smallest useful PTX module: one kernel without parameters, there only so that the occupancy
// queries have a function to ask about.
constexpr const char* EmptyKernel = R"(
.version 6.0
.target sm_50
.address_size 64
.visible .entry Empty()
{
    ret;
}
)";

}  // namespace

// Runs on the software device with the driver initialized but no context of its own, because some
// tests need none or use the primary context. Tests that need one call WithContext first.
class ExtraEntryPoints : public SoftGpuFixture {
protected:
    void SetUp() override {
        SoftGpuFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so without this check
        // cuInit would be called through a slot that may be empty.
        if (HasFatalFailure()) return;
        ASSERT_EQ(cd::cuInit(0), CUDA_SUCCESS);
    }
    // Creates a context on device 0, which also becomes the current one; TearDown destroys it.
    void WithContext() { ASSERT_EQ(cd::cuCtxCreate(&mContext, 0, 0), CUDA_SUCCESS); }
    void TearDown() override {
        // Undone in the reverse order of SetUp, before the base class. The pointer stays null in
        // tests that never called WithContext.
        if (mContext) cd::cuCtxDestroy(mContext);
        SoftGpuFixture::TearDown();
    }
    CUcontext mContext = nullptr;
};

TEST_F(ExtraEntryPoints, EveryFunctionIsResolvedByItsOwnName) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so this is the same copy
    // the binding uses. It still adds a reference, which dlclose drops below.
    void* library = dlopen(LibraryPath, RTLD_NOLOAD | RTLD_NOW);
    ASSERT_NE(library, nullptr);
    for (const auto& [name, value] : ExtraSlots()) {
        EXPECT_NE(value, nullptr) << name;
        // Comparing with a lookup of the exact name catches a slot filled from another version of
        // the function.
        EXPECT_EQ(value, dlsym(library, name)) << name;
    }
    dlclose(library);
    // They stand outside the entry table: its 183 slots are as before.
    int version = 0;
    EXPECT_TRUE(cd::GetAPIMinimumVersion(cd::Slot_cuInit, version));
    EXPECT_EQ(version, 1000);
}

TEST(ExtraEntryPointsLoader, ADriverWithoutThemLeavesThemEmptyAndTheRestLoaded) {
    cd::ResetCudaDriverBinding();
    FakeDriverLibrary fake;
    // The address of the fake serves as a recognizable non-null value; the test compares it and
    // never calls it.
    fake.symbols["cuGetErrorName"] = &fake;
    ASSERT_TRUE(cd::LoadCudaDriver("libcuda.so.1", fake.Loader()));
    EXPECT_EQ(reinterpret_cast<void*>(cd::cuGetErrorName), static_cast<void*>(&fake));
    for (const auto& [name, value] : ExtraSlots()) {
        if (std::string(name) != "cuGetErrorName") {
            EXPECT_EQ(value, nullptr) << name;
        }
    }
    EXPECT_NE(cd::cuInit, nullptr);
    // The slots are global, so the reset must empty the one that was filled, too; it also keeps
    // the fake's addresses from later tests.
    cd::ResetCudaDriverBinding();
    for (const auto& [name, value] : ExtraSlots()) EXPECT_EQ(value, nullptr) << name;
}

TEST_F(ExtraEntryPoints, ErrorTextsOfTodaysDriver) {
    const char* name = nullptr;
    const char* text = nullptr;
    ASSERT_EQ(cd::cuGetErrorName(CUresult(700), &name), CUDA_SUCCESS);
    EXPECT_STREQ(name, "CUDA_ERROR_ILLEGAL_ADDRESS");
    ASSERT_EQ(cd::cuGetErrorString(CUresult(719), &text), CUDA_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    // The name still points to the text from the first call, so the null check proves that a
    // failed call overwrites it.
    EXPECT_EQ(cd::cuGetErrorName(CUresult(123456), &name), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(name, nullptr);
}

TEST_F(ExtraEntryPoints, IdentityAndPrimaryContext) {
    char bus[32] = {};
    ASSERT_EQ(cd::cuDeviceGetPCIBusId(bus, sizeof bus, 0), CUDA_SUCCESS);
    // Starts at a value that is no device, so a lookup that writes nothing fails. The id read from
    // device 0 must lead back to device 0.
    CUdevice found = -1;
    ASSERT_EQ(cd::cuDeviceGetByPCIBusId(&found, bus), CUDA_SUCCESS);
    EXPECT_EQ(found, 0);
    CUuuid uuid{};
    ASSERT_EQ(cd::cuDeviceGetUuid_v2(&uuid, 0), CUDA_SUCCESS);
    EXPECT_NE(std::string(uuid.bytes, sizeof uuid.bytes), std::string(sizeof uuid.bytes, '\0'));

    CUcontext primary = nullptr;
    ASSERT_EQ(cd::cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    // Both variables start with values other than the expected ones, so the checks prove that the
    // call wrote them.
    unsigned flags = 99;
    int active = 0;
    ASSERT_EQ(cd::cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(flags, 0u);
    // The framework's fixed slots work in it like in any context.
    ASSERT_EQ(cd::cuCtxPushCurrent(primary), CUDA_SUCCESS);
    CUdeviceptr block = 0;
    ASSERT_EQ(cd::cuMemAlloc(&block, 4096), CUDA_SUCCESS);
    EXPECT_EQ(cd::cuMemFree(block), CUDA_SUCCESS);
    CUcontext popped = nullptr;
    // The context is popped before its release. The test holds a single reference, so releasing it
    // makes the primary context inactive again.
    ASSERT_EQ(cd::cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, primary);
    ASSERT_EQ(cd::cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    ASSERT_EQ(cd::cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
    EXPECT_EQ(active, 0);
}

TEST_F(ExtraEntryPoints, LookupHandsOutWhatTheBindingResolved) {
    void* function = nullptr;
    // Asking by the plain name for version 12000 yields the version-2 function, and the pointer
    // must equal the one already in the slot.
    ASSERT_EQ(cd::cuGetProcAddress("cuDevicePrimaryCtxRelease", &function, 12000, 0), CUDA_SUCCESS);
    EXPECT_EQ(function, reinterpret_cast<void*>(cd::cuDevicePrimaryCtxRelease_v2));
    ASSERT_EQ(cd::cuGetProcAddress("cuMemAlloc", &function, 12000, 0), CUDA_SUCCESS);
    EXPECT_EQ(function, reinterpret_cast<void*>(cd::cuMemAlloc_v2));
}

TEST_F(ExtraEntryPoints, OccupancyOfALoadedKernel) {
    WithContext();
    CUmodule module = nullptr;
    ASSERT_EQ(cd::cuModuleLoadData(&module, EmptyKernel), CUDA_SUCCESS);
    CUfunction function = nullptr;
    ASSERT_EQ(cd::cuModuleGetFunction(&function, module, "Empty"), CUDA_SUCCESS);
    int blocks = 0;
    ASSERT_EQ(cd::cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, function, 1024, 0), CUDA_SUCCESS);
    int threadsPerMultiprocessor = 0;
    CUdevice device = 0;
    ASSERT_EQ(
        cd::cuDeviceGetAttribute(&threadsPerMultiprocessor, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, device),
        CUDA_SUCCESS);
    // The empty kernel needs next to no resources, so the thread limit alone decides: 2048 threads
    // per multiprocessor would give 2 blocks of 1024.
    EXPECT_EQ(blocks, threadsPerMultiprocessor / 1024);
    int minGrid = 0;
    int blockSize = 0;
    ASSERT_EQ(cd::cuOccupancyMaxPotentialBlockSize(&minGrid, &blockSize, function, nullptr, 0, 0), CUDA_SUCCESS);
    EXPECT_GT(blockSize, 0);
    // 32 is the warp size, and a suggested block should consist of full warps.
    EXPECT_EQ(blockSize % 32, 0);
    EXPECT_EQ(cd::cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(ExtraEntryPoints, VirtualMemoryMappingTakesCopies) {
    WithContext();
    CUmemAllocationProp prop{};
    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    prop.location.id = 0;
    std::size_t granularity = 0;
    // Sizes of reservations, allocations and mappings must be multiples of the granularity, so one
    // unit of it is used for all of them.
    ASSERT_EQ(cd::cuMemGetAllocationGranularity(&granularity, &prop, CU_MEM_ALLOC_GRANULARITY_MINIMUM), CUDA_SUCCESS);
    ASSERT_GT(granularity, 0u);
    CUdeviceptr range = 0;
    ASSERT_EQ(cd::cuMemAddressReserve(&range, granularity, 0, 0, 0), CUDA_SUCCESS);
    CUmemGenericAllocationHandle handle = 0;
    ASSERT_EQ(cd::cuMemCreate(&handle, granularity, &prop, 0), CUDA_SUCCESS);
    // Mapping joins the reserved addresses to the separately created memory but grants no access;
    // that takes cuMemSetAccess.
    ASSERT_EQ(cd::cuMemMap(range, granularity, 0, handle, 0), CUDA_SUCCESS);
    const std::vector<unsigned char> in(64, 0x5a);
    // No access granted yet: the fixed copy slot is refused.
    EXPECT_NE(cd::cuMemcpyHtoD(range, in.data(), in.size()), CUDA_SUCCESS);
    CUmemAccessDesc access{};
    access.location = prop.location;
    access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    ASSERT_EQ(cd::cuMemSetAccess(range, granularity, &access, 1), CUDA_SUCCESS);
    ASSERT_EQ(cd::cuMemcpyHtoD(range, in.data(), in.size()), CUDA_SUCCESS);
    // Starts zeroed, so equality with the 0x5a pattern proves that the data went to the device and
    // back.
    std::vector<unsigned char> out(in.size());
    ASSERT_EQ(cd::cuMemcpyDtoH(out.data(), range, out.size()), CUDA_SUCCESS);
    EXPECT_EQ(out, in);
    // The range must be unmapped before its addresses can be freed.
    EXPECT_EQ(cd::cuMemUnmap(range, granularity), CUDA_SUCCESS);
    EXPECT_EQ(cd::cuMemRelease(handle), CUDA_SUCCESS);
    EXPECT_EQ(cd::cuMemAddressFree(range, granularity), CUDA_SUCCESS);
}
