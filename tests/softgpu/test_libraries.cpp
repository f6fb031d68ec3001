// Function attributes, launches with attributes, libraries with their
// kernels, and the linker.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device_test.h"

namespace {

// Codes of the current header that the binding's list lacks.
constexpr CUresult NotSupported = CUresult(801);
// The linker's answer both to an input it cannot read and to inputs that clash. Loading a module
// or library from unreadable PTX answers CUDA_ERROR_INVALID_IMAGE instead.
constexpr CUresult InvalidPtx = CUresult(218);

// Store writes its value to device memory, so a test can see that a launch really ran and with
// which arguments. WithShared takes no parameters and declares 1024 bytes of static shared memory,
// which the limits below are reckoned from. The marker gives each loaded copy a global with a
// known start value.
constexpr const char* StoreModule = R"(
.version 7.0
.target sm_52
.address_size 64
.global .align 4 .u32 marker = 5;
.visible .entry Store(
    .param .u64 out,
    .param .u32 value
)
{
    .reg .b64 %rd<2>;
    .reg .b32 %r<2>;
    ld.param.u64 %rd1, [out];
    ld.param.u32 %r1, [value];
    st.global.u32 [%rd1], %r1;
    ret;
}
.visible .entry WithShared()
{
    .shared .align 4 .b8 scratch[1024];
    ret;
}
)";

// Shares no name with StoreModule and asks for a newer version and target, so a joined image shows
// which of the two headers it took over.
constexpr const char* OtherModule = R"(
.version 7.8
.target sm_80
.address_size 64
.visible .entry Other()
{
    ret;
}
)";

}  // namespace

// The fixture for tests that check a launch by its effect: Store runs the kernel and waits, then
// Read fetches the word it wrote. Neither makes a context, so a test has to have one current
// first; some tests leave that until later to check what works without one.
class Libraries : public DeviceTest {
protected:
    // Launches f (a function or a kernel) to store value at out, and waits.
    static CUresult Store(CUfunction f, CUdeviceptr out, unsigned value) {
        // Pointers to the parameters in the order the entry declares them. They point at this
        // method's own copies, which live until it has waited for the launch.
        void* arguments[] = {&out, &value};
        const CUresult result = sg::cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, arguments, nullptr);
        // A refused launch returns its own code at once, so that a successful synchronisation
        // cannot hide it.
        return result != CUDA_SUCCESS ? result : sg::cuCtxSynchronize();
    }
    // Copies one 32-bit word from the device. If the copy fails, the test is marked as failed but
    // goes on, with the value left at 0.
    static unsigned Read(CUdeviceptr address) {
        unsigned value = 0;
        EXPECT_EQ(sg::cuMemcpyDtoH_v2(&value, address, 4), CUDA_SUCCESS);
        return value;
    }
};

