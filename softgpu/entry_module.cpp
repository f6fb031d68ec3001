// Modules, functions and kernel launches.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>

#include "device_state.h"
#include "entry_points.h"
#include "kernels.h"
#include "modules.h"
#include "ptx/fatbinary.h"

namespace softgpu {

namespace {

constexpr int CompilerOnlyJitOptions[] = {11, 12, 13, 14, 15, 16, 21, 22, 23, 24};

}  // namespace

void RemoveModule(State& state, CUmodule handle, Module& module) {
    for (const auto& [name, function] : module.functions)
        state.functions.items.erase(reinterpret_cast<std::uintptr_t>(function));
    for (const auto& [name, global] : module.globals) Release(state, global.first);
    state.modules.items.erase(reinterpret_cast<std::uintptr_t>(handle));
}

CUresult LoadModule(CUmodule* handle, std::string_view text, std::string& log) {
    std::optional<PtxModule> ptx;
    try {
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
    state.modules.items[reinterpret_cast<std::uintptr_t>(moduleHandle)] = module;
    for (const PtxGlobal& global : ptx->globals) {
        if (module->globals.count(global.name)) {
            RemoveModule(state, moduleHandle, *module);
            log = "a variable is defined twice";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        std::uintptr_t address = 0;
        if (Allocate(state, current, std::max<std::size_t>(global.size, 1), AllocationKind::Global, address)) {
            RemoveModule(state, moduleHandle, *module);
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        module->globals[global.name] = {address, global.size};
        auto* storage = reinterpret_cast<unsigned char*>(address);
        std::memset(storage, 0, global.size);
        if (!global.initializer.empty()) {
            std::memcpy(storage, global.initializer.data(), std::min(global.size, global.initializer.size()));
        }
    }
    // Every entry is decoded now, so that an instruction the interpreter does
    // not run is refused here rather than met during a launch.
    std::optional<std::map<std::string, std::shared_ptr<const ptx::Program>, std::less<>>> programs;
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
        if (const auto found = programs->find(entry.name); found != programs->end()) function->program = found->second;
        function->module = moduleHandle;
        function->context = current;
        function->entry = entry;
        function->ptxVersion = ptx->versionMajor * 10 + ptx->versionMinor;
        for (const PtxParameter& parameter : entry.parameters) {
            const std::size_t align = std::max<std::size_t>(parameter.align, 1);
            function->argumentBytes = (function->argumentBytes + align - 1) / align * align;
            function->offsets.push_back(function->argumentBytes);
            function->argumentBytes += parameter.size;
        }
        const std::uintptr_t functionHandle = state.NewHandle();
        if (!module->functions.emplace(entry.name, reinterpret_cast<CUfunction>(functionHandle)).second) {
            RemoveModule(state, moduleHandle, *module);
            log = "an entry is defined twice";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        state.functions.items[functionHandle] = function;
    }
    module->ptx = std::move(*ptx);
    *handle = moduleHandle;
    return CUDA_SUCCESS;
}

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
    if (!std::filesystem::is_regular_file(path, error)) return CUDA_ERROR_FILE_NOT_FOUND;
    std::ifstream file(path, std::ios::binary);
    if (!file) return CUDA_ERROR_FILE_NOT_FOUND;
    try {
        contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc&) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    return CUDA_SUCCESS;
}

namespace {

// PTX text, a fat binary that carries PTX, or its wrapper; size 0 when not known.
CUresult LoadImage(CUmodule* module, const void* image, std::string& log, std::size_t size = 0) {
    if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string text;
    if (CUresult result = ImageTextOf(image, size, text, log)) return result;
    return LoadModule(module, text, log);
}

// Writes text into a log buffer option and reports the bytes written.
void WriteLog(char* buffer, void*& sizeSlot, const std::string& text) {
    const auto size = reinterpret_cast<std::uintptr_t>(sizeSlot);
    if (buffer == nullptr || size == 0) return;
    const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    sizeSlot = reinterpret_cast<void*>(static_cast<std::uintptr_t>(length));
}

}  // namespace

CUresult JitOptions::Read(unsigned count, CUjit_option* options, void** values) {
    if (count > 0 && (options == nullptr || values == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    for (unsigned i = 0; i < count; ++i) {
        switch (Raw(options[i])) {
            case CU_JIT_INFO_LOG_BUFFER: infoLog = static_cast<char*>(values[i]); break;
            case CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES: infoSize = &values[i]; break;
            case CU_JIT_ERROR_LOG_BUFFER: errorLog = static_cast<char*>(values[i]); break;
            case CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES: errorSize = &values[i]; break;
            case CU_JIT_WALL_TIME: wallTime = reinterpret_cast<float*>(&values[i]); break;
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

void JitOptions::Report(CUresult result, const std::string& log, std::chrono::steady_clock::time_point start) {
    if (wallTime)
        *wallTime = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (infoSize) WriteLog(infoLog, *infoSize, result == CUDA_SUCCESS ? "module read" : "");
    if (errorSize) WriteLog(errorLog, *errorSize, result == CUDA_SUCCESS ? "" : log);
}

namespace {

template <typename Body>
CUresult WithFunction(CUfunction handle, Body body) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto function = state.functions.Find(handle);
    if (!function) return CUDA_ERROR_INVALID_HANDLE;
    return body(*function);
}

const void* const LaunchParamEnd = nullptr;
const void* const LaunchParamBufferPointer = reinterpret_cast<void*>(1);
const void* const LaunchParamBufferSize = reinterpret_cast<void*>(2);

// Packs the arguments as the entry lays them out, from either form.
CUresult PackArguments(const Function& function, void** kernelParams, void** extra, std::vector<unsigned char>& packed) {
    packed.assign(function.argumentBytes, 0);
    if (kernelParams != nullptr && extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
    const auto& parameters = function.entry.parameters;
    if (extra != nullptr) {
        const void* buffer = nullptr;
        const std::size_t* size = nullptr;
        for (std::size_t i = 0; extra[i] != LaunchParamEnd; i += 2) {
            if (extra[i] == LaunchParamBufferPointer)
                buffer = extra[i + 1];
            else if (extra[i] == LaunchParamBufferSize)
                size = static_cast<const std::size_t*>(extra[i + 1]);
            else
                return CUDA_ERROR_INVALID_VALUE;
        }
        if (buffer == nullptr || size == nullptr || *size < function.argumentBytes) return CUDA_ERROR_INVALID_VALUE;
        std::memcpy(packed.data(), buffer, function.argumentBytes);
        return CUDA_SUCCESS;
    }
    if (parameters.empty()) return CUDA_SUCCESS;
    if (kernelParams == nullptr) return CUDA_ERROR_INVALID_VALUE;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (kernelParams[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
        std::memcpy(packed.data() + function.offsets[i], kernelParams[i], parameters[i].size);
    }
    return CUDA_SUCCESS;
}

CUresult CheckShape(const Function& function, const unsigned grid[3], const unsigned block[3], unsigned shared) {
    unsigned long long threads = 1;
    for (int axis = 0; axis < 3; ++axis) {
        if (grid[axis] == 0 || block[axis] == 0) return CUDA_ERROR_INVALID_VALUE;
        if (grid[axis] > static_cast<unsigned>(MaxGridDim[axis]) || block[axis] > static_cast<unsigned>(MaxBlockDim[axis]))
            return CUDA_ERROR_INVALID_VALUE;
        threads *= block[axis];
    }
    if (threads > static_cast<unsigned long long>(MaxThreadsPerBlock)) return CUDA_ERROR_INVALID_VALUE;
    if (threads > static_cast<unsigned long long>(function.MaxThreads())) return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    if (shared > static_cast<unsigned>(function.MaxDynamicShared())) return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
}

// A launch attribute the device can honour: hints are taken, features it
// lacks (cooperative launch, clusters, programmatic completion) are not.
CUresult CheckLaunchAttribute(const CUlaunchAttribute& attribute) {
    switch (attribute.id) {
        case CU_LAUNCH_ATTRIBUTE_IGNORE:
        case CU_LAUNCH_ATTRIBUTE_ACCESS_POLICY_WINDOW:
        case CU_LAUNCH_ATTRIBUTE_SYNCHRONIZATION_POLICY:
        case CU_LAUNCH_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE:
        case CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_STREAM_SERIALIZATION:
        case CU_LAUNCH_ATTRIBUTE_PRIORITY:
        case CU_LAUNCH_ATTRIBUTE_MEM_SYNC_DOMAIN_MAP:
        case CU_LAUNCH_ATTRIBUTE_MEM_SYNC_DOMAIN:
            return CUDA_SUCCESS;
        case CU_LAUNCH_ATTRIBUTE_COOPERATIVE:
            return attribute.value.cooperative == 0 ? CUDA_SUCCESS : code::CUDA_ERROR_NOT_SUPPORTED;
        case CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION: {
            const auto& dim = attribute.value.clusterDim;
            return dim.x <= 1 && dim.y <= 1 && dim.z <= 1 ? CUDA_SUCCESS : code::CUDA_ERROR_NOT_SUPPORTED;
        }
        case CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_EVENT:
            return code::CUDA_ERROR_NOT_SUPPORTED;
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

}  // namespace

CUresult GetGlobal(const Module& module, const char* name, CUdeviceptr* address, std::size_t* bytes) {
    const auto found = module.globals.find(std::string_view(name));
    if (found == module.globals.end()) return CUDA_ERROR_NOT_FOUND;
    if (address) *address = found->second.first;
    if (bytes) *bytes = found->second.second;
    return CUDA_SUCCESS;
}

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
    if (attribute < 0 || attribute >= CU_FUNC_ATTRIBUTE_MAX) return CUDA_ERROR_INVALID_VALUE;
    value = values[attribute];
    return CUDA_SUCCESS;
}

CUresult SetFunctionAttribute(Function& function, int attribute, int value) {
    switch (attribute) {
        case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
            if (value < 0 || value > SharedMemoryPerBlockOptIn - static_cast<int>(function.entry.sharedBytes))
                return CUDA_ERROR_INVALID_VALUE;
            function.maxDynamicShared = value;
            return CUDA_SUCCESS;
        case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
            if (value < -1 || value > 100) return CUDA_ERROR_INVALID_VALUE;
            function.carveout = value;
            return CUDA_SUCCESS;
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

CUresult Launch(std::unique_lock<std::mutex>& lock, CUfunction f, const unsigned grid[3], const unsigned block[3],
                unsigned shared, CUstream stream, void** kernelParams, void** extra) {
    State& state = Device();
    if (!CurrentContext(state)) return CUDA_ERROR_INVALID_CONTEXT;
    auto function = state.functions.Find(f);
    // A library's kernel launches as its function in the current context.
    if (!function && state.kernels.Find(f)) {
        CUfunction resolved = nullptr;
        if (CUresult result = FunctionOfKernel(lock, reinterpret_cast<CUkernel>(f), resolved)) return result;
        function = state.functions.Find(resolved);
    }
    if (!function) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult result = CheckShape(*function, grid, block, shared)) return result;
    stream = ResolveStream(state, stream);
    if (stream != nullptr && !state.streams.Find(stream)) return CUDA_ERROR_INVALID_HANDLE;
    std::vector<unsigned char> arguments;
    if (CUresult result = PackArguments(*function, kernelParams, extra, arguments)) return result;
    const KernelPrepare prepare = FindKernel(function->entry.name);
    std::function<void()> work;
    const KernelLaunch launch{{grid[0], grid[1], grid[2]}, {block[0], block[1], block[2]}, function.get(),
                              arguments.data(), &state, shared};
    if (prepare != nullptr) {
        if (CUresult result = prepare(launch, work)) return result;
    } else {
        if (!function->program) return ptx::ErrorLaunchFailed;
        work = InterpretedLaunch(launch, std::move(arguments));
    }
    KernelLaunches().fetch_add(1);
    return Submit(lock, stream, std::move(work));
}

}  // namespace softgpu

using namespace softgpu;

CUresult cuModuleLoad(CUmodule* module, const char* fname) {
    SOFTGPU_ENTER(cuModuleLoad);
    if (module == nullptr || fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string text;
    if (CUresult result = ReadFile(fname, text)) return result;
    std::string log;
    return LoadImage(module, text.data(), log, text.size());
}

CUresult cuModuleLoadData(CUmodule* module, const void* image) {
    SOFTGPU_ENTER(cuModuleLoadData);
    std::string log;
    return LoadImage(module, image, log);
}

CUresult cuModuleLoadFatBinary(CUmodule* module, const void* fatCubin) {
    SOFTGPU_ENTER(cuModuleLoadFatBinary);
    std::string log;
    return LoadImage(module, fatCubin, log);
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, CUjit_option* options,
                            void** optionValues) {
    SOFTGPU_ENTER(cuModuleLoadDataEx);
    JitOptions jit;
    if (CUresult result = jit.Read(numOptions, options, optionValues)) return result;
    const auto start = std::chrono::steady_clock::now();
    std::string log;
    const CUresult result = LoadImage(module, image, log);
    jit.Report(result, log, start);
    return result;
}

CUresult cuModuleUnload(CUmodule hmod) {
    SOFTGPU_ENTER(cuModuleUnload);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto module = state.modules.Find(hmod);
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    RemoveModule(state, hmod, *module);
    return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
    SOFTGPU_ENTER(cuModuleGetFunction);
    if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto module = state.modules.Find(hmod);
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    const auto found = module->functions.find(std::string_view(name));
    if (found == module->functions.end()) return CUDA_ERROR_NOT_FOUND;
    *hfunc = found->second;
    return CUDA_SUCCESS;
}

CUresult cuModuleGetGlobal(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name) {
    SOFTGPU_ENTER(cuModuleGetGlobal);
    if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto module = state.modules.Find(hmod);
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    return GetGlobal(*module, name, dptr, bytes);
}
SOFTGPU_TWIN(cuModuleGetGlobal_v2, cuModuleGetGlobal)

CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
    SOFTGPU_ENTER(cuFuncGetAttribute);
    if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithFunction(hfunc, [&](Function& function) { return GetFunctionAttribute(function, Raw(attrib), *pi); });
}

CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
    SOFTGPU_ENTER(cuFuncSetAttribute);
    return WithFunction(hfunc, [&](Function& function) { return SetFunctionAttribute(function, Raw(attrib), value); });
}

CUresult cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
    SOFTGPU_ENTER(cuFuncGetModule);
    if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithFunction(hfunc, [&](Function& function) {
        *hmod = function.module;
        return CUDA_SUCCESS;
    });
}

CUresult cuFuncGetName(const char** name, CUfunction hfunc) {
    SOFTGPU_ENTER(cuFuncGetName);
    if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return WithFunction(hfunc, [&](Function& function) {
        *name = function.entry.name.c_str();
        return CUDA_SUCCESS;
    });
}

CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
    SOFTGPU_ENTER(cuFuncSetCacheConfig);
    return WithFunction(hfunc, [&](Function& function) {
        if (Raw(config) < CU_FUNC_CACHE_PREFER_NONE || Raw(config) > CU_FUNC_CACHE_PREFER_EQUAL)
            return CUDA_ERROR_INVALID_VALUE;
        function.cacheConfig = config;
        return CUDA_SUCCESS;
    });
}

CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                        unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
    SOFTGPU_ENTER(cuLaunchKernel);
    State& state = Device();
    std::unique_lock lock(state.lock);
    const unsigned grid[3] = {gridDimX, gridDimY, gridDimZ};
    const unsigned block[3] = {blockDimX, blockDimY, blockDimZ};
    return Launch(lock, f, grid, block, sharedMemBytes, hStream, kernelParams, extra);
}

CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
    SOFTGPU_ENTER(cuLaunchKernelEx);
    if (config == nullptr || (config->numAttrs > 0 && config->attrs == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    for (unsigned i = 0; i < config->numAttrs; ++i)
        if (CUresult result = CheckLaunchAttribute(config->attrs[i])) return result;
    State& state = Device();
    std::unique_lock lock(state.lock);
    const unsigned grid[3] = {config->gridDimX, config->gridDimY, config->gridDimZ};
    const unsigned block[3] = {config->blockDimX, config->blockDimY, config->blockDimZ};
    return Launch(lock, f, grid, block, config->sharedMemBytes, config->hStream, kernelParams, extra);
}
