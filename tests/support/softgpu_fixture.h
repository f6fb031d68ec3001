// A GoogleTest fixture that drives the framework through the software device:
// the binding loads the device by path, and the device's control functions
// (softgpu/softgpu_control.h) are at hand to change its settings, inject
// faults and read its counters.
//
// Every test starts and ends with softgpuReset(): the device is back at its
// load-time settings, every context and all made in it are gone, no fault is
// armed, the counters are zero and the driver is not initialised (call
// cuInit, e.g. through TCudaDriverLibrary, or InitDriver() below).
//
// The library stays loaded between tests, so framework objects that a derived
// fixture destroys after TearDown still find the entry points; their driver
// calls then answer with the device's codes for released objects.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "unit_cuda_driver_api_version_015.h"

class SoftGpuFixture : public ::testing::Test {
public:
    using SetFunction = int (*)(const char*, const char*);
    using ResetFunction = void (*)();
    using QueryFunction = long long (*)(const char*);

    static constexpr const char* LibraryPath = VELORIA_SOFTGPU_PATH;

protected:
    void SetUp() override {
        cudadriver::ResetCudaDriverBinding();
        cudadriver::StartCudaDriver(LibraryPath);
        ASSERT_TRUE(cudadriver::CudaDriverLoaded) << cudadriver::CudaDriverLoadError();
        // The binding's handle is its own; resolve the control functions from
        // the library it loaded, without loading a second time.
        void* library = dlopen(LibraryPath, RTLD_NOLOAD | RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        mSet = reinterpret_cast<SetFunction>(dlsym(library, "softgpuSet"));
        mReset = reinterpret_cast<ResetFunction>(dlsym(library, "softgpuReset"));
        mQuery = reinterpret_cast<QueryFunction>(dlsym(library, "softgpuQuery"));
        dlclose(library);  // drops only the reference NOLOAD took
        ASSERT_TRUE(mSet && mReset && mQuery);
        mReset();
    }

    void TearDown() override {
        if (mReset) mReset();
    }

    // A setting or fault as softgpuSet takes it; true when the device took it.
    bool Set(const std::string& name, const std::string& value) { return mSet(name.c_str(), value.c_str()) == 0; }

    // The n-th call of entry (counted from now, base or _v2 name) returns code.
    bool Fail(const std::string& entry, int n, CUresult code) {
        return Set("fail", entry + ":" + std::to_string(n) + ":" + std::to_string(code));
    }

    // A counter or numeric setting; -1 for an unknown name.
    long long Query(const std::string& name) { return mQuery(name.c_str()); }
    long long Calls(const std::string& entry) { return Query("calls:" + entry); }

    void Reset() { mReset(); }

    // cuInit through the binding's slot.
    void InitDriver() { ASSERT_EQ(cudadriver::cuInit(0), CUDA_SUCCESS); }

private:
    SetFunction mSet = nullptr;
    ResetFunction mReset = nullptr;
    QueryFunction mQuery = nullptr;
};
