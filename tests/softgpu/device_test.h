// The software device on its own: loaded with dlopen and called through its
// exported functions, resolved by name from the one entry-point list.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cuda_driver_types.h"
#include "cuda_driver_types_extra.h"

namespace sg {

#define CUDA_DRIVER_ENTRY(name, version, params) inline CUresult(*name) params = nullptr;
#define CUDA_DRIVER_ENTRY_V2(name, base, version) inline decltype(base) name = nullptr;
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) inline CUresult(*name) params = nullptr;
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) inline decltype(target) name = nullptr;
#include "cuda_driver_extra_entry_points.def"

inline int (*softgpuSet)(const char*, const char*) = nullptr;
inline void (*softgpuReset)() = nullptr;
inline long long (*softgpuQuery)(const char*) = nullptr;
inline void* library = nullptr;

template <typename T>
void Resolve(T& function, const char* name) {
    function = reinterpret_cast<T>(dlsym(library, name));
}

inline bool Load() {
    if (library) return true;
    library = dlopen(VELORIA_SOFTGPU_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
#define CUDA_DRIVER_ENTRY(name, version, params) Resolve(name, #name);
#define CUDA_DRIVER_ENTRY_V2(name, base, version) Resolve(name, #name);
#include "cuda_driver_entry_points.def"
#define CUDA_DRIVER_EXTRA_ENTRY(name, version, params) Resolve(name, #name);
#define CUDA_DRIVER_EXTRA_ALIAS(name, target, version) Resolve(name, #name);
#include "cuda_driver_extra_entry_points.def"
    Resolve(softgpuSet, "softgpuSet");
    Resolve(softgpuReset, "softgpuReset");
    Resolve(softgpuQuery, "softgpuQuery");
    return softgpuSet && softgpuReset && softgpuQuery;
}

}  // namespace sg

// Each test starts on a reset, initialised device; WithContext() adds a
// context current on the test's thread.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sg::Load()) << dlerror();
        sg::softgpuReset();
        ASSERT_EQ(sg::cuInit(0), CUDA_SUCCESS);
    }
    void TearDown() override {
        if (sg::softgpuReset) sg::softgpuReset();
    }

    static bool Set(const std::string& name, const std::string& value) {
        return sg::softgpuSet(name.c_str(), value.c_str()) == CUDA_SUCCESS;
    }
    static long long Query(const std::string& name) { return sg::softgpuQuery(name.c_str()); }

    CUcontext WithContext(unsigned flags = 0) {
        CUcontext context = nullptr;
        EXPECT_EQ(sg::cuCtxCreate(&context, flags, 0), CUDA_SUCCESS);
        return context;
    }

    static size_t FreeMemory() {
        size_t free = 0, total = 0;
        EXPECT_EQ(sg::cuMemGetInfo(&free, &total), CUDA_SUCCESS);
        return free;
    }

    // The shipped benchmark kernel's entry, as its file has it: the device
    // checks every launch of it against the kernel's own code.
    static std::string ShippedKernelEntry() {
        std::ifstream file(std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx");
        std::ostringstream text;
        text << file.rdbuf();
        const std::string all = text.str();
        const std::size_t entry = all.find(".visible .entry BenchMarkDRAMKernel");
        return entry == std::string::npos ? std::string() : all.substr(entry);
    }

    // A module with the benchmark kernel, an entry that has no host
    // implementation and two global variables.
    static inline const std::string TestModuleText = std::string(R"(
.version 7.0
.target sm_52
.address_size 64

.global .align 4 .u32 counter = 7;
.global .align 8 .b8 table[24];

)") + ShippedKernelEntry() + R"(
.visible .entry Unimplemented(
    .param .u32 value
)
.maxntid 128, 1, 1
{
    .shared .align 4 .b8 scratch[1024];
    ret;
}
)";
    static inline const char* const TestModule = TestModuleText.c_str();

    CUmodule LoadTestModule() {
        CUmodule module = nullptr;
        EXPECT_EQ(sg::cuModuleLoadData(&module, TestModule), CUDA_SUCCESS);
        return module;
    }

    CUfunction Function(CUmodule module, const char* name) {
        CUfunction function = nullptr;
        EXPECT_EQ(sg::cuModuleGetFunction(&function, module, name), CUDA_SUCCESS);
        return function;
    }

    // Launches the benchmark kernel over count 16-byte elements at block.
    static CUresult LaunchDram(CUfunction kernel, CUdeviceptr block, unsigned count, unsigned grid, unsigned threads,
                               CUstream stream = nullptr) {
        void* arguments[] = {&block, &count};
        return sg::cuLaunchKernel(kernel, grid, 1, 1, threads, 1, 1, 0, stream, arguments, nullptr);
    }

    static constexpr size_t MiB = size_t{1} << 20;
};
