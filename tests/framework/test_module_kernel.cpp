/*
 * Exercises TCudaDriverModule and TCudaDriverKernel on the software device, inside a context that
 * the fixture keeps current. The working order is to load a module, bind a kernel to one of its
 * entries with SetName, and then read attributes, set the cache preference or launch. Results are
 * judged by the state the objects record and by Calls, the driver call counts, which tell a
 * refusal made by the wrapper from one made by the driver. Fault makes a chosen upcoming call of
 * an entry fail, while SlotOverride replaces the function pointer itself with null or with a spy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework_on_softgpu.h"
#include "slot_override.h"
#include "test_module_texts.h"
#include "unit_TCudaDriverKernel_version_022.h"
#include "unit_TCudaDriverModule_version_022.h"
#include "unit_TCudaDriverStream_version_022.h"

namespace {

using Modules = FrameworkInContext;

// One module holds one load at a time: load, refused reload, unload, refused second unload, and
// then a load from another source.
TEST_F(Modules, LoadsTheKernelModuleFromAFile) {
    TCudaDriverModule module;
    ASSERT_TRUE(module.LoadFile(KernelModulePath())) << module.CudaErrorString();
    EXPECT_TRUE(module.Loaded());
    EXPECT_NE(module.Handle(), nullptr);
    EXPECT_EQ(module.Filename(), KernelModulePath());
    EXPECT_EQ(module.Image(), nullptr);
    EXPECT_EQ(module.CudaErrorCode(), CUDA_SUCCESS);

    // A second load is refused before the driver and changes nothing.
    const CUmodule handle = module.Handle();
    // The successful load above is already counted, so an unchanged number after the refusals
    // proves that they ended before the driver.
    const long long loads = Calls("cuModuleLoad");
    EXPECT_FALSE(module.LoadFile("other.ptx"));
    EXPECT_FALSE(module.LoadData(SmallModulePtx));
    EXPECT_EQ(Calls("cuModuleLoad"), loads);
    // Zero can be tested here because the only LoadData so far was the refused one; the accepted
    // one comes at the end of the test.
    EXPECT_EQ(Calls("cuModuleLoadData"), 0);
    EXPECT_EQ(module.Filename(), KernelModulePath());
    EXPECT_EQ(module.Handle(), handle);
    EXPECT_EQ(module.Image(), nullptr);

    // Unload clears the handle but not the file name, so a recorded name says nothing about
    // whether the module is loaded. Loaded is the test for that.
    ASSERT_TRUE(module.Unload());
    EXPECT_FALSE(module.Loaded());
    EXPECT_EQ(module.Handle(), nullptr);
    EXPECT_EQ(module.Filename(), KernelModulePath());
    const long long unloads = Calls("cuModuleUnload");
    EXPECT_FALSE(module.Unload());
    EXPECT_EQ(Calls("cuModuleUnload"), unloads);

    // Loadable again after an unload.
    EXPECT_TRUE(module.LoadData(SmallModulePtx));
    // The handle was null after the unload, which is what lets this load through.
    EXPECT_EQ(module.Image(), SmallModulePtx);
}

TEST_F(Modules, LoadsFromMemoryWithAndWithoutOptions) {
    TCudaDriverModule plain;
    ASSERT_TRUE(plain.LoadData(SmallModulePtx)) << plain.CudaErrorString();
    EXPECT_EQ(plain.Image(), SmallModulePtx);
    EXPECT_EQ(plain.Filename(), "");

    // Options and values are parallel arrays, two entries each. The buffer size travels as the
    // pointer value itself, 256 cast to void*, not as the address of a variable holding 256.
    char log[256] = {};
    CUjit_option options[] = {CU_JIT_INFO_LOG_BUFFER, CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES};
    void* values[] = {log, reinterpret_cast<void*>(sizeof log)};
    TCudaDriverModule withOptions;
    ASSERT_TRUE(withOptions.LoadDataWithOptions(SmallModulePtx, 2, options, values)) << withOptions.CudaErrorString();
    EXPECT_TRUE(withOptions.Loaded());
    EXPECT_EQ(withOptions.Image(), SmallModulePtx);
}

// Each kind of source has its own record: a fat binary pointer appears in FatCubin and leaves
// Image null, even though the same text is used here as for LoadData.
TEST_F(Modules, LoadsAFatBinaryByPointer) {
    TCudaDriverModule module;
    ASSERT_TRUE(module.LoadFatBinary(SmallModulePtx)) << module.CudaErrorString();
    EXPECT_TRUE(module.Loaded());
    EXPECT_EQ(module.FatCubin(), SmallModulePtx);
    EXPECT_EQ(module.Image(), nullptr);
    const long long loads = Calls("cuModuleLoadFatBinary");
    EXPECT_FALSE(module.LoadFatBinary(SmallModulePtx));
    EXPECT_EQ(Calls("cuModuleLoadFatBinary"), loads);
    // A refused load records the driver's code and keeps the source unrecorded.
    TCudaDriverModule refused;
    // The 1 means the next call from here on; the successful load earlier in this test does not
    // use it up.
    Fault("cuModuleLoadFatBinary", 1, CUDA_ERROR_INVALID_IMAGE);
    EXPECT_FALSE(refused.LoadFatBinary(SmallModulePtx));
    EXPECT_EQ(refused.CudaErrorCode(), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_FALSE(refused.Loaded());
    EXPECT_EQ(refused.FatCubin(), nullptr);
}

// The file name is recorded only once the driver has accepted the file, so a failed first load
// leaves it empty while the error code is kept.
TEST_F(Modules, MissingFileIsTheDriversNotFoundAndLeavesTheNameEmpty) {
    TCudaDriverModule module;
    EXPECT_FALSE(module.LoadFile("/nonexistent/QelKernelV3.ptx"));
    EXPECT_EQ(module.CudaErrorCode(), CUDA_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(module.Loaded());
    EXPECT_EQ(module.Filename(), "");
}

TEST_F(Modules, TextThatIsNotAModuleIsRefused) {
    TCudaDriverModule module;
    EXPECT_FALSE(module.LoadData("this is not a module"));
    EXPECT_EQ(module.CudaErrorCode(), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_FALSE(module.Loaded());
    EXPECT_EQ(module.Image(), nullptr);
}

TEST_F(Modules, GlobalVariableOfALoadedModule) {
    TCudaDriverModule module;
    CUdeviceptr address = 0;
    std::size_t size = 0;
    // Without a loaded module the query is refused before any driver code is recorded, so the code
    // stays NO_CUDA_ERROR, which is distinct from CUDA_SUCCESS. The lookup of a missing name below
    // does reach the driver and records its answer.
    EXPECT_FALSE(module.GetGlobalVariableBasePointerAndSize(address, size, "Table"));
    EXPECT_EQ(module.CudaErrorCode(), NO_CUDA_ERROR);
    ASSERT_TRUE(module.LoadData(SmallModulePtx));
    ASSERT_TRUE(module.GetGlobalVariableBasePointerAndSize(address, size, "Table")) << module.CudaErrorString();
    EXPECT_NE(address, 0u);
    EXPECT_EQ(size, 16u);
    EXPECT_FALSE(module.GetGlobalVariableBasePointerAndSize(address, size, "Missing"));
    EXPECT_EQ(module.CudaErrorCode(), CUDA_ERROR_NOT_FOUND);
}

// The destructor does not unload. Whoever wants the driver module released before its context ends
// must call Unload while the object still exists. One of the two kernels is bound so that the list
// is destroyed with a live binding in it.
TEST_F(Modules, DestroyingALoadedModuleFreesItsKernelsAndLeavesTheDriverModule) {
    const long long unloads = Calls("cuModuleUnload");
    {
        TCudaDriverModule module;
        ASSERT_TRUE(module.LoadData(SmallModulePtx));
        module.SetKernelCount(2);
        ASSERT_TRUE(module.Kernel(1).SetName(&device, &module, "Nothing"));
    }
    EXPECT_EQ(Calls("cuModuleUnload"), unloads);
}

// Gives each kernel test a module that is already loaded, in a current context.
class Kernels : public FrameworkInContext {
protected:
    void SetUp() override {
        FrameworkInContext::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be
        // checked here before a module is loaded without a context.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(module.LoadData(SmallModulePtx)) << module.CudaErrorString();
    }
    void TearDown() override {
        // Unloading comes before the base TearDown because it needs the context. The result is
        // ignored, since a test may have unloaded the module itself and a second unload just
        // returns false.
        module.Unload();
        FrameworkInContext::TearDown();
    }

    TCudaDriverModule module;
};

TEST_F(Kernels, SetNameBindsReadsAttributesAndFillsTheLaunchLimitsFromTheDevice) {
    TCudaDriverKernel kernel;
    // Set before binding to show that SetName fills in limits without resetting what the caller
    // has put into the parameters.
    kernel.Parameters().SetProblemSize(12345);
    ASSERT_TRUE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel")) << kernel.CudaErrorString();
    EXPECT_NE(kernel.Handle(), nullptr);
    EXPECT_EQ(kernel.Name(), "BenchMarkDRAMKernel");
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_SUCCESS);
    PCudaDriverKernelAttributes attributes = kernel.Attributes();
    EXPECT_GT(attributes->mMaxThreadsPerBlock, 0);
    EXPECT_EQ(attributes->mPTXversion.mValue, 23);

    const TKernelLaunchParameters& limits = kernel.Parameters();
    PCudaDriverDeviceAttributes deviceAttributes = device.Attributes();
    // This limit comes from the kernel's own attribute, not the device's. The width, height and
    // depth limits below come from the device: block dimensions bound the threads, grid dimensions
    // bound the blocks.
    EXPECT_EQ(limits.MaxThreadsPerBlock(), attributes->mMaxThreadsPerBlock);
    EXPECT_EQ(limits.ComputeCapabilityMajor(), device.ComputeCapability().mMajor);
    EXPECT_EQ(limits.ComputeCapabilityMinor(), device.ComputeCapability().mMinor);
    EXPECT_EQ(limits.MaxThreadWidth(), deviceAttributes->mMaxBlockDimensionX);
    EXPECT_EQ(limits.MaxThreadHeight(), deviceAttributes->mMaxBlockDimensionY);
    EXPECT_EQ(limits.MaxThreadDepth(), deviceAttributes->mMaxBlockDimensionZ);
    EXPECT_EQ(limits.MaxBlockWidth(), deviceAttributes->mMaxGridDimensionX);
    EXPECT_EQ(limits.MaxBlockHeight(), deviceAttributes->mMaxGridDimensionY);
    EXPECT_EQ(limits.MaxBlockDepth(), deviceAttributes->mMaxGridDimensionZ);
    // What the caller owns stays.
    EXPECT_EQ(limits.ProblemSize(), 12345);
    EXPECT_EQ(limits.ThreadWidth(), 0);
}

TEST_F(Kernels, SetNameRefusals) {
    TCudaDriverKernel kernel;
    TCudaDriverModule unloaded;
    // An unloaded module, a null device and a null module are each turned down before the driver
    // is asked, so no code is recorded.
    EXPECT_FALSE(kernel.SetName(&device, &unloaded, "BenchMarkDRAMKernel"));
    EXPECT_FALSE(kernel.SetName(nullptr, &module, "BenchMarkDRAMKernel"));
    EXPECT_FALSE(kernel.SetName(&device, nullptr, "BenchMarkDRAMKernel"));
    EXPECT_EQ(kernel.CudaErrorCode(), NO_CUDA_ERROR);

    // Here the driver does the refusing: its code is recorded, and handle and name stay unset.
    EXPECT_FALSE(kernel.SetName(&device, &module, "NoSuchKernel"));
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(kernel.Handle(), nullptr);
    EXPECT_EQ(kernel.Name(), "");

    // A bound kernel keeps its binding when a later lookup fails.
    ASSERT_TRUE(kernel.SetName(&device, &module, "Nothing"));
    const CUfunction bound = kernel.Handle();
    EXPECT_FALSE(kernel.SetName(&device, &module, "NoSuchKernel"));
    EXPECT_EQ(kernel.Handle(), bound);
    EXPECT_EQ(kernel.Name(), "Nothing");
}

TEST_F(Kernels, SetNameStopsWhenAnAttributeIsRefused) {
    TCudaDriverKernel kernel;
    // Binding makes seven attribute queries, so this fails the last one. Handle and name are set
    // by then and stay set: a false SetName can leave a kernel bound but without launch limits.
    Fault("cuFuncGetAttribute", 7, CUDA_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel"));
    EXPECT_NE(kernel.Handle(), nullptr);
    EXPECT_EQ(kernel.Name(), "BenchMarkDRAMKernel");
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_ERROR_INVALID_HANDLE);
    // The launch limits were not filled.
    EXPECT_EQ(kernel.Parameters().MaxThreadWidth(), 0);
}

TEST_F(Kernels, GetAttributesMakesAllSevenQueriesWhateverTheyReturn) {
    TCudaDriverKernel kernel;
    ASSERT_TRUE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel"));
    const TCudaDriverKernelAttributes before = *kernel.Attributes();
    const long long queries = Calls("cuFuncGetAttribute");
    // The fourth query is attribute 3, the local memory per thread.
    Fault("cuFuncGetAttribute", 4, CUDA_ERROR_INVALID_VALUE);
    EXPECT_FALSE(kernel.GetAttributes());
    // Three more queries follow the refused fourth. The last one succeeds and its code is the one
    // left, hence CUDA_SUCCESS below; only the return value tells that a query failed.
    EXPECT_EQ(Calls("cuFuncGetAttribute") - queries, 7);
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_SUCCESS);
    // These two are attributes 6 and 0, one queried after the refused one and one before it.
    EXPECT_EQ(kernel.Attributes()->mBinaryVersion.mValue, before.mBinaryVersion.mValue);
    EXPECT_EQ(kernel.Attributes()->mMaxThreadsPerBlock, before.mMaxThreadsPerBlock);
}

TEST_F(Kernels, GetAttributesWithoutTheDriverFunctionIsRefusedUnrecorded) {
    TCudaDriverKernel kernel;
    ASSERT_TRUE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel"));
    SlotOverride<cudadriver::cuFuncGetAttribute_t> missing(cudadriver::cuFuncGetAttribute, nullptr);
    const long long queries = Calls("cuFuncGetAttribute");
    EXPECT_FALSE(kernel.GetAttributes());
    // CUDA_SUCCESS is left over from the SetName above; a missing attribute function records
    // nothing, unlike the missing launch function in the next test. SetName fails too, since it
    // depends on the same queries.
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_SUCCESS);
    EXPECT_FALSE(kernel.SetName(&device, &module, "Nothing"));
    EXPECT_EQ(Calls("cuFuncGetAttribute"), queries);
}

TEST_F(Kernels, AnEmptySlotIsNeverCalledAndAnswersFunctionMissing) {
    TCudaDriverKernel kernel;
    ASSERT_TRUE(kernel.SetName(&device, &module, "Nothing"));
    SlotOverride<cudadriver::cuLaunchKernel_t> missing(cudadriver::cuLaunchKernel, nullptr);
    EXPECT_FALSE(kernel.Launch());
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_ERROR_API_FUNCTION_MISSING);
}

TEST_F(Kernels, CachePreferenceIsKeptOnlyWhenTheDriverAcceptsIt) {
    // The spy must convert to a plain function pointer, so it cannot capture; statics are what it
    // can reach. The original has to be saved before the slot is replaced, or the spy would call
    // itself without end.
    static CUfunc_cache passed;
    static cudadriver::cuFuncSetCacheConfig_t original;
    original = cudadriver::cuFuncSetCacheConfig;
    SlotOverride spy(
        cudadriver::cuFuncSetCacheConfig, +[](CUfunction f, CUfunc_cache config) {
            passed = config;
            return original(f, config);
        });
    TCudaDriverKernel kernel;
    ASSERT_TRUE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel"));
    ASSERT_TRUE(kernel.SetCachePreference(CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory));
    EXPECT_EQ(passed, CU_FUNC_CACHE_PREFER_L1);
    EXPECT_EQ(kernel.CachePreference(), CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
    // The spy forwards to the original entry, so the fault still takes effect. The refused
    // preference must not replace the accepted one.
    Fault("cuFuncSetCacheConfig", 1, CUDA_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(kernel.SetCachePreference(CudaDriverKernelCachePreferenceLargerSharedMemorySmallerL1Cache));
    EXPECT_EQ(kernel.CudaErrorCode(), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(kernel.CachePreference(), CudaDriverKernelCachePreferenceLargerL1CacheSmallerSharedMemory);
}

// What the last launch handed to the driver.
struct LaunchRecord {
    CUfunction function;
    unsigned int grid[3];
    unsigned int block[3];
    unsigned int sharedBytes;
    CUstream stream;
    // Only the pointer is copied. Reading its elements after the launch relies on the kernel's
    // argument array still being there.
    void** arguments;
    void** extra;
};

TEST_F(Kernels, LaunchPassesTheComputedShapeArgumentsAndStream) {
    static LaunchRecord record;
    static cudadriver::cuLaunchKernel_t original;
    original = cudadriver::cuLaunchKernel;
    SlotOverride spy(
        cudadriver::cuLaunchKernel,
        +[](CUfunction f, unsigned int gx, unsigned int gy, unsigned int gz, unsigned int bx, unsigned int by,
            unsigned int bz, unsigned int shared, CUstream stream, void** arguments, void** extra) {
            // Recorded before forwarding, so a launch that the driver refuses is captured as well.
            record = {f, {gx, gy, gz}, {bx, by, bz}, shared, stream, arguments, extra};
            return original(f, gx, gy, gz, bx, by, bz, shared, stream, arguments, extra);
        });

    // No arguments and no stream: nil array, null stream. The device has no
    // code for this entry, so the launch itself is refused.
    TCudaDriverKernel nothing;
    ASSERT_TRUE(nothing.SetName(&device, &module, "Nothing"));
    nothing.Parameters().SetProblemSize(1);
    ASSERT_TRUE(nothing.Parameters().CalculateOptimalDimensions());
    nothing.Launch();
    EXPECT_EQ(record.function, nothing.Handle());
    EXPECT_EQ(record.arguments, nullptr);
    EXPECT_EQ(record.stream, nullptr);
    EXPECT_EQ(record.extra, nullptr);

    // The benchmark kernel over a real block, on a stream, with the shape of
    // its parameters: threads 512 x 1 x 1 and blocks 16384 x 1 x 1.
    TCudaDriverKernel kernel;
    ASSERT_TRUE(kernel.SetName(&device, &module, "BenchMarkDRAMKernel"));
    TKernelLaunchParameters& shape = kernel.Parameters();
    // These must follow SetName, which would overwrite them with the device's own limits. Fixing
    // them makes the shape independent of the device: 512 x 16384 = 8388608, which is 1 << 23.
    shape.SetComputeCapabilityMajor(3);
    shape.SetComputeCapabilityMinor(5);
    shape.SetMaxThreadsPerBlock(1024);
    shape.SetProblemSize(std::int64_t{1} << 23);
    ASSERT_TRUE(shape.CalculateOptimalDimensions());
    ASSERT_EQ(shape.ThreadWidth(), 512);
    ASSERT_EQ(shape.BlockWidth(), 16384);

    CUdeviceptr block = 0;
    ASSERT_EQ(cudadriver::cuMemAlloc(&block, 1 << 20), CUDA_SUCCESS);
    // 1048576 bytes / 16 = 65536 elements.
    unsigned int count = (1 << 20) / 16;
    kernel.SetParameterCount(2);
    // The kernel is given addresses, not values, so block and count must stay alive and hold their
    // final values when Launch runs.
    kernel.SetParameter(0, &block);
    kernel.SetParameter(1, &count);
    TCudaDriverStream stream;
    ASSERT_TRUE(stream.Open());
    kernel.SetStream(&stream);
    const long long bytesBefore = Query("kernel_bytes_read");
    ASSERT_TRUE(kernel.Launch()) << kernel.CudaErrorString();
    EXPECT_EQ(record.function, kernel.Handle());
    EXPECT_EQ(std::vector<unsigned int>(record.grid, record.grid + 3), (std::vector<unsigned int>{16384, 1, 1}));
    EXPECT_EQ(std::vector<unsigned int>(record.block, record.block + 3), (std::vector<unsigned int>{512, 1, 1}));
    EXPECT_EQ(record.sharedBytes, 0u);
    EXPECT_EQ(record.stream, stream.Handle());
    ASSERT_NE(record.arguments, nullptr);
    EXPECT_EQ(record.arguments[0], &block);
    EXPECT_EQ(record.arguments[1], &count);
    EXPECT_EQ(record.extra, nullptr);
    // A launch on a stream may return before the work is done, so this wait must precede both
    // reading the byte counter and freeing the block.
    ASSERT_TRUE(stream.WaitForDone()) << stream.CudaErrorString();
    // One 16-byte element per work item.
    EXPECT_EQ(Query("kernel_bytes_read") - bytesBefore, (std::int64_t{1} << 23) * 16);
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(cudadriver::cuMemFree(block), CUDA_SUCCESS);
}

// Unloading does not reach out to kernels bound elsewhere: the handle stays non-null but no longer
// works. A non-null handle therefore proves nothing once the module is gone; bind again after a
// new load.
TEST_F(Kernels, KernelsOfAnUnloadedModuleKeepTheirStaleHandles) {
    TCudaDriverKernel kernel;
    ASSERT_TRUE(kernel.SetName(&device, &module, "Nothing"));
    const CUfunction stale = kernel.Handle();
    ASSERT_TRUE(module.Unload());
    EXPECT_EQ(kernel.Handle(), stale);
    EXPECT_FALSE(kernel.GetAttributes());
    EXPECT_NE(kernel.CudaErrorCode(), CUDA_SUCCESS);
}

}  // namespace
