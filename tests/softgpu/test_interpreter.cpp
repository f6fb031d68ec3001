// The PTX interpreter's contract at the driver interface: faults of running
// kernels and what the context does after them, instructions refused when a
// module loads, and lanes of a warp that part and meet again.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "device_test.h"
#include "stream_gate.h"

namespace {

// Runs small PTX kernels through the driver calls and checks which result code comes back. The
// fixture makes a context and loads the module below into it, and the tests launch its entries by
// name as a single block of threads. A fault does not show in the launch that causes it, which is
// expected to succeed, but in the synchronize after it. Because the fault then sticks to the
// context, a test expects one at its end or goes on in a new context. Two parameterized suites
// repeat this pattern, one varying the address a kernel touches, the other changing the memory
// between two launches.
constexpr const char* kFaultModule = R"(
.version 7.0
.target sm_75
.address_size 64

// Stores the thread index at address + offset (bytes) for every thread.
.visible .entry StoreAt(.param .u64 address, .param .u64 offset)
{
    .reg .b32 %r<2>;
    .reg .b64 %rd<4>;
    ld.param.u64 %rd1, [address];
    ld.param.u64 %rd2, [offset];
    add.s64 %rd3, %rd1, %rd2;
    mov.u32 %r1, %tid.x;
    st.global.u32 [%rd3], %r1;
    ret;
}

// Writes shared memory at a byte offset given as a parameter.
.visible .entry SharedAt(.param .u32 offset)
{
    .reg .b32 %r<3>;
    .shared .align 4 .b8 buffer[64];
    ld.param.u32 %r1, [offset];
    mov.u32 %r2, buffer;
    add.s32 %r2, %r2, %r1;
    st.shared.u32 [%r2], %r1;
    ret;
}

// Reads a local array at an index given as a parameter.
.visible .entry LocalAt(.param .u32 index, .param .u64 out)
{
    .reg .b32 %r<3>;
    .reg .b64 %rd<5>;
    .local .align 4 .b8 depot[16];
    ld.param.u32 %r1, [index];
    mov.u64 %rd1, depot;
    mul.wide.u32 %rd2, %r1, 4;
    add.s64 %rd3, %rd1, %rd2;
    ld.local.u32 %r2, [%rd3];
    ld.param.u64 %rd4, [out];
    st.global.u32 [%rd4], %r2;
    ret;
}

// Lanes part on their parity, each half votes inside its branch, and after the
// branches meet one ballot of the whole warp is stored: the join must have
// brought every lane back.
.visible .entry PartAndMeet(.param .u64 out)
{
    .reg .pred %p<3>;
    .reg .b32 %r<8>;
    .reg .b64 %rd<4>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %laneid;
    and.b32 %r2, %r1, 1;
    setp.eq.u32 %p1, %r2, 0;
    @%p1 bra $even;
    activemask.b32 %r3;
    bra.uni $join;
$even:
    activemask.b32 %r3;
    setp.lt.u32 %p2, %r1, 8;
    @%p2 bra $join;
    add.u32 %r3, %r3, 1;
$join:
    setp.ne.u32 %p2, %r1, 99;
    vote.sync.ballot.b32 %r4, %p2, -1;
    mul.wide.u32 %rd2, %r1, 8;
    add.s64 %rd3, %rd1, %rd2;
    st.global.v2.u32 [%rd3], {%r3, %r4};
    ret;
}

// Forms older compilers emit: a negative displacement written +-, and warp
// shuffles and votes without .sync. Each lane stores its right neighbour's
// word (itself for the last lane) and the ballot of odd words.
.visible .entry OlderForms(.param .u64 data)
{
    .reg .pred %p<2>;
    .reg .b32 %r<6>;
    .reg .b64 %rd<5>;
    ld.param.u64 %rd1, [data];
    mov.u32 %r1, %laneid;
    mul.wide.u32 %rd2, %r1, 4;
    add.s64 %rd3, %rd1, %rd2;
    add.s64 %rd4, %rd3, 4;
    ld.global.u32 %r2, [%rd4+-4];
    shfl.down.b32 %r3, %r2, 1, 31;
    and.b32 %r4, %r2, 1;
    setp.eq.u32 %p1, %r4, 1;
    vote.ballot.b32 %r5, %p1;
    st.global.v2.u32 [%rd1+128], {%r5, %r5};
    st.global.u32 [%rd3+256], %r3;
    ret;
}
)";

