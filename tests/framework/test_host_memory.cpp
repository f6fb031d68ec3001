/*
 * Exercises a host memory block whose size setter does all the work: a positive size obtains a
 * block, zero releases it, and a negative size is refused. Size and handle are checked together,
 * because an empty object must show 0 and null at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "exceptions.h"
#include "unit_THostMemory_version_022.h"

TEST(HostMemory, StartsEmpty) {
    THostMemory block;
    EXPECT_EQ(block.Size(), 0);
    EXPECT_EQ(block.Handle(), nullptr);
}

TEST(HostMemory, SizeObtainsAWritableBlockAndZeroReleasesIt) {
    THostMemory block;
    block.SetSize(4096);
    ASSERT_EQ(block.Size(), 4096);
    ASSERT_NE(block.Handle(), nullptr);
    std::memset(block.Handle(), 0x5A, 4096);  // the whole block is ours (ASan checks the bounds)

    block.SetSize(0);
    EXPECT_EQ(block.Size(), 0);
    EXPECT_EQ(block.Handle(), nullptr);

    // A released object can be sized again.
    block.SetSize(4096);
    EXPECT_EQ(block.Size(), 4096);
    EXPECT_NE(block.Handle(), nullptr);
}

TEST(HostMemory, ResizingReplacesTheBlock) {
    THostMemory block;
    block.SetSize(16);
    block.SetSize(1 << 20);
    EXPECT_EQ(block.Size(), 1 << 20);
    std::memset(block.Handle(), 1, 1 << 20);
}

TEST(HostMemory, NegativeSizeIsRefusedAndKeepsTheBlock) {
    THostMemory block;
    block.SetSize(64);
    void* before = block.Handle();
    // Caught by hand rather than with EXPECT_THROW, so that the message can be compared too.
    try {
        block.SetSize(-1);
        FAIL() << "a negative size was accepted";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "THostMemory.SetSize: negative size -1.");
    }
    EXPECT_EQ(block.Size(), 64);
    EXPECT_EQ(block.Handle(), before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' allocators abort on such a request instead of failing it.
TEST(HostMemory, ExhaustedHeapLeavesTheObjectEmpty) {
    THostMemory block;
    block.SetSize(64);
    // The old 64 bytes are not kept when the request fails, unlike after a negative size: the
    // object ends up empty.
    EXPECT_THROW(block.SetSize(INT64_MAX), std::bad_alloc);
    EXPECT_EQ(block.Size(), 0);
    EXPECT_EQ(block.Handle(), nullptr);
}
#endif
