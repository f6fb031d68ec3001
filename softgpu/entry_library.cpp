// Libraries (modules loaded into each context on first use there), their
// kernels, and the linker, which joins PTX inputs into one image.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>

#include "device_state.h"
#include "entry_points.h"
#include "modules.h"
#include "ptx/program.h"

namespace softgpu {

namespace {

// The common end of both load calls, which have already turned their input into PTX text. It
// registers a library and its kernels but loads no module and needs no current context.
CUresult LoadLibrary(CUlibrary* library, std::string text, unsigned numJitOptions, CUjit_option* jitOptions,
                     void** jitOptionValues, CUlibraryOption* libraryOptions, void** libraryOptionValues,
                     unsigned numLibraryOptions) {
    JitOptions jit;
    // Options are read before the text is parsed, so a bad option list is refused before that work
    // is done.
    if (CUresult result = jit.Read(numJitOptions, jitOptions, jitOptionValues)) return result;
    if (numLibraryOptions > 0 && (libraryOptions == nullptr || libraryOptionValues == nullptr))
        return CUDA_ERROR_INVALID_VALUE;
    // The two accepted options are checked by name and their values are not read. Another option
    // is an error rather than being ignored.
    for (unsigned i = 0; i < numLibraryOptions; ++i)
        if (libraryOptions[i] != CU_LIBRARY_HOST_UNIVERSAL_FUNCTION_AND_DATA_TABLE &&
            libraryOptions[i] != CU_LIBRARY_BINARY_IS_PRESERVED)
            return CUDA_ERROR_INVALID_VALUE;
    const auto start = std::chrono::steady_clock::now();
    std::string log;
    // Parsing happens before state.lock is taken, so other calls are not held up by a large image.
    const std::optional<PtxModule> ptx = ReadPtx(text, &log);
    // Reported for both outcomes and before the early return, so that the caller's JIT outputs are
    // served when the text does not parse. The start time was taken just before parsing.
    jit.Report(ptx ? CUDA_SUCCESS : CUDA_ERROR_INVALID_IMAGE, log, start);
    if (!ptx) return CUDA_ERROR_INVALID_IMAGE;
    if (ptx->addressSize != 64) return CUDA_ERROR_INVALID_IMAGE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    auto made = std::make_shared<Library>();
    made->text = std::move(text);
    // The library's handle is taken before the loop because its kernels store it to find their way
    // back. The lock is held until the library is registered, so other calls that lock the state
    // cannot see kernels without their library.
    const auto handle = reinterpret_cast<CUlibrary>(state.NewHandle());
    for (const PtxEntry& entry : ptx->entries) {
        auto kernel = std::make_shared<Kernel>();
        kernel->library = handle;
        kernel->entry = entry;
        const std::uintptr_t kernelHandle = state.NewHandle();
        state.kernels.items[kernelHandle] = std::move(kernel);
        // Keeps the order of the entries in the PTX, which is the order cuLibraryEnumerateKernels
        // returns them in.
        made->kernels.push_back(reinterpret_cast<CUkernel>(kernelHandle));
    }
    state.libraries.items[reinterpret_cast<std::uintptr_t>(handle)] = std::move(made);
    *library = handle;
    return CUDA_SUCCESS;
}

template <typename Body>
CUresult WithKernel(CUkernel handle, Body body) {
    // Body runs with state.lock held and the kernel known to exist. An unknown handle answers
    // CUDA_ERROR_INVALID_HANDLE without running body.
    State& state = Device();
    std::unique_lock lock(state.lock);
    const auto kernel = state.kernels.Find(handle);
    if (!kernel) return CUDA_ERROR_INVALID_HANDLE;
    return body(lock, state, *kernel);
}

// The PTX of one linker input.
CUresult LinkInput(CUlinkState link, CUjitInputType type, const void* data, std::size_t size, unsigned numOptions,
                   CUjit_option* options, void** optionValues) {
    // Checks and reads one input, then appends it to the link. The link handle itself is looked up
    // last, after parsing, so a bad input is reported ahead of a bad handle.
    JitOptions jit;
    if (CUresult result = jit.Read(numOptions, options, optionValues)) return result;
    if (data == nullptr || size == 0) return CUDA_ERROR_INVALID_VALUE;
    std::string text;
    std::string log;
    switch (type) {
        case CU_JIT_INPUT_PTX:
            // The size may or may not count a terminating zero. The text stops at the first zero
            // within size, or at size if there is none: four bytes holding abc and a zero give
            // three characters.
            text.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
            break;
        case CU_JIT_INPUT_CUBIN:
        case CU_JIT_INPUT_FATBINARY:
            // Binary containers are turned into PTX text here, so from this point on the input is
            // handled in the same way as plain PTX.
            if (CUresult result = ImageTextOf(data, size, text, log)) return result;
            break;
        case CU_JIT_INPUT_OBJECT:
        case CU_JIT_INPUT_LIBRARY:
        case CU_JIT_INPUT_NVVM:
            return code::CUDA_ERROR_NOT_SUPPORTED;  // host objects and link-time optimisation
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
    // Each input is parsed on its own when it is added, so a faulty one is refused here and leaves
    // the link as it was. The parsed form is kept for the version and target that JoinedImage
    // needs.
    std::optional<PtxModule> read = ReadPtx(text, &log);
    if (!read || read->addressSize != 64) return ptx::ErrorInvalidPtx;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto found = state.links.Find(link);
    // A link with an image has been completed and takes no more inputs. The caller may hold the
    // pointer that cuLinkComplete gave out, and the image could not include an input added later.
    if (!found || !found->image.empty()) return CUDA_ERROR_INVALID_HANDLE;
    // The text and the parsed module are appended together, so both lists have the same length and
    // order.
    found->inputs.push_back(std::move(text));
    found->read.push_back(std::move(*read));
    return CUDA_SUCCESS;
}

// One image of all inputs: their text without the module directives, under
// the newest version and architecture that any of them names.
std::string JoinedImage(const Link& link) {
    // With the multiline flag, ^ matches at the start of every line. The match runs to the end of
    // the line but leaves the newline, so removed directives become empty lines. They have to go
    // because the joined image gets a single set at its top.
    const std::regex directive(R"(^[ \t]*\.(version|target|address_size)\b[^\n]*)", std::regex::multiline);
    int major = 0, minor = 0, architecture = 0;
    std::string target;
    for (const PtxModule& module : link.read) {
        // Compares major first and then minor, so 8.0 counts as newer than 7.8.
        if (std::tie(module.versionMajor, module.versionMinor) > std::tie(major, minor))
            std::tie(major, minor) = std::tie(module.versionMajor, module.versionMinor);
        // Skips the three characters of the sm_ prefix, so sm_86 gives 86. The minimum keeps the
        // pointer inside a target name shorter than that.
        const int number = std::atoi(module.target.c_str() + std::min<std::size_t>(3, module.target.size()));
        // The first module always supplies a target, even if its number reads as 0. Version and
        // target are chosen separately: inputs of 7.0 for sm_70 and 6.4 for sm_86 give version 7.0
        // with target sm_86.
        if (target.empty() || number > architecture) {
            architecture = number;
            target = module.target;
        }
    }
    // The address size can be fixed at 64 because LinkInput refuses inputs of another size.
    std::string image = ".version " + std::to_string(major) + "." + std::to_string(minor) + "\n.target " + target +
                        "\n.address_size 64\n";
    // The added newline keeps the last line of one input from running into the first line of the
    // next.
    for (const std::string& input : link.inputs) image += std::regex_replace(input, directive, "") + "\n";
    return image;
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

CUresult cuLibraryLoadData(CUlibrary* library, const void* code, CUjit_option* jitOptions, void** jitOptionsValues,
                           unsigned int numJitOptions, CUlibraryOption* libraryOptions, void** libraryOptionValues,
                           unsigned int numLibraryOptions) {
    SOFTGPU_ENTER(cuLibraryLoadData);
    if (library == nullptr || code == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string text;
    std::string log;
    // This call has no parameter for the image's length, so 0 is passed where
    // cuLibraryLoadFromFile passes the size it has read.
    if (CUresult result = ImageTextOf(code, 0, text, log)) return result;
    return LoadLibrary(library, std::move(text), numJitOptions, jitOptions, jitOptionsValues, libraryOptions,
                       libraryOptionValues, numLibraryOptions);
}

CUresult cuLibraryLoadFromFile(CUlibrary* library, const char* fileName, CUjit_option* jitOptions,
                               void** jitOptionsValues, unsigned int numJitOptions, CUlibraryOption* libraryOptions,
                               void** libraryOptionValues, unsigned int numLibraryOptions) {
    SOFTGPU_ENTER(cuLibraryLoadFromFile);
    if (library == nullptr || fileName == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string contents;
    if (CUresult result = ReadFile(fileName, contents)) return result;
    std::string text;
    std::string log;
    // The file is read into memory and goes through the same conversion as an image passed by
    // pointer, so both calls accept their text from one place and then share LoadLibrary.
    if (CUresult result = ImageTextOf(contents.data(), contents.size(), text, log)) return result;
    return LoadLibrary(library, std::move(text), numJitOptions, jitOptions, jitOptionsValues, libraryOptions,
                       libraryOptionValues, numLibraryOptions);
}

CUresult cuLibraryUnload(CUlibrary library) {
    SOFTGPU_ENTER(cuLibraryUnload);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto found = state.libraries.Find(library);
    if (!found) return CUDA_ERROR_INVALID_HANDLE;
    // The library keeps one module for each context it was loaded into. A module may have gone
    // already, so it is looked up before it is removed.
    for (const auto& [context, module] : found->modules)
        if (const auto loaded = state.modules.Find(module)) RemoveModule(state, module, *loaded);
    // The kernels go before the library because the library holds the list of their handles.
    // Kernel handles and names obtained earlier are of no use after this.
    for (const CUkernel kernel : found->kernels) state.kernels.items.erase(reinterpret_cast<std::uintptr_t>(kernel));
    state.libraries.items.erase(reinterpret_cast<std::uintptr_t>(library));
    return CUDA_SUCCESS;
}

CUresult cuLibraryGetKernel(CUkernel* pKernel, CUlibrary library, const char* name) {
    SOFTGPU_ENTER(cuLibraryGetKernel);
    if (pKernel == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto found = state.libraries.Find(library);
    if (!found) return CUDA_ERROR_INVALID_HANDLE;
    for (const CUkernel kernel : found->kernels) {
        // The lookup is not tested: a library's kernels are registered with it and erased with it,
        // so a handle in its list is live while the lock is held. Names are compared exactly, and
        // the first match wins.
        if (state.kernels.Find(kernel)->entry.name == name) {
            *pKernel = kernel;
            return CUDA_SUCCESS;
        }
    }
    return CUDA_ERROR_NOT_FOUND;
}

CUresult cuLibraryGetKernelCount(unsigned int* count, CUlibrary lib) {
    SOFTGPU_ENTER(cuLibraryGetKernelCount);
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto found = state.libraries.Find(lib);
    if (!found) return CUDA_ERROR_INVALID_HANDLE;
    *count = static_cast<unsigned>(found->kernels.size());
    return CUDA_SUCCESS;
}

CUresult cuLibraryEnumerateKernels(CUkernel* kernels, unsigned int numKernels, CUlibrary lib) {
    SOFTGPU_ENTER(cuLibraryEnumerateKernels);
    // A null array is accepted with a count of 0, when nothing is written.
    if (kernels == nullptr && numKernels > 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto found = state.libraries.Find(lib);
    if (!found) return CUDA_ERROR_INVALID_HANDLE;
    // Copies the smaller of the two counts. For a library of 5 kernels, room for 2 receives the
    // first 2, and room for 8 receives 5 with the last 3 places left untouched.
    std::copy_n(found->kernels.begin(), std::min<std::size_t>(numKernels, found->kernels.size()), kernels);
    return CUDA_SUCCESS;
}

CUresult cuLibraryGetModule(CUmodule* pMod, CUlibrary library) {
    SOFTGPU_ENTER(cuLibraryGetModule);
    if (pMod == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    // The library keeps its modules by context, so the module belongs to a context and not to the
    // library handle alone.
    return ModuleOfLibrary(lock, library, *pMod);
}

CUresult cuLibraryGetGlobal(CUdeviceptr* dptr, size_t* bytes, CUlibrary library, const char* name) {
    SOFTGPU_ENTER(cuLibraryGetGlobal);
    if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    CUmodule module = nullptr;
    // A variable has an address only in a loaded module, so the library's module is obtained first
    // and its error is passed on. Then the variable is looked up in that module by name.
    if (CUresult result = ModuleOfLibrary(lock, library, module)) return result;
    return GetGlobal(*state.modules.Find(module), name, dptr, bytes);
}

CUresult cuKernelGetFunction(CUfunction* pFunc, CUkernel kernel) {
    SOFTGPU_ENTER(cuKernelGetFunction);
    if (pFunc == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    // Turns the kernel, which belongs to no context, into a function handle. The lock object is
    // passed on, hence the unique_lock.
    return FunctionOfKernel(lock, kernel, *pFunc);
}

CUresult cuKernelGetName(const char** name, CUkernel hfunc) {
    SOFTGPU_ENTER(cuKernelGetName);
    if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithKernel(hfunc, [&](auto&, State&, Kernel& kernel) {
        *name = kernel.entry.name.c_str();
        return CUDA_SUCCESS;
    });
}

CUresult cuKernelGetLibrary(CUlibrary* pLib, CUkernel kernel) {
    SOFTGPU_ENTER(cuKernelGetLibrary);
    if (pLib == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithKernel(kernel, [&](auto&, State&, Kernel& found) {
        *pLib = found.library;
        return CUDA_SUCCESS;
    });
}

// A kernel's attributes are those of its function on the device; the device
// never differs by ordinal, so any valid one reads the same.
CUresult cuKernelGetAttribute(int* pi, CUfunction_attribute attrib, CUkernel kernel, CUdevice dev) {
    SOFTGPU_ENTER(cuKernelGetAttribute);
    if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithKernel(kernel, [&](auto&, State& state, Kernel& found) {
        if (!ValidDevice(state, dev)) return CUDA_ERROR_INVALID_DEVICE;
        // A temporary function stands in for a loaded one, so the attributes can be read without a
        // current context and without loading a module.
        Function function;
        function.entry = found.entry;
        function.ptxVersion = 0;
        // Replays what cuKernelSetAttribute stored, so values set on the kernel show up in the
        // answer.
        for (const auto& [attribute, value] : found.attributes) SetFunctionAttribute(function, attribute, value);
        const auto library = state.libraries.Find(found.library);
        // The version is not kept with the kernel, so the library's text is parsed again on each
        // call. Version 7.8 becomes 78. If the text gives no module, the version stays 0.
        if (const auto read = ReadPtx(library->text))
            function.ptxVersion = read->versionMajor * 10 + read->versionMinor;
        return GetFunctionAttribute(function, Raw(attrib), *pi);
    });
}

CUresult cuKernelSetAttribute(CUfunction_attribute attrib, int val, CUkernel kernel, CUdevice dev) {
    SOFTGPU_ENTER(cuKernelSetAttribute);
    return WithKernel(kernel, [&](auto&, State& state, Kernel& found) {
        if (!ValidDevice(state, dev)) return CUDA_ERROR_INVALID_DEVICE;
        // The value is tried on a temporary function first. If it is refused, neither the kernel
        // nor its loaded functions have changed.
        Function check;
        check.entry = found.entry;
        if (CUresult result = SetFunctionAttribute(check, Raw(attrib), val)) return result;
        // Stored under the raw number so that cuKernelGetAttribute can apply it again.
        found.attributes[Raw(attrib)] = val;
        // And to its functions in the contexts that have it loaded already.
        const auto library = state.libraries.Find(found.library);
        for (const auto& [context, module] : library->modules) {
            const auto loaded = state.modules.Find(module);
            // The library may still list a module that is gone, and a loaded module may have no
            // function under this name yet. Both cases are passed over.
            if (!loaded) continue;
            const auto function = loaded->functions.find(found.entry.name);
            if (function != loaded->functions.end())
                SetFunctionAttribute(*state.functions.Find(function->second), Raw(attrib), val);
        }
        return CUDA_SUCCESS;
    });
}

CUresult cuLinkCreate(unsigned int numOptions, CUjit_option* options, void** optionValues, CUlinkState* stateOut) {
    SOFTGPU_ENTER(cuLinkCreate);
    if (stateOut == nullptr) return CUDA_ERROR_INVALID_VALUE;
    JitOptions jit;
    if (CUresult result = jit.Read(numOptions, options, optionValues)) return result;
    State& state = Device();
    std::lock_guard lock(state.lock);
    // A link belongs to the context that is current when it is created, so a thread without one is
    // refused and no handle is used up.
    const CUcontext context = CurrentContext(state);
    if (!context) return CUDA_ERROR_INVALID_CONTEXT;
    auto link = std::make_shared<Link>();
    link->context = context;
    const std::uintptr_t handle = state.NewHandle();
    state.links.items[handle] = std::move(link);
    *stateOut = reinterpret_cast<CUlinkState>(handle);
    return CUDA_SUCCESS;
}

SOFTGPU_TWIN(cuLinkCreate_v2, cuLinkCreate)

CUresult cuLinkAddData(CUlinkState state, CUjitInputType type, void* data, size_t size, const char* name,
                       unsigned int numOptions, CUjit_option* options, void** optionValues) {
    // The parameter named state is the link's handle, not the device state. LinkInput finds the
    // link and takes the lock itself, so none is taken here.
    SOFTGPU_ENTER(cuLinkAddData);
    (void)name;  // names an input only in the driver's messages
    return LinkInput(state, type, data, size, numOptions, options, optionValues);
}

SOFTGPU_TWIN(cuLinkAddData_v2, cuLinkAddData)

CUresult cuLinkAddFile(CUlinkState state, CUjitInputType type, const char* path, unsigned int numOptions,
                       CUjit_option* options, void** optionValues) {
    SOFTGPU_ENTER(cuLinkAddFile);
    std::string contents;
    // The file's bytes live in a local string. That is enough because LinkInput stores its own
    // text in the link and keeps no pointer to them.
    if (CUresult result = ReadFile(path, contents)) return result;
    return LinkInput(state, type, contents.data(), contents.size(), numOptions, options, optionValues);
}

SOFTGPU_TWIN(cuLinkAddFile_v2, cuLinkAddFile)

CUresult cuLinkComplete(CUlinkState state, void** cubinOut, size_t* sizeOut) {
    SOFTGPU_ENTER(cuLinkComplete);
    if (cubinOut == nullptr || sizeOut == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The device state is called device in this function because the parameter state is the link.
    State& device = Device();
    std::lock_guard lock(device.lock);
    const auto link = device.links.Find(state);
    if (!link) return CUDA_ERROR_INVALID_HANDLE;
    if (link->inputs.empty()) return CUDA_ERROR_INVALID_VALUE;
    // The image is built once. A second call skips this part and returns the same pointer and
    // size.
    if (link->image.empty()) {
        // A single input is used as it stands, with its own directives. Joining is needed for two
        // or more.
        std::string image = link->inputs.size() == 1 ? link->inputs.front() : JoinedImage(*link);
        // Inputs that define the same name cannot be joined.
        std::string log;
        const auto joined = ReadPtx(image, &log);
        if (!joined) return ptx::ErrorInvalidPtx;
        // Stored only after the joined text has parsed. After a failure the image is still empty,
        // so the link stays open for further inputs and another attempt.
        link->image = std::move(image);
    }
    *cubinOut = link->image.data();
    *sizeOut = link->image.size() + 1;  // with its terminating zero, as text images are read
    return CUDA_SUCCESS;
}

CUresult cuLinkDestroy(CUlinkState state) {
    SOFTGPU_ENTER(cuLinkDestroy);
    State& device = Device();
    std::lock_guard lock(device.lock);
    if (!device.links.Find(state)) return CUDA_ERROR_INVALID_HANDLE;
    // Drops the link with its inputs and its image, so a caller has to load or copy the completed
    // image before this call.
    device.links.items.erase(reinterpret_cast<std::uintptr_t>(state));
    return CUDA_SUCCESS;
}
