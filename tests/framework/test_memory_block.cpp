// Device memory blocks on the software device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cuda_exception.h"
#include "exceptions.h"
#include "test_memory_support.h"
#include "unit_TCudaDriverMemory_version_022.h"
#include "unit_THostMemory_version_022.h"

namespace {

// The value 1048576 is also spelled out in the message that ARefusedAllocationIsStillAnException
// expects, so a change here has to be made there too.
constexpr std::int64_t MiB = 1 << 20;

// What an action raised: the message, and the driver's result when the
// exception was a CudaException.
struct Raised {
    // This default survives only when the action returns normally, so a test that expected an
    // exception fails with a readable text instead of an empty string.
    std::string message = "(nothing raised)";
    std::optional<CUresult> result;
};

Raised RaisedBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const CudaException& error) {
        return {error.what(), error.ResultCode()};
    } catch (const Exception& error) {
        return {error.what(), std::nullopt};
    }
    return {};
}

}  // namespace

using MemoryBlock = MemoryTest;

TEST_F(MemoryBlock, StartsEmptyWithNoResult) {
    TCudaDriverMemory block;
    EXPECT_EQ(block.Size(), 0);
    EXPECT_EQ(block.Handle(), 0u);
    EXPECT_EQ(block.CudaErrorCode(), NO_CUDA_ERROR);
}

TEST_F(MemoryBlock, SizingAllocatesAndFreeingReleases) {
    // The block lives on the heap so that reset() can run its destructor at a chosen point, with
    // the allocation count read afterwards.
    auto block = std::make_unique<TCudaDriverMemory>();
    block->SetSize(MiB);
    EXPECT_EQ(block->Size(), MiB);
    EXPECT_NE(block->Handle(), 0u);
    EXPECT_EQ(Query("allocations"), 1);
    EXPECT_EQ(block->CudaErrorCode(), NO_CUDA_ERROR);  // the block keeps no driver result

    block.reset();
    EXPECT_EQ(Query("allocations"), 0);
}

TEST_F(MemoryBlock, TheSameSizeAgainFreesBeforeAllocating) {
    TCudaDriverMemory block;
    block.SetSize(MiB);
    // The counters are read after the first sizing, so the differences below cover the second
    // SetSize alone. An equal size is not a shortcut: it still costs one free and one allocation.
    const long long frees = Calls("cuMemFree"), allocations = Calls("cuMemAlloc");
    block.SetSize(MiB);
    EXPECT_EQ(Calls("cuMemFree"), frees + 1);
    EXPECT_EQ(Calls("cuMemAlloc"), allocations + 1);
    EXPECT_EQ(Query("allocations"), 1);
    EXPECT_EQ(block.Size(), MiB);
}

TEST_F(MemoryBlock, EmptyingAnEmptyBlockCallsNothing) {
    // The inner scope ends the block's life before the counters are compared, so the destructor of
    // an empty block is covered as well as SetSize(0).
    const long long frees = Calls("cuMemFree"), allocations = Calls("cuMemAlloc");
    {
        TCudaDriverMemory block;
        block.SetSize(0);
    }
    EXPECT_EQ(Calls("cuMemFree"), frees);
    EXPECT_EQ(Calls("cuMemAlloc"), allocations);
}

// Kernel arguments point at Handle; the pointer follows the block.
TEST_F(MemoryBlock, HandleIsReadThroughItsAddress) {
    TCudaDriverMemory block;
    // Handle returns a reference, so this address is taken once, before the block has any memory,
    // and must show each later value without being fetched again.
    const CUdeviceptr* argument = &block.Handle();
    block.SetSize(MiB);
    EXPECT_EQ(*argument, block.Handle());
    EXPECT_NE(*argument, 0u);
    block.SetSize(0);
    EXPECT_EQ(*argument, 0u);
}

