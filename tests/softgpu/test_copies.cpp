// 2D and 3D copies, arrays, page-locked host memory and copies between contexts.
#include <numeric>
#include <vector>

#include "device_test.h"

namespace {

// Gives each copy test a current context on top of the base fixture's setup. Tests that need no
// explicit handle simply rely on it being current.
class Copies : public DeviceTest {
protected:
    void SetUp() override {
        // The base setup has to run before a context can be made.
        DeviceTest::SetUp();
        mContext = WithContext();
    }

    // Kept for the tests that name a context explicitly, such as the peer copies and the pointer
    // owner query.
    CUcontext mContext = nullptr;
};

// Fills the buffer with 1, 2, 3 and so on. The unsigned byte wraps, so index 254 holds 255, index
// 255 holds 0 and index 256 holds 1 again. The pattern repeats every 256 bytes, so ranges whose
// starts differ by a multiple of 256 compare equal.
std::vector<unsigned char> Sequence(size_t size) {
    std::vector<unsigned char> bytes(size);
    std::iota(bytes.begin(), bytes.end(), 1);
    return bytes;
}

// The first byte copied is at host offset 1 * 64 + 8 = 72, which holds 73, and it lands at device
// offset 2 * 512 = 1024. Fields that are not set, such as dstXInBytes, stay zero from the
// initializer. The second half reuses the same descriptor and spoils one field at a time.
TEST_F(Copies, TwoDimensionalCopyMovesTheRectangle) {
    // A 16 x 4 byte rectangle at (8, 1) of a 64-byte-pitch host image goes to
    // (0, 2) of a 512-byte-pitch device image.
    const auto host = Sequence(64 * 8);
    CUdeviceptr device = 0;
    ASSERT_EQ(sg::cuMemAlloc(&device, 512 * 8), CUDA_SUCCESS);
    // Cleared first so that bytes outside the rectangle have a known value to check.
    ASSERT_EQ(sg::cuMemsetD8(device, 0, 512 * 8), CUDA_SUCCESS);
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_HOST;
    copy.srcHost = host.data();
    copy.srcXInBytes = 8;
    copy.srcY = 1;
    copy.srcPitch = 64;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = device;
    copy.dstY = 2;
    copy.dstPitch = 512;
    copy.WidthInBytes = 16;
    copy.Height = 4;
    ASSERT_EQ(sg::cuMemcpy2D(&copy), CUDA_SUCCESS);
    std::vector<unsigned char> back(512 * 8);
    ASSERT_EQ(sg::cuMemcpyDtoH(back.data(), device, back.size()), CUDA_SUCCESS);
    for (size_t row = 0; row < 4; ++row)
        for (size_t column = 0; column < 16; ++column)
            EXPECT_EQ(back[(row + 2) * 512 + column], host[(row + 1) * 64 + 8 + column]);
    // The byte just after the first copied row is still zero, so the copy kept to its width and
    // did not run on through the pitch.
    EXPECT_EQ(back[2 * 512 + 16], 0);

    copy.dstY = 5;  // the last row would end past the allocation
    EXPECT_EQ(sg::cuMemcpy2D(&copy), CUDA_ERROR_INVALID_VALUE);
    // Back in range, so that the pitch is the only thing wrong in the next call.
    copy.dstY = 0;
    copy.dstPitch = 8;  // pitch below the width
    // The unaligned variant accepts unusual pitches, but rows of 16 bytes still cannot be 8 bytes
    // apart.
    EXPECT_EQ(sg::cuMemcpy2DUnaligned(&copy), CUDA_ERROR_INVALID_VALUE);
    copy.dstPitch = 512;
    // The pitch is valid again, leaving the unknown memory type as the only fault.
    copy.dstMemoryType = static_cast<CUmemorytype>(9);
    EXPECT_EQ(sg::cuMemcpy2DAsync(&copy, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemcpy2D(nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Copies, ThreeDimensionalCopyThroughAnArray) {
    // Width counts elements: 8 elements of 2 channels at 2 bytes each make 32 bytes. With 4 rows a
    // slice is 128 bytes, and 3 slices make 384.
    const CUDA_ARRAY3D_DESCRIPTOR descriptor{8, 4, 3, CU_AD_FORMAT_UNSIGNED_INT16, 2, 0};  // 32-byte rows
    CUarray array = nullptr;
    ASSERT_EQ(sg::cuArray3DCreate(&array, &descriptor), CUDA_SUCCESS);
    CUDA_ARRAY3D_DESCRIPTOR read{};
    ASSERT_EQ(sg::cuArray3DGetDescriptor(&read, array), CUDA_SUCCESS);
    EXPECT_EQ(read.Depth, 3u);
    EXPECT_EQ(read.NumChannels, 2u);
    CUDA_ARRAY_DESCRIPTOR flat{};
    // The 2D descriptor has no depth field, so it cannot describe this array and the query is
    // refused.
    EXPECT_EQ(sg::cuArrayGetDescriptor(&flat, array), CUDA_ERROR_INVALID_VALUE);

    const auto host = Sequence(32 * 4 * 3);
    CUDA_MEMCPY3D in{};
    in.srcMemoryType = CU_MEMORYTYPE_HOST;
    in.srcHost = host.data();
    in.srcPitch = 32;
    // Pitch and height together give the distance between host slices, 32 * 4 = 128 bytes. The
    // array side needs neither, since its layout belongs to the array.
    in.srcHeight = 4;
    in.dstMemoryType = CU_MEMORYTYPE_ARRAY;
    in.dstArray = array;
    in.WidthInBytes = 32;
    in.Height = 4;
    in.Depth = 3;
    ASSERT_EQ(sg::cuMemcpy3D(&in), CUDA_SUCCESS);

    // Back out the middle slice's last two rows into device memory, then host.
    CUdeviceptr device = 0;
    ASSERT_EQ(sg::cuMemAlloc(&device, 64), CUDA_SUCCESS);
    CUDA_MEMCPY3D out{};
    out.srcMemoryType = CU_MEMORYTYPE_ARRAY;
    out.srcArray = array;
    out.srcY = 2;
    out.srcZ = 1;
    out.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    out.dstDevice = device;
    out.dstPitch = 32;
    out.dstHeight = 2;
    out.WidthInBytes = 32;
    out.Height = 2;
    out.Depth = 1;
    // A null stream is the default stream, so the blocking read below follows this copy in order.
    ASSERT_EQ(sg::cuMemcpy3DAsync(&out, nullptr), CUDA_SUCCESS);
    std::vector<unsigned char> back(64);
    ASSERT_EQ(sg::cuMemcpyDtoH(back.data(), device, 64), CUDA_SUCCESS);
    // Slice 1, row 2 starts at 1 * 128 + 2 * 32 = 192 in the host image, and two rows make the 64
    // bytes compared.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), host.begin() + 32 * 4 + 64));

    out.srcZ = 3;  // past the last slice
    EXPECT_EQ(sg::cuMemcpy3D(&out), CUDA_ERROR_INVALID_VALUE);
    // Back to a valid slice, so the next refusal is for the nonzero level of detail alone.
    out.srcZ = 0;
    out.srcLOD = 1;
    EXPECT_EQ(sg::cuMemcpy3D(&out), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuArrayDestroy(array), CUDA_SUCCESS);
    // The descriptor is valid again apart from the destroyed array, so the error changes from
    // invalid value to invalid handle.
    out.srcLOD = 0;
    EXPECT_EQ(sg::cuMemcpy3D(&out), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Copies, OneDimensionalArrayCopies) {
    // A height of zero makes the array one-dimensional, and it reads back as 0 rather than 1. The
    // size is 256 floats of 4 bytes, 1024 bytes.
    const CUDA_ARRAY_DESCRIPTOR descriptor{256, 0, CU_AD_FORMAT_FLOAT, 1};  // 1 KiB
    CUarray first = nullptr, second = nullptr;
    ASSERT_EQ(sg::cuArrayCreate(&first, &descriptor), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuArrayCreate_v2(&second, &descriptor), CUDA_SUCCESS);
    CUDA_ARRAY_DESCRIPTOR read{};
    ASSERT_EQ(sg::cuArrayGetDescriptor(&read, first), CUDA_SUCCESS);
    EXPECT_EQ(read.Width, 256u);
    EXPECT_EQ(read.Height, 0u);
    const auto host = Sequence(1024);
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoAAsync(first, 0, host.data(), 1024, stream), CUDA_SUCCESS);
    // The next copy is not issued on this stream, so the upload must be complete before it reads
    // the array.
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    // Offsets and sizes are in bytes, not elements. Host bytes 200 to 699 travel to second at 100,
    // to device at 0, then back to the start of first. That range of first held host bytes 0 to
    // 499 before, so the final comparison with host + 200 also proves that it was overwritten.
    ASSERT_EQ(sg::cuMemcpyAtoA(second, 100, first, 200, 500), CUDA_SUCCESS);
    CUdeviceptr device = 0;
    ASSERT_EQ(sg::cuMemAlloc(&device, 1024), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyAtoD(device, second, 100, 500), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyDtoA(first, 0, device, 500), CUDA_SUCCESS);
    std::vector<unsigned char> back(500);
    ASSERT_EQ(sg::cuMemcpyAtoH(back.data(), first, 0, 500), CUDA_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), host.begin() + 200));
    // The range would end at 600 + 500 = 1100, past the 1024 bytes of the array.
    EXPECT_EQ(sg::cuMemcpyAtoH(back.data(), first, 600, 500), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemcpyHtoA(first, 0, host.data(), 1025), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Copies, ArrayDescriptorsAreChecked) {
    CUarray array = nullptr;
    // Channel counts may be 1, 2 or 4. Each of these descriptors has one bad field, so each
    // refusal has one possible cause.
    const CUDA_ARRAY_DESCRIPTOR badChannels{16, 16, CU_AD_FORMAT_FLOAT, 3};
    const CUDA_ARRAY_DESCRIPTOR badFormat{16, 16, static_cast<CUarray_format>(0x30), 1};
    // Zero is refused for the width, though a zero height is valid and means one-dimensional.
    const CUDA_ARRAY_DESCRIPTOR noWidth{0, 16, CU_AD_FORMAT_FLOAT, 1};
    const CUDA_ARRAY3D_DESCRIPTOR badFlags{16, 16, 16, CU_AD_FORMAT_FLOAT, 1, 0x80};
    EXPECT_EQ(sg::cuArrayCreate(&array, &badChannels), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuArrayCreate(&array, &badFormat), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuArrayCreate(&array, &noWidth), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuArray3DCreate(&array, &badFlags), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuArrayCreate(&array, nullptr), CUDA_ERROR_INVALID_VALUE);
    // Arrays take device memory like any allocation.
    const size_t before = FreeMemory();
    const CUDA_ARRAY_DESCRIPTOR big{1024, 1024, CU_AD_FORMAT_FLOAT, 4};  // 16 MiB
    ASSERT_EQ(sg::cuArrayCreate(&array, &big), CUDA_SUCCESS);
    // 1024 * 1024 elements of 4 channels at 4 bytes each make exactly 16 MiB, with nothing added
    // for layout.
    EXPECT_EQ(before - FreeMemory(), 16 * MiB);
    // Arrays lower the free memory but are kept out of the allocation count.
    EXPECT_EQ(Query("allocations"), 0);
}

TEST_F(Copies, PageLockedHostMemoryAndRegistration) {
    void* pinned = nullptr;
    ASSERT_EQ(sg::cuMemHostAlloc(&pinned, 4096, CU_MEMHOSTALLOC_DEVICEMAP), CUDA_SUCCESS);
    unsigned flags = 0;
    EXPECT_EQ(sg::cuMemHostGetFlags(&flags, pinned), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned{CU_MEMHOSTALLOC_DEVICEMAP});
    CUdeviceptr mapped = 0;
    ASSERT_EQ(sg::cuMemHostGetDevicePointer(&mapped, pinned, 0), CUDA_SUCCESS);
    // Page-locked memory has the same address for host and device, which is why host pointers can
    // be cast to CUdeviceptr further down.
    EXPECT_EQ(mapped, reinterpret_cast<CUdeviceptr>(pinned));
    // The refused call must leave the pointer alone, because pinned is still used and freed below.
    EXPECT_EQ(sg::cuMemHostAlloc(&pinned, 4096, 0x10), CUDA_ERROR_INVALID_VALUE);

    // Unified copies between page-locked host memory and device memory.
    const auto bytes = Sequence(4096);
    std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(pinned));
    CUdeviceptr device = 0;
    ASSERT_EQ(sg::cuMemAlloc(&device, 4096), CUDA_SUCCESS);
    // The unified copy gets no direction; it has to work out from the addresses which side is host
    // and which is device.
    ASSERT_EQ(sg::cuMemcpy(device, mapped, 4096), CUDA_SUCCESS);
    unsigned int memoryType = 0;
    EXPECT_EQ(sg::cuPointerGetAttribute(&memoryType, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, mapped), CUDA_SUCCESS);
    EXPECT_EQ(memoryType, unsigned{CU_MEMORYTYPE_HOST});
    // An address inside an allocation is recognized too, not just its start.
    EXPECT_EQ(sg::cuPointerGetAttribute(&memoryType, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, device + 8), CUDA_SUCCESS);
    EXPECT_EQ(memoryType, unsigned{CU_MEMORYTYPE_DEVICE});
    CUcontext owner = nullptr;
    EXPECT_EQ(sg::cuPointerGetAttribute(&owner, CU_POINTER_ATTRIBUTE_CONTEXT, device), CUDA_SUCCESS);
    EXPECT_EQ(owner, mContext);
    // Address 8 lies in no known region, so it has no owner to report.
    EXPECT_EQ(sg::cuPointerGetAttribute(&owner, CU_POINTER_ATTRIBUTE_CONTEXT, 8), CUDA_ERROR_INVALID_VALUE);

    std::vector<unsigned char> registered(8192);
    ASSERT_EQ(sg::cuMemHostRegister(registered.data(), registered.size(), CU_MEMHOSTREGISTER_DEVICEMAP), CUDA_SUCCESS);
    // The range lies wholly inside the registered one; an overlap is enough to refuse, even with a
    // different start.
    EXPECT_EQ(sg::cuMemHostRegister(registered.data() + 100, 10, 0), 712);  // already registered
    // Works because the vector is registered, which lets its ordinary host address take part in a
    // unified copy.
    ASSERT_EQ(sg::cuMemcpy(reinterpret_cast<CUdeviceptr>(registered.data()), device, 4096), CUDA_SUCCESS);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), registered.begin()));
    EXPECT_EQ(sg::cuMemFreeHost(registered.data()), CUDA_ERROR_INVALID_VALUE);  // registered, not allocated
    EXPECT_EQ(sg::cuMemHostUnregister(registered.data()), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemHostUnregister(registered.data()), 713);  // not registered
    // Each kind of host memory has its own way out: allocated memory is freed, registered memory
    // is unregistered. A second attempt at either is refused.
    EXPECT_EQ(sg::cuMemFreeHost(pinned), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemFreeHost(pinned), CUDA_ERROR_INVALID_VALUE);

    void* small = nullptr;
    ASSERT_EQ(sg::cuMemAllocHost_v2(&small, 100), CUDA_SUCCESS);
    // Just the small block: the pinned one was freed and the vector unregistered, so neither is
    // counted any more.
    EXPECT_EQ(Query("host_regions"), 1);
}

