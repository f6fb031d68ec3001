/*
 * Tests the result bookkeeping, driver initialisation, version query and API dependency records of
 * the framework's base classes against a fake driver library. Each test starts and ends with an
 * unbound driver, adjusts the fake's symbols if it needs to, and then calls Load to bind the entry
 * points. Results, versions and call counters are static members of the fake, so tests set and
 * read them through its class name. Dependency versions exist per object and as one global
 * maximum, and the global one outlives the objects.
 */
#include <gtest/gtest.h>

#include "fake_driver_library.h"
#include "unit_TCudaDriverLibrary_version_022.h"
#include "unit_TCudaDriverVersionManagement_version_022.h"

using namespace cudadriver;

namespace {

// Opens the protected dependency bookkeeping to the tests.
class Dependent : public TCudaDriverBase {
public:
    using TCudaDriverBase::AddAPIDependency;
    using TCudaDriverBase::AddAPIDependencyList;
};

// Binding is left to the tests instead of SetUp, because some check the unbound state and others
// must erase symbols before Load looks them up.
class FrameworkBase : public ::testing::Test {
protected:
    void SetUp() override { ResetCudaDriverBinding(); }
    void TearDown() override { ResetCudaDriverBinding(); }
    void Load() { StartCudaDriver("fake", fake.Loader()); }