TEST_F(MemoryBlock, RefusedWhenTheDeviceIsFullThenSizableAgain) {
    size_t freeBytes = 0, total = 0;
    ASSERT_TRUE(TCudaDriverMemoryManagement::GetMemoryInformation(freeBytes, total));
    // The free size is read before the block takes its first MiB, so the request cannot fit even
    // after that MiB is given back. With 10 MiB free, it asks for 11 MiB and at most 10 are
    // available.
    const auto tooLarge = static_cast<std::int64_t>(freeBytes) + MiB;
    TCudaDriverMemory block;
    block.SetSize(MiB);

    const Raised raised = RaisedBy([&] { block.SetSize(tooLarge); });
    EXPECT_EQ(raised.message, "TCudaDriverMemory.SetSize: AllocateMemory( " + std::to_string(tooLarge) + " ) failed.");
    EXPECT_EQ(raised.result, CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(block.Size(), 0);
    EXPECT_EQ(block.Handle(), 0u);
    EXPECT_EQ(Query("allocations"), 0);  // the old block went first

    // A failed sizing leaves an empty block, not a broken one: the same object can be sized again
    // at once.
    block.SetSize(MiB);
    EXPECT_EQ(block.Size(), MiB);
    EXPECT_EQ(Query("allocations"), 1);
}

// Code that catches Exception still catches what the driver refused, and
// finds the driver's result by asking for the subclass.
TEST_F(MemoryBlock, ARefusedAllocationIsStillAnException) {
    TCudaDriverMemory block;
    FailNextCall("cuMemAlloc", CUDA_ERROR_OUT_OF_MEMORY);
    try {
        block.SetSize(MiB);
        // FAIL records the failure and returns from the test, so it is not mistaken for the
        // exception caught below.
        FAIL() << "the refused allocation raised nothing";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "TCudaDriverMemory.SetSize: AllocateMemory( 1048576 ) failed.");
        // The pointer form of dynamic_cast gives null for another type, and the ASSERT stops the
        // test before cuda is dereferenced.
        const auto* cuda = dynamic_cast<const CudaException*>(&error);
        ASSERT_NE(cuda, nullptr);
        EXPECT_EQ(cuda->ResultCode(), CUDA_ERROR_OUT_OF_MEMORY);
        EXPECT_THAT(cuda->Failure().call, ::testing::StartsWith("cuMemAlloc"));
    }
    EXPECT_EQ(block.Size(), 0);
    EXPECT_EQ(block.CudaErrorCode(), NO_CUDA_ERROR);
}

