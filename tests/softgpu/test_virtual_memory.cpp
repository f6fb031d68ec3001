// Virtual memory management: reserved ranges, physical allocations mapped
// into them (one allocation at several addresses) and access to them.
#include <cstring>
#include <vector>

#include "device_test.h"

// Exercises reserving address ranges, creating physical allocations, mapping one into the other
// and granting access. Memory can be used only after all four steps, and the tests take them apart
// again by unmapping, releasing the handle and freeing the range. The fixture asks the driver for
// the minimum granularity, and the sizes and offsets that should succeed are multiples of it.
// Reserve and Create record a failure themselves, while Access hands back the driver's code so
// that a refusal can be tested too.
class VirtualMemory : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
        ASSERT_EQ(sg::cuMemGetAllocationGranularity(&mGranularity, &mProp, CU_MEM_ALLOC_GRANULARITY_MINIMUM),
                  CUDA_SUCCESS);
    }

    // Zeroing the record first leaves no shareable handle type requested. The device number is a
    // parameter so that a test can name a device that does not exist.
    static CUmemAllocationProp Pinned(int device = 0) {
        CUmemAllocationProp prop{};
        prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
        prop.location = {CU_MEM_LOCATION_TYPE_DEVICE, device};
        return prop;
    }

    // Takes address space only. The zeros leave alignment and placement to the driver and set no
    // flags.
    CUdeviceptr Reserve(size_t size) {
        CUdeviceptr base = 0;
        EXPECT_EQ(sg::cuMemAddressReserve(&base, size, 0, 0, 0), CUDA_SUCCESS);
        return base;
    }

    // Takes device memory that has no address until it is mapped; the size must be a multiple of
    // the granularity.
    CUmemGenericAllocationHandle Create(size_t size) {
        CUmemGenericAllocationHandle handle = 0;
        EXPECT_EQ(sg::cuMemCreate(&handle, size, &mProp, 0), CUDA_SUCCESS);
        return handle;
    }

    // Grants or withdraws access for device 0 alone, over a span that may cover several mappings.
    CUresult Access(CUdeviceptr address, size_t size, CUmemAccess_flags flags) {
        const CUmemAccessDesc access{{CU_MEM_LOCATION_TYPE_DEVICE, 0}, flags};
        return sg::cuMemSetAccess(address, size, &access, 1);
    }

    // Initialised with the object, so it is ready when SetUp passes it to the granularity query.
    CUmemAllocationProp mProp = Pinned();
    size_t mGranularity = 0;
};

