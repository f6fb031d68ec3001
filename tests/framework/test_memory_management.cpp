// The memory operations end to end on the software device, with real data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "test_memory_support.h"
#include "unit_TCudaDriverArray_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"

using TM = TCudaDriverMemoryManagement;

namespace {

// None of the fill values in the cases below contains the byte 0x11, so a byte that a fill wrote
// by mistake can't pass for an untouched one. Keep that true when adding a case.
constexpr std::uint8_t Sentinel = 0x11;

// The bytes of one fill element, lowest first.
Bytes ElementBytes(std::uint32_t value, size_t elementSize) {
    Bytes bytes(elementSize);
    // Each step shifts out one more byte and the cast keeps the lowest eight bits. For 0x80FE with
    // two bytes this gives FE, then 80; the upper half of the 32-bit value is ignored.
    for (size_t k = 0; k < elementSize; ++k) bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
    return bytes;
}

// Waits for work queued on a stream, or on the null stream.
void Finish(TCudaDriverContext& context, TCudaDriverStream* stream) {
    if (stream != nullptr) {
        EXPECT_TRUE(stream->WaitForDone());
    } else {
        // The null stream has no TCudaDriverStream object to wait on, so the whole context is
        // synchronized instead.
        EXPECT_TRUE(context.Synchronize());
    }
}

}  // namespace

// ---- Host -> device -> host ------------------------------------------------

enum class Transfer { Synchronous, OnStream, OnNullStream };

class RoundTrip : public MemoryTest, public ::testing::WithParamInterface<Transfer> {};

TEST_P(RoundTrip, RandomDataComesBackUnchanged) {
    // That is 1048589 bytes, an odd length, so a copy that handled only whole words or whole
    // blocks would lose the tail.
    const size_t size = (1 << 20) + 13;
    const Bytes source = RandomBytes(size, 7);
    const CUdeviceptr block = Allocate(size);
    Bytes back(size, 0);

    TCudaDriverStream stream;
    // The pointer stays null for OnNullStream, and that null is exactly what the optional-stream
    // calls are given to select the null stream.
    TCudaDriverStream* queue = nullptr;
    if (GetParam() == Transfer::OnStream) {
        ASSERT_TRUE(stream.Open());
        queue = &stream;
    }
    if (GetParam() == Transfer::Synchronous) {
        ASSERT_TRUE(TM::CopyMemoryFromHostToDeviceSynchronous(block, source.data(), size));
        ASSERT_TRUE(TM::CopyMemoryFromDeviceToHostSynchronous(back.data(), block, size));
    } else {
        ASSERT_TRUE(
            TM::CopyPageLockedMemoryFromHostToDeviceAsynchronousOptionalStream(block, source.data(), size, queue));
        // The copy back is queued without waiting for the copy out. Work on one stream runs in the
        // order it was queued, so it reads the finished block, but the host buffer may be read
        // only after Finish.
        ASSERT_TRUE(
            TM::CopyPageLockedMemoryFromDeviceToHostAsynchronousOptionalStream(back.data(), block, size, queue));
        Finish(context, queue);
    }
    EXPECT_EQ(back, source);
    EXPECT_TRUE(TM::FreeMemory(block));
    // The stream is opened in the OnStream case alone; in the other two there is nothing to close.
    if (stream.IsOpen()) {
        EXPECT_TRUE(stream.Close());
    }
}

// No name generator is given, so googletest numbers the cases 0, 1 and 2 in the order of this
// list. Reordering it changes which transfer a test number means.
INSTANTIATE_TEST_SUITE_P(Transfers, RoundTrip,
                         ::testing::Values(Transfer::Synchronous, Transfer::OnStream, Transfer::OnNullStream));

// ---- Device -> device ------------------------------------------------------

struct DeviceCopy {
    const char* name;
    // The arguments are destination, source, byte count and stream, in that order. Every form is
    // handed the open stream, and those without a stream parameter ignore it.
    std::function<bool(CUdeviceptr, CUdeviceptr, size_t, const TCudaDriverStream*)> copy;
};

class DeviceToDevice : public MemoryTest, public ::testing::WithParamInterface<DeviceCopy> {};