TEST_F(MemoryBlock, RefusedFreeKeepsTheBlock) {
    TCudaDriverMemory block;
    block.SetSize(MiB);
    const CUdeviceptr address = block.Handle();
    const long long allocations = Calls("cuMemAlloc");
    // The refusal is armed after the first sizing, so it hits the free with which the next SetSize
    // begins. Size and handle must then stay as they were, because the memory is still allocated.
    FailNextCall("cuMemFree", CUDA_ERROR_INVALID_VALUE);

    const Raised raised = RaisedBy([&] { block.SetSize(2 * MiB); });
    EXPECT_EQ(raised.message, "TCudaDriverMemory.SetSize: FreeMemory failed.");
    EXPECT_EQ(raised.result, CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(block.Size(), MiB);
    EXPECT_EQ(block.Handle(), address);
    EXPECT_EQ(Calls("cuMemAlloc"), allocations);  // no allocation was tried

    // The injected refusal covered one call only. This free succeeds, which shows that the handle
    // kept above still named the live allocation.
    block.SetSize(0);
    EXPECT_EQ(Query("allocations"), 0);
}

// A destructor must not throw: the refused block stays with its context,
// which releases it when it is destroyed.
TEST_F(MemoryBlock, RefusedFreeInTheDestructorRaisesNothing) {
    auto block = std::make_unique<TCudaDriverMemory>();
    block->SetSize(MiB);
    FailNextCall("cuMemFree", CUDA_ERROR_INVALID_VALUE);
    EXPECT_NO_THROW(block.reset());
    EXPECT_EQ(Query("allocations"), 1);
    // The context is left first and closed second. Closing it is what brings the count from 1 to
    // 0, since no block object owns the memory any more.
    ASSERT_TRUE(context.Leave());
    ASSERT_TRUE(context.Close());
    EXPECT_EQ(Query("allocations"), 0);
}

TEST_F(MemoryBlock, NegativeSizeIsRefusedBeforeTheDriver) {
    TCudaDriverMemory block;
    block.SetSize(MiB);
    const long long frees = Calls("cuMemFree");
    // The sign is checked before the old block is released, so a size of -1 costs nothing: the
    // block keeps its MiB and the free counter does not move.
    const Raised raised = RaisedBy([&] { block.SetSize(-1); });
    EXPECT_EQ(raised.message, "TCudaDriverMemory.SetSize: negative size -1.");
    EXPECT_EQ(raised.result, std::nullopt);  // no driver result: a plain Exception
    EXPECT_EQ(block.Size(), MiB);
    EXPECT_EQ(Calls("cuMemFree"), frees);
}

// ---- Copies with host blocks -----------------------------------------------

struct SizeCheckCase {
    const char* name;
    std::int64_t deviceSize;
    std::int64_t hostSize;
    bool copyFrom;
    // The whole text is compared, including the two sizes that the assertion puts into it, so a
    // change to either size needs a new message.
    const char* message;
    // This is compared with the line the assertion itself reports. Moving the checks within the
    // unit under test means updating the numbers in the case list.
    int line;
};

class CopySizeCheck : public MemoryTest, public ::testing::WithParamInterface<SizeCheckCase> {};

TEST_P(CopySizeCheck, FailsBeforeAnyDriverCall) {
    const SizeCheckCase& c = GetParam();
    TCudaDriverMemory block;
    block.SetSize(c.deviceSize);
    THostMemory host;
    host.SetSize(c.hostSize);
    // Both directions are added up, so one comparison serves the CopyFrom and the CopyTo cases
    // alike.
    const long long calls = Calls("cuMemcpyHtoD") + Calls("cuMemcpyDtoH");
    try {
        if (c.copyFrom) {
            block.CopyFrom(host);
        } else {
            block.CopyTo(host);
        }
        FAIL() << "the size check let the copy through";
    } catch (const AssertionFailure& failure) {
        EXPECT_STREQ(failure.what(), c.message);
        EXPECT_EQ(failure.Unit(), "unit_TCudaDriverMemory_version_022");
        EXPECT_EQ(failure.Line(), c.line);
    }
    EXPECT_EQ(Calls("cuMemcpyHtoD") + Calls("cuMemcpyDtoH"), calls);
}

// CopyFrom needs a block at least as large as the host memory, and CopyTo needs host memory at
// least as large as the block. Each case breaks the rule of its own direction, as with 100 device
// bytes against 200 host bytes.
INSTANTIATE_TEST_SUITE_P(
    Checks, CopySizeCheck,
    ::testing::Values(SizeCheckCase{"FromLargerHost", 100, 200, true,
                                    "TCudaDriverMemory.CopyFrom: mSize(100 >= ParaHostMemory.Size(200)", 102},
                      SizeCheckCase{"ToSmallerHost", 200, 100, false,
                                    "TCudaDriverMemory.CopyTo: ParaHostMemory.Size(100) >= mSize(200)", 112},
                      SizeCheckCase{"ToHostOfASmallerBlock", 256, 64, false,
                                    "TCudaDriverMemory.CopyTo: ParaHostMemory.Size(64) >= mSize(256)", 112}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(MemoryBlock, CopyFromFillsTheStartOfTheBlock) {
    TCudaDriverMemory block;
    block.SetSize(256);
    ASSERT_TRUE(TCudaDriverMemoryManagement::FillMemoryWithBytes(block.Handle(), 0x11, 256));
    THostMemory host;
    host.SetSize(64);
    const Bytes data = RandomBytes(64, 21);
    std::memcpy(host.Handle(), data.data(), 64);

    // The length copied is the size of the source. These 64 bytes replace the start of the block,
    // and bytes 64 to 255 keep the 0x11 written before.
    block.CopyFrom(host);
    Bytes expected(256, 0x11);
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(Download(block.Handle(), 256), expected);

    THostMemory whole;
    whole.SetSize(300);
    // The host memory has 300 bytes but the block only 256, so just the first 256 are compared;
    // nothing is claimed about the other 44.
    block.CopyTo(whole);
    EXPECT_EQ(std::memcmp(whole.Handle(), expected.data(), 256), 0);
}

TEST_F(MemoryBlock, CopiesRefusedByTheDriverRaise) {
    TCudaDriverMemory block;
    block.SetSize(64);
    THostMemory host;
    host.SetSize(64);
    // Both sides have 64 bytes, so the size check passes and the copy gets as far as the driver.
    // The two directions are refused with different codes, so a result left over from the first
    // cannot satisfy the second.
    FailNextCall("cuMemcpyHtoD", CUDA_ERROR_INVALID_VALUE);
    const Raised from = RaisedBy([&] { block.CopyFrom(host); });
    EXPECT_EQ(from.message, "TCudaDriverMemory.CopyFrom failed.");
    EXPECT_EQ(from.result, CUDA_ERROR_INVALID_VALUE);
    FailNextCall("cuMemcpyDtoH", CUDA_ERROR_LAUNCH_FAILED);
    const Raised to = RaisedBy([&] { block.CopyTo(host); });
    EXPECT_EQ(to.message, "TCudaDriverMemory.CopyTo failed.");
    EXPECT_EQ(to.result, CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(block.Size(), 64);
    EXPECT_EQ(host.Size(), 64);
}
