// Fault injection, call counters and the settings read when the library loads.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "device_test.h"

namespace {

class Faults : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
    }
};

struct FaultCase {
    const char* entry;    // the name the fault is armed with
    CUresult code;        // what the injected call returns
    const char* counter;  // what must not change
    std::function<CUresult()> call;
};

// One call per entry point; each must fail with the injected code and leave
// the device as it was, and succeed again on the next call.
TEST_F(Faults, EachInjectedFaultFailsOneCallWithItsCode) {
    CUdeviceptr memory = 0, spare = 0;
    ASSERT_EQ(sg::cuMemAlloc(&memory, MiB), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&spare, MiB), CUDA_SUCCESS);
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    CUevent event = nullptr;
    ASSERT_EQ(sg::cuEventCreate(&event, 0), CUDA_SUCCESS);
    const CUmodule module = LoadTestModule();
    const CUfunction kernel = Function(module, "BenchMarkDRAMKernel");
    size_t free = 0, total = 0;
    const FaultCase cases[] = {
        {"cuInit", CUDA_ERROR_NO_DEVICE, "contexts", [] { return sg::cuInit(0); }},
        {"cuDriverGetVersion", CUDA_ERROR_UNKNOWN, "contexts",
         [] {
             int version = 0;
             return sg::cuDriverGetVersion(&version);
         }},
        {"cuCtxCreate_v2", CUDA_ERROR_OUT_OF_MEMORY, "contexts",
         [] {
             CUcontext context = nullptr;
             return sg::cuCtxCreate(&context, 0, 0);
         }},
        {"cuMemAlloc", CUDA_ERROR_OUT_OF_MEMORY, "allocations",
         [] {
             CUdeviceptr block = 0;
             return sg::cuMemAlloc_v2(&block, MiB);
         }},
        {"cuMemFree_v2", CUDA_ERROR_INVALID_VALUE, "allocations", [&spare] { return sg::cuMemFree(spare); }},
        {"cuMemGetInfo", CUDA_ERROR_UNKNOWN, "allocations", [&] { return sg::cuMemGetInfo(&free, &total); }},
        {"cuStreamCreate", CUDA_ERROR_OUT_OF_MEMORY, "streams",
         [] {
             CUstream created = nullptr;
             return sg::cuStreamCreate(&created, 0);
         }},
        {"cuEventCreate", CUDA_ERROR_OUT_OF_MEMORY, "events",
         [] {
             CUevent created = nullptr;
             return sg::cuEventCreate(&created, 0);
         }},
        {"cuEventRecord", CUDA_ERROR_INVALID_HANDLE, "events", [&] { return sg::cuEventRecord(event, stream); }},
        {"cuEventSynchronize", CUDA_ERROR_LAUNCH_FAILED, "events", [&] { return sg::cuEventSynchronize(event); }},
        {"cuModuleLoad", CUDA_ERROR_INVALID_IMAGE, "modules",
         [] {
             CUmodule loaded = nullptr;
             return sg::cuModuleLoad(&loaded, "/dev/null");
         }},
        {"cuModuleGetFunction", CUDA_ERROR_NOT_FOUND, "modules",
         [&] {
             CUfunction function = nullptr;
             return sg::cuModuleGetFunction(&function, module, "BenchMarkDRAMKernel");
         }},
        {"cuLaunchKernel", CUDA_ERROR_LAUNCH_FAILED, "kernel_launches",
         [&] { return LaunchDram(kernel, memory, 16, 1, 16, stream); }},
        {"cuCtxSynchronize", CUDA_ERROR_UNKNOWN, "contexts", [] { return sg::cuCtxSynchronize(); }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Set("fail", std::string(c.entry) + ":1:" + std::to_string(c.code))) << c.entry;
        const long long before = Query(c.counter);
        EXPECT_EQ(c.call(), c.code) << c.entry;
        EXPECT_EQ(Query(c.counter), before) << c.entry;
        const CUresult again = c.call();
        EXPECT_NE(again, c.code) << c.entry;
    }
}

