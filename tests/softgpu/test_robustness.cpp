// Bad arguments give the driver's codes, never a crash.
#include <functional>

#include "device_test.h"

namespace {

// Calls the software device's driver functions with null pointers, made-up handles and a freed
// address, and compares the returned code with the exact one expected. SetUp makes a context
// current first, so a refusal has to come from the bad argument and not from the lack of a
// context. The null cases are rows of a table walked by one loop, while the handle and
// freed-memory cases call the driver directly. The checks depend on return codes alone, not on
// what the driver leaves in the output variables.
class Robustness : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
    }
};

// The call is kept as a closure, not as its result, so it runs inside the loop that checks it and
// a mismatch can be reported under the name in what.
struct BadCall {
    const char* what;
    CUresult expected;
    std::function<CUresult()> call;
};

TEST_F(Robustness, NullOutPointersAreRefused) {
    // A real module and kernel are needed so that in the cuModuleGetFunction and
    // cuFuncGetAttribute rows the null output pointer is the one thing wrong.
    const CUmodule module = LoadTestModule();
    const CUfunction kernel = Function(module, "BenchMarkDRAMKernel");
    // Most rows pass null where a result should go, but the cuMemcpy2D, cuMemcpy3D and
    // cuMemcpy3DPeer rows pass a null copy description instead.
    const BadCall calls[] = {
        {"cuDriverGetVersion", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuDriverGetVersion(nullptr); }},
        {"cuDeviceGet", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuDeviceGet(nullptr, 0); }},
        {"cuDeviceGetCount", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuDeviceGetCount(nullptr); }},
        {"cuDeviceComputeCapability", CUDA_ERROR_INVALID_VALUE,
         [] { return sg::cuDeviceComputeCapability(nullptr, nullptr, 0); }},
        {"cuDeviceTotalMem", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuDeviceTotalMem(nullptr, 0); }},
        {"cuDeviceGetProperties", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuDeviceGetProperties(nullptr, 0); }},
        {"cuCtxGetCurrent", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuCtxGetCurrent(nullptr); }},
        {"cuCtxGetDevice", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuCtxGetDevice(nullptr); }},
        {"cuCtxGetLimit", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuCtxGetLimit(nullptr, CU_LIMIT_STACK_SIZE); }},
        {"cuCtxGetCacheConfig", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuCtxGetCacheConfig(nullptr); }},
        {"cuCtxGetApiVersion", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuCtxGetApiVersion(nullptr, nullptr); }},
        {"cuMemAlloc", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemAlloc(nullptr, 16); }},
        {"cuMemAllocPitch", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemAllocPitch(nullptr, nullptr, 16, 16, 4); }},
        {"cuMemAllocHost", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemAllocHost(nullptr, 16); }},
        {"cuMemHostAlloc", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemHostAlloc(nullptr, 16, 0); }},
        {"cuMemHostGetDevicePointer", CUDA_ERROR_INVALID_VALUE,
         [] { return sg::cuMemHostGetDevicePointer(nullptr, nullptr, 0); }},
        {"cuMemHostGetFlags", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemHostGetFlags(nullptr, nullptr); }},
        {"cuMemHostRegister", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemHostRegister(nullptr, 16, 0); }},
        {"cuPointerGetAttribute", CUDA_ERROR_INVALID_VALUE,
         [] { return sg::cuPointerGetAttribute(nullptr, CU_POINTER_ATTRIBUTE_CONTEXT, 0); }},
        {"cuMemcpy2D", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemcpy2D(nullptr); }},
        {"cuMemcpy3D", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemcpy3D(nullptr); }},
        {"cuMemcpy3DPeer", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuMemcpy3DPeer(nullptr); }},
        {"cuArrayCreate", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuArrayCreate(nullptr, nullptr); }},
        {"cuArray3DCreate", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuArray3DCreate(nullptr, nullptr); }},
        {"cuStreamCreate", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuStreamCreate(nullptr, 0); }},
        {"cuEventCreate", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuEventCreate(nullptr, 0); }},
        {"cuModuleLoadData", CUDA_ERROR_INVALID_VALUE,
         [] {
             // This row has a good output pointer; what is null is the module image.
             CUmodule loaded = nullptr;
             return sg::cuModuleLoadData(&loaded, nullptr);
         }},
        {"cuModuleGetFunction", CUDA_ERROR_INVALID_VALUE,
         [module] { return sg::cuModuleGetFunction(nullptr, module, "BenchMarkDRAMKernel"); }},
        {"cuModuleGetGlobal", CUDA_ERROR_INVALID_VALUE,
         [module] { return sg::cuModuleGetGlobal(nullptr, nullptr, module, nullptr); }},
        {"cuFuncGetAttribute", CUDA_ERROR_INVALID_VALUE,
         [kernel] { return sg::cuFuncGetAttribute(nullptr, CU_FUNC_ATTRIBUTE_NUM_REGS, kernel); }},
        {"cuDeviceCanAccessPeer", CUDA_ERROR_INVALID_VALUE, [] { return sg::cuDeviceCanAccessPeer(nullptr, 0, 0); }},
    };
    // EXPECT lets the loop carry on after a wrong code, so one run reports each row that fails.
    for (const auto& c : calls) EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(Robustness, UnknownHandlesAreRefused) {
    // Values no object ever had, including ones that look like real handles.
    for (const std::uintptr_t raw :
         {std::uintptr_t{1}, std::uintptr_t{0x100}, std::uintptr_t{0xdeadbeef00}, ~std::uintptr_t{0}}) {
        // The casts only relabel the number and no object lives at that address, so the driver has
        // to look a handle up; reading through it could crash the test.
        const auto context = reinterpret_cast<CUcontext>(raw);
        const auto stream = reinterpret_cast<CUstream>(raw);
        const auto event = reinterpret_cast<CUevent>(raw);
        const auto module = reinterpret_cast<CUmodule>(raw);
        const auto function = reinterpret_cast<CUfunction>(raw);
        const auto array = reinterpret_cast<CUarray>(raw);
        CUfunction found = nullptr;
        CUDA_ARRAY3D_DESCRIPTOR descriptor{};
        // One scratch integer serves as the attribute's output and as the host end of the copies.
        int value = 0;
        // A bad context has a code of its own; the other kinds of handle below share
        // CUDA_ERROR_INVALID_HANDLE.
        EXPECT_EQ(sg::cuCtxDestroy(context), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(sg::cuCtxPushCurrent(context), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(sg::cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE);
        // The null stream is a valid stream, so the refusal here is about the event.
        EXPECT_EQ(sg::cuStreamWaitEvent(nullptr, event, 0), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuEventElapsedTime(reinterpret_cast<float*>(&value), event, event), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
        // The name would not be found either; the expected code shows that the module handle is
        // what gets reported.
        EXPECT_EQ(sg::cuModuleGetFunction(&found, module, "x"), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, function), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuFuncSetCacheConfig(function, CU_FUNC_CACHE_PREFER_L1), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuArray3DGetDescriptor(&descriptor, array), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(sg::cuMemcpyAtoH(&value, array, 0, 4), CUDA_ERROR_INVALID_HANDLE);
        // 1 is the driver's name for the legacy default stream.
        if (raw != 1) {
            // Device address 0 is no allocation, yet the code expected is the one for the handle,
            // so a bad stream must win over a bad address.
            EXPECT_EQ(sg::cuMemcpyHtoDAsync(0, &value, 4, stream), CUDA_ERROR_INVALID_HANDLE);
        }
    }
}

TEST_F(Robustness, FreedMemoryIsNoLongerAddressable) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 4096), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemFree(block), CUDA_SUCCESS);
    int value = 0;
    // block still holds the old number after the free. Its very first bytes must be refused, for a
    // copy of 4 bytes as for a fill of 1.
    EXPECT_EQ(sg::cuMemcpyHtoD(block, &value, 4), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuMemsetD8(block, 0, 1), CUDA_ERROR_INVALID_VALUE);
    CUdeviceptr base = 0;
    // Only the base is asked for; the size pointer may be null in this call, so the freed address
    // is what is refused.
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, nullptr, block), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