TEST_F(VirtualMemory, OnePhysicalAllocationSeenAtTwoAddresses) {
    size_t recommended = 0;
    ASSERT_EQ(sg::cuMemGetAllocationGranularity(&recommended, &mProp, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED),
              CUDA_SUCCESS);
    EXPECT_EQ(mGranularity, static_cast<size_t>(Query("granularity")));
    EXPECT_EQ(recommended % mGranularity, 0u);

    const CUfunction kernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
    // Taken after the module is loaded, so that anything the module occupies does not disturb the
    // comparisons below.
    const size_t freeBefore = FreeMemory();
    const CUdeviceptr base = Reserve(2 * mGranularity);
    EXPECT_EQ(base % mGranularity, 0u);
    const CUmemGenericAllocationHandle physical = Create(mGranularity);
    EXPECT_EQ(FreeMemory(), freeBefore - mGranularity);  // it counts as device memory
    // Both mappings start at offset 0 of the same allocation, so the two halves of the range show
    // the same bytes.
    ASSERT_EQ(sg::cuMemMap(base, mGranularity, 0, physical, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemMap(base + mGranularity, mGranularity, 0, physical, 0), CUDA_SUCCESS);
    // Released while mapped, it lives on until its last mapping goes.
    ASSERT_EQ(sg::cuMemRelease(physical), CUDA_SUCCESS);
    ASSERT_EQ(Access(base, 2 * mGranularity, CU_MEM_ACCESS_FLAGS_PROT_READWRITE), CUDA_SUCCESS);

    // Written through the first address and read through the second, a whole granule at 4 bytes a
    // word.
    ASSERT_EQ(sg::cuMemsetD32(base, 0x12345678, mGranularity / 4), CUDA_SUCCESS);
    std::vector<unsigned> seen(mGranularity / 4);
    ASSERT_EQ(sg::cuMemcpyDtoH(seen.data(), base + mGranularity, mGranularity), CUDA_SUCCESS);
    EXPECT_EQ(seen.front(), 0x12345678u);
    EXPECT_EQ(seen.back(), 0x12345678u);

    // The benchmark kernel reads mapped memory as any device memory.
    const auto count = static_cast<unsigned>(mGranularity / 16);
    EXPECT_EQ(LaunchDram(kernel, base, count, count / 256, 256), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);

    ASSERT_EQ(sg::cuMemUnmap(base, mGranularity), CUDA_SUCCESS);
    // The handle is already released, so the second mapping alone keeps the memory in use.
    EXPECT_LT(FreeMemory(), freeBefore);  // still mapped once
    ASSERT_EQ(sg::cuMemUnmap(base + mGranularity, mGranularity), CUDA_SUCCESS);
    // The last mapping is gone and with it the allocation, so the free memory is back to where it
    // began.
    EXPECT_EQ(FreeMemory(), freeBefore);
    // The range can be freed now that neither mapping is left in it.
    EXPECT_EQ(sg::cuMemAddressFree(base, 2 * mGranularity), CUDA_SUCCESS);
}

TEST_F(VirtualMemory, MappedMemoryIsOutOfReachUntilAccessIsGiven) {
    const CUdeviceptr base = Reserve(mGranularity);
    const CUmemGenericAllocationHandle physical = Create(mGranularity);
    ASSERT_EQ(sg::cuMemMap(base, mGranularity, 0, physical, 0), CUDA_SUCCESS);
    const CUmemLocation device{CU_MEM_LOCATION_TYPE_DEVICE, 0};
    // Starts at a value the driver should not return, so a call that succeeds without writing it
    // would be noticed.
    unsigned long long flags = 99;
    // An address inside the mapping must do as well as its base.
    ASSERT_EQ(sg::cuMemGetAccess(&flags, &device, base + 64), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned{CU_MEM_ACCESS_FLAGS_PROT_NONE});
    unsigned value = 7;
    // Being mapped is not enough: the copy is refused until access is set.
    EXPECT_EQ(sg::cuMemcpyHtoD(base, &value, sizeof value), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(Access(base, mGranularity, CU_MEM_ACCESS_FLAGS_PROT_READWRITE), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemGetAccess(&flags, &device, base), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned{CU_MEM_ACCESS_FLAGS_PROT_READWRITE});
    EXPECT_EQ(sg::cuMemcpyHtoD(base, &value, sizeof value), CUDA_SUCCESS);
    // Access can be withdrawn again while the mapping stays in place, and then reading fails too.
    ASSERT_EQ(Access(base, mGranularity, CU_MEM_ACCESS_FLAGS_PROT_NONE), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemcpyDtoH(&value, base, sizeof value), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemUnmap(base, mGranularity), CUDA_SUCCESS);
    // Once unmapped, the address is an error, not a mapping without access.
    EXPECT_EQ(sg::cuMemGetAccess(&flags, &device, base), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemRelease(physical), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemAddressFree(base, mGranularity), CUDA_SUCCESS);
}

TEST_F(VirtualMemory, ReadOnlyMappingsAreReadButNeverWritten) {
    // A kernel that does nothing but store 9 at the address it is given, to try a write from the
    // device's side.
    constexpr const char* storeText = R"(
.version 7.0
.target sm_52
.address_size 64
.visible .entry Store(.param .u64 out)
{
    .reg .b64 %rd<2>;
    .reg .b32 %r<2>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, 9;
    st.global.u32 [%rd1], %r1;
    ret;
}
)";
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, storeText), CUDA_SUCCESS);
    const CUfunction store = Function(module, "Store");
    const CUfunction kernel = Function(LoadTestModule(), "BenchMarkDRAMKernel");
    const CUdeviceptr base = Reserve(mGranularity);
    const CUmemGenericAllocationHandle physical = Create(mGranularity);
    ASSERT_EQ(sg::cuMemMap(base, mGranularity, 0, physical, 0), CUDA_SUCCESS);
    ASSERT_EQ(Access(base, mGranularity, CU_MEM_ACCESS_FLAGS_PROT_READWRITE), CUDA_SUCCESS);
    // The fill has to come while writing is still allowed; the access is narrowed to reading
    // afterwards.
    ASSERT_EQ(sg::cuMemsetD32(base, 5, mGranularity / 4), CUDA_SUCCESS);
    ASSERT_EQ(Access(base, mGranularity, CU_MEM_ACCESS_FLAGS_PROT_READ), CUDA_SUCCESS);
    const CUmemLocation device{CU_MEM_LOCATION_TYPE_DEVICE, 0};
    unsigned long long flags = 0;
    ASSERT_EQ(sg::cuMemGetAccess(&flags, &device, base), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned{CU_MEM_ACCESS_FLAGS_PROT_READ});

    unsigned value = 0;
    ASSERT_EQ(sg::cuMemcpyDtoH(&value, base + 64, sizeof value), CUDA_SUCCESS);
    EXPECT_EQ(value, 5u);
    const auto count = static_cast<unsigned>(mGranularity / 16);
    EXPECT_EQ(LaunchDram(kernel, base, count, count / 256, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemcpyHtoD(base, &value, sizeof value), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemsetD32(base, 1, 4), CUDA_ERROR_INVALID_VALUE);
    // Reads the first word again to show that the two refused writes left the 5 in place.
    ASSERT_EQ(sg::cuMemcpyDtoH(&value, base, sizeof value), CUDA_SUCCESS);
    EXPECT_EQ(value, 5u);
    // A kernel's store faults like one outside every allocation.
    void* arguments[] = {const_cast<CUdeviceptr*>(&base)};
    // The launch is accepted, because the fault arises when the kernel runs; the synchronise
    // reports it.
    ASSERT_EQ(sg::cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, arguments, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), 700);
}