TEST_F(Faults, TheNthCallCountedFromNowFails) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    const long long calls = Query("calls:cuMemAlloc");
    EXPECT_EQ(calls, Query("calls:cuMemAlloc_v2"));
    ASSERT_TRUE(Set("fail", "cuMemAlloc:3:2"));
    EXPECT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemAlloc_v2(&block, MiB), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    EXPECT_EQ(Query("calls:cuMemAlloc"), calls + 4);  // the failed call is counted too
    EXPECT_EQ(Query("calls:cuNoSuchEntry"), -1);
}

TEST_F(Faults, SeveralFaultsAtOnceAndClearing) {
    ASSERT_TRUE(Set("fail", "cuCtxSynchronize:1:999,cuCtxSynchronize:2:700"));
    EXPECT_EQ(sg::cuCtxSynchronize(), 999);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    ASSERT_TRUE(Set("fail", "cuCtxSynchronize:1:999"));
    ASSERT_TRUE(Set("fail", ""));
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    ASSERT_TRUE(Set("fail", "cuCtxSynchronize:1:999"));
    sg::softgpuReset();
    ASSERT_EQ(sg::cuInit(0), CUDA_SUCCESS);
    WithContext();
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);  // a reset disarms it
}

// ---- Hanging calls ---------------------------------------------------------

// Waits, however long it takes, until a call of the device has hung.
template <typename Query>
void AwaitHungCalls(Query query, long long count) {
    while (query("hung_calls") < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct HangCase {
    const char* armed;  // the hang as set, naming the entry as the driver exports it
    const char* entry;  // its counter
    int n;
    std::function<CUresult(CUevent)> call;
};

class Hangs : public Faults, public ::testing::WithParamInterface<HangCase> {};

// The n-1 calls before return; the n-th never does, on a thread of its own,
// while other threads go on calling the device, that entry point included.
TEST_P(Hangs, TheNthCallNeverReturnsAndTheRestGoOn) {
    const HangCase& c = GetParam();
    CUcontext context = nullptr;
    ASSERT_EQ(sg::cuCtxGetCurrent(&context), CUDA_SUCCESS);
    CUevent event = nullptr;
    ASSERT_EQ(sg::cuEventCreate(&event, 0), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuEventRecord(event, nullptr), CUDA_SUCCESS);
    const long long hung = Query("hung_calls");
    const long long calls = Query(std::string("calls:") + c.entry);
    ASSERT_TRUE(Set("hang", c.armed));

    // Shared with the thread, which outlives the test.
    auto returned = std::make_shared<std::atomic<int>>(0);
    std::thread([returned, context, event, c] {
        if (sg::cuCtxSetCurrent(context) != CUDA_SUCCESS) return;
        for (int i = 0; i < c.n; ++i) {
            if (c.call(event) == CUDA_SUCCESS) returned->fetch_add(1);
        }
        returned->store(-1000);  // the n-th call came back
    }).detach();
    AwaitHungCalls(Query, hung + 1);

    EXPECT_EQ(returned->load(), c.n - 1);
    EXPECT_EQ(Query(std::string("calls:") + c.entry), calls + c.n);
    EXPECT_EQ(c.call(event), CUDA_SUCCESS);  // the next call of the entry
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(Query("hung_calls"), hung + 1);
    EXPECT_EQ(returned->load(), c.n - 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, Hangs,
                         ::testing::Values(HangCase{"cuEventSynchronize:3", "cuEventSynchronize", 3,
                                                    [](CUevent event) { return sg::cuEventSynchronize(event); }},
                                           // A base name's _v2 spelling arms the same entry.
                                           HangCase{"cuMemAlloc_v2:2", "cuMemAlloc", 2,
                                                    [](CUevent) {
                                                        CUdeviceptr block = 0;
                                                        return sg::cuMemAlloc(&block, 4096);
                                                    }},
                                           HangCase{"cuCtxSynchronize:1", "cuCtxSynchronize", 1,
                                                    [](CUevent) { return sg::cuCtxSynchronize(); }}),
                         [](const auto& test) { return std::string(test.param.entry); });

TEST_F(Faults, HangsAreRefusedLikeFaultsAndClearedTogether) {
    for (const char* text : {"cuNoSuchEntry:1", "cuCtxSynchronize", "cuCtxSynchronize:0", "cuCtxSynchronize:1:2",
                             "cuCtxSynchronize:x", "cuCtxSynchronize:1,cuNoSuchEntry:1"}) {
        EXPECT_FALSE(Set("hang", text)) << text;
    }
    // Nothing of the refused texts was armed, and "" clears what was.
    ASSERT_TRUE(Set("hang", "cuCtxSynchronize:1"));
    ASSERT_TRUE(Set("fail", "cuCtxSynchronize:2:999"));
    ASSERT_TRUE(Set("hang", ""));
    const long long hung = Query("hung_calls");
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), 999);  // clearing hangs left the fault
    EXPECT_EQ(Query("hung_calls"), hung);
}

// A stream synchronisation hangs on a thread of its own while the process
// exits: exit runs the device's unloading, which ends its stream workers.
[[noreturn]] void ExitWhileACallHangs() {
    if (!sg::Load()) std::exit(2);
    sg::softgpuReset();
    CUcontext context = nullptr;
    CUstream stream = nullptr;
    if (sg::cuInit(0) != CUDA_SUCCESS || sg::cuCtxCreate(&context, 0, 0) != CUDA_SUCCESS ||
        sg::cuStreamCreate(&stream, 0) != CUDA_SUCCESS || sg::softgpuSet("hang", "cuStreamSynchronize:1") != 0)
        std::exit(3);
    std::thread([context, stream] {
        sg::cuCtxSetCurrent(context);
        sg::cuStreamSynchronize(stream);
        std::exit(4);  // the hung call came back
    }).detach();
    AwaitHungCalls(sg::softgpuQuery, 1);
    std::exit(0);
}

TEST(HangDeathTest, TheProcessExitsWhileACallHangs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWhileACallHangs(), ::testing::ExitedWithCode(0), "");
}

