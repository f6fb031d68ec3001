/*
 * Checks how the binding loads a driver library and fills two global stores from it: the function
 * slots and APIEntryTable. Most tests first shape a fake library, by removing exports or setting
 * its version or failures, and then call Start, which resolves everything at once. From driver
 * version 3020 on, a base slot takes over the version-2 function if there is one; otherwise it
 * keeps the base function. As the stores outlive a test, the binding is reset before and after
 * each one.
 */
#include <gtest/gtest.h>

#include "fake_driver_library.h"
#include "unit_cuda_driver_api_version_015.h"

using namespace cudadriver;

namespace {

class Loader : public ::testing::Test {
protected:
    void SetUp() override { ResetCudaDriverBinding(); }
    void TearDown() override { ResetCudaDriverBinding(); }

    // Changes to the fake have to come before this call, since the names are looked up here.
    void Start() { StartCudaDriver("fake", fake.Loader()); }

    // Folds the lookup into one number: the minimum version, or -1 if the index has no entry. A
    // result of -7 would mean that the lookup reported success without writing a version.
    static int Version(int index) {
        int version = -7;
        return GetAPIMinimumVersion(index, version) ? version : -1;
    }

    FakeDriverLibrary fake;
};

// Version-2 functions that the test of an incomplete 3020 driver removes. The entries of their
// base functions carry 4000 as minimum version.
constexpr int FiveLateVersion2[] = {Slot_cuCtxDestroy_v2, Slot_cuCtxPopCurrent_v2, Slot_cuCtxPushCurrent_v2,
                                    Slot_cuStreamDestroy_v2, Slot_cuEventDestroy_v2};

TEST_F(Loader, FailedLoadLeavesEverythingEmptyAndExitReleasesNothing) {
    fake.openFails = true;
    Start();
    EXPECT_FALSE(CudaDriverLoaded);
    EXPECT_EQ(CudaDriverLoadError(), "no such library");
    EXPECT_EQ(cuInit, nullptr);
    EXPECT_EQ(cuMemAlloc, nullptr);
    EXPECT_EQ(cuEventDestroy_v2, nullptr);
    // A failed lookup must leave the caller's variable alone, so 42 has to survive.
    int version = 42;
    EXPECT_FALSE(GetAPIMinimumVersion(0, version));
    EXPECT_EQ(version, 42);
    // Stopping after a failed load must not release a library that was never opened.
    StopCudaDriver();
    EXPECT_EQ(fake.releases, 0);
    EXPECT_FALSE(UnloadCudaDriver());
}

TEST_F(Loader, NewDriverSelectsVersion2EntryPoints) {
    Start();
    ASSERT_TRUE(CudaDriverLoaded);
    // The base slot now reaches the version-2 function, and its table entry says so.
    EXPECT_EQ(reinterpret_cast<void*>(cuMemAlloc), fake.Address("cuMemAlloc_v2"));
    EXPECT_EQ(APIEntryTable[APIIndex(Slot_cuMemAlloc)].mEntryPoint, fake.Address("cuMemAlloc_v2"));
    EXPECT_EQ(Version(34), 3020);
    EXPECT_EQ(APIEntryTable[APIIndex(Slot_cuCtxDestroy)].mEntryPoint, fake.Address("cuCtxDestroy_v2"));
    // Indices are written as plain numbers here and below, so a shift in the table's layout shows
    // up; 10 is the index of cuCtxDestroy.
    EXPECT_EQ(Version(10), 4000);
    // The version-2 functions keep their own entries at slot + 13.
    EXPECT_EQ(APIEntryTable[APIIndex(Slot_cuMemAlloc_v2)].mEntryPoint, fake.Address("cuMemAlloc_v2"));
    EXPECT_EQ(reinterpret_cast<void*>(cuMemAlloc_v2), fake.Address("cuMemAlloc_v2"));
    // Functions without a version-2 form are untouched.
    EXPECT_EQ(reinterpret_cast<void*>(cuMemcpy), fake.Address("cuMemcpy"));
    StopCudaDriver();
    EXPECT_EQ(fake.releases, 1);
    EXPECT_FALSE(CudaDriverLoaded);
}

TEST_F(Loader, EveryPairIsSelectedFromExactly3020) {
    // The lowest version that selects version-2 functions; the 3010 case below keeps the base
    // ones.
    FakeDriverLibrary::version = 3020;
    Start();
    for (int k = 0; k < Version2EntryPointCount; ++k) {
        const int slot = BaseEntryPointCount + k;
        std::string base = EntryPointNames[slot];
        // Cuts the "_v2" ending, so cuMemAlloc_v2 gives cuMemAlloc, whose slot is then searched
        // among the base names.
        base.resize(base.size() - 3);
        const int baseIndex = [&] {
            for (int s = 0; s < BaseEntryPointCount; ++s)
                if (base == EntryPointNames[s]) return s;
            return -1;
        }();
        // Fatal, because -1 would index in front of the table.
        ASSERT_GE(baseIndex, 0) << base;
        EXPECT_EQ(APIEntryTable[baseIndex].mEntryPoint, fake.Address(EntryPointNames[slot])) << base;
        // The base entry takes over the version-2 function's minimum version together with its
        // address, while the version-2 entry at its own index stays filled.
        EXPECT_EQ(APIEntryTable[baseIndex].mMinimumVersion, EntryPointVersions[slot]) << base;
        EXPECT_EQ(APIEntryTable[slot + Version2APIIndexOffset].mEntryPoint, fake.Address(EntryPointNames[slot]));
    }
}

// A driver on which the base functions must stay in place, described by its version, the result of
// the version query and whether that query is exported at all.
struct KeepsBaseCase {
    const char* what;
    int version;
    CUresult versionResult;
    bool exportVersionQuery;
};

class LoaderKeepsBase : public Loader, public ::testing::WithParamInterface<KeepsBaseCase> {};

TEST_P(LoaderKeepsBase, BaseSlotsStayAsResolved) {
    const KeepsBaseCase& c = GetParam();
    // The version and result are static members of the fake, while its exports belong to the
    // object; both must be set before Start.
    FakeDriverLibrary::version = c.version;
    FakeDriverLibrary::versionResult = c.versionResult;
    if (!c.exportVersionQuery) fake.symbols.erase("cuDriverGetVersion");
    Start();
    EXPECT_TRUE(CudaDriverLoaded) << "loading succeeds whatever the version step did";
    EXPECT_EQ(reinterpret_cast<void*>(cuMemAlloc), fake.Address("cuMemAlloc"));
    EXPECT_EQ(APIEntryTable[APIIndex(Slot_cuMemAlloc)].mEntryPoint, fake.Address("cuMemAlloc"));
    // The minimum versions are the same as on a new driver, even though the base functions stay in
    // place.
    EXPECT_EQ(Version(34), 3020);
    EXPECT_EQ(Version(154), 3020);
    EXPECT_EQ(Version(10), 4000);
    EXPECT_EQ(reinterpret_cast<void*>(cuCtxDestroy), fake.Address("cuCtxDestroy"));
}

// One driver is too old. The other two carry 12040, which would qualify, but the binding cannot
// learn it because the query fails or is missing.
INSTANTIATE_TEST_SUITE_P(Cases, LoaderKeepsBase,
                         ::testing::Values(KeepsBaseCase{"3.1 driver", 3010, CUDA_SUCCESS, true},
                                           KeepsBaseCase{"failing version query", 12040, CUDA_ERROR_UNKNOWN, true},
                                           KeepsBaseCase{"missing version query", 12040, CUDA_SUCCESS, false}),
                         [](const auto& test) {
                             std::string name = test.param.what;
                             // Test names may hold only letters, digits and underscores, so "3.1
                             // driver" becomes "3_1_driver". The cast matters because isalnum is
                             // undefined for negative values.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST_F(Loader, MissingVersion2FunctionOnAVersion2DriverKeepsTheBase) {
    FakeDriverLibrary::version = 3020;
    for (int slot : FiveLateVersion2) fake.symbols.erase(EntryPointNames[slot]);
    Start();
    // Filled after Start, because the rows copy the slot values as they are at that moment.
    // Version-2 indices are the slot plus 13, so 191 belongs to slot 178.
    const struct {
        const char* base;
        int index;
        int version2Index;
        void* slotValue;
    } kept[] = {
        {"cuCtxDestroy", 10, 191, reinterpret_cast<void*>(cuCtxDestroy)},
        {"cuCtxPopCurrent", 14, 192, reinterpret_cast<void*>(cuCtxPopCurrent)},
        {"cuCtxPushCurrent", 13, 193, reinterpret_cast<void*>(cuCtxPushCurrent)},
        {"cuStreamDestroy", 91, 194, reinterpret_cast<void*>(cuStreamDestroy)},
        {"cuEventDestroy", 96, 195, reinterpret_cast<void*>(cuEventDestroy)},
    };
    for (const auto& k : kept) {
        EXPECT_EQ(k.slotValue, fake.Address(k.base)) << k.base;
        EXPECT_EQ(APIEntryTable[k.index].mEntryPoint, fake.Address(k.base)) << k.base;
        EXPECT_EQ(Version(k.index), 4000) << k.base;
        EXPECT_EQ(Version(k.version2Index), -1) << "its own entry stays empty";
    }
    // The others were still selected.
    EXPECT_EQ(reinterpret_cast<void*>(cuMemFree), fake.Address("cuMemFree_v2"));
}

TEST_F(Loader, MissingFunctionLeavesItsSlotAndEntryEmpty) {
    // Both names are removed, since with only the base gone the version-2 function could still
    // fill the slot.
    fake.symbols.erase("cuMemsetD8");
    fake.symbols.erase("cuMemsetD8_v2");
    Start();
    EXPECT_TRUE(CudaDriverLoaded);
    EXPECT_EQ(cuMemsetD8, nullptr);
    EXPECT_EQ(Version(69), -1);
    EXPECT_EQ(Version(Slot_cuMemsetD8_v2 + Version2APIIndexOffset), -1);
}

TEST_F(Loader, MinimumVersionLookups) {
    Start();
    const struct {
        int index;
        int expected;
    } cases[] = {
        // Outside the table, and the gaps before and after the version-2 entries.
        {-1, -1},
        {APIEntryCount, -1},
        {BaseEntryPointCount, -1},
        {BaseEntryPointCount + Version2APIIndexOffset - 1, -1},
        {APIIndex(EntryPointCount), -1},
        {APIEntryCount - 1, -1},
        {APIIndex(Slot_cuInit), 1000},
        {APIIndex(Slot_cuCtxDestroy), 4000},
        {APIIndex(Slot_cuMemAlloc), 3020},
        {APIIndex(Slot_cuLaunchKernel), 4000},
        {APIIndex(Slot_cuGraphicsUnmapResources), 1000},
        {APIIndex(Slot_cuDeviceTotalMem_v2), 3020},
        {APIIndex(Slot_cuGraphicsResourceGetMappedPointer_v2), 3020},
        {APIIndex(Slot_cuCtxDestroy_v2), 4000},
        {APIIndex(Slot_cuEventDestroy_v2), 4000},
    };
    for (const auto& c : cases) EXPECT_EQ(Version(c.index), c.expected) << "index " << c.index;
    int untouched = 77;
    EXPECT_FALSE(GetAPIMinimumVersion(-1, untouched));
    EXPECT_EQ(untouched, 77);
}

TEST_F(Loader, RegisterAPIEntryIgnoresAnEmptyEntryPoint) {
    Start();
    // Registering a null address must change neither the stored address nor the version, so 1000
    // stays and 9999 is dropped.
    void* before = APIEntryTable[APIIndex(Slot_cuInit)].mEntryPoint;
    RegisterAPIEntry(0, nullptr, 9999);
    EXPECT_EQ(APIEntryTable[APIIndex(Slot_cuInit)].mEntryPoint, before);
    EXPECT_EQ(Version(0), 1000);
    int marker = 0;
    // An index that had no function before accepts any non-null address. The local variable only
    // supplies one; the test never calls it.
    RegisterAPIEntry(140, &marker, 5000);
    EXPECT_EQ(Version(140), 5000);
}

TEST_F(Loader, UnloadReleasesOnce) {
    Start();
    EXPECT_TRUE(UnloadCudaDriver());
    // The second call finds nothing loaded and says so, and the release count stays at 1.
    EXPECT_FALSE(UnloadCudaDriver());
    EXPECT_EQ(fake.releases, 1);
}

// Uses the system's own loader in place of the fake. It stands outside the fixture and therefore
// resets the binding itself.
TEST(LoaderSystem, MissingLibraryFailsWithTheSystemMessage) {
    ResetCudaDriverBinding();
    EXPECT_FALSE(LoadCudaDriver("/nonexistent/libcuda.so.1"));
    EXPECT_NE(CudaDriverLoadError().find("nonexistent"), std::string::npos) << CudaDriverLoadError();
    EXPECT_EQ(cuInit, nullptr);
    ResetCudaDriverBinding();
}

}  // namespace