// Gives each test a context of its own with the kernels already loaded, so a fault left behind by
// one test cannot decide the result of the next.
class Interpreter : public DeviceTest {
protected:
    // The context has to exist before the load, because a module is loaded into the current
    // context. A failed assertion here keeps the test body from running with a null module.
    void SetUp() override {
        DeviceTest::SetUp();
        mContext = WithContext();
        ASSERT_EQ(sg::cuModuleLoadData(&mModule, kFaultModule), CUDA_SUCCESS);
    }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. A failed lookup marks the test as failed and hands back whatever
    // the handle then holds, null at first.
    CUfunction Function(const char* name) {
        CUfunction function = nullptr;
        EXPECT_EQ(sg::cuModuleGetFunction(&function, mModule, name), CUDA_SUCCESS);
        return function;
    }

    // Launches one block of `threads` by 1 by 1 with no extra shared memory, on the null stream
    // unless another is given. The vector holds pointers to the argument values, in the order of
    // the entry's parameters, so the variables behind them must be alive during the call.
    CUresult Run(const char* name, std::vector<void*> arguments, unsigned threads = 1, CUstream stream = nullptr) {
        return sg::cuLaunchKernel(Function(name), 1, 1, 1, threads, 1, 1, 0, stream, arguments.data(), nullptr);
    }

    // These members are protected, so the case tables at namespace scope cannot name them and
    // spell 700 and 716 as literals. A change here has to be made there too.
    static constexpr CUresult IllegalAddress = 700;
    static constexpr CUresult MisalignedAddress = 716;
    static constexpr CUresult InvalidPtx = 218;

    CUcontext mContext = nullptr;
    CUmodule mModule = nullptr;
};

TEST_F(Interpreter, StoresInsideAnAllocationLand) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 256), CUDA_SUCCESS);
    // The word covers bytes 252 to 255 of a 256-byte block, so the store ends exactly at the
    // boundary.
    unsigned long long offset = 252;  // the last word
    ASSERT_EQ(Run("StoreAt", {&block, &offset}), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    // Starts at a value the kernel does not store, so the 0 seen below must have come from the
    // copy. The single thread has index 0 and stores that.
    unsigned value = 99;
    ASSERT_EQ(sg::cuMemcpyDtoH(&value, block + offset, 4), CUDA_SUCCESS);
    EXPECT_EQ(value, 0u);
    // New memory could hold a zero by itself, so the counter is the evidence that lanes really
    // executed.
    EXPECT_GT(Query("lane_instructions"), 0);
}

// An access outside the allocations fails the launch, and the context answers
// every later call with the error until it is destroyed.
TEST_F(Interpreter, IllegalAddressIsStickyUntilTheContextIsDestroyed) {
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 256), CUDA_SUCCESS);
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    // Looked up before the fault, because the same lookup fails once the context is in error. The
    // launch further down needs a handle that was obtained in time.
    const CUfunction store = Function("StoreAt");
    unsigned long long offset = 256;  // one past the end
    void* arguments[] = {&block, &offset};
    // Thirty-two threads store to the same bad address, yet the checks below expect a single fault
    // to be counted for the launch.
    ASSERT_EQ(sg::cuLaunchKernel(store, 1, 1, 1, 32, 1, 1, 0, stream, arguments, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuStreamSynchronize(stream), IllegalAddress);
    EXPECT_EQ(Query("kernel_faults"), 1);
    // The address reported is the one the kernel computed, block + 256, and not the start of the
    // nearest block.
    EXPECT_EQ(static_cast<CUdeviceptr>(Query("fault_address")), block + offset);
    CUdeviceptr other = 0;
    EXPECT_EQ(sg::cuMemAlloc(&other, 256), IllegalAddress);
    EXPECT_EQ(sg::cuCtxSynchronize(), IllegalAddress);
    // Offset 0 is a legal address, so this launch can be refused only for the state of the
    // context. Here the launch call itself returns the error, unlike the first one, which was
    // accepted and failed later.
    offset = 0;
    EXPECT_EQ(sg::cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, arguments, nullptr), IllegalAddress);
    CUfunction again = nullptr;
    EXPECT_EQ(sg::cuModuleGetFunction(&again, mModule, "StoreAt"), IllegalAddress);
    int count = 0;
    EXPECT_EQ(sg::cuDeviceGetCount(&count), CUDA_SUCCESS);  // the device itself still answers
    ASSERT_EQ(sg::cuCtxDestroy(mContext), CUDA_SUCCESS);
    // Recovery needs a new context; the allocation below succeeds in it although the same call
    // failed in the old one.
    CUcontext fresh = WithContext();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(sg::cuMemAlloc(&other, 256), CUDA_SUCCESS);
}