// A second copy of the library is a second device that reads the environment
// as it loads.
TEST(Environment, SettingsAndFaultsAreReadWhenTheLibraryLoads) {
    const std::filesystem::path copy =
        std::filesystem::temp_directory_path() / ("softgpu-copy-" + std::to_string(getpid()) + ".so");
    std::filesystem::copy_file(VELORIA_SOFTGPU_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    setenv("VELORIA_SOFTGPU_DRIVER_VERSION", "4000", 1);
    setenv("VELORIA_SOFTGPU_MEMORY_SIZE", "512M", 1);
    setenv("VELORIA_SOFTGPU_FAIL", "cuInit:1:999", 1);
    void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unsetenv("VELORIA_SOFTGPU_DRIVER_VERSION");
    unsetenv("VELORIA_SOFTGPU_MEMORY_SIZE");
    unsetenv("VELORIA_SOFTGPU_FAIL");
    std::filesystem::remove(copy);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(sg::cuInit)>(dlsym(library, "cuInit"));
    auto version = reinterpret_cast<decltype(sg::cuDriverGetVersion)>(dlsym(library, "cuDriverGetVersion"));
    auto totalMem = reinterpret_cast<decltype(sg::cuDeviceTotalMem)>(dlsym(library, "cuDeviceTotalMem_v2"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(library, "softgpuReset"));
    ASSERT_TRUE(init && version && totalMem && reset);
    int reported = 0;
    EXPECT_EQ(version(&reported), CUDA_SUCCESS);
    EXPECT_EQ(reported, 4000);
    EXPECT_EQ(init(0), 999);
    EXPECT_EQ(init(0), CUDA_SUCCESS);
    size_t bytes = 0;
    EXPECT_EQ(totalMem(&bytes, 0), CUDA_SUCCESS);
    EXPECT_EQ(bytes, size_t{512} << 20);
    // A reset returns to the load-time settings, the environment's fault included.
    reset();
    EXPECT_EQ(init(0), 999);
    // The copy stays loaded: a driver keeps its state for the whole process.
}

}  // namespace
