// Which driver API entries each class registers, in which order, and what a
// refused registration records. Runs on a driver made of a table of symbols;
// no driver function is called.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_driver_library.h"
#include "unit_TCudaDriverContext_version_022.h"
#include "unit_TCudaDriverDeviceManagement_version_022.h"
#include "unit_TCudaDriverDevice_version_022.h"
#include "unit_TCudaDriverEvent_version_022.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"

namespace {

struct Outcome {
    bool result;
    int localVersion;
    CUresult code;
};

// The index list keeps the order in which the class is expected to register its entries, and a
// name may occur twice in it. Running the case builds a new object each time, so one case can be
// run repeatedly under different driver tables.
struct DependencyCase {
    std::string name;
    std::vector<int> indices;
    std::function<Outcome()> run;
};

// The API index of a driver function, by its name in the entry list.
int IndexOf(const std::string& function) {
    for (int slot = 0; slot < cudadriver::EntryPointCount; ++slot)
        if (function == cudadriver::EntryPointNames[slot]) return cudadriver::APIIndex(slot);
    // A non-fatal failure is used because gtest's fatal assertions work only in functions that
    // return void.
    ADD_FAILURE() << "no entry " << function;
    return -1;
}

// The class under test appears only inside the lambda, so seven different classes end up behind
// the same function type and the tests can loop over them.
template <typename T>
DependencyCase Case(const char* name, std::initializer_list<const char*> functions) {
    std::vector<int> indices;
    for (const char* function : functions) indices.push_back(IndexOf(function));
    return {name, std::move(indices), [] {
                T object;
                // The call has to come before the two reads in the next statement, which copy out
                // what it recorded before the object is destroyed.
                const bool result = object.AddAPIDependencies();
                return Outcome{result, object.LocalMinimumAPIVersion(), object.CudaErrorCode()};
            }};
}

std::vector<DependencyCase> Cases() {
    // The order of the names is part of what is tested: the last one decides the expected version
    // after success, and the one before a missing entry decides it after a refusal. In the
    // context's list cuCtxPopCurrent stands at positions 1 and 11, counted from 0.
    return {
        Case<TCudaDriverDeviceManagement>("TCudaDriverDeviceManagement", {"cuDeviceGetCount"}),
        Case<TCudaDriverDevice>("TCudaDriverDevice",
                                {"cuDeviceGet", "cuDeviceGetName", "cuDeviceComputeCapability", "cuDeviceTotalMem",
                                 "cuDeviceGetProperties", "cuDeviceGetAttribute"}),
        Case<TCudaDriverContext>(
            "TCudaDriverContext",
            {"cuCtxCreate", "cuCtxPopCurrent", "cuCtxGetApiVersion", "cuCtxDestroy", "cuCtxGetCurrent",
             "cuCtxGetDevice", "cuCtxSetCacheConfig", "cuCtxGetCacheConfig", "cuCtxSetLimit", "cuCtxGetLimit",
             "cuCtxPushCurrent", "cuCtxPopCurrent", "cuCtxSynchronize"}),
        Case<TCudaDriverStream>("TCudaDriverStream", {"cuStreamCreate", "cuStreamDestroy", "cuEventRecord",
                                                      "cuStreamWaitEvent", "cuStreamQuery", "cuStreamSynchronize"}),
        Case<TCudaDriverEvent>("TCudaDriverEvent", {"cuEventCreate", "cuEventDestroy", "cuEventQuery",
                                                    "cuEventSynchronize", "cuEventElapsedTime"}),
        Case<TCudaDriverModule>("TCudaDriverModule", {"cuModuleLoad", "cuModuleLoadData", "cuModuleLoadDataEx",
                                                      "cuModuleLoadFatBinary", "cuModuleUnload", "cuModuleGetGlobal"}),
        Case<TCudaDriverKernel>("TCudaDriverKernel", {"cuFuncGetAttribute", "cuFuncSetCacheConfig",
                                                      "cuModuleGetFunction", "cuLaunchKernel"}),
    };
}

// A version that names its index, so that the last registration shows which
// index it was.
int MarkedVersion(int index) { return 10000 + index; }

class ApiDependencies : public ::testing::Test {
protected:
    void SetUp() override {
        // Any binding left by an earlier test is dropped first, so the start below works on the
        // fake's symbols. The versions are marked only once the driver counts as loaded; index 7,
        // for example, then carries 10007.
        cudadriver::ResetCudaDriverBinding();
        cudadriver::StartCudaDriver("fake", fake.Loader());
        ASSERT_TRUE(cudadriver::CudaDriverLoaded);
        for (int index = 0; index < cudadriver::APIEntryCount; ++index) {
            cudadriver::APIEntryTable[index].mMinimumVersion = MarkedVersion(index);
        }
    }
    // Runs before the fixture's members are destroyed, so the binding is gone before the fake
    // library it was loaded from.
    void TearDown() override { cudadriver::ResetCudaDriverBinding(); }

    FakeDriverLibrary fake;
};

TEST_F(ApiDependencies, AllRegisteredLeavesTheLastIndexAndTheErrorCodeAlone) {
    for (const DependencyCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = c.run();
        EXPECT_TRUE(outcome.result);
        // The expected mark is that of the last name in the list, even if an earlier name has a
        // higher index and so a higher mark.
        EXPECT_EQ(outcome.localVersion, MarkedVersion(c.indices.back()));
        EXPECT_EQ(outcome.code, NO_CUDA_ERROR);
    }
    // A lower bound is enough here: this value is read without an object, and a registration with
    // a higher index may have raised it further.
    EXPECT_GE(TCudaDriverBase::GlobalMinimumAPIVersion(), MarkedVersion(IndexOf("cuLaunchKernel")));
}

TEST_F(ApiDependencies, RegistrationStopsAtTheFirstMissingEntryInListOrder) {
    for (const DependencyCase& c : Cases()) {
        for (std::size_t position = 0; position < c.indices.size(); ++position) {
            const int missing = c.indices[position];
            SCOPED_TRACE(c.name + " without index " + std::to_string(missing));
            // The pointer is put back right after the run and before the checks, so that each
            // round has exactly one entry missing.
            void* const saved = cudadriver::APIEntryTable[missing].mEntryPoint;
            cudadriver::APIEntryTable[missing].mEntryPoint = nullptr;
            const Outcome outcome = c.run();
            cudadriver::APIEntryTable[missing].mEntryPoint = saved;

            EXPECT_FALSE(outcome.result);
            EXPECT_EQ(outcome.code, CUDA_ERROR_API_FUNCTION_MISSING);
            // The registrations before the first occurrence of the missing
            // index ran in order; the last of them is what remains recorded.
            std::size_t first = 0;
            while (c.indices[first] != missing) ++first;
            // With nothing registered the version stays 0. For the context without
            // cuCtxPopCurrent, position 11 holds the same index as position 1, so both rounds find
            // first = 1 and expect the mark of cuCtxCreate.
            EXPECT_EQ(outcome.localVersion, first == 0 ? 0 : MarkedVersion(c.indices[first - 1]));
        }
    }
}

TEST_F(ApiDependencies, AnEntryOutsideTheListsDoesNotMatter) {
    // This name is in none of the lists above, so losing it must not make any of the classes
    // refuse.
    cudadriver::APIEntryTable[IndexOf("cuMemcpyHtoD_v2")].mEntryPoint = nullptr;
    for (const DependencyCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.run().result);
    }
}

}  // namespace
