// Modules, functions, launch checks and the benchmark kernel's traffic.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "device_test.h"

namespace {

// Drives the softgpu driver's entry points for modules, functions and launches, and compares their
// result codes and the traffic counters with expected values. SetUp makes a context current, loads
// the shared test module into it and looks up the benchmark kernel, in that order, because module
// loading and launching work on the current context. The tests then allocate blocks, launch over
// them through LaunchDram or directly through cuLaunchKernel, and read the counters back with
// Query. Those counters add up over the launches of a test, so later expectations include the
// bytes of earlier launches.
class Launch : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        WithContext();
        mModule = LoadTestModule();
        mKernel = Function(mModule, "BenchMarkDRAMKernel");
    }

    CUmodule mModule = nullptr;
    CUfunction mKernel = nullptr;
};

// mkstemp creates the file and writes the chosen name over the X's, which is why the name is a
// writable array and not a pointer to a literal. The descriptor is closed at once since the stream
// opens the file again by name. That stream is a temporary, so the text is flushed and the file
// closed before the name is returned. The caller removes the file.
std::string TemporaryFile(const std::string& text) {
    char name[] = "/tmp/softgpu-module-XXXXXX";
    const int descriptor = mkstemp(name);
    EXPECT_GE(descriptor, 0);
    close(descriptor);
    std::ofstream(name) << text;
    return name;
}