TEST_F(Libraries, FunctionAttributesOfTheCurrentHeader) {
    WithContext();
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, StoreModule), CUDA_SUCCESS);
    const CUfunction shared = Function(module, "WithShared");
    // The binary version is the device's, 86, although the module targets sm_52. Of the default 48
    // KiB of shared memory, the entry's static 1024 bytes are taken off, leaving 49152 - 1024 =
    // 48128 for dynamic use. A carveout of -1 means no preference.
    const struct {
        int attribute;
        int value;
    } expected[] = {
        {CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, 1024},
        {CU_FUNC_ATTRIBUTE_PTX_VERSION, 70},
        {CU_FUNC_ATTRIBUTE_BINARY_VERSION, 86},
        {CU_FUNC_ATTRIBUTE_CACHE_MODE_CA, 0},
        {CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 48 * 1024 - 1024},
        {CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, -1},
        {CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH, 0},
        {CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE, 0},
    };
    for (const auto& e : expected) {
        // A start value that is not among the expected ones, not even the -1 of the carveout, so
        // an answer never written is noticed.
        int value = -99;
        ASSERT_EQ(sg::cuFuncGetAttribute(&value, CUfunction_attribute(e.attribute), shared), CUDA_SUCCESS)
            << e.attribute;
        EXPECT_EQ(value, e.value) << e.attribute;
    }
    int value = 0;
    // The MAX constant marks the end of the attributes and is not one itself.
    EXPECT_EQ(sg::cuFuncGetAttribute(&value, CUfunction_attribute(CU_FUNC_ATTRIBUTE_MAX), shared),
              CUDA_ERROR_INVALID_VALUE);

    // More dynamic shared memory than the default share only once asked for.
    const unsigned large = 64 * 1024;
    // 65536 bytes are more than the 48128 still free under the default. The same launch is
    // repeated after the table below has raised the limit.
    EXPECT_EQ(sg::cuLaunchKernel(shared, 1, 1, 1, 32, 1, 1, large, nullptr, nullptr, nullptr),
              CUDA_ERROR_INVALID_VALUE);
    // The rows run in order on the same function, and later checks depend on the accepted ones. At
    // most 101376 bytes can be shared in total, so 101376 - 1024 = 100352 is the largest dynamic
    // size and one more is refused. The carveout is a percentage, so 101 is out of range. Cluster
    // settings get the code for something known but not supported, not the one for a bad value.
    const struct {
        int attribute;
        int value;
        CUresult result;
    } sets[] = {
        {CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 101376 - 1024 + 1, CUDA_ERROR_INVALID_VALUE},
        {CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, -1, CUDA_ERROR_INVALID_VALUE},
        {CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, int(large), CUDA_SUCCESS},
        {CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 101, CUDA_ERROR_INVALID_VALUE},
        {CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 50, CUDA_SUCCESS},
        {CU_FUNC_ATTRIBUTE_NUM_REGS, 8, CUDA_ERROR_INVALID_VALUE},  // read-only
        {CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED, 1, NotSupported},
        {CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH, 2, NotSupported},
    };
    for (const auto& s : sets)
        EXPECT_EQ(sg::cuFuncSetAttribute(shared, CUfunction_attribute(s.attribute), s.value), s.result)
            << s.attribute << " = " << s.value;
    ASSERT_EQ(sg::cuFuncGetAttribute(&value, CUfunction_attribute(CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT),
                                     shared),
              CUDA_SUCCESS);
    EXPECT_EQ(value, 50);
    // Accepted now that the limit is 65536. One byte more is still refused, so the limit is the
    // value that was set and not the device's maximum.
    EXPECT_EQ(sg::cuLaunchKernel(shared, 1, 1, 1, 32, 1, 1, large, nullptr, nullptr, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuLaunchKernel(shared, 1, 1, 1, 32, 1, 1, large + 1, nullptr, nullptr, nullptr),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);

    CUmodule owner = nullptr;
    const char* name = nullptr;
    ASSERT_EQ(sg::cuFuncGetModule(&owner, shared), CUDA_SUCCESS);
    EXPECT_EQ(owner, module);
    ASSERT_EQ(sg::cuFuncGetName(&name, shared), CUDA_SUCCESS);
    EXPECT_STREQ(name, "WithShared");
    // 8 is no function's address, so the handle must be refused before it is used.
    EXPECT_EQ(sg::cuFuncSetAttribute(reinterpret_cast<CUfunction>(8), CUfunction_attribute(9), 0),
              CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Libraries, LaunchesWithAttributes) {
    WithContext();
    CUmodule module = nullptr;
    ASSERT_EQ(sg::cuModuleLoadData(&module, StoreModule), CUDA_SUCCESS);
    const CUfunction store = Function(module, "Store");
    CUdeviceptr out = 0;
    ASSERT_EQ(sg::cuMemAlloc(&out, 4), CUDA_SUCCESS);
    unsigned value = 41;
    void* arguments[] = {&out, &value};
    // The vector is taken by value and the configuration points into it, so the attributes stay
    // alive until the launch call returns. The braces zero the configuration's other fields, which
    // leaves the launch without dynamic shared memory and on the default stream.
    const auto launch = [&](std::vector<CUlaunchAttribute> attributes) {
        CUlaunchConfig config{};
        config.gridDimX = config.gridDimY = config.gridDimZ = 1;
        config.blockDimX = config.blockDimY = config.blockDimZ = 1;
        config.attrs = attributes.data();
        config.numAttrs = static_cast<unsigned>(attributes.size());
        return sg::cuLaunchKernelEx(&config, store, arguments, nullptr);
    };
    // Builds one attribute from its id and a function that fills in the value. The value is zeroed
    // first, so passing none below means an explicit zero: the cooperative attribute is accepted
    // with 0 and refused with 1.
    const auto attribute = [](int id, auto fill) {
        CUlaunchAttribute made{};
        made.id = id;
        fill(made.value);
        return made;
    };
    const auto none = [](CUlaunchAttributeValue&) {};
    // Attributes that ask for nothing special are accepted, such as a cluster of 1 x 1 x 1, while
    // the same id with a real request is not supported. An unknown id such as 99 is a bad value
    // instead.
    const struct {
        CUlaunchAttribute attribute;
        CUresult result;
    } cases[] = {
        {attribute(CU_LAUNCH_ATTRIBUTE_PRIORITY, [](auto& v) { v.priority = -2; }), CUDA_SUCCESS},
        {attribute(CU_LAUNCH_ATTRIBUTE_COOPERATIVE, none), CUDA_SUCCESS},
        {attribute(CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION,
                   [](auto& v) {
                       v.clusterDim = {1, 1, 1};
                   }),
         CUDA_SUCCESS},
        {attribute(CU_LAUNCH_ATTRIBUTE_COOPERATIVE, [](auto& v) { v.cooperative = 1; }), NotSupported},
        {attribute(CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION,
                   [](auto& v) {
                       v.clusterDim = {2, 1, 1};
                   }),
         NotSupported},
        {attribute(CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_EVENT, none), NotSupported},
        {attribute(99, none), CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        // A new value for each case, 42 for the first, so a word left by an earlier launch cannot
        // pass for the result of this one.
        value += 1;
        EXPECT_EQ(launch({c.attribute}), c.result) << c.attribute.id;
        ASSERT_EQ(sg::cuCtxSynchronize(), CUDA_SUCCESS);
        // Only an accepted launch has to have stored its value.
        if (c.result == CUDA_SUCCESS) {
            EXPECT_EQ(Read(out), value) << c.attribute.id;
        }
    }
    EXPECT_EQ(sg::cuLaunchKernelEx(nullptr, store, arguments, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Libraries, AKernelRunsInEachContextFromItsOwnModule) {
    CUlibrary library = nullptr;
    // No context needed to load.
    ASSERT_EQ(sg::cuLibraryLoadData(&library, StoreModule, nullptr, nullptr, 0, nullptr, nullptr, 0), CUDA_SUCCESS);
    CUkernel kernel = nullptr;
    ASSERT_EQ(sg::cuLibraryGetKernel(&kernel, library, "Store"), CUDA_SUCCESS);
    CUkernel missing = nullptr;
    EXPECT_EQ(sg::cuLibraryGetKernel(&missing, library, "Nothing"), CUDA_ERROR_NOT_FOUND);
    unsigned count = 0;
    ASSERT_EQ(sg::cuLibraryGetKernelCount(&count, library), CUDA_SUCCESS);
    // The module's two entries, Store and WithShared. The enumeration below gives them in the
    // order of the text, so the first is the kernel that was found by name.
    EXPECT_EQ(count, 2u);
    std::vector<CUkernel> all(count);
    ASSERT_EQ(sg::cuLibraryEnumerateKernels(all.data(), count, library), CUDA_SUCCESS);
    EXPECT_EQ(all.front(), kernel);
    const char* name = nullptr;
    ASSERT_EQ(sg::cuKernelGetName(&name, all.back()), CUDA_SUCCESS);
    EXPECT_STREQ(name, "WithShared");
    CUfunction function = nullptr;
    // Loading and naming work without a context, but a function belongs to one, so this lookup
    // needs a current context.
    EXPECT_EQ(sg::cuKernelGetFunction(&function, kernel), CUDA_ERROR_INVALID_CONTEXT);
    // Set before any context has it: applies where it loads.
    ASSERT_EQ(sg::cuKernelSetAttribute(CUfunction_attribute(CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT), 25,
                                       kernel, 0),
              CUDA_SUCCESS);
    EXPECT_EQ(sg::cuKernelSetAttribute(CUfunction_attribute(CU_FUNC_ATTRIBUTE_NUM_REGS), 1, kernel, 0),
              CUDA_ERROR_INVALID_VALUE);
    // The last argument is the device's number, and there is no device 7.
    EXPECT_EQ(sg::cuKernelSetAttribute(CUfunction_attribute(9), 1, kernel, 7), CUDA_ERROR_INVALID_DEVICE);

    const CUcontext first = WithContext();
    CUcontext second = nullptr;
    // Creating a context makes it current, so the loop sets the wanted one itself on each turn.
    ASSERT_EQ(sg::cuCtxCreate(&second, 0, 0), CUDA_SUCCESS);  // now current
    std::vector<CUmodule> modules;
    for (const CUcontext context : {first, second}) {
        ASSERT_EQ(sg::cuCtxSetCurrent(context), CUDA_SUCCESS);
        CUdeviceptr out = 0;
        ASSERT_EQ(sg::cuMemAlloc(&out, 4), CUDA_SUCCESS);
        // The kernel's handle launches as the function of the current context.
        ASSERT_EQ(Store(reinterpret_cast<CUfunction>(kernel), out, 1234), CUDA_SUCCESS);
        // The address was allocated in the context that is current in this turn, so the stored
        // word shows that the kernel ran there.
        EXPECT_EQ(Read(out), 1234u);
        CUmodule module = nullptr;
        ASSERT_EQ(sg::cuLibraryGetModule(&module, library), CUDA_SUCCESS);
        modules.push_back(module);
        ASSERT_EQ(sg::cuKernelGetFunction(&function, kernel), CUDA_SUCCESS);
        // The library's module in this context is an ordinary one: looking the name up in it gives
        // the same handle as asking for the kernel's function.
        EXPECT_EQ(function, Function(module, "Store"));
        int carveout = 0;
        // Attribute 9 is the carveout preference set on the kernel above. The 25 has to reach the
        // function of each context, although neither context existed when it was set.
        ASSERT_EQ(sg::cuFuncGetAttribute(&carveout, CUfunction_attribute(9), function), CUDA_SUCCESS);
        EXPECT_EQ(carveout, 25);
        CUdeviceptr marker = 0;
        size_t bytes = 0;
        ASSERT_EQ(sg::cuLibraryGetGlobal(&marker, &bytes, library, "marker"), CUDA_SUCCESS);
        EXPECT_EQ(bytes, 4u);
        // The global is found in the current context's copy of the module, with its initial value
        // of 5.
        EXPECT_EQ(Read(marker), 5u);
    }
    EXPECT_NE(modules[0], modules[1]);
    // Counted before the unload, because other modules may be loaded too. The library has one
    // module in each of the two contexts, and unloading it removes both although only the second
    // context is current.
    const long long loaded = Query("modules");
    ASSERT_EQ(sg::cuLibraryUnload(library), CUDA_SUCCESS);
    EXPECT_EQ(Query("modules"), loaded - 2);
    // Kernel handles end with their library.
    EXPECT_EQ(sg::cuKernelGetFunction(&function, kernel), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sg::cuLibraryUnload(library), CUDA_ERROR_INVALID_HANDLE);
    ASSERT_EQ(sg::cuCtxDestroy(second), CUDA_SUCCESS);
}

TEST_F(Libraries, LoadingRefusesWhatItCannotRead) {
    CUlibrary library = nullptr;
    // The entry has no name and its body is never closed, so the text cannot be read as a module.
    EXPECT_EQ(sg::cuLibraryLoadData(&library, ".version 7.0\n.target sm_52\n.entry {", nullptr, nullptr, 0, nullptr,
                                    nullptr, 0),
              CUDA_ERROR_INVALID_IMAGE);
    // 99 is not a known option. The module itself is the one that loads elsewhere, so the option
    // alone causes the refusal.
    CUlibraryOption option = 99;
    void* optionValue = nullptr;
    EXPECT_EQ(sg::cuLibraryLoadData(&library, StoreModule, nullptr, nullptr, 0, &option, &optionValue, 1),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(sg::cuLibraryLoadFromFile(&library, "/nonexistent/module.ptx", nullptr, nullptr, 0, nullptr, nullptr, 0),
              CUDA_ERROR_FILE_NOT_FOUND);
    const std::string path = ::testing::TempDir() + "library.ptx";
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before the library reads it.
    std::ofstream(path) << StoreModule;
    ASSERT_EQ(sg::cuLibraryLoadFromFile(&library, path.c_str(), nullptr, nullptr, 0, nullptr, nullptr, 0),
              CUDA_SUCCESS);
    EXPECT_EQ(sg::cuLibraryUnload(library), CUDA_SUCCESS);
}

TEST_F(Libraries, TheLinkerJoinsPtxIntoAnImageThatLoads) {
    // Without a place for the result the call fails on that argument, even though no context is
    // current either. With a valid place, the next call reports the missing context.
    EXPECT_EQ(sg::cuLinkCreate(0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
    CUlinkState link = nullptr;
    EXPECT_EQ(sg::cuLinkCreate(0, nullptr, nullptr, &link), CUDA_ERROR_INVALID_CONTEXT);
    WithContext();
    ASSERT_EQ(sg::cuLinkCreate(0, nullptr, nullptr, &link), CUDA_SUCCESS);
    void* image = nullptr;
    size_t size = 0;
    // An empty link cannot be completed, but the failed attempt does not use it up: inputs are
    // added to the same link below.
    EXPECT_EQ(sg::cuLinkComplete(link, &image, &size), CUDA_ERROR_INVALID_VALUE);  // nothing added
    // The link is captured by reference, so the same helper serves the second link further down.
    // The size includes the terminating zero, and the cast is needed because the call takes a
    // pointer to non-const data.
    const auto add = [&](const char* text) {
        return sg::cuLinkAddData(link, CU_JIT_INPUT_PTX, const_cast<char*>(text), std::strlen(text) + 1, "input", 0,
                                 nullptr, nullptr);
    };
    ASSERT_EQ(add(StoreModule), CUDA_SUCCESS);
    ASSERT_EQ(add(OtherModule), CUDA_SUCCESS);
    // A refused input is left out and does not spoil the link, which still completes with the two
    // good ones.
    EXPECT_EQ(add("not ptx"), InvalidPtx);
    // Split so that the E is not read as another digit of the hex escape. The bytes are an ELF
    // file's magic, offered as object code, which this linker does not take.
    char object[] =
        "\x7f"
        "ELF";
    EXPECT_EQ(sg::cuLinkAddData(link, CU_JIT_INPUT_OBJECT, object, sizeof object, "o", 0, nullptr, nullptr),
              NotSupported);
    ASSERT_EQ(sg::cuLinkComplete(link, &image, &size), CUDA_SUCCESS);
    // The size counts the terminating zero, which is left out of the string.
    const std::string text(static_cast<const char*>(image), size - 1);
    // The joined text carries the higher header of the inputs: 7.8 over 7.0, and sm_80 over sm_52.
    EXPECT_NE(text.find(".version 7.8"), std::string::npos) << text;
    EXPECT_NE(text.find(".target sm_80"), std::string::npos) << text;
    CUmodule module = nullptr;
    // The image is used while the link still exists, since the link owns that memory; it is
    // destroyed only after the module has been loaded.
    ASSERT_EQ(sg::cuModuleLoadData(&module, image), CUDA_SUCCESS);
    CUdeviceptr out = 0;
    ASSERT_EQ(sg::cuMemAlloc(&out, 4), CUDA_SUCCESS);
    ASSERT_EQ(Store(Function(module, "Store"), out, 77), CUDA_SUCCESS);
    EXPECT_EQ(Read(out), 77u);
    // Both inputs' entries are found in the one module.
    EXPECT_NE(Function(module, "Other"), nullptr);
    ASSERT_EQ(sg::cuLinkDestroy(link), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuLinkComplete(link, &image, &size), CUDA_ERROR_INVALID_HANDLE);

    // Two inputs that define the same entry cannot be joined.
    ASSERT_EQ(sg::cuLinkCreate(0, nullptr, nullptr, &link), CUDA_SUCCESS);
    ASSERT_EQ(add(OtherModule), CUDA_SUCCESS);
    // Adding the same text twice succeeds, because each input is readable on its own. The doubled
    // entry is reported only when the link is completed.
    ASSERT_EQ(add(OtherModule), CUDA_SUCCESS);
    EXPECT_EQ(sg::cuLinkComplete(link, &image, &size), InvalidPtx);
    // A link whose completion failed still has to be destroyed, and can be.
    EXPECT_EQ(sg::cuLinkDestroy(link), CUDA_SUCCESS);
}
