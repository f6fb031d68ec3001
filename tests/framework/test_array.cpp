// Driver arrays on the software device.
#include <gtest/gtest.h>

#include <memory>

#include "test_memory_support.h"
#include "unit_TCudaDriverArray_version_022.h"

using DriverArray = MemoryTest;

// Zero depth sends Open to cuArrayCreate, whose descriptor has no flags member, so the surface
// flag has nowhere to go. The two call counters, read before Open, show which of the driver's
// create functions was chosen.
TEST_F(DriverArray, OneDimensionalIgnoresTheFlags) {
    TCudaDriverArray array;
    const long long creates = Calls("cuArrayCreate"), creates3D = Calls("cuArray3DCreate");
    ASSERT_TRUE(array.Open(1024, 0, 0, CU_AD_FORMAT_FLOAT, 1, CUDA_ARRAY3D_SURFACE_LDST));
    EXPECT_EQ(Calls("cuArrayCreate"), creates + 1);
    EXPECT_EQ(Calls("cuArray3DCreate"), creates3D);
    EXPECT_TRUE(array.IsOpen());
    EXPECT_FALSE(array.Is3D());
    EXPECT_NE(array.Handle(), nullptr);
    EXPECT_EQ(array.Width(), 1024u);
    EXPECT_EQ(array.Height(), 0u);
    EXPECT_EQ(array.Depth(), 0u);
    EXPECT_EQ(array.ChannelCount(), 1u);
    EXPECT_EQ(array.CudaErrorCode(), CUDA_SUCCESS);
}

// A non-zero depth is what moves Open to cuArray3DCreate.
TEST_F(DriverArray, ThreeDimensional) {
    TCudaDriverArray array;
    const long long creates3D = Calls("cuArray3DCreate");
    ASSERT_TRUE(array.Open(64, 64, 64, CU_AD_FORMAT_UNSIGNED_INT8, 4, 0));
    EXPECT_EQ(Calls("cuArray3DCreate"), creates3D + 1);
    EXPECT_TRUE(array.Is3D());
    EXPECT_EQ(array.Width(), 64u);
    EXPECT_EQ(array.Height(), 64u);
    EXPECT_EQ(array.Depth(), 64u);
    EXPECT_EQ(array.ChannelCount(), 4u);
}

class ChannelCount : public MemoryTest, public ::testing::WithParamInterface<unsigned int> {};