// One access and the result it must give. The parameter is a byte offset for StoreAt and SharedAt,
// but an index of 4-byte words for LocalAt.
struct FaultCase {
    const char* name;
    const char* kernel;
    long long parameter;
    CUresult result;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FaultCase& value, std::ostream* out) { *out << value.name; }

// Adds the parameter through WithParamInterface, since the fixture already derives from
// ::testing::Test and TestWithParam would bring in a second copy of it.
class InterpreterFaults : public Interpreter, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InterpreterFaults, FailTheLaunch) {
    const FaultCase& c = GetParam();
    CUdeviceptr block = 0;
    ASSERT_EQ(sg::cuMemAlloc(&block, 256), CUDA_SUCCESS);
    // The argument array takes pointers to non-const data, hence the copy. SharedAt and LocalAt
    // declare a 32-bit parameter and read the low four bytes of this value on a little-endian
    // host.
    long long parameter = c.parameter;
    std::vector<void*> arguments;
    // The order follows each entry's parameter list. LocalAt gets the block as its output, so its
    // final store is legal and the local read alone decides the result.
    if (std::string(c.kernel) == "StoreAt")
        arguments = {&block, &parameter};
    else if (std::string(c.kernel) == "LocalAt")
        arguments = {&parameter, &block};
    else
        arguments = {&parameter};
    ASSERT_EQ(Run(c.kernel, arguments), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), c.result);
}

// The cases sit on both sides of a boundary. The shared buffer has 64 bytes, so offset 60 is its
// last word and 64 the first outside; the local array has 16 bytes, so index 3 reads bytes 12 to
// 15 and index 4 starts at 16. Offset 2 lies inside the block, which leaves alignment as its
// single fault.
INSTANTIATE_TEST_SUITE_P(Accesses, InterpreterFaults,
                         ::testing::Values(FaultCase{"GlobalBeforeTheBlock", "StoreAt", -4, 700},
                                           FaultCase{"GlobalMisaligned", "StoreAt", 2, 716},
                                           FaultCase{"GlobalInside", "StoreAt", 128, CUDA_SUCCESS},
                                           FaultCase{"SharedInside", "SharedAt", 60, CUDA_SUCCESS},
                                           FaultCase{"SharedPastTheEnd", "SharedAt", 64, 700},
                                           FaultCase{"LocalInside", "LocalAt", 3, CUDA_SUCCESS},
                                           FaultCase{"LocalPastTheEnd", "LocalAt", 4, 700}),
                         [](const auto& test) { return std::string(test.param.name); });

// A launch sees what the context may touch as it is when the launch is made,
// however recently a launch before it looked.
struct MapChange {
    const char* name;
    // Changes the memory after look() has launched a kernel; returns where
    // StoreAt then writes.
    CUdeviceptr (*change)(const std::function<void()>& look);
    // What synchronize returns after the launch that follows the change, not what the change
    // itself returns.
    CUresult result;
};

void PrintTo(const MapChange& value, std::ostream* out) { *out << value.name; }

class InterpreterMapChanges : public Interpreter, public ::testing::WithParamInterface<MapChange> {};