TEST_F(VirtualMemory, ARequestedAddressIsTakenWhenFree) {
    const CUdeviceptr first = Reserve(mGranularity);
    // Reserving and freeing yields an address that is known to fit and to be free again.
    ASSERT_EQ(sg::cuMemAddressFree(first, mGranularity), CUDA_SUCCESS);
    CUdeviceptr again = 0;
    ASSERT_EQ(sg::cuMemAddressReserve(&again, mGranularity, 0, first, 0), CUDA_SUCCESS);
    EXPECT_EQ(again, first);
    CUdeviceptr other = 0;
    // Asks for the same address while it is held, with a stricter alignment. The alignment must be
    // kept even though the address cannot be.
    ASSERT_EQ(sg::cuMemAddressReserve(&other, mGranularity, 4 * mGranularity, first, 0), CUDA_SUCCESS);
    EXPECT_NE(other, first);  // taken: the address is only a hint
    EXPECT_EQ(other % (4 * mGranularity), 0u);
}

TEST_F(VirtualMemory, RefusesWhatTheDriverRefuses) {
    // Four granules, of which only the first gets mapped, leave room for the mapping cases. Two
    // granules mapped at base + 3 granules would end at 5, past the range.
    const CUdeviceptr base = Reserve(4 * mGranularity);
    // Two granules long, so a map of two granules starting at offset one would need a third.
    const CUmemGenericAllocationHandle physical = Create(2 * mGranularity);
    ASSERT_EQ(sg::cuMemMap(base, mGranularity, 0, physical, 0), CUDA_SUCCESS);
    CUdeviceptr address = 0;
    CUmemGenericAllocationHandle handle = 0;
    CUmemAllocationProp shareable = Pinned();
    shareable.requestedHandleTypes = 1;
    CUmemAllocationProp elsewhere = Pinned(3);
    size_t granularity = 0;
    // The results are stored, not closures, so the calls run in order while the table is built,
    // before the loop looks at any. A call that wrongly succeeded could therefore change what a
    // later row meets.
    const struct {
        const char* what;
        CUresult result;
        CUresult expected;
    } cases[] = {
        {"reserve a part of the granularity", sg::cuMemAddressReserve(&address, mGranularity / 2, 0, 0, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"reserve with flags", sg::cuMemAddressReserve(&address, mGranularity, 0, 0, 1), CUDA_ERROR_INVALID_VALUE},
        {"create a part of the granularity", sg::cuMemCreate(&handle, mGranularity + 1, &mProp, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"create shareable", sg::cuMemCreate(&handle, mGranularity, &shareable, 0), 801},
        {"create on no device", sg::cuMemCreate(&handle, mGranularity, &elsewhere, 0), CUDA_ERROR_INVALID_DEVICE},
        {"create beyond the device", sg::cuMemCreate(&handle, size_t{64} << 30, &mProp, 0), CUDA_ERROR_OUT_OF_MEMORY},
        {"granularity of no device", sg::cuMemGetAllocationGranularity(&granularity, &elsewhere, 0),
         CUDA_ERROR_INVALID_DEVICE},
        {"granularity without properties", sg::cuMemGetAllocationGranularity(&granularity, nullptr, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"map over a mapping", sg::cuMemMap(base, mGranularity, 0, physical, 0), CUDA_ERROR_INVALID_VALUE},
        {"map beyond the allocation", sg::cuMemMap(base + mGranularity, 2 * mGranularity, mGranularity, physical, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"map beyond the reservation", sg::cuMemMap(base + 3 * mGranularity, 2 * mGranularity, 0, physical, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"map outside any reservation", sg::cuMemMap(mGranularity, mGranularity, 0, physical, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"map an unknown handle", sg::cuMemMap(base + mGranularity, mGranularity, 0, 12345, 0),
         CUDA_ERROR_INVALID_VALUE},
        {"unmap what is not mapped", sg::cuMemUnmap(base + mGranularity, mGranularity), CUDA_ERROR_INVALID_VALUE},
        {"unmap more than a mapping", sg::cuMemUnmap(base, 2 * mGranularity), CUDA_ERROR_INVALID_VALUE},
        {"access to no mapping", Access(base + 2 * mGranularity, mGranularity, CU_MEM_ACCESS_FLAGS_PROT_READWRITE),
         CUDA_ERROR_INVALID_VALUE},
        {"free a range with a mapping", sg::cuMemAddressFree(base, 4 * mGranularity), CUDA_ERROR_INVALID_VALUE},
        {"free a part of a range", sg::cuMemAddressFree(base, mGranularity), CUDA_ERROR_INVALID_VALUE},
        {"release an unknown handle", sg::cuMemRelease(12345), CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // The first granule is still mapped. Releasing succeeds all the same, but it ends the handle,
    // so the second release is refused.
    ASSERT_EQ(sg::cuMemRelease(physical), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemRelease(physical), CUDA_ERROR_INVALID_VALUE);
    // A reset takes all of it away, mappings included.
    sg::softgpuReset();
    // The reset also undoes the driver's initialisation, so it has to be started again before the
    // next call.
    ASSERT_EQ(sg::cuInit(0), CUDA_SUCCESS);
    // This mapping was live until the reset, so the refusal shows that it went with the rest.
    EXPECT_EQ(sg::cuMemUnmap(base, mGranularity), CUDA_ERROR_INVALID_VALUE);
}