// Other channel counts are refused before the driver is asked. With 3, accepted is false, so Open
// returns false, the create counter stays where it was and the error code is still NO_CUDA_ERROR;
// with 4 the counter rises by one.
TEST_P(ChannelCount, OnlyOneTwoAndFourReachTheDriver) {
    const unsigned int channels = GetParam();
    const bool accepted = channels == 1 || channels == 2 || channels == 4;
    TCudaDriverArray array;
    const long long creates = Calls("cuArrayCreate");
    EXPECT_EQ(array.Open(16, 16, 0, CU_AD_FORMAT_SIGNED_INT16, channels, 0), accepted);
    EXPECT_EQ(Calls("cuArrayCreate"), creates + (accepted ? 1 : 0));
    EXPECT_EQ(array.IsOpen(), accepted);
    if (!accepted) {
        EXPECT_EQ(array.CudaErrorCode(), NO_CUDA_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelCount, ::testing::Values(0u, 1u, 2u, 3u, 4u, 5u, 8u));

// The second Open asks for a volume, which would go through the other create function, so the
// counters of both are added up to catch a call to either.
TEST_F(DriverArray, OpenOnAnOpenArrayChangesNothing) {
    TCudaDriverArray array;
    ASSERT_TRUE(array.Open(32, 8, 0, CU_AD_FORMAT_UNSIGNED_INT32, 2, 0));
    const CUarray handle = array.Handle();
    const long long creates = Calls("cuArrayCreate") + Calls("cuArray3DCreate");
    EXPECT_FALSE(array.Open(64, 64, 64, CU_AD_FORMAT_UNSIGNED_INT8, 1, 0));
    EXPECT_EQ(Calls("cuArrayCreate") + Calls("cuArray3DCreate"), creates);
    EXPECT_EQ(array.Handle(), handle);
    EXPECT_FALSE(array.Is3D());
    EXPECT_EQ(array.Width(), 32u);
}

// One object is closed and opened again, first as a 100 by 50 array and then as a 10 by 20 by 30
// volume, so the second read must not bring back dimensions of the first.
TEST_F(DriverArray, DescriptorComesFromTheDriver) {
    TCudaDriverArray array;
    const long long reads = Calls("cuArrayGetDescriptor");
    EXPECT_FALSE(array.GetDescriptor());  // closed: no driver call
    EXPECT_EQ(Calls("cuArrayGetDescriptor"), reads);

    ASSERT_TRUE(array.Open(100, 50, 0, CU_AD_FORMAT_HALF, 2, 0));
    ASSERT_TRUE(array.GetDescriptor());
    EXPECT_EQ(array.Width(), 100u);
    EXPECT_EQ(array.Height(), 50u);
    EXPECT_EQ(array.ChannelCount(), 2u);
    ASSERT_TRUE(array.Close());

    ASSERT_TRUE(array.Open(10, 20, 30, CU_AD_FORMAT_FLOAT, 4, 0));
    ASSERT_TRUE(array.GetDescriptor());
    EXPECT_EQ(array.Depth(), 30u);
    EXPECT_EQ(array.Height(), 20u);
}

// Width outlives the driver array, so IsOpen, not the dimensions, tells whether the array exists.
// A second Close fails without reaching cuArrayDestroy, so the handle is not destroyed twice.
TEST_F(DriverArray, CloseKeepsTheDimensions) {
    TCudaDriverArray array;
    ASSERT_TRUE(array.Open(48, 0, 0, CU_AD_FORMAT_UNSIGNED_INT8, 1, 0));
    ASSERT_TRUE(array.Close());
    EXPECT_FALSE(array.IsOpen());
    EXPECT_EQ(array.Width(), 48u);
    const long long destroys = Calls("cuArrayDestroy");
    EXPECT_FALSE(array.Close());
    EXPECT_EQ(Calls("cuArrayDestroy"), destroys);
}

// The fault is set on cuArray3DCreate because a depth of 8 leads there. The driver's code is kept
// for the caller, while the object still reads as closed with a depth of 0.
TEST_F(DriverArray, RefusedCreateKeepsTheGivenDescriptor) {
    TCudaDriverArray array;
    FailNextCall("cuArray3DCreate", CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(array.Open(8, 8, 8, CU_AD_FORMAT_UNSIGNED_INT8, 1, 0));
    EXPECT_EQ(array.CudaErrorCode(), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(array.IsOpen());
    EXPECT_FALSE(array.Is3D());  // unchanged by a failed Open
    EXPECT_EQ(array.Depth(), 0u);
}

// The software device's count of live arrays goes from 1 back to 0 when the destructor runs. The
// second half checks the opposite case, where the destructor finds the array closed and must add
// no destroy of its own.
TEST_F(DriverArray, DestroyingAnOpenArrayDestroysTheDriverArray) {
    auto array = std::make_unique<TCudaDriverArray>();
    ASSERT_TRUE(array->Open(256, 0, 0, CU_AD_FORMAT_UNSIGNED_INT8, 1, 0));
    EXPECT_EQ(Query("arrays"), 1);
    array.reset();
    EXPECT_EQ(Query("arrays"), 0);

    const long long destroys = Calls("cuArrayDestroy");
    auto closed = std::make_unique<TCudaDriverArray>();
    ASSERT_TRUE(closed->Open(256, 0, 0, CU_AD_FORMAT_UNSIGNED_INT8, 1, 0));
    ASSERT_TRUE(closed->Close());
    closed.reset();
    EXPECT_EQ(Calls("cuArrayDestroy"), destroys + 1);  // only the Close
}

// The local minimum follows the order of registration and is not a maximum, so a change in that
// order changes the number expected here. Registering leaves the error code untouched.
TEST_F(DriverArray, DependenciesEndWithTheDescriptorRead) {
    TCudaDriverArray array;
    ASSERT_TRUE(array.AddAPIDependencies());
    EXPECT_EQ(array.LocalMinimumAPIVersion(), 3020);  // cuArrayGetDescriptor, registered last
    EXPECT_EQ(array.CudaErrorCode(), NO_CUDA_ERROR);
}