TEST_P(InterpreterMapChanges, ReachTheNextLaunch) {
    // The looking launches write here and not to the memory under change, so they succeed whatever
    // the case does to its own block.
    CUdeviceptr anchor = 0;
    ASSERT_EQ(sg::cuMemAlloc(&anchor, 256), CUDA_SUCCESS);
    unsigned long long offset = 0;
    const auto look = [&] {
        ASSERT_EQ(Run("StoreAt", {&anchor, &offset}), CUDA_SUCCESS);
        ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    };
    // Each case decides whether its setup comes before or after look(), and so what the context
    // knew at the first launch.
    CUdeviceptr target = GetParam().change(look);
    // An assertion that fails inside the lambda leaves only the lambda, so the test has to ask for
    // it and stop here.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(target, 0u);
    ASSERT_EQ(Run("StoreAt", {&target, &offset}), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), GetParam().result);
}

// Page-locked host memory that the cases register; the device keeps no
// registration past a reset.
alignas(4096) unsigned char hostPage[4096];

size_t Granularity() { return static_cast<size_t>(sg::softgpuQuery("granularity")); }

// Sets the access of device 0 over exactly one granule, so base must be the start of a mapping
// made by MapGranule.
CUresult SetAccess(CUdeviceptr base, CUmemAccess_flags flags) {
    const CUmemAccessDesc access{{CU_MEM_LOCATION_TYPE_DEVICE, 0}, flags};
    return sg::cuMemSetAccess(base, Granularity(), &access, 1);
}

// A mapping of one granule, with the access given; 0 when it cannot be made.
CUdeviceptr MapGranule(CUmemAccess_flags flags) {
    CUmemAllocationProp prop{};
    prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location = {CU_MEM_LOCATION_TYPE_DEVICE, 0};
    const size_t granularity = Granularity();
    CUdeviceptr base = 0;
    CUmemGenericAllocationHandle physical = 0;
    // The order matters: the map call needs both the reserved address range and the physical
    // allocation, and the short circuit stops at the first step that fails.
    if (sg::cuMemAddressReserve(&base, granularity, 0, 0, 0) != CUDA_SUCCESS ||
        sg::cuMemCreate(&physical, granularity, &prop, 0) != CUDA_SUCCESS ||
        sg::cuMemMap(base, granularity, 0, physical, 0) != CUDA_SUCCESS)
        return 0;
    // A new mapping has no access until some is set, so PROT_NONE needs no call.
    if (flags != CU_MEM_ACCESS_FLAGS_PROT_NONE && SetAccess(base, flags) != CUDA_SUCCESS) return 0;
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Memory, InterpreterMapChanges,
    ::testing::Values(MapChange{"NewAllocation",
                                [](const std::function<void()>& look) {
                                    // Launching first means that a map kept from that launch
                                    // cannot contain the block allocated next.
                                    look();
                                    CUdeviceptr block = 0;
                                    return sg::cuMemAlloc(&block, 256) == CUDA_SUCCESS ? block : 0;
                                },
                                CUDA_SUCCESS},
                      MapChange{"FreedAllocation",
                                [](const std::function<void()>& look) {
                                    CUdeviceptr block = 0;
                                    // The lambda declares no return type, so its return statements
                                    // must agree on one. A plain 0 here would be an int and not
                                    // compile beside the CUdeviceptr below.
                                    if (sg::cuMemAlloc(&block, 256) != CUDA_SUCCESS) return CUdeviceptr{0};
                                    // The block is still allocated at this launch, so a map kept
                                    // from it would wrongly let the later store through.
                                    look();
                                    return sg::cuMemFree(block) == CUDA_SUCCESS ? block : 0;
                                },
                                700},
                      MapChange{"RegisteredHostMemory",
                                [](const std::function<void()>& look) {
                                    look();
                                    // The page's own host address serves as the device address the
                                    // kernel stores to.
                                    return sg::cuMemHostRegister(hostPage, sizeof hostPage, 0) == CUDA_SUCCESS
                                               ? reinterpret_cast<CUdeviceptr>(hostPage)
                                               : 0;
                                },
                                CUDA_SUCCESS},
                      MapChange{"UnregisteredHostMemory",
                                [](const std::function<void()>& look) {
                                    if (sg::cuMemHostRegister(hostPage, sizeof hostPage, 0) != CUDA_SUCCESS)
                                        return CUdeviceptr{0};
                                    look();
                                    return sg::cuMemHostUnregister(hostPage) == CUDA_SUCCESS
                                               ? reinterpret_cast<CUdeviceptr>(hostPage)
                                               : 0;
                                },
                                700},
                      MapChange{"MappingGivenAccess",
                                [](const std::function<void()>& look) {
                                    // The mapping exists before the first launch but without
                                    // access, so the change under test is the access alone. A
                                    // failed mapping gives 0, which the test of base below passes
                                    // on.
                                    const CUdeviceptr base = MapGranule(CU_MEM_ACCESS_FLAGS_PROT_NONE);
                                    look();
                                    return base && SetAccess(base, CU_MEM_ACCESS_FLAGS_PROT_READWRITE) == CUDA_SUCCESS
                                               ? base
                                               : 0;
                                },
                                CUDA_SUCCESS},
                      MapChange{"MappingMadeReadOnly",
                                [](const std::function<void()>& look) {
                                    const CUdeviceptr base = MapGranule(CU_MEM_ACCESS_FLAGS_PROT_READWRITE);
                                    look();
                                    // The address stays mapped and readable; the store must fail
                                    // because writing is no longer allowed.
                                    return base && SetAccess(base, CU_MEM_ACCESS_FLAGS_PROT_READ) == CUDA_SUCCESS ? base
                                                                                                                  : 0;
                                },
                                700}),
    [](const auto& test) { return std::string(test.param.name); });

