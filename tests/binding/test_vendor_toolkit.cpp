// Checks against the vendor toolkit where it is installed; skipped elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_cuda_driver_api_version_015.h"
#include "vendor/record_layouts.h"

using namespace cudadriver;

namespace {

// Turns a list entry into its name as text and its offset, in the form the included list expects.
#define FIELD(record, field) \
    { #record "." #field, offsetof(record, field) }
// Pairs a constant's name with its value, widened so that constants of different types fit one
// array; CUDA_SUCCESS would give "CUDA_SUCCESS" and 0.
#define CONSTANT(name) \
    { #name, static_cast < long long>(name) }

const RecordLayout OwnRecordLayouts[] = {
#include "vendor/record_layout_fields.inc"
};
const NamedConstant OwnConstants[] = {
#include "vendor/constant_fields.inc"
};

#ifdef VELORIA_HAVE_VENDOR_HEADER
TEST(VendorToolkit, RecordLayoutsMatchTheVendorHeader) {
    // Fatal, as the loop uses one index for both arrays. The names are compared as well, so lists
    // in different order do not pass by equal offsets.
    ASSERT_EQ(VendorRecordLayoutCount, std::size(OwnRecordLayouts));
    for (std::size_t i = 0; i < VendorRecordLayoutCount; ++i) {
        EXPECT_STREQ(OwnRecordLayouts[i].field, VendorRecordLayouts[i].field);
        EXPECT_EQ(OwnRecordLayouts[i].offset, VendorRecordLayouts[i].offset) << OwnRecordLayouts[i].field;
    }
}

TEST(VendorToolkit, ConstantsMatchTheVendorHeader) {
    ASSERT_EQ(VendorConstantCount, std::size(OwnConstants));
    for (std::size_t i = 0; i < VendorConstantCount; ++i) {
        EXPECT_EQ(OwnConstants[i].value, VendorConstants[i].value) << OwnConstants[i].name;
    }
}
#endif

// Loads the vendor's stub library through the real loader. TearDown also runs after a skipped
// SetUp, when no driver was started.
class VendorStub : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::strlen(VELORIA_CUDA_STUB) == 0) GTEST_SKIP() << "no vendor stub driver on this machine";
        ResetCudaDriverBinding();
        StartCudaDriver(VELORIA_CUDA_STUB);
    }
    void TearDown() override {
        StopCudaDriver();
        ResetCudaDriverBinding();
    }
};

TEST_F(VendorStub, ResolvesEveryNameAndRegistersItsVersion) {
    ASSERT_TRUE(CudaDriverLoaded) << CudaDriverLoadError();
    for (int slot = 0; slot < EntryPointCount; ++slot) {
        // Base functions use their slot as index, while version-2 ones lie behind a gap.
        const int index = slot < BaseEntryPointCount ? slot : slot + Version2APIIndexOffset;
        int version = -1;
        EXPECT_TRUE(GetAPIMinimumVersion(index, version)) << EntryPointNames[slot];
        EXPECT_EQ(version, EntryPointVersions[slot]) << EntryPointNames[slot];
    }
    EXPECT_NE(cuInit, nullptr);
    EXPECT_NE(cuEventDestroy_v2, nullptr);
}

// The stub resolves but cannot initialize. Its error code must be kept even though the table has
// no name for it.
TEST_F(VendorStub, InitializeRecordsTheStubsOwnFailure) {
    TCudaDriverLibrary library;
    EXPECT_FALSE(library.Initialize());
    EXPECT_FALSE(library.Initialized());
    EXPECT_NE(library.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_NE(library.CudaErrorCode(), NO_CUDA_ERROR);
    EXPECT_EQ(library.CudaErrorString(), "CUDA_ERROR_UNDEFINED") << library.CudaErrorCode();
}

}  // namespace