    FakeDriverLibrary fake;
};

// 8888 is the value of a fresh error code, reported by name as NO_CUDA_ERROR. It means that no
// driver result has been recorded, which differs from CUDA_SUCCESS.
TEST_F(FrameworkBase, FreshObjectCarriesNoResult) {
    TCudaDriverLibrary library;
    EXPECT_EQ(library.CudaErrorCode(), 8888);
    EXPECT_FALSE(library.IsCudaError());
    EXPECT_EQ(library.CudaErrorString(), "NO_CUDA_ERROR");
    EXPECT_EQ(library.CudaErrorDescription(),
              "No cuda error code is present so it's most likely a non-cuda error/problem.");
    EXPECT_EQ(library.LocalMinimumAPIVersion(), 0);
    EXPECT_EQ(library.Flags(), 0u);
    EXPECT_FALSE(library.Initialized());
    EXPECT_EQ(TCudaDriverVersionManagement().Version(), 0);
}

TEST_F(FrameworkBase, InitializeWithoutALoadedDriverCallsNothing) {
    TCudaDriverLibrary library;
    EXPECT_FALSE(library.Initialize());
    EXPECT_EQ(library.CudaErrorString(), "NO_CUDA_ERROR");
    EXPECT_EQ(FakeDriverLibrary::initCalls, 0);
}

// The second Initialize returns true from the remembered success, so the driver's counter stays at
// 1. IsCudaError is true even for CUDA_SUCCESS: it says that the code came from the driver, not
// that something failed.
TEST_F(FrameworkBase, InitializeCallsTheDriverOnceAfterSuccess) {
    Load();
    TCudaDriverLibrary library;
    EXPECT_TRUE(library.Initialize());
    EXPECT_TRUE(library.Initialize());
    EXPECT_EQ(FakeDriverLibrary::initCalls, 1);
    EXPECT_EQ(FakeDriverLibrary::lastInitFlags, 0u);
    EXPECT_EQ(library.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_TRUE(library.IsCudaError());
    EXPECT_EQ(library.CudaErrorString(), "CUDA_SUCCESS");
}

// A failure is not remembered as initialised, so the next call reaches the driver again with the
// same flags. Reset also clears the flags, which is why the third call passes 0 after the earlier
// 5.
TEST_F(FrameworkBase, InitializeTriesAgainAfterAFailure) {
    Load();
    FakeDriverLibrary::initResult = CUDA_ERROR_NO_DEVICE;
    TCudaDriverLibrary library;
    library.SetFlags(5);
    EXPECT_FALSE(library.Initialize());
    EXPECT_FALSE(library.Initialized());
    EXPECT_EQ(library.CudaErrorString(), "CUDA_ERROR_NO_DEVICE");
    FakeDriverLibrary::initResult = CUDA_SUCCESS;
    EXPECT_TRUE(library.Initialize());
    EXPECT_EQ(FakeDriverLibrary::initCalls, 2);
    EXPECT_EQ(FakeDriverLibrary::lastInitFlags, 5u);
    // Reset forgets the initialisation, so the driver is asked again.
    library.Reset();
    EXPECT_FALSE(library.Initialized());
    EXPECT_EQ(library.CudaErrorCode(), NO_CUDA_ERROR);
    EXPECT_TRUE(library.Initialize());
    EXPECT_EQ(FakeDriverLibrary::initCalls, 3);
    EXPECT_EQ(FakeDriverLibrary::lastInitFlags, 0u);
}

// The symbols must go before Load, since that is when the slots are filled. The missing function
// is then reported through the error code, both for calls and for dependencies.
TEST_F(FrameworkBase, AnEmptySlotIsNeverCalled) {
    fake.symbols.erase("cuInit");
    fake.symbols.erase("cuDriverGetVersion");
    Load();
    TCudaDriverLibrary library;
    EXPECT_FALSE(library.Initialize());
    EXPECT_EQ(library.CudaErrorCode(), CUDA_ERROR_API_FUNCTION_MISSING);
    EXPECT_FALSE(library.AddAPIDependencies());
    TCudaDriverVersionManagement version;
    EXPECT_FALSE(version.GetVersion());
    EXPECT_EQ(version.CudaErrorString(), "CUDA_ERROR_API_FUNCTION_MISSING");
    EXPECT_FALSE(version.AddAPIDependencies());
}

TEST_F(FrameworkBase, GetVersionReadsTheDriverEveryTime) {
    Load();
    TCudaDriverVersionManagement version;
    ASSERT_TRUE(version.GetVersion());
    EXPECT_EQ(version.Version(), 12040);
    FakeDriverLibrary::version = 4000;
    ASSERT_TRUE(version.GetVersion());
    EXPECT_EQ(version.Version(), 4000);
    FakeDriverLibrary::versionResult = CUDA_ERROR_NOT_INITIALIZED;
    EXPECT_FALSE(version.GetVersion());
    EXPECT_EQ(version.CudaErrorCode(), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_TRUE(version.AddAPIDependencies());
    EXPECT_EQ(version.LocalMinimumAPIVersion(), 1000);
}

// The arguments are slot numbers. Slot 34 followed by slot 0 leaves the local value at 1000, the
// later one, while the global value keeps at least 3020. It is compared with "at least" because it
// is shared by all objects and may already be higher.
TEST_F(FrameworkBase, LocalVersionIsTheLastRecordedAndGlobalTheHighest) {
    Load();
    Dependent object;
    EXPECT_TRUE(object.AddAPIDependency(34));
    EXPECT_TRUE(object.AddAPIDependency(0));
    EXPECT_EQ(object.LocalMinimumAPIVersion(), 1000);
    EXPECT_GE(TCudaDriverBase::GlobalMinimumAPIVersion(), 3020);

    Dependent other;
    EXPECT_TRUE(other.AddAPIDependency(100));
    EXPECT_EQ(other.LocalMinimumAPIVersion(), 4000);
    EXPECT_EQ(object.LocalMinimumAPIVersion(), 1000);
    EXPECT_EQ(TCudaDriverBase::GlobalMinimumAPIVersion(), 4000);

    // Refusals change nothing.
    EXPECT_FALSE(object.AddAPIDependency(200));
    EXPECT_FALSE(object.AddAPIDependency(-1));
    EXPECT_FALSE(object.AddAPIDependency(140));
    EXPECT_EQ(object.LocalMinimumAPIVersion(), 1000);
    EXPECT_EQ(object.CudaErrorCode(), NO_CUDA_ERROR);

    // Reset returns the object to its fresh state but never lowers the global value.
    object.Reset();
    EXPECT_EQ(object.LocalMinimumAPIVersion(), 0);
    EXPECT_EQ(TCudaDriverBase::GlobalMinimumAPIVersion(), 4000);
}

// Both names of the allocation function are erased so that its slot stays empty whichever one is
// looked up. The local value of 1000 comes from cuInit, the entry before the refusal, which stays
// recorded.
TEST_F(FrameworkBase, DependencyListStopsAtTheFirstRefusal) {
    fake.symbols.erase("cuMemAlloc");
    fake.symbols.erase("cuMemAlloc_v2");
    Load();
    Dependent object;
    using namespace cudadriver;
    EXPECT_FALSE(object.AddAPIDependencyList({Slot_cuInit, Slot_cuMemAlloc, Slot_cuLaunchKernel}));
    EXPECT_EQ(object.CudaErrorCode(), CUDA_ERROR_API_FUNCTION_MISSING);
    EXPECT_EQ(object.LocalMinimumAPIVersion(), 1000) << "the list stopped before cuLaunchKernel";
    Dependent clean;
    EXPECT_TRUE(clean.AddAPIDependencyList({Slot_cuInit, Slot_cuLaunchKernel}));
    EXPECT_EQ(clean.CudaErrorCode(), NO_CUDA_ERROR) << "success leaves the error code as it was";
}

}  // namespace