TEST_F(Launch, ModulesLoadFromFileAndMemory) {
    const std::string path = TemporaryFile(TestModule);
    CUmodule module = nullptr;
    EXPECT_EQ(sg::cuModuleLoad(&module, path.c_str()), CUDA_SUCCESS);
    // The file goes away before any function is looked up, so the lookup below also shows that the
    // module no longer needs it.
    std::remove(path.c_str());
    EXPECT_NE(module, mModule);
    // The fixture's own module counts too: 1 + 1 = 2.
    EXPECT_EQ(Query("modules"), 2);
    EXPECT_NE(Function(module, "BenchMarkDRAMKernel"), mKernel);
    EXPECT_EQ(sg::cuModuleUnload(module), CUDA_SUCCESS);
    // An unloaded module's handle must be recognised as stale, both by a second unload and by the
    // function lookup below.
    EXPECT_EQ(sg::cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
    CUfunction function = nullptr;
    EXPECT_EQ(sg::cuModuleGetFunction(&function, module, "BenchMarkDRAMKernel"), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuModuleLoadFatBinary(&module, TestModule), CUDA_SUCCESS);
}

TEST_F(Launch, RunsTheApplicationsKernelFile) {
    CUmodule module = nullptr;
    const std::string path = std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx";
    ASSERT_EQ(sg::cuModuleLoad(&module, path.c_str()), CUDA_SUCCESS);
    const CUfunction kernel = Function(module, "BenchMarkDRAMKernel");
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    // 64 blocks of 256 items read 16384 elements of 16 bytes, 256 KiB, so this launch stays within
    // the first quarter of the 1 MiB block.
    ASSERT_EQ(LaunchDram(kernel, block, MiB / 16, 64, 256), CUDA_SUCCESS);
    EXPECT_EQ(Query("kernel_bytes_read"), 64 * 256 * 16);
}

TEST_F(Launch, ModuleErrorsHaveTheDriversCodes) {
    CUmodule module = nullptr;
    EXPECT_EQ(sg::cuModuleLoad(&module, "/no/such/QelKernelV3.ptx"), CUDA_ERROR_FILE_NOT_FOUND);
    // A directory exists and may even open, but it holds no module text, so it has to give the
    // same code as a missing file.
    EXPECT_EQ(sg::cuModuleLoad(&module, "/tmp"), CUDA_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sg::cuModuleLoad(&module, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuModuleLoadData(&module, "this is not PTX"), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(sg::cuModuleLoadData(&module, ""), CUDA_ERROR_INVALID_IMAGE);
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one. The bytes are the ELF magic with the 64-bit class and little-endian marks,
    // which gets a different code than text that is not PTX.
    EXPECT_EQ(sg::cuModuleLoadData(&module,
                                   "\x7f"
                                   "ELF\x02\x01"),
              CUDA_ERROR_NO_BINARY_FOR_GPU);  // machine code
    EXPECT_EQ(sg::cuModuleLoadData(&module, ".version 7.0\n.target sm_52\n.address_size 32\n"),
              CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(sg::cuModuleLoadData(nullptr, TestModule), CUDA_ERROR_INVALID_VALUE);
    // Taken before the two refused loads below, so that a module whose globals were placed before
    // the clash was noticed would show up as lost memory.
    const size_t free = FreeMemory();
    // The test module already defines counter, so the appended line makes a second definition of
    // the same name.
    const std::string twice = std::string(TestModule) + ".global .u32 counter;\n";
    EXPECT_EQ(sg::cuModuleLoadData(&module, twice.c_str()), CUDA_ERROR_INVALID_IMAGE);
    const std::string entryTwice = std::string(TestModule) + ".visible .entry Unimplemented() { ret; }\n";
    EXPECT_EQ(sg::cuModuleLoadData(&module, entryTwice.c_str()), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(FreeMemory(), free);  // nothing of the refused modules stays behind
    CUfunction function = nullptr;
    EXPECT_EQ(sg::cuModuleGetFunction(&function, mModule, "NoSuchKernel"), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(Query("modules"), 1);
}

TEST_F(Launch, LoadWithOptionsFillsTheLogs) {
    char info[256] = "x", error[256] = "x";
    // The options and the values below are parallel arrays: the value at each index belongs to the
    // option at that index.
    CUjit_option options[] = {CU_JIT_INFO_LOG_BUFFER,  CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES,
                              CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES,
                              CU_JIT_WALL_TIME,        CU_JIT_MAX_REGISTERS};
    // A size travels as a number inside the pointer-sized slot, not as a pointer to a number. The
    // array must be writable because the driver puts results back into it.
    void* values[] = {info,    reinterpret_cast<void*>(sizeof info), error, reinterpret_cast<void*>(sizeof error),
                      nullptr, reinterpret_cast<void*>(32)};
    CUmodule module = nullptr;
    EXPECT_EQ(sg::cuModuleLoadDataEx(&module, "garbage", 6, options, values), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_GT(std::strlen(error), 0u);
    // On return the size slot holds the length of the log text without its terminator, no longer
    // the buffer's capacity.
    EXPECT_EQ(reinterpret_cast<size_t>(values[3]), std::strlen(error));
    EXPECT_EQ(sg::cuModuleLoadDataEx(&module, TestModule, 0, nullptr, nullptr), CUDA_SUCCESS);
    // Null arrays are fine with a count of zero, as in the call above, but a count of one promises
    // an entry that is not there.
    EXPECT_EQ(sg::cuModuleLoadDataEx(&module, TestModule, 1, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
    CUjit_option unknown[] = {static_cast<CUjit_option>(99)};
    void* unknownValue[] = {nullptr};
    EXPECT_EQ(sg::cuModuleLoadDataEx(&module, TestModule, 1, unknown, unknownValue), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Launch, GlobalsLiveInDeviceMemory) {
    CUdeviceptr address = 0;
    size_t bytes = 0;
    ASSERT_EQ(sg::cuModuleGetGlobal(&address, &bytes, mModule, "table"), CUDA_SUCCESS);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(address % 8, 0u);
    unsigned char zero[24];
    // Filled with ones first, so that a copy that wrote nothing could not pass for zeros read from
    // the device.
    std::memset(zero, 1, sizeof zero);
    ASSERT_EQ(sg::cuMemcpyDtoH(zero, address, 24), CUDA_SUCCESS);
    EXPECT_EQ(zero[0] | zero[23], 0);
    // Overwrites exactly the table's 24 bytes. The counter read afterwards must still be 7, so the
    // two globals may not overlap.
    ASSERT_EQ(sg::cuMemsetD8(address, 3, 24), CUDA_SUCCESS);
    // The size is an optional result: null is passed for it here.
    ASSERT_EQ(sg::cuModuleGetGlobal_v2(&address, nullptr, mModule, "counter"), CUDA_SUCCESS);
    unsigned counter = 0;
    ASSERT_EQ(sg::cuMemcpyDtoH(&counter, address, sizeof counter), CUDA_SUCCESS);
    EXPECT_EQ(counter, 7u);
    EXPECT_EQ(sg::cuModuleGetGlobal(&address, &bytes, mModule, "missing"), CUDA_ERROR_NOT_FOUND);
    CUdeviceptr base = 0;
    // A global counts as an allocation of its own, whose base is the global's address. Unloading
    // the module ends that allocation, so the same query then fails.
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, &bytes, address), CUDA_SUCCESS);
    EXPECT_EQ(base, address);
    ASSERT_EQ(sg::cuModuleUnload(mModule), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuMemGetAddressRange(&base, &bytes, address), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Launch, FunctionsAnswerTheirAttributes) {
    const CUfunction other = Function(mModule, "Unimplemented");
    // Unimplemented is the entry with limits of its own, 128 threads and 1024 static shared bytes.
    // The PTX version is the major number times ten plus the minor: 7 * 10 + 0 = 70.
    const std::pair<CUfunction_attribute, int> expected[] = {
        {CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 128},
        {CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, 1024},
        {CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES, 0},
        {CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES, 0},
        {CU_FUNC_ATTRIBUTE_PTX_VERSION, 70},
        {CU_FUNC_ATTRIBUTE_BINARY_VERSION, 86},
    };
    for (const auto& [attribute, value] : expected) {
        // Starts at -1, which none of the expected answers equals, so an answer that was never
        // written fails the comparison.
        int answer = -1;
        ASSERT_EQ(sg::cuFuncGetAttribute(&answer, attribute, other), CUDA_SUCCESS) << attribute;
        EXPECT_EQ(answer, value) << attribute;
    }
    int answer = 0;
    EXPECT_EQ(sg::cuFuncGetAttribute(&answer, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, mKernel), CUDA_SUCCESS);
    // This kernel answers the general limit of 1024 threads, the same one that the shape test
    // meets with 1025.
    EXPECT_EQ(answer, 1024);
    EXPECT_EQ(sg::cuFuncGetAttribute(&answer, CU_FUNC_ATTRIBUTE_NUM_REGS, mKernel), CUDA_SUCCESS);
    EXPECT_GT(answer, 0);
    EXPECT_EQ(sg::cuFuncGetAttribute(&answer, static_cast<CUfunction_attribute>(16), mKernel),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuFuncGetAttribute(&answer, CU_FUNC_ATTRIBUTE_NUM_REGS, nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuFuncSetCacheConfig(mKernel, CU_FUNC_CACHE_PREFER_L1), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuFuncSetCacheConfig(mKernel, static_cast<CUfunc_cache>(4)), CUDA_ERROR_INVALID_VALUE);
}

// One launch shape: the number of blocks along each axis, the threads per block along each axis,
// the dynamic shared bytes per block, and the result the launch must give.
struct ShapeCase {
    unsigned grid[3];
    unsigned block[3];
    unsigned shared;
    CUresult expected;
};

TEST_F(Launch, ShapesBeyondTheLimitsAreRefused) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    unsigned count = 0;  // nothing to read: only the shape matters here
    void* arguments[] = {&block, &count};
    // The rows sit on or just past a limit. A grid may have 2147483647 blocks in x but fewer than
    // 65536 in y and z; a block at most 1024 threads in x and 64 in z. The product counts as well:
    // 64 x 32 is 2048 threads, refused although each axis alone would fit. Shared memory ends at
    // 48 KiB, 49152 bytes.
    const ShapeCase cases[] = {
        {{1, 1, 1}, {256, 1, 1}, 0, CUDA_SUCCESS},
        {{2147483647, 1, 1}, {1, 1, 1}, 0, CUDA_SUCCESS},
        {{0, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {1, 0, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 65536, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 65536}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {1025, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {64, 32, 1}, 0, CUDA_ERROR_INVALID_VALUE},
        {{1, 1, 1}, {32, 32, 1}, 49152, CUDA_SUCCESS},
        {{1, 1, 1}, {32, 32, 1}, 49153, CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sg::cuLaunchKernel(mKernel, c.grid[0], c.grid[1], c.grid[2], c.block[0], c.block[1], c.block[2],
                                     c.shared, nullptr, arguments, nullptr),
                  c.expected)
            << c.grid[0] << "x" << c.grid[1] << "x" << c.grid[2] << " / " << c.block[0] << "x" << c.block[1] << "x"
            << c.block[2] << " shared " << c.shared;
    }
    // The entry's own limit of 128 threads, and its static shared memory.
    const CUfunction limited = Function(mModule, "Unimplemented");
    unsigned value = 1;
    void* one[] = {&value};
    // Exceeding the entry's own limit gives a different code than exceeding the device's: 129
    // threads would be fine for a kernel without that limit.
    EXPECT_EQ(sg::cuLaunchKernel(limited, 1, 1, 1, 129, 1, 1, 0, nullptr, one, nullptr),
              CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    // 128 threads are allowed, so only the memory is at fault: 49152 dynamic bytes plus the
    // entry's 1024 static ones make 50176, over the 49152 that another kernel was just granted in
    // full.
    EXPECT_EQ(sg::cuLaunchKernel(limited, 1, 1, 1, 128, 1, 1, 48 * 1024, nullptr, one, nullptr),
              CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Launch, ArgumentsAreCheckedAgainstTheEntry) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, MiB), CUDA_SUCCESS);
    unsigned count = 16;
    void* arguments[] = {&block, &count};
    // The array is there but its second entry is null, so each argument pointer has to be checked
    // and not just the array.
    void* missing[] = {&block, nullptr};
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 1, 1, 1, 0, nullptr, missing, nullptr), CUDA_ERROR_INVALID_VALUE);
    // The packed form: a buffer laid out as the entry declares its parameters.
    struct {
        // The address lies at offset 0 and the count at offset 8, as in the entry's parameter
        // list. They need 12 bytes; the structure has 16 because of its tail padding, and the
        // larger size is accepted.
        CUdeviceptr block;
        unsigned count;
    } packed{block, 16};
    size_t size = sizeof packed;
    // A list of key and value pairs ended by null: key 1 gives the buffer, key 2 a pointer to its
    // size. Since the size is read through that pointer, changing the variable below changes what
    // this same list says.
    void* extra[] = {reinterpret_cast<void*>(1), &packed, reinterpret_cast<void*>(2), &size, nullptr};
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 16, 1, 1, 0, nullptr, nullptr, extra), CUDA_SUCCESS);
    // The two ways to pass arguments exclude each other, even when both describe the same values.
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 16, 1, 1, 0, nullptr, arguments, extra), CUDA_ERROR_INVALID_VALUE);
    // Four bytes cannot hold the 12 that the parameters take.
    size = 4;
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 16, 1, 1, 0, nullptr, nullptr, extra), CUDA_ERROR_INVALID_VALUE);
    // Handles and the context.
    EXPECT_EQ(sg::cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, arguments, nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 1, 1, 1, 0, reinterpret_cast<CUstream>(0x99), arguments, nullptr),
              CUDA_ERROR_INVALID_HANDLE);
    // Leaves no context current. The kernel and arguments are the ones accepted before, so only
    // the missing context can cause the refusal.
    ASSERT_EQ(sg::cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuLaunchKernel(mKernel, 1, 1, 1, 1, 1, 1, 0, nullptr, arguments, nullptr),
              CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Launch, LaunchFailsOutsideMemory) {
    unsigned value = 1;
    void* one[] = {&value};
    // A kernel without a host implementation runs on the interpreter.
    EXPECT_EQ(sg::cuLaunchKernel(Function(mModule, "Unimplemented"), 1, 1, 1, 1, 1, 1, 0, nullptr, one, nullptr),
              CUDA_SUCCESS);
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 4096), CUDA_SUCCESS);
    // 4096 bytes hold 256 elements. A single item would read just the first one, yet the launch
    // fails: the check covers the whole count that is passed, not the elements the items happen to
    // reach.
    EXPECT_EQ(LaunchDram(mKernel, block, 257, 1, 1), CUDA_ERROR_LAUNCH_FAILED);    // one element too many
    EXPECT_EQ(LaunchDram(mKernel, block + 8, 1, 1, 1), CUDA_ERROR_LAUNCH_FAILED);  // misaligned
    EXPECT_EQ(LaunchDram(mKernel, 4096, 1, 1, 1), CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(LaunchDram(mKernel, block, 256, 1, 1), CUDA_SUCCESS);
    // With a count of zero even a null address is accepted.
    EXPECT_EQ(LaunchDram(mKernel, 0, 0, 1, 1), CUDA_SUCCESS);  // nothing to read
    // Only the launch over 256 elements with one item read anything, 16 bytes. The refused
    // launches left the counter alone.
    EXPECT_EQ(Query("kernel_bytes_read"), 16);
}

// Each launch's check looks at the blocks as they are when it is made.
TEST_F(Launch, LaunchesSeeBlocksAllocatedAndFreedSinceTheLastOne) {
    CUdeviceptr first = 0, second = 0;
    ASSERT_EQ(sg::cuMemAlloc(&first, 4096), CUDA_SUCCESS);
    EXPECT_EQ(LaunchDram(mKernel, first, 256, 1, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&second, 4096), CUDA_SUCCESS);
    EXPECT_EQ(LaunchDram(mKernel, second, 256, 1, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemFree(first), CUDA_SUCCESS);
    // The freed block is refused, but the failure does not stick to the context: the next launch
    // and the synchronisation succeed.
    EXPECT_EQ(LaunchDram(mKernel, first, 256, 1, 256), CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(LaunchDram(mKernel, second, 256, 1, 256), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
}

TEST_F(Launch, KernelReadsSixteenBytesPerItemAndLeavesTheBlockAlone) {
    constexpr unsigned count = 65536;  // 1 MiB of elements
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, count * 16), CUDA_SUCCESS);
    std::vector<unsigned> pattern(count * 4), after(count * 4);
    // Each word gets a different value, so a word changed or moved by the kernel would show in the
    // comparison.
    std::iota(pattern.begin(), pattern.end(), 7u);
    ASSERT_EQ(sg::cuMemcpyHtoD(block, pattern.data(), count * 16), CUDA_SUCCESS);
    // 3.5 passes over the block: 896 blocks of 256 items.
    ASSERT_EQ(LaunchDram(mKernel, block, count, 896, 256), CUDA_SUCCESS);
    // The launch has to finish before the counters and the block are read.
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    // 896 * 256 = 229376 items of 16 bytes, 3670016 bytes. Items past the 65536th start over at
    // the block's beginning, and rereads count again.
    EXPECT_EQ(Query("kernel_bytes_read"), 896LL * 256 * 16);
    EXPECT_EQ(Query("kernel_launches"), 1);
    ASSERT_EQ(sg::cuMemcpyDtoH(after.data(), block, count * 16), CUDA_SUCCESS);
    EXPECT_EQ(after, pattern);
}

TEST_F(Launch, SlowRegionCoversTheBytesReadInIt) {
    // The first allocation sits at the arena's base; context shares and module
    // globals come from its top.
    ASSERT_TRUE(Set("slow_region", "1M:2M:3"));
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 4 * MiB), CUDA_SUCCESS);
    const unsigned count = 4 * MiB / 16;
    // 262144 elements / 256 * 2 = 2048 blocks of 256 items, which is each element twice.
    ASSERT_EQ(LaunchDram(mKernel, block, count, count / 256 * 2, 256), CUDA_SUCCESS);  // two passes
    EXPECT_EQ(Query("kernel_bytes_read"), 2LL * 4 * MiB);
    // The region starts 1 MiB into the block and is 2 MiB long, so each pass over the 4 MiB reads
    // 2 MiB of it.
    EXPECT_EQ(Query("slow_bytes_read"), 2LL * 2 * MiB);
    // Half a pass: the items reach 1 MiB into the slow region.
    ASSERT_EQ(LaunchDram(mKernel, block + MiB, count / 2, count / 256, 128), CUDA_SUCCESS);
    // The launch starts at the region's first byte and runs 1024 * 128 = 131072 items, 2 MiB, all
    // inside the region. The total goes from 4 to 6 MiB.
    EXPECT_EQ(Query("slow_bytes_read"), 4LL * MiB + 2 * MiB);
    // A block beyond the region, and no region at all.
    ASSERT_EQ(LaunchDram(mKernel, block + 3 * MiB, MiB / 16, MiB / 16 / 256, 256), CUDA_SUCCESS);
    ASSERT_TRUE(Set("slow_region", ""));
    ASSERT_EQ(LaunchDram(mKernel, block, count, count / 256, 256), CUDA_SUCCESS);
    // Still 6 MiB: neither of the last two launches added to it, although the second read the
    // whole block.
    EXPECT_EQ(Query("slow_bytes_read"), 6LL * MiB);
}

}  // namespace