TEST_F(Copies, CopiesBetweenContextsAndDevices) {
    // The count can be raised while the fixture's context on device 0 is already live.
    ASSERT_TRUE(Set("device_count", "2"));
    CUcontext other = nullptr;
    ASSERT_EQ(sg::cuCtxCreate(&other, 0, 1), CUDA_SUCCESS);
    CUdeviceptr there = 0;
    // Allocated while other is current, so it lives on device 1. The pop then makes mContext
    // current again, which puts the next allocation on device 0.
    ASSERT_EQ(sg::cuMemAlloc(&there, 4096), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
    CUdeviceptr here = 0;
    ASSERT_EQ(sg::cuMemAlloc(&here, 4096), CUDA_SUCCESS);
    const auto bytes = Sequence(4096);
    ASSERT_EQ(sg::cuMemcpyHtoD(here, bytes.data(), 4096), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyPeer(there, other, here, mContext, 4096), CUDA_SUCCESS);
    // A null context is an error here and does not stand for the current one.
    EXPECT_EQ(sg::cuMemcpyPeer(there, nullptr, here, mContext, 4096), CUDA_ERROR_INVALID_CONTEXT);

    CUDA_MEMCPY3D_PEER copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = there;
    copy.srcContext = other;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    // Copies the first 2048 bytes of there into the second half of here. With one row and one
    // slice, no pitch or height has to be set.
    copy.dstDevice = here + 2048;
    copy.dstContext = mContext;
    copy.WidthInBytes = 2048;
    copy.Height = 1;
    copy.Depth = 1;
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpy3DPeerAsync(&copy, stream), CUDA_SUCCESS);
    // Fills the first 1024 bytes of here from offset 1024 of there. Bytes 1024 to 2047 of here
    // keep their first contents and are not compared.
    ASSERT_EQ(sg::cuMemcpyPeerAsync(here, mContext, there + 1024, other, 1024, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    std::vector<unsigned char> back(4096);
    ASSERT_EQ(sg::cuMemcpyDtoH(back.data(), here, 4096), CUDA_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1024, bytes.begin() + 1024));
    EXPECT_TRUE(std::equal(back.begin() + 2048, back.end(), bytes.begin()));
    // The same descriptor also succeeds in the blocking form, so the failure after the next change
    // is due to the bad source context.
    ASSERT_EQ(sg::cuMemcpy3DPeer(&copy), CUDA_SUCCESS);
    copy.srcContext = reinterpret_cast<CUcontext>(0x5);
    EXPECT_EQ(sg::cuMemcpy3DPeer(&copy), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Copies, AsyncFillsAndCopiesOnAStream) {
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    CUdeviceptr device = 0;
    size_t pitch = 0;
    // Asks for 4 rows of 64 bytes, but the call chooses the pitch, so all later offsets are
    // computed from it. The copies at the end reach byte 512 + 64 * 4 = 768, so the test needs a
    // pitch of at least 192.
    ASSERT_EQ(sg::cuMemAllocPitch(&device, &pitch, 64, 4, 4), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD8Async(device, 0, pitch * 4, stream), CUDA_SUCCESS);
    // The 2D fills take their width in elements: 8 of one byte, 4 of two and 2 of four each cover
    // 8 bytes per row. This gives three bands, of ones, twos and threes, in columns 0 to 23.
    ASSERT_EQ(sg::cuMemsetD2D8Async(device, pitch, 1, 8, 4, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD2D16Async(device + 8, pitch, 0x0202, 4, 4, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD2D32Async(device + 16, pitch, 0x03030303, 2, 4, stream), CUDA_SUCCESS);
    // A one-dimensional fill of 4 * 2 = 8 bytes, so it touches the first row and no other.
    ASSERT_EQ(sg::cuMemsetD16Async(device + 24, 0x0404, 4, stream), CUDA_SUCCESS);
    std::vector<unsigned char> back(pitch * 4);
    // The buffer must stay alive and keep its size until the stream has been synchronized.
    ASSERT_EQ(sg::cuMemcpyDtoHAsync(back.data(), device, back.size(), stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);
    for (size_t row = 0; row < 4; ++row) {
        // The band number is column / 8 + 1: column 7 gives 1, column 8 gives 2 and column 23
        // gives 3.
        for (size_t column = 0; column < 24; ++column)
            EXPECT_EQ(back[row * pitch + column], column / 8 + 1) << row << "," << column;
        // The first row has the 16-bit fill here; the others still show the zeros of the clearing
        // fill.
        EXPECT_EQ(back[row * pitch + 24], row == 0 ? 4 : 0);
    }
    const auto bytes = Sequence(256);
    ASSERT_EQ(sg::cuMemcpyHtoDAsync_v2(device, bytes.data(), 256, stream), CUDA_SUCCESS);
    // Reads what the upload just before it writes; sharing one stream keeps the two in order
    // without a wait between them.
    ASSERT_EQ(sg::cuMemcpyAsync(device + 256, device, 256, stream), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemsetD32Async(device + 512, 0, 64, stream), CUDA_SUCCESS);
    // Starts at the first byte past the allocation, so even one byte is too many. The error comes
    // from the call itself, and the synchronize that follows still succeeds.
    ASSERT_EQ(sg::cuMemsetD8Async(device + pitch * 4, 0, 1, stream), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(sg::cuStreamSynchronize(stream), CUDA_SUCCESS);  // a non-blocking stream
    ASSERT_EQ(sg::cuMemcpyDtoH(back.data(), device + 256, 256), CUDA_SUCCESS);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
}

}  // namespace
