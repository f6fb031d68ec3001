// Loading PTX into a context, reading images and files, the JIT options,
// function attributes, and libraries' modules in each context.
#include "modules.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>

#include "ptx/fatbinary.h"
#include "ptx/program.h"

namespace softgpu {

namespace {

// JitOptions::Read consults this list for options that its switch does not name; a listed one is
// accepted and its value is not read.
constexpr int CompilerOnlyJitOptions[] = {11, 12, 13, 14, 15, 16, 21, 22, 23, 24};

// Writes text into a log buffer option and reports the bytes written.
void WriteLog(char* buffer, void*& sizeSlot, const std::string& text) {
    // The slot holds the number itself, not a pointer to it: the buffer's capacity on the way in,
    // the text's length on the way out. With a capacity of 8, "module read" is cut to 7 characters
    // and a terminator, and 7 is reported. A capacity of 0 must leave early, since size - 1 would
    // wrap.
    const auto size = reinterpret_cast<std::uintptr_t>(sizeSlot);
    if (buffer == nullptr || size == 0) return;
    const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    sizeSlot = reinterpret_cast<void*>(static_cast<std::uintptr_t>(length));
}

}  // namespace

// Undoes a load, complete or partial, because it walks just what the module has recorded so far.
// The caller holds the state's lock and its own reference to the module, as erasing the last table
// item drops the state's reference.
void RemoveModule(State& state, CUmodule handle, Module& module) {
    for (const auto& [name, function] : module.functions)
        state.functions.items.erase(reinterpret_cast<std::uintptr_t>(function));
    for (const auto& [name, global] : module.globals) Release(state, global.first);
    state.modules.items.erase(reinterpret_cast<std::uintptr_t>(handle));
}

// Takes the state's lock itself, so it must be called without it. Once the module is registered,
// each error return goes through RemoveModule first, and the handle is written only on success.
CUresult LoadModule(CUmodule* handle, std::string_view text, std::string& log) {
    std::optional<PtxModule> ptx;
    try {
        // Parsing uses nothing of the shared state, so it is done before the lock is taken.
        ptx = ReadPtx(text, &log);
    } catch (const std::bad_alloc&) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    if (!ptx) return CUDA_ERROR_INVALID_IMAGE;
    if (ptx->addressSize != 64) {
        log = "only 64-bit addresses are supported";
        return CUDA_ERROR_INVALID_IMAGE;
    }
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    auto module = std::make_shared<Module>();
    module->context = current;
    const auto moduleHandle = reinterpret_cast<CUmodule>(state.NewHandle());
    // The module is registered before it is filled. Others cannot find it half built, because the
    // lock is held until the function returns.
    state.modules.items[reinterpret_cast<std::uintptr_t>(moduleHandle)] = module;
    for (const PtxGlobal& global : ptx->globals) {
        // Checked before allocating: a second entry under the same name would overwrite the first
        // address, and RemoveModule could no longer release it.
        if (module->globals.count(global.name)) {
            RemoveModule(state, moduleHandle, *module);
            log = "a variable is defined twice";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        std::uintptr_t address = 0;
        // A variable of size 0 still gets one byte and so an address of its own, while the
        // recorded size stays 0.
        if (Allocate(state, current, std::max<std::size_t>(global.size, 1), AllocationKind::Global, address)) {
            RemoveModule(state, moduleHandle, *module);
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        // Recorded straight after the allocation, so that any later failure releases this memory
        // too.
        module->globals[global.name] = {address, global.size};
        auto* storage = reinterpret_cast<unsigned char*>(address);
        // The address is written directly as host memory. Zeroing first covers a short
        // initializer: 4 bytes given for a variable of 16 leave 12 zero. A longer one is cut at
        // the variable's size.
        std::memset(storage, 0, global.size);
        if (!global.initializer.empty()) {
            std::memcpy(storage, global.initializer.data(), std::min(global.size, global.initializer.size()));
        }
    }
    // Every entry is decoded now, so that an instruction the interpreter does
    // not run is refused here rather than met during a launch.
    std::optional<std::map<std::string, std::shared_ptr<const ptx::Program>, std::less<>>> programs;
    // Decoding comes after the variables are placed, because the decoder asks this callback for
    // their addresses by name.
    try {
        programs = ptx::Decode(
            text, *ptx,
            [&module](std::string_view name) -> std::optional<std::uint64_t> {
                const auto found = module->globals.find(name);
                if (found == module->globals.end()) return std::nullopt;
                return found->second.first;
            },
            &log);
    } catch (const std::bad_alloc&) {
        RemoveModule(state, moduleHandle, *module);
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    if (!programs) {
        RemoveModule(state, moduleHandle, *module);
        return ptx::ErrorInvalidPtx;
    }
    for (const PtxEntry& entry : ptx->entries) {
        auto function = std::make_shared<Function>();
        // An entry without a decoded program is kept with a null one. Launch can still run it
        // through a host implementation and otherwise reports a failed launch.
        if (const auto found = programs->find(entry.name); found != programs->end()) function->program = found->second;
        function->module = moduleHandle;
        function->context = current;
        function->entry = entry;
        // Major and minor are folded into one number, so version 7.8 becomes 78.
        function->ptxVersion = ptx->versionMajor * 10 + ptx->versionMinor;
        // The packed arguments are laid out as the reader laid out the parameter space.
        for (const PtxParameter& parameter : entry.parameters) function->offsets.push_back(parameter.offset);
        function->argumentBytes = entry.parameterBytes;
        const std::uintptr_t functionHandle = state.NewHandle();
        // A repeated name makes emplace fail before this function reaches the state's table, so
        // RemoveModule finds only the first of the two to erase.
        if (!module->functions.emplace(entry.name, reinterpret_cast<CUfunction>(functionHandle)).second) {
            RemoveModule(state, moduleHandle, *module);
            log = "an entry is defined twice";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        state.functions.items[functionHandle] = function;
    }
    // Moved last, since the loops above still read the globals and entries from it.
    module->ptx = std::move(*ptx);
    *handle = moduleHandle;
    return CUDA_SUCCESS;
}

// The image is matched against the device's compute capability as one number, so a major of 8 and
// a minor of 6 would be passed as 86.
CUresult ImageTextOf(const void* image, std::size_t size, std::string& text, std::string& log) {
    if (image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    try {
        return ptx::ImageText(image, size, ComputeCapabilityMajor * 10 + ComputeCapabilityMinor, &text, &log);
    } catch (const std::bad_alloc&) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
}

CUresult ReadFile(const char* path, std::string& contents) {
    if (path == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::error_code error;
    // The overload with an error code does not throw. A missing path, a directory and a failed
    // query all end as file not found.
    if (!std::filesystem::is_regular_file(path, error)) return CUDA_ERROR_FILE_NOT_FOUND;
    std::ifstream file(path, std::ios::binary);
    if (!file) return CUDA_ERROR_FILE_NOT_FOUND;
    try {
        // Stream buffer iterators take the bytes as they are, blanks and zero bytes included,
        // which a binary image needs.
        contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc&) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    return CUDA_SUCCESS;
}

// Stores pointers into the caller's values array as well as to the log buffers, so both must stay
// alive until Report has written to them. A buffer and its size may come in either order, because
// they are paired only in Report. A bad option stops the reading, with the earlier ones already
// stored.
CUresult JitOptions::Read(unsigned count, CUjit_option* options, void** values) {
    if (count > 0 && (options == nullptr || values == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    for (unsigned i = 0; i < count; ++i) {
        switch (Raw(options[i])) {
            case CU_JIT_INFO_LOG_BUFFER:
                infoLog = static_cast<char*>(values[i]);
                break;
            case CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES:
                infoSize = &values[i];
                break;
            case CU_JIT_ERROR_LOG_BUFFER:
                errorLog = static_cast<char*>(values[i]);
                break;
            case CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES:
                errorSize = &values[i];
                break;
            case CU_JIT_WALL_TIME:
                // The time is returned in the option's own slot, whose first bytes are overwritten
                // with a float.
                wallTime = reinterpret_cast<float*>(&values[i]);
                break;
            // These options are accepted without reading their values.
            case CU_JIT_MAX_REGISTERS:
            case CU_JIT_THREADS_PER_BLOCK:
            case CU_JIT_OPTIMIZATION_LEVEL:
            case CU_JIT_TARGET_FROM_CUCONTEXT:
            case CU_JIT_TARGET:
            case CU_JIT_FALLBACK_STRATEGY:
                break;
            default:
                // Later drivers' options that steer only the compiler (debug
                // and line information, verbosity, caching, fast compilation,
                // and the arithmetic flags of link-time optimisation): taken,
                // with nothing to steer here.
                if (std::find(std::begin(CompilerOnlyJitOptions), std::end(CompilerOnlyJitOptions), Raw(options[i])) ==
                    std::end(CompilerOnlyJitOptions))
                    return CUDA_ERROR_INVALID_VALUE;
        }
    }
    return CUDA_SUCCESS;
}

// Fills the slots that Read remembered, with the time in milliseconds since start. One log gets
// the text and the other an empty string with length 0, so a caller does not see stale content in
// a buffer it gave.
void JitOptions::Report(CUresult result, const std::string& log, std::chrono::steady_clock::time_point start) {
    if (wallTime)
        *wallTime = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (infoSize) WriteLog(infoLog, *infoSize, result == CUDA_SUCCESS ? "module read" : "");
    if (errorSize) WriteLog(errorLog, *errorSize, result == CUDA_SUCCESS ? "" : log);
}

// The name must not be null. Either output may be, for a caller who wants just the other. The size
// is the declared one, so it can be 0 although a byte was allocated.
CUresult GetGlobal(const Module& module, const char* name, CUdeviceptr* address, std::size_t* bytes) {
    const auto found = module.globals.find(std::string_view(name));
    if (found == module.globals.end()) return CUDA_ERROR_NOT_FOUND;
    if (address) *address = found->second.first;
    if (bytes) *bytes = found->second.second;
    return CUDA_SUCCESS;
}

// The attribute's number is the index into the table, so the rows must keep their order. Elements
// after the last row are zero by the rules of aggregate initialisation.
CUresult GetFunctionAttribute(const Function& function, int attribute, int& value) {
    const PtxEntry& entry = function.entry;
    // By attribute number; the cluster attributes read 0, as on a device
    // without clusters.
    const int values[CU_FUNC_ATTRIBUTE_MAX] = {
        function.MaxThreads(),                                 // MAX_THREADS_PER_BLOCK
        static_cast<int>(entry.sharedBytes),                   // SHARED_SIZE_BYTES
        0,                                                     // CONST_SIZE_BYTES
        static_cast<int>(entry.localBytes),                    // LOCAL_SIZE_BYTES
        entry.registers,                                       // NUM_REGS
        function.ptxVersion,                                   // PTX_VERSION
        ComputeCapabilityMajor * 10 + ComputeCapabilityMinor,  // BINARY_VERSION
        0,                                                     // CACHE_MODE_CA
        function.MaxDynamicShared(),                           // MAX_DYNAMIC_SHARED_SIZE_BYTES
        function.carveout,                                     // PREFERRED_SHARED_MEMORY_CARVEOUT
    };
    // The range is checked before indexing, and on failure the caller's value is left untouched.
    if (attribute < 0 || attribute >= CU_FUNC_ATTRIBUTE_MAX) return CUDA_ERROR_INVALID_VALUE;
    value = values[attribute];
    return CUDA_SUCCESS;
}

CUresult SetFunctionAttribute(Function& function, int attribute, int value) {
    switch (attribute) {
        case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
            // Static and dynamic shared memory draw on the same limit per block: an entry with
            // 4096 static bytes may ask for at most SharedMemoryPerBlockOptIn - 4096 more.
            if (value < 0 || value > SharedMemoryPerBlockOptIn - static_cast<int>(function.entry.sharedBytes))
                return CUDA_ERROR_INVALID_VALUE;
            function.maxDynamicShared = value;
            return CUDA_SUCCESS;
        case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
            // The preference is a percentage from 0 to 100, with -1 for the driver's default.
            if (value < -1 || value > 100) return CUDA_ERROR_INVALID_VALUE;
            function.carveout = value;
            return CUDA_SUCCESS;
        // Cluster attributes are known but refused with a code of their own, which sets them apart
        // from unknown or read-only ones.
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
        case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
        case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
        case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE:
            return code::CUDA_ERROR_NOT_SUPPORTED;
        default:
            return CUDA_ERROR_INVALID_VALUE;  // read-only or unknown
    }
}

// Finds the library's module in the current context and loads it on first use. The lock is held on
// entry and on return but released during the load, so what was checked before must be checked
// again afterwards.
CUresult ModuleOfLibrary(std::unique_lock<std::mutex>& lock, CUlibrary handle, CUmodule& module) {
    State& state = Device();
    const CUcontext context = CurrentContext(state);
    if (!context) return CUDA_ERROR_INVALID_CONTEXT;
    const auto library = state.libraries.Find(handle);
    if (!library) return CUDA_ERROR_INVALID_HANDLE;
    // A recorded handle counts only while the module is still in the state's table; one that has
    // been unloaded since reads as not loaded and leads to a new load.
    const auto loadedIn = [&]() -> CUmodule {
        const auto found = library->modules.find(context);
        return found != library->modules.end() && state.modules.Find(found->second) ? found->second : nullptr;
    };
    if ((module = loadedIn())) return CUDA_SUCCESS;
    // LoadModule locks the same mutex, and locking a std::mutex twice in one thread is undefined,
    // so it has to be released here.
    lock.unlock();
    CUmodule loaded = nullptr;
    std::string log;
    const CUresult result = LoadModule(&loaded, library->text, log);  // the text never changes
    lock.lock();
    if (result != CUDA_SUCCESS) return result;
    const auto made = state.modules.Find(loaded);
    if (!made) return CUDA_ERROR_INVALID_CONTEXT;  // its context went while loading
    // Unloaded meanwhile, or loaded by another thread first.
    const bool gone = !state.libraries.Find(handle);
    // If another thread finished first, its module is the one returned and this copy is removed,
    // so a context keeps one module per library. If the library has gone, the copy is removed as
    // well and the handle reported invalid.
    if (gone || (module = loadedIn())) {
        RemoveModule(state, loaded, *made);
        return gone ? CUDA_ERROR_INVALID_HANDLE : CUDA_SUCCESS;
    }
    library->modules[context] = loaded;
    // Attributes set on a kernel are stored with the kernel, and each context's new function gets
    // them here. A listed kernel must still be in the state's table, since the result is used
    // unchecked.
    for (const CUkernel kernelHandle : library->kernels) {
        const auto kernel = state.kernels.Find(kernelHandle);
        const auto function = made->functions.find(kernel->entry.name);
        if (function == made->functions.end()) continue;
        for (const auto& [attribute, value] : kernel->attributes)
            SetFunctionAttribute(*state.functions.Find(function->second), attribute, value);
    }
    module = loaded;
    return CUDA_SUCCESS;
}

// The lock may be released and retaken inside, so a caller has to look up again whatever it needs
// from the state, as Launch does.
CUresult FunctionOfKernel(std::unique_lock<std::mutex>& lock, CUkernel handle, CUfunction& function) {
    State& state = Device();
    const auto kernel = state.kernels.Find(handle);
    if (!kernel) return CUDA_ERROR_INVALID_HANDLE;
    CUmodule module = nullptr;
    if (CUresult result = ModuleOfLibrary(lock, kernel->library, module)) return result;
    // The module is sure to be found: ModuleOfLibrary returned with the lock held after seeing it
    // in the table.
    const auto loaded = state.modules.Find(module);
    const auto found = loaded->functions.find(kernel->entry.name);
    // The kernel's entry name is the link between the library and the module made from it; without
    // a function of that name the kernel cannot be resolved.
    if (found == loaded->functions.end()) return CUDA_ERROR_NOT_FOUND;
    function = found->second;
    return CUDA_SUCCESS;
}

}  // namespace softgpu