// A launch still queued keeps the map it was made with; blocks allocated
// and freed meanwhile reach the launches after it, and not that one.
TEST_F(Interpreter, AQueuedLaunchKeepsItsMapWhileBlocksComeAndGo) {
    CUdeviceptr first = 0, gone = 0;
    ASSERT_EQ(sg::cuMemAlloc(&first, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemAlloc(&gone, 256), CUDA_SUCCESS);
    unsigned long long offset = 0;
    ASSERT_EQ(Run("StoreAt", {&first, &offset}), CUDA_SUCCESS);  // the context keeps a map now
    // A non-blocking stream is needed because the null stream would otherwise wait for the held
    // work, and the launch on it could not run first.
    CUstream stream = nullptr;
    ASSERT_EQ(sg::cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    Gate gate;
    // Occupies the stream until the gate opens, so the launch behind it stays queued while blocks
    // come and go.
    ASSERT_EQ(sg::cuLaunchHostFunc(stream, Gate::Hold, &gate), CUDA_SUCCESS);
    ASSERT_EQ(Run("StoreAt", {&first, &offset}, 1, stream), CUDA_SUCCESS);
    CUdeviceptr added = 0;
    // Allocated before `gone` is freed, so it cannot be given that block's addresses. If it were,
    // the last store of the test would be legal and no fault would appear.
    ASSERT_EQ(sg::cuMemAlloc(&added, 256), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemFree(gone), CUDA_SUCCESS);
    // The null stream does not wait for a non-blocking one: this runs first.
    ASSERT_EQ(Run("StoreAt", {&added, &offset}), CUDA_SUCCESS);
    // Has to come before the synchronize, which waits for the held stream as well.
    gate.Open();
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    // The freed block is tried last because its fault puts the context in error for whatever
    // follows.
    ASSERT_EQ(Run("StoreAt", {&gone, &offset}), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuCtxSynchronize(), IllegalAddress);
}

TEST_F(Interpreter, LanesThatPartMeetAgain) {
    CUdeviceptr out = 0;
    // Two words for each of the 32 lanes: the mask seen inside the branch, then the ballot taken
    // after the join.
    ASSERT_EQ(sg::cuMemAlloc(&out, 32 * 8), CUDA_SUCCESS);
    ASSERT_EQ(Run("PartAndMeet", {&out}, 32), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
    std::vector<unsigned> words(64);
    ASSERT_EQ(sg::cuMemcpyDtoH(words.data(), out, 32 * 8), CUDA_SUCCESS);
    for (unsigned lane = 0; lane < 32; ++lane) {
        // Odd lanes run their branch together and see the mask of odd bits, even lanes see the
        // mask of even bits.
        const unsigned half = lane % 2 ? 0xaaaaaaaau : 0x55555555u;
        // Even lanes part a second time: those below 8 jump straight to the join, the others add 1
        // first. Lane 6 stores 0x55555555 and lane 8 stores 0x55555556.
        EXPECT_EQ(words[2 * lane], half + (lane % 2 == 0 && lane >= 8 ? 1 : 0)) << lane;
        // The voted predicate, lane index not equal to 99, holds in all 32 lanes, so a clear bit
        // would mean a lane missing at the join.
        EXPECT_EQ(words[2 * lane + 1], 0xffffffffu) << lane;
    }
}

TEST_F(Interpreter, OlderFormsOfDisplacementsShufflesAndVotes) {
    // Words 0 to 31 are the input, the ballot goes to words 32 and 33 (byte 128), and the shuffled
    // words start at 64 (byte 256).
    std::vector<unsigned> words(96, 0);
    // Gives each lane a different word, so a wrong neighbour shows, and makes the parity
    // alternate, starting odd with 1 in lane 0.
    for (unsigned i = 0; i < 32; ++i) words[i] = i * 3 + 1;
    CUdeviceptr data = 0;
    ASSERT_EQ(sg::cuMemAlloc(&data, words.size() * 4), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyHtoD(data, words.data(), words.size() * 4), CUDA_SUCCESS);
    ASSERT_EQ(Run("OlderForms", {&data}, 32), CUDA_SUCCESS);
    ASSERT_EQ(sg::cuMemcpyDtoH(words.data(), data, words.size() * 4), CUDA_SUCCESS);
    unsigned odd = 0;
    for (unsigned i = 0; i < 32; ++i) odd |= ((i * 3 + 1) & 1u) << i;
    EXPECT_EQ(words[32], odd);
    // Lane 0 receives 4 from lane 1. Lane 31 has no right neighbour and keeps its own 94.
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(words[64 + i], (i == 31 ? i : i + 1) * 3 + 1) << i;
}

// An instruction the interpreter does not run is refused when the module
// loads, with the line in the error log.
TEST_F(Interpreter, UnsupportedInstructionsAreRefusedAtLoad) {
    const std::string module = R"(
.version 7.0
.target sm_75
.address_size 64
.visible .entry Texture(.param .u64 out)
{
    .reg .f32 %f<5>;
    .reg .b64 %rd<2>;
    ld.param.u64 %rd1, [out];
    tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f1, %f2}];
    ret;
}
)";
    // Zeroed, so that it reads as an empty string if nothing is logged.
    char errors[256] = {};
    CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
    // Values pair with options by position. The size is passed as the pointer value itself, not as
    // the address of a variable.
    void* values[] = {errors, reinterpret_cast<void*>(sizeof errors)};
    CUmodule refused = nullptr;
    EXPECT_EQ(sg::cuModuleLoadDataEx(&refused, module.c_str(), 2, options, values), InvalidPtx);
    EXPECT_NE(std::string(errors).find("line 10"), std::string::npos) << errors;
    EXPECT_NE(std::string(errors).find("tex.2d"), std::string::npos) << errors;
    // A register file past what the interpreter gives a warp is refused too.
    const std::string huge =
        ".version 7.0\n.target sm_75\n.address_size 64\n"
        ".visible .entry Huge() { .reg .b32 %r<100000>; ret; }\n";
    // The body is a bare `ret`, so the register count is the one thing to refuse.
    EXPECT_EQ(sg::cuModuleLoadData(&refused, huge.c_str()), InvalidPtx);
    // Neither refused load may leave a module behind.
    EXPECT_EQ(Query("modules"), 1);  // only the fixture's
}

}  // namespace
