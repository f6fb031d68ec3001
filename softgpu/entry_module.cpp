// Modules, functions and kernel launches.
#include <chrono>
#include <string>

#include "device_state.h"
#include "entry_points.h"
#include "launch.h"
#include "modules.h"

namespace softgpu {

namespace {

// PTX text, a fat binary that carries PTX, or its wrapper; size 0 when not known.
CUresult LoadImage(CUmodule* module, const void* image, std::string& log, std::size_t size = 0) {
    // The entry points that take an image pass their pointers on unchecked, so this test covers a
    // null module or image for them.
    if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string text;
    // CUDA_SUCCESS is zero, so any other result converts to true and ends the load before
    // LoadModule sees incomplete text. Both steps write to the same log.
    if (CUresult result = ImageTextOf(image, size, text, log)) return result;
    return LoadModule(module, text, log);
}

// Looks up a function handle and runs body on it while state.lock is held. cuModuleUnload takes
// the same lock, so a module cannot be unloaded halfway through body. An unknown handle gives
// CUDA_ERROR_INVALID_HANDLE and body never runs; otherwise body's result is the result.
template <typename Body>
CUresult WithFunction(CUfunction handle, Body body) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto function = state.functions.Find(handle);
    if (!function) return CUDA_ERROR_INVALID_HANDLE;
    return body(*function);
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
            // The value of a hint is not read, so a hint passes whatever it holds.
            return CUDA_SUCCESS;
        case CU_LAUNCH_ATTRIBUTE_COOPERATIVE:
            // Zero asks for an ordinary launch, which needs no support; any other value asks for
            // the cooperative kind.
            return attribute.value.cooperative == 0 ? CUDA_SUCCESS : code::CUDA_ERROR_NOT_SUPPORTED;
        case CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION: {
            const auto& dim = attribute.value.clusterDim;
            // An extent of 0 or 1 on every axis groups no blocks together and passes. 2 x 1 x 1
            // would need a real cluster and is refused.
            return dim.x <= 1 && dim.y <= 1 && dim.z <= 1 ? CUDA_SUCCESS : code::CUDA_ERROR_NOT_SUPPORTED;
        }
        case CU_LAUNCH_ATTRIBUTE_PROGRAMMATIC_EVENT:
            // Refused whatever its value, because its presence alone asks for an event.
            return code::CUDA_ERROR_NOT_SUPPORTED;
        default:
            // An id outside the list is a bad argument, kept apart from a known feature that the
            // device lacks.
            return CUDA_ERROR_INVALID_VALUE;
    }
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

// Reads the whole file into memory and loads it as an image. The text only has to outlive the
// LoadImage call.
CUresult cuModuleLoad(CUmodule* module, const char* fname) {
    SOFTGPU_ENTER(cuModuleLoad);
    // Checked before ReadFile, so a bad argument costs no file access.
    if (module == nullptr || fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string text;
    if (CUresult result = ReadFile(fname, text)) return result;
    std::string log;
    // The one loader here that knows the length, so it passes the size where the others leave it
    // 0. The log is dropped on return.
    return LoadImage(module, text.data(), log, text.size());
}

// Only a pointer comes in, so size stays 0. A caller that wants the log has to use
// cuModuleLoadDataEx.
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

// Works in a fixed order: read the options, load the image, report. The log and the start time are
// handed to Report with the result.
CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, CUjit_option* options,
                            void** optionValues) {
    SOFTGPU_ENTER(cuModuleLoadDataEx);
    JitOptions jit;
    // Options that cannot be read end the call before the image is touched, and then nothing is
    // reported.
    if (CUresult result = jit.Read(numOptions, options, optionValues)) return result;
    // Taken after the options are read, so the time counts from the start of the load itself.
    const auto start = std::chrono::steady_clock::now();
    std::string log;
    const CUresult result = LoadImage(module, image, log);
    // Runs for a failed load as well, since that is when the log matters most; the load's own
    // result is still what the caller gets.
    jit.Report(result, log, start);
    return result;
}

// Finds and removes the module under one lock, so two threads unloading the same handle cannot
// both find it.
CUresult cuModuleUnload(CUmodule hmod) {
    SOFTGPU_ENTER(cuModuleUnload);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto module = state.modules.Find(hmod);
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    RemoveModule(state, hmod, *module);
    return CUDA_SUCCESS;
}

// Returns the handle already stored in the module's function table and creates nothing, so asking
// twice for one name gives the same handle.
CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
    SOFTGPU_ENTER(cuModuleGetFunction);
    if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto module = state.modules.Find(hmod);
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    const auto found = module->functions.find(std::string_view(name));
    // A name the module lacks is CUDA_ERROR_NOT_FOUND, distinct from a bad module handle, and
    // leaves *hfunc as it was.
    if (found == module->functions.end()) return CUDA_ERROR_NOT_FOUND;
    *hfunc = found->second;
    return CUDA_SUCCESS;
}

// Only name is checked here. dptr and bytes go to GetGlobal as they came, since CUDA lets a caller
// pass NULL for the one it does not want.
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

// The change is made on the shared function entry under the lock, so it holds for every user of
// the handle and not just for this caller.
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

// Hands out a pointer into the function's own name string, not a copy. It stays good only while
// that function exists and its name is unchanged, so callers must not free it or keep it past the
// unload of the module.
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
        // Accepts the four CUDA preferences, 0 (none) to 3 (equal); 4 is refused and the old
        // setting stays. The handle is looked up first, so a bad handle is reported ahead of a bad
        // config.
        if (Raw(config) < CU_FUNC_CACHE_PREFER_NONE || Raw(config) > CU_FUNC_CACHE_PREFER_EQUAL)
            return CUDA_ERROR_INVALID_VALUE;
        function.cacheConfig = config;
        return CUDA_SUCCESS;
    });
}

// Packs the sizes in x, y, z order and leaves the checks on them, the handle and the parameters to
// Launch.
CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                        unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
    SOFTGPU_ENTER(cuLaunchKernel);
    State& state = Device();
    // A unique_lock because Launch is given the lock object itself; a lock_guard could not be
    // released and retaken by a callee.
    std::unique_lock lock(state.lock);
    const unsigned grid[3] = {gridDimX, gridDimY, gridDimZ};
    const unsigned block[3] = {blockDimX, blockDimY, blockDimZ};
    return Launch(lock, f, grid, block, sharedMemBytes, hStream, kernelParams, extra);
}

// The same launch as cuLaunchKernel with the sizes taken from config. The attributes are only
// vetted here: none of their values is passed to Launch.
CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
    SOFTGPU_ENTER(cuLaunchKernelEx);
    // A null attrs array is fine as long as numAttrs is 0.
    if (config == nullptr || (config->numAttrs > 0 && config->attrs == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    // The first refused attribute decides the result. This runs before the lock is taken and
    // before Launch, so a refusal leaves nothing started.
    for (unsigned i = 0; i < config->numAttrs; ++i)
        if (CUresult result = CheckLaunchAttribute(config->attrs[i])) return result;
    State& state = Device();
    std::unique_lock lock(state.lock);
    const unsigned grid[3] = {config->gridDimX, config->gridDimY, config->gridDimZ};
    const unsigned block[3] = {config->blockDimX, config->blockDimY, config->blockDimZ};
    return Launch(lock, f, grid, block, config->sharedMemBytes, config->hStream, kernelParams, extra);
}