TEST_P(DeviceToDevice, CopiesTheBytes) {
    // The length is 65543 bytes: seven more than a multiple of 65536, so the copy has to deal with
    // an uneven end.
    const size_t size = 65536 + 7;
    const Bytes source = RandomBytes(size, 11);
    const CUdeviceptr from = Allocate(size);
    const CUdeviceptr to = Allocate(size);
    Upload(from, source);
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(GetParam().copy(to, from, size, &stream));
    Finish(context, &stream);
    EXPECT_EQ(Download(to, size), source);
    EXPECT_TRUE(stream.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DeviceToDevice,
    ::testing::Values(DeviceCopy{"DeviceToDevice",
                                 [](CUdeviceptr d, CUdeviceptr s, size_t n, const TCudaDriverStream*) {
                                     return TM::CopyMemoryFromDeviceToDeviceAsynchronous(d, s, n);
                                 }},
                      DeviceCopy{"DeviceToDeviceOnStream",
                                 [](CUdeviceptr d, CUdeviceptr s, size_t n, const TCudaDriverStream* q) {
                                     return TM::CopyMemoryFromDeviceToDeviceAsynchronousOptionalStream(d, s, n, q);
                                 }},
                      DeviceCopy{"Unified",
                                 [](CUdeviceptr d, CUdeviceptr s, size_t n, const TCudaDriverStream*) {
                                     return TM::CopyMemoryUnifiedSynchronous(d, s, n);
                                 }},
                      DeviceCopy{"UnifiedOnStream",
                                 [](CUdeviceptr d, CUdeviceptr s, size_t n, const TCudaDriverStream* q) {
                                     return TM::CopyMemoryAsynchronousUnifiedOptionalStream(d, s, n, q);
                                 }}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- Fills -----------------------------------------------------------------

struct FillCase {
    const char* name;
    // The element size is in bytes and must agree with the fill function, since the expected
    // pattern and the row width are both worked out from it.
    size_t elementSize;
    std::uint32_t value;
    // This chooses between a pitched allocation of nine rows and a plain one with a single row
    // followed by 64 guard bytes.
    bool twoDimensional;
    // (address, pitch in bytes, value, width or count in elements, height, stream)
    std::function<bool(CUdeviceptr, size_t, std::uint32_t, size_t, size_t, const TCudaDriverStream*)> fill;
};

class Fill : public MemoryTest, public ::testing::WithParamInterface<FillCase> {};

// Every byte inside the filled area holds the element's bytes; every byte
// outside it, in each row's padding and after the area, keeps the sentinel.
TEST_P(Fill, WritesExactlyTheElementsGiven) {
    const FillCase& c = GetParam();
    const size_t width = 37;  // elements per row
    const size_t height = c.twoDimensional ? 9 : 1;
    CUdeviceptr block = 0;
    // For a plain fill the pitch is just the row itself. Two-byte elements give 37 * 2 = 74 bytes,
    // and bytes 74 to 137 are the guard area, which the check below sees as row 1 and so as
    // outside. For a pitched block the driver's value replaces this one.
    size_t pitch = width * c.elementSize;
    if (c.twoDimensional) {
        // The last argument is 4 even for fills of one or two bytes, because AllocatePitchedMemory
        // refuses element sizes other than 4, 8 and 16.
        ASSERT_TRUE(TM::AllocatePitchedMemory(block, pitch, width * c.elementSize, height, 4));
        ASSERT_GT(pitch, width * c.elementSize) << "the check below needs row padding";
    } else {
        block = Allocate(pitch + 64);
    }
    const size_t total = c.twoDimensional ? pitch * height : pitch + 64;
    // The sentinel has to cover padding and guard bytes too, and has to be written before the fill
    // under test. Without it, the bytes outside the area would have no known value to compare
    // with.
    ASSERT_TRUE(TM::FillMemoryWithBytes(block, Sentinel, total));

    // The stream is null for every case, so the asynchronous forms run on the null stream and the
    // Synchronize that follows waits for them.
    ASSERT_TRUE(c.fill(block, pitch, c.value, width, height, nullptr));
    ASSERT_TRUE(context.Synchronize());

    const Bytes element = ElementBytes(c.value, c.elementSize);
    const Bytes seen = Download(block, total);
    for (size_t offset = 0; offset < total; ++offset) {
        // Offsets are turned back into row and column by the pitch, not by the width, so padding
        // shows up as columns past the end of the elements. In a two-byte 2D fill, columns 0 to 73
        // are inside and column 74 is already padding.
        const size_t row = offset / pitch;
        const size_t column = offset % pitch;
        const bool inside = row < height && column < width * c.elementSize;
        // The pattern restarts at the left edge of each row. For 0xBEEF, column 3 is the second
        // byte of its element, since 3 % 2 = 1, and must hold BE.
        const std::uint8_t expected = inside ? element[column % c.elementSize] : Sentinel;
        ASSERT_EQ(seen[offset], expected) << "byte " << offset << " (row " << row << ", column " << column << ")";
    }
    EXPECT_TRUE(TM::FreeMemory(block));
}

using Q = const TCudaDriverStream*;
// Each lambda adapts one fill function to the common signature: plain fills drop pitch and height,
// and the value is narrowed to the element type. A value such as 0x01020304, whose bytes all
// differ, also reveals a wrong byte order, which 0xFFFFFFFF could not.
INSTANTIATE_TEST_SUITE_P(
    Forms, Fill,
    ::testing::Values(FillCase{"Bytes", 1, 0xFF, false,
                               [](CUdeviceptr p, size_t, std::uint32_t v, size_t w, size_t, Q) {
                                   return TM::FillMemoryWithBytes(p, static_cast<unsigned char>(v), w);
                               }},
                      FillCase{"Words", 2, 0x80FE, false,
                               [](CUdeviceptr p, size_t, std::uint32_t v, size_t w, size_t, Q) {
                                   return TM::FillMemoryWithWords(p, static_cast<unsigned short>(v), w);
                               }},
                      FillCase{"Longwords", 4, 0xDEADBEEF, false,
                               [](CUdeviceptr p, size_t, std::uint32_t v, size_t w, size_t, Q) {
                                   // The count is in elements, not bytes: 37 longwords cover 148
                                   // bytes, which is the pitch the test computed for this case.
                                   return TM::FillMemoryWithLongwords(p, v, w);
                               }},
                      FillCase{"BytesAsync", 1, 0x80, false,
                               [](CUdeviceptr p, size_t, std::uint32_t v, size_t w, size_t, Q q) {
                                   return TM::FillMemoryWithBytesAsynchronousOptionalStream(
                                       p, static_cast<unsigned char>(v), w, q);
                               }},
                      FillCase{"WordsAsync", 2, 0xFFFF, false,
                               [](CUdeviceptr p, size_t, std::uint32_t v, size_t w, size_t, Q q) {
                                   return TM::FillMemoryWithWordsAsynchronousOptionalStream(
                                       p, static_cast<unsigned short>(v), w, q);
                               }},
                      FillCase{"LongwordsAsync", 4, 0x01020304, false,
                               [](CUdeviceptr p, size_t, std::uint32_t v, size_t w, size_t, Q q) {
                                   return TM::FillMemoryWithLongwordsAsynchronousOptionalStream(p, v, w, q);
                               }},
                      FillCase{"Bytes2D", 1, 0xA5, true,
                               [](CUdeviceptr p, size_t pitch, std::uint32_t v, size_t w, size_t h, Q) {
                                   // The pitch is in bytes while the width is in elements, so the
                                   // two agree in unit only for these one-byte forms.
                                   return TM::Fill2DMemoryWithBytes(p, pitch, static_cast<unsigned char>(v), w, h);
                               }},
                      FillCase{"Words2D", 2, 0xBEEF, true,
                               [](CUdeviceptr p, size_t pitch, std::uint32_t v, size_t w, size_t h, Q) {
                                   return TM::Fill2DMemoryWithWords(p, pitch, static_cast<unsigned short>(v), w, h);
                               }},
                      FillCase{"Longwords2D", 4, 0xCAFEF00D, true,
                               [](CUdeviceptr p, size_t pitch, std::uint32_t v, size_t w, size_t h, Q) {
                                   return TM::Fill2DMemoryWithLongwords(p, pitch, v, w, h);
                               }},
                      FillCase{"Bytes2DAsync", 1, 0xFF, true,
                               [](CUdeviceptr p, size_t pitch, std::uint32_t v, size_t w, size_t h, Q q) {
                                   return TM::Fill2DMemoryWithBytesAsynchronousOptionalStream(
                                       p, pitch, static_cast<unsigned char>(v), w, h, q);
                               }},
                      FillCase{"Words2DAsync", 2, 0x8001, true,
                               [](CUdeviceptr p, size_t pitch, std::uint32_t v, size_t w, size_t h, Q q) {
                                   return TM::Fill2DMemoryWithWordsAsynchronousOptionalStream(
                                       p, pitch, static_cast<unsigned short>(v), w, h, q);
                               }},
                      FillCase{"Longwords2DAsync", 4, 0xFFFFFFFF, true,
                               [](CUdeviceptr p, size_t pitch, std::uint32_t v, size_t w, size_t h, Q q) {
                                   return TM::Fill2DMemoryWithLongwordsAsynchronousOptionalStream(p, pitch, v, w, h, q);
                               }}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- 2D and 3D copies ------------------------------------------------------

struct Copy2DCase {
    const char* name;
    std::function<bool(const CUDA_MEMCPY2D*)> copy;
};

class Copy2D : public MemoryTest, public ::testing::WithParamInterface<Copy2DCase> {};

TEST_P(Copy2D, MovesARectangleBetweenPitchedAllocations) {
    CUdeviceptr from = 0, to = 0;
    size_t fromPitch = 0, toPitch = 0;
    const size_t fromHeight = 20, toHeight = 30;
    ASSERT_TRUE(TM::AllocatePitchedMemory(from, fromPitch, 300, fromHeight, 4));
    ASSERT_TRUE(TM::AllocatePitchedMemory(to, toPitch, 500, toHeight, 8));
    // The random data covers whole pitches, padding included, so a source row can be indexed below
    // simply as y * fromPitch.
    const Bytes source = RandomBytes(fromPitch * fromHeight, 3);
    Upload(from, source);
    ASSERT_TRUE(TM::FillMemoryWithBytes(to, Sentinel, toPitch * toHeight));

    // The braces set every field to zero, so the offsets, pointers and arrays that are not
    // assigned below hold nothing stray.
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = from;
    copy.srcPitch = fromPitch;
    // The source rectangle covers columns 17 to 216 of 300 and rows 3 to 12 of 20. The destination
    // covers columns 40 to 239 of 500 and rows 5 to 14 of 30. Both lie wholly inside their
    // allocations, at different offsets and usually different pitches.
    copy.srcXInBytes = 17;
    copy.srcY = 3;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = to;
    copy.dstPitch = toPitch;
    copy.dstXInBytes = 40;
    copy.dstY = 5;
    copy.WidthInBytes = 200;
    copy.Height = 10;
    ASSERT_TRUE(GetParam().copy(&copy));
    // This matters for the form on the null stream, whose copy may still be running when the call
    // returns.
    ASSERT_TRUE(context.Synchronize());

    const Bytes seen = Download(to, toPitch * toHeight);
    for (size_t y = 0; y < toHeight; ++y) {
        // The loop runs to the pitch and not to the 500 bytes asked for, so the destination's
        // padding is checked for stray writes as well.
        for (size_t x = 0; x < toPitch; ++x) {
            const bool inside = y >= 5 && y < 15 && x >= 40 && x < 240;
            // The destination offset is taken off and the source offset added. Destination (40, 5)
            // comes from source (17, 3), and the last corner (239, 14) from (216, 12).
            const std::uint8_t expected = inside ? source[(y - 5 + 3) * fromPitch + (x - 40 + 17)] : Sentinel;
            ASSERT_EQ(seen[y * toPitch + x], expected) << "x " << x << " y " << y;
        }
    }
    EXPECT_TRUE(TM::FreeMemory(from));
    EXPECT_TRUE(TM::FreeMemory(to));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Copy2D,
    ::testing::Values(Copy2DCase{"Aligned", [](const CUDA_MEMCPY2D* p) { return TM::Copy2DMemory(p); }},
                      Copy2DCase{"Unaligned", [](const CUDA_MEMCPY2D* p) { return TM::Copy2DMemoryUnaligned(p); }},
                      Copy2DCase{"OnNullStream",
                                 [](const CUDA_MEMCPY2D* p) {
                                     return TM::CopyPackedLock2DMemoryAsynchronousOptionalStream(p, nullptr);
                                 }}),
    [](const auto& test) { return std::string(test.param.name); });

struct Copy3DCase {
    const char* name;
    std::function<bool(const CUDA_MEMCPY3D*)> copy;
};

class Copy3D : public MemoryTest, public ::testing::WithParamInterface<Copy3DCase> {};

TEST_P(Copy3D, CopiesASubBoxOfAVolumeToTheHost) {
    const size_t width = 64, height = 16, depth = 8;  // bytes, rows, slices
    // The volume is an ordinary linear allocation of 64 * 16 * 8 = 8192 bytes. Only the pitch and
    // height given in the descriptor make it three-dimensional.
    const CUdeviceptr volume = Allocate(width * height * depth);
    const Bytes source = RandomBytes(width * height * depth, 5);
    Upload(volume, source);

    const size_t boxWidth = 20, boxHeight = 6, boxDepth = 4;
    const size_t x0 = 5, y0 = 3, z0 = 2;
    Bytes box(boxWidth * boxHeight * boxDepth, 0);
    CUDA_MEMCPY3D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = volume;
    // Pitch and height together give the distance between slices: 64 bytes times 16 rows, or 1024
    // bytes. A wrong height would leave the first slice right and shift all the later ones.
    copy.srcPitch = width;
    copy.srcHeight = height;
    copy.srcXInBytes = x0;
    copy.srcY = y0;
    copy.srcZ = z0;
    copy.dstMemoryType = CU_MEMORYTYPE_HOST;
    copy.dstHost = box.data();
    // The host side is packed without gaps, 20 bytes a row and 6 rows a slice, so the box fills
    // its 480 bytes exactly. Its offsets stay at zero from the initialization.
    copy.dstPitch = boxWidth;
    copy.dstHeight = boxHeight;
    copy.WidthInBytes = boxWidth;
    copy.Height = boxHeight;
    copy.Depth = boxDepth;
    ASSERT_TRUE(GetParam().copy(&copy));
    ASSERT_TRUE(context.Synchronize());

    for (size_t z = 0; z < boxDepth; ++z) {
        for (size_t y = 0; y < boxHeight; ++y) {
            for (size_t x = 0; x < boxWidth; ++x) {
                // Both sides use (slice * rows + row) * pitch + column. Box byte 0 comes from
                // source byte (2 * 16 + 3) * 64 + 5 = 2245, and the last one, 479, from (5 * 16 +
                // 8) * 64 + 24 = 5656.
                ASSERT_EQ(box[(z * boxHeight + y) * boxWidth + x],
                          source[((z + z0) * height + y + y0) * width + x + x0])
                    << x << "," << y << "," << z;
            }
        }
    }
    EXPECT_TRUE(TM::FreeMemory(volume));
}

INSTANTIATE_TEST_SUITE_P(Forms, Copy3D,
                         ::testing::Values(Copy3DCase{"Synchronous",
                                                      [](const CUDA_MEMCPY3D* p) { return TM::Copy3DMemory(p); }},
                                           Copy3DCase{"OnNullStream",
                                                      [](const CUDA_MEMCPY3D* p) {
                                                          return TM::CopyPageLocked3DMemoryAsynchronousOptionalStream(
                                                              p, nullptr);
                                                      }}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Between two contexts --------------------------------------------------

class TwoContexts : public MemoryTest {
protected:
    // The order matters: the base fixture supplies the device and the first context, and the
    // source block is allocated before the other context is entered, so that it belongs to the
    // test's own context. A fatal failure here keeps the test body from running.
    void SetUp() override {
        MemoryTest::SetUp();
        ASSERT_TRUE(other.Open(0, &device, false));
        source = RandomBytes(size, 9);
        from = Allocate(size);
        Upload(from, source);
        // From here to the end of the function the other context is the current one, so the
        // allocation and the fill below land there. When the entry goes out of scope, the test
        // body starts in its own context again.
        ContextEntry entry(other);
        ASSERT_TRUE(entry);
        ASSERT_TRUE(TM::AllocateMemory(to, size));
        ASSERT_TRUE(TM::FillMemoryWithBytes(to, Sentinel, size));
    }
    void TearDown() override {
        // The second context is closed while the base fixture is still up, and it takes its block
        // along, so the tests need not free it themselves.
        other.Close();
        MemoryTest::TearDown();
    }
    // This enters the other context, lets its work finish and downloads the destination. EXPECT is
    // used because googletest's ASSERT macros return without a value and so cannot stand in a
    // function that returns Bytes.
    Bytes Received() {
        ContextEntry entry(other);
        EXPECT_TRUE(entry);
        EXPECT_TRUE(other.Synchronize());
        return Download(to, size);
    }

    static constexpr size_t size = 12345;
    TCudaDriverContext other;
    Bytes source;
    CUdeviceptr from = 0;  // in the test's context
    CUdeviceptr to = 0;    // in the other context
};

TEST_F(TwoContexts, SynchronousCopy) {
    // Each address is followed by the context it belongs to, destination pair first. Both contexts
    // are passed explicitly, so neither has to be inferred from the current one.
    ASSERT_TRUE(TM::CopyMemoryBetweenTwoContextsSynchronous(to, &other, from, &context, size));
    EXPECT_EQ(Received(), source);
}

TEST_F(TwoContexts, AsynchronousCopyOnAStream) {
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(TM::CopyMemoryBetweenTwoContextsAsynchronous(to, &other, from, &context, size, &stream));
    // The stream was opened in the test's context, while Received synchronizes the other one. This
    // wait is therefore what guarantees that the copy has finished.
    ASSERT_TRUE(stream.WaitForDone());
    EXPECT_EQ(Received(), source);
    EXPECT_TRUE(stream.Close());
}

TEST_F(TwoContexts, ThreeDimensionalCopies) {
    // The linear block is described as a box of one row and one slice, with the pitch equal to the
    // whole 12345 bytes, so the result can be compared like that of the plain copies.
    CUDA_MEMCPY3D_PEER copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = from;
    // The driver's structure holds raw context handles, not the wrapper objects that the other
    // copy calls take.
    copy.srcContext = context.Handle();
    copy.srcPitch = size;
    copy.srcHeight = 1;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = to;
    copy.dstContext = other.Handle();
    copy.dstPitch = size;
    copy.dstHeight = 1;
    copy.WidthInBytes = size;
    copy.Height = 1;
    copy.Depth = 1;
    ASSERT_TRUE(TM::Copy3DMemoryBetweenTwoContextsSynchronous(&copy));
    EXPECT_EQ(Received(), source);

    // The destination already holds the first copy, so the source is given new contents. Otherwise
    // an asynchronous copy that did nothing would still pass.
    ASSERT_TRUE(TM::FillMemoryWithBytes(from, 0x42, size));
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    ASSERT_TRUE(TM::Copy3DMemoryBetweenTwoContextsAsynchronous(&copy, &stream));
    ASSERT_TRUE(stream.WaitForDone());
    EXPECT_EQ(Received(), Bytes(size, 0x42));
    EXPECT_TRUE(stream.Close());
}

// A context, an array or a required stream that is nil refuses the call
// before the driver sees it.
TEST_F(TwoContexts, NilObjectsAreRefusedWithoutADriverCall) {
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    CUDA_MEMCPY3D_PEER copy{};
    // Each entry pairs the driver function whose counter must not move with a call that has one
    // nil object. The length is a single byte, so a copy that slipped through would stay within
    // both blocks.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"cuMemcpyPeer", [&] { return TM::CopyMemoryBetweenTwoContextsSynchronous(to, nullptr, from, &context, 1); }},
        {"cuMemcpyPeer", [&] { return TM::CopyMemoryBetweenTwoContextsSynchronous(to, &other, from, nullptr, 1); }},
        {"cuMemcpyPeerAsync",
         [&] { return TM::CopyMemoryBetweenTwoContextsAsynchronous(to, &other, from, &context, 1, nullptr); }},
        {"cuMemcpyPeerAsync",
         [&] { return TM::CopyMemoryBetweenTwoContextsAsynchronous(to, nullptr, from, &context, 1, &stream); }},
        {"cuMemcpy3DPeerAsync", [&] { return TM::Copy3DMemoryBetweenTwoContextsAsynchronous(&copy, nullptr); }},
        {"cuMemcpyHtoA", [&] { return TM::CopyMemoryFromHostToCuda1DArray(nullptr, 0, source.data(), 1); }},
        {"cuMemcpyAtoA",
         [&] {
             // The destination is a real object, though never opened, so the nil source is the
             // only null pointer in this call.
             TCudaDriverArray array;
             return TM::CopyMemoryFromCuda1DArraytoCuda1DArray(&array, 0, nullptr, 0, 1);
         }},
    };
    for (const auto& [entry, call] : calls) {
        const long long before = Calls(entry);
        size_t freeBytes = 0, total = 0;
        ASSERT_TRUE(TM::GetMemoryInformation(freeBytes, total));  // a result to replace
        EXPECT_FALSE(call()) << entry;
        EXPECT_EQ(Calls(entry), before) << entry;
        // The query above left a driver result behind. A refusal by the wrapper itself must clear
        // it, so that a caller does not read an earlier call's code as the reason for this
        // failure.
        EXPECT_EQ(TM::LastResult(), NO_CUDA_ERROR) << entry;
    }
    // The destination still holds the fill from SetUp, which confirms by content what the counters
    // say.
    EXPECT_EQ(Received(), Bytes(size, Sentinel));
    EXPECT_TRUE(stream.Close());
}

// ---- Arrays ----------------------------------------------------------------

TEST_F(MemoryTest, HostArrayDeviceAndArrayToArrayCopies) {
    const size_t size = 4096;
    TCudaDriverArray first, second;
    // The array has 1024 elements of four 8-bit channels, 4 bytes each, which gives the 4096 bytes
    // copied below. The offsets and lengths of the copies count bytes, not elements.
    ASSERT_TRUE(first.Open(1024, 0, 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 0));
    ASSERT_TRUE(second.Open(1024, 0, 0, CU_AD_FORMAT_UNSIGNED_INT8, 4, 0));
    const Bytes source = RandomBytes(size, 13);

    ASSERT_TRUE(TM::CopyMemoryFromHostToCuda1DArray(&first, 0, source.data(), size));
    Bytes back(size, 0);
    ASSERT_TRUE(TM::CopyMemoryFromCuda1DArrayToHost(back.data(), &first, 0, size));
    EXPECT_EQ(back, source);

    // Array to array at offsets: the second array's bytes 100.. are the first's 200..
    ASSERT_TRUE(TM::CopyMemoryFromCuda1DArraytoCuda1DArray(&second, 100, &first, 200, 1000));
    ASSERT_TRUE(TM::CopyMemoryFromCuda1DArrayToHost(back.data(), &second, 100, 1000));
    // Only 1000 bytes are compared, because the rest of the buffer still holds data from the full
    // copy before. Byte 0 of the buffer is byte 100 of the second array, and so byte 200 of the
    // source.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 1000, source.begin() + 200));

    // Through device memory and back, and asynchronously on the null stream.
    const CUdeviceptr block = Allocate(size);
    ASSERT_TRUE(TM::CopyMemoryFrom1DArrayToDevice(block, &first, 0, size));
    EXPECT_EQ(Download(block, size), source);
    // New random data is used for the way back, since the buffers and arrays already hold the old
    // bytes and could make a failed copy look right.
    const Bytes other = RandomBytes(size, 17);
    Upload(block, other);
    ASSERT_TRUE(TM::CopyMemoryFromDeviceToCuda1DArray(&second, 0, block, size));
    ASSERT_TRUE(TM::CopyPageLockedMemoryFromCuda1DArrayToHostAsynchronousOptionalStream(back.data(), &second, 0, size,
                                                                                        nullptr));
    // The copy to the host was only queued on the null stream, so the buffer must not be read
    // before this returns.
    ASSERT_TRUE(context.Synchronize());
    EXPECT_EQ(back, other);
    ASSERT_TRUE(TM::CopyPagedLockedMemoryFromHostToCuda1DArrayAsynchronousOptionalStream(&first, 0, other.data(), size,
                                                                                         nullptr));
    ASSERT_TRUE(TM::CopyMemoryFromCuda1DArrayToHost(back.data(), &first, 0, size));
    EXPECT_EQ(back, other);
    EXPECT_TRUE(TM::FreeMemory(block));
}

// ---- Allocation, information, addresses ------------------------------------

TEST_F(MemoryTest, MemoryInformationFollowsAnAllocation) {
    size_t freeBefore = 0, total = 0;
    ASSERT_TRUE(TM::GetMemoryInformation(freeBefore, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBefore, total);

    const size_t size = 64 << 20;
    const CUdeviceptr block = Allocate(size);
    size_t freeAfter = 0, totalAfter = 0;
    ASSERT_TRUE(TM::GetMemoryInformation(freeAfter, totalAfter));
    EXPECT_EQ(totalAfter, total);
    // The test asks for at least the requested 64 MiB to be gone, not exactly that, which leaves
    // the allocator room to take more. The size is added on the left because a subtraction of
    // unsigned values could wrap around.
    EXPECT_LE(freeAfter + size, freeBefore);

    ASSERT_TRUE(TM::FreeMemory(block));
    ASSERT_TRUE(TM::GetMemoryInformation(freeAfter, totalAfter));
    // Here equality is required: whatever the allocation took in total must come back when it is
    // freed.
    EXPECT_EQ(freeAfter, freeBefore);
}

TEST_F(MemoryTest, MoreThanIsFreeIsRefused) {
    size_t freeBytes = 0, total = 0;
    ASSERT_TRUE(TM::GetMemoryInformation(freeBytes, total));
    CUdeviceptr block = 0;
    // One byte over the free amount is enough to be refused, and the count below shows that the
    // refusal left nothing allocated.
    EXPECT_FALSE(TM::AllocateMemory(block, freeBytes + 1));
    EXPECT_EQ(TM::LastResult(), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(Query("allocations"), 0);
}

// ---- The last result -------------------------------------------------------

struct ResultCase {
    const char* entry;  // the driver function that refuses
    CUresult code;
    // The operation runs twice in each case, first refused and then successful, so it has to be
    // repeatable and clean up whatever it allocates.
    std::function<bool(CUdeviceptr block, Bytes& host)> operation;
};

class LastResult : public MemoryTest, public ::testing::WithParamInterface<ResultCase> {};

// Each operation keeps the refusing driver's code, and its next success
// replaces it with CUDA_SUCCESS.
TEST_P(LastResult, IsTheDriversCodeThenSuccess) {
    const ResultCase& c = GetParam();
    Bytes host(256, 0);
    // The block must be allocated before the refusal is armed. In the cuMemAlloc case it would
    // otherwise use up the refusal meant for the operation.
    const CUdeviceptr block = Allocate(host.size());
    EXPECT_EQ(TM::LastResult(), CUDA_SUCCESS);
    FailNextCall(c.entry, c.code);
    EXPECT_FALSE(c.operation(block, host));
    EXPECT_EQ(TM::LastResult(), c.code);
    // With the driver function that refused, named by the binding's slot,
    // which may hold the driver's _v2 of it.
    const auto base = [](std::string name) { return name.substr(0, name.rfind("_v2")); };
    // Both names are cut at their last _v2, so cuMemcpyDtoH_v2 and cuMemcpyDtoH compare as equal.
    // A name without the suffix is kept whole, because rfind then returns npos and substr takes
    // everything.
    EXPECT_EQ(base(TM::LastFailure().call), base(c.entry));
    EXPECT_EQ(TM::LastFailure().code, c.code);
    // The refusal applied to one call, so the same operation now goes through and its success must
    // overwrite the stored code.
    EXPECT_TRUE(c.operation(block, host));
    EXPECT_EQ(TM::LastResult(), CUDA_SUCCESS);
}

// The entry names also serve as test names, so each may appear only once and may contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, LastResult,
                         ::testing::Values(ResultCase{"cuMemAlloc", CUDA_ERROR_OUT_OF_MEMORY,
                                                      [](CUdeviceptr, Bytes&) {
                                                          CUdeviceptr block = 0;
                                                          // When the allocation is refused, the short circuit
                                                          // skips the free, and the last result is still that
                                                          // of cuMemAlloc. On the second run the free is the
                                                          // last call to succeed.
                                                          return TM::AllocateMemory(block, 4096) &&
                                                                 TM::FreeMemory(block);
                                                      }},
                                           ResultCase{"cuMemcpyHtoD", CUDA_ERROR_INVALID_VALUE,
                                                      [](CUdeviceptr block, Bytes& host) {
                                                          return TM::CopyMemoryFromHostToDeviceSynchronous(
                                                              block, host.data(), host.size());
                                                      }},
                                           ResultCase{"cuMemcpyDtoH_v2", CUDA_ERROR_LAUNCH_FAILED,
                                                      [](CUdeviceptr block, Bytes& host) {
                                                          return TM::CopyMemoryFromDeviceToHostSynchronous(
                                                              host.data(), block, host.size());
                                                      }},
                                           ResultCase{"cuMemsetD32Async", 999,
                                                      [](CUdeviceptr block, Bytes&) {
                                                          // 64 longwords of 4 bytes fill the 256-byte block
                                                          // exactly; a larger count would run past its end.
                                                          return TM::FillMemoryWithLongwordsAsynchronousOptionalStream(
                                                              block, 7, 64, nullptr);
                                                      }},
                                           ResultCase{"cuMemGetInfo", CUDA_ERROR_INVALID_CONTEXT,
                                                      [](CUdeviceptr, Bytes&) {
                                                          size_t freeBytes = 0, total = 0;
                                                          return TM::GetMemoryInformation(freeBytes, total);
                                                      }}),
                         [](const auto& test) { return std::string(test.param.entry); });

// Each thread reads its own last result: another thread's refusal does not
// replace this thread's.
TEST_F(MemoryTest, LastResultIsPerThread) {
    CUdeviceptr block = 0;
    FailNextCall("cuMemAlloc", CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_FALSE(TM::AllocateMemory(block, 4096));
    // Both start as CUDA_SUCCESS, a value that neither expectation below accepts, so the thread
    // has to have written them.
    CUresult before = CUDA_SUCCESS, after = CUDA_SUCCESS;
    std::thread other([&] {
        // This is read before the thread makes any call of its own. It must show no driver result,
        // although the main thread has just been refused.
        before = TM::LastResult();
        size_t freeBytes = 0, total = 0;
        EXPECT_FALSE(TM::GetMemoryInformation(freeBytes, total));  // no context current there
        after = TM::LastResult();
    });
    // The join comes before the two variables are read, which makes the thread's writes visible
    // here without a lock.
    other.join();
    EXPECT_EQ(before, NO_CUDA_ERROR);
    EXPECT_EQ(after, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(TM::LastResult(), CUDA_ERROR_OUT_OF_MEMORY);
}

// A driver that lacks an entry point: the operation answers false and the
// empty slot is never jumped through.
TEST_F(MemoryTest, EmptySlotGivesFalse) {
    // The slot is a function pointer shared by the whole program. The old value is kept and put
    // back below, and the checks in between are EXPECT and not ASSERT, so a failure cannot skip
    // the restore and break later tests.
    const auto entry = std::exchange(cudadriver::cuMemGetInfo, nullptr);
    size_t freeBytes = 0, total = 0;
    EXPECT_FALSE(TM::GetMemoryInformation(freeBytes, total));
    EXPECT_EQ(TM::LastResult(), CUDA_ERROR_API_FUNCTION_MISSING);
    cudadriver::cuMemGetInfo = entry;
    EXPECT_TRUE(TM::GetMemoryInformation(freeBytes, total));
    EXPECT_EQ(TM::LastResult(), CUDA_SUCCESS);
}

TEST_F(MemoryTest, BasePointerOfAnInteriorAddress) {
    const CUdeviceptr block = Allocate(4096);
    // The second argument starts at three different values, and the base address found must be the
    // same each time.
    for (size_t unused : {size_t{0}, size_t{1}, size_t{123456789}}) {
        CUdeviceptr base = 0;
        // The address lies 256 bytes inside the block, so returning it unchanged would not pass
        // for the base.
        ASSERT_TRUE(TM::GetCudaBasePointer(base, unused, block + 256));
        EXPECT_EQ(base, block);
    }
    EXPECT_TRUE(TM::FreeMemory(block));
}

class PitchedElementSize : public MemoryTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(PitchedElementSize, OnlyFourEightAndSixteenReachTheDriver) {
    const unsigned int elementSize = GetParam();
    // The accepted sizes are an exact list, not a range or a rule about multiples: 12 is divisible
    // by 4 and is still refused, and so is 32.
    const bool accepted = elementSize == 4 || elementSize == 8 || elementSize == 16;
    const long long before = Calls("cuMemAllocPitch");
    CUdeviceptr block = 0;
    size_t pitch = 0;
    EXPECT_EQ(TM::AllocatePitchedMemory(block, pitch, 100, 10, elementSize), accepted);
    // An accepted size leaves the driver's success behind. A refused one leaves no driver result
    // at all, because the call ended before the driver was reached.
    EXPECT_EQ(TM::LastResult(), accepted ? CUDA_SUCCESS : NO_CUDA_ERROR);
    EXPECT_EQ(Calls("cuMemAllocPitch"), before + (accepted ? 1 : 0));
    if (accepted) {
        // The pitch may be larger than the 100 bytes asked for, but never smaller, or rows would
        // overlap.
        EXPECT_GE(pitch, 100u);
        EXPECT_TRUE(TM::FreeMemory(block));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PitchedElementSize, ::testing::Values(0u, 1u, 2u, 3u, 4u, 8u, 12u, 16u, 32u));

TEST_F(MemoryTest, PageLockedHostMemory) {
    void* pinned = nullptr;
    ASSERT_TRUE(TM::AllocatePageLockedHostMemory(pinned, 4096));
    ASSERT_NE(pinned, nullptr);
    // The memory is written through the host pointer over its full length, which an address
    // without usable memory behind it would not survive.
    std::memset(pinned, 0x3C, 4096);
    EXPECT_TRUE(TM::FreePageLockedHostMemory(pinned));

    ASSERT_TRUE(TM::AllocatePageLockedHostMemoryWithOptions(pinned, 4096, CU_MEMHOSTALLOC_DEVICEMAP));
    unsigned int options = 0;
    ASSERT_TRUE(TM::GetPinnedOptionsForPointer(options, pinned));
    // The flag is tested with a mask because the driver may report other bits along with the one
    // requested.
    EXPECT_TRUE(options & CU_MEMHOSTALLOC_DEVICEMAP);
    CUdeviceptr mapped = 0;
    EXPECT_TRUE(TM::GetPinnedMemoryMappedCudaPointer(mapped, pinned, 0));
    EXPECT_TRUE(TM::FreePageLockedHostMemory(pinned));

    Bytes ordinary(8192);
    // This locks memory that the vector already owns. It has to be unlocked before the vector goes
    // out of scope and releases the buffer.
    ASSERT_TRUE(TM::PageLockHostMemory(ordinary.data(), ordinary.size(), 0));
    EXPECT_TRUE(TM::PageUnLockHostMemory(ordinary.data()));
}

// The software device takes any pair of contexts, so the order in which the
// handles reach the driver is watched at the slot.
TEST_F(TwoContexts, DestinationContextGoesSecondAndSourceFourth) {
    std::vector<std::pair<CUcontext, CUcontext>> seen;
    // One lambda serves both slots. It receives the driver's result followed by the arguments of
    // the call, and the trailing pack takes up the stream that only the asynchronous function has.
    auto note = [&](CUresult, CUdeviceptr, CUcontext destination, CUdeviceptr, CUcontext sourceContext, size_t,
                    auto...) { seen.emplace_back(destination, sourceContext); };
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    {
        // Both observers live in this inner block, so they watch just the two copies and are gone
        // before the stream is closed.
        SlotObserver<cudadriver::cuMemcpyPeer> synchronous(note);
        SlotObserver<cudadriver::cuMemcpyPeerAsync> asynchronous(note);
        ASSERT_TRUE(TM::CopyMemoryBetweenTwoContextsSynchronous(to, &other, from, &context, size));
        ASSERT_TRUE(TM::CopyMemoryBetweenTwoContextsAsynchronous(to, &other, from, &context, size, &stream));
        ASSERT_TRUE(stream.WaitForDone());
    }
    const std::pair<CUcontext, CUcontext> expected{other.Handle(), context.Handle()};
    // One entry per call is expected, both with the other context as destination and the test's
    // own as source. Swapped handles or a call that missed its slot would make the lists differ.
    EXPECT_EQ(seen, (std::vector{expected, expected}));
    EXPECT_TRUE(stream.Close());
}

TEST_F(MemoryTest, OptionalStreamIsItsHandleOrTheNullStream) {
    const Bytes source = RandomBytes(256, 23);
    const CUdeviceptr block = Allocate(256);
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    std::vector<CUstream> seen;
    {
        // The observer notes the raw stream handle of each call, which the copied bytes alone
        // could not reveal, since both copies write the same data.
        SlotObserver<cudadriver::cuMemcpyHtoDAsync> observer(
            [&](CUresult, CUdeviceptr, const void*, size_t, CUstream queue) { seen.push_back(queue); });
        ASSERT_TRUE(
            TM::CopyPageLockedMemoryFromHostToDeviceAsynchronousOptionalStream(block, source.data(), 256, nullptr));
        ASSERT_TRUE(
            TM::CopyPageLockedMemoryFromHostToDeviceAsynchronousOptionalStream(block, source.data(), 256, &stream));
    }
    ASSERT_TRUE(stream.WaitForDone());
    // The handles are compared in the order of the calls: null for the copy without a stream
    // object, then the open stream's own handle.
    EXPECT_EQ(seen, (std::vector<CUstream>{nullptr, stream.Handle()}));
    EXPECT_TRUE(stream.Close());
    EXPECT_TRUE(TM::FreeMemory(block));
}
