// The launch path shared by every launch call: the arguments packed as the
// entry lays them out, the shape checked, and the work submitted, on the
// host implementation of the kernel where there is one.
#include "launch.h"

#include <cstring>
#include <vector>

#include "device_activity.h"
#include "interpreted_launch.h"
#include "kernel_figures.h"
#include "kernels.h"
#include "modules.h"
#include "ptx/program.h"
#include "submit.h"

namespace softgpu {

namespace {

// These are the keys of the extra array, which holds key and value pairs and ends at a null key,
// so PackArguments compares the pointers themselves and does not follow them.
const void* const LaunchParamEnd = nullptr;
const void* const LaunchParamBufferPointer = reinterpret_cast<void*>(1);
const void* const LaunchParamBufferSize = reinterpret_cast<void*>(2);

// Packs the arguments as the entry lays them out, from either form.
CUresult PackArguments(const Function& function, void** kernelParams, void** extra,
                       std::vector<unsigned char>& packed) {
    // Zeroing first gives the gaps between parameters a fixed value. With offsets 0 and 8 and a
    // first parameter of 4 bytes, bytes 4 to 7 stay zero in the kernelParams form.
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
        // Both keys are required, in either order. A buffer longer than the entry needs is
        // accepted and its tail ignored, while a shorter one is refused before the copy could read
        // past it.
        if (buffer == nullptr || size == nullptr || *size < function.argumentBytes) return CUDA_ERROR_INVALID_VALUE;
        std::memcpy(packed.data(), buffer, function.argumentBytes);
        return CUDA_SUCCESS;
    }
    // An entry without parameters may be launched with both forms null, so this test has to come
    // before the null check on kernelParams.
    if (parameters.empty()) return CUDA_SUCCESS;
    if (kernelParams == nullptr) return CUDA_ERROR_INVALID_VALUE;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (kernelParams[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
        std::memcpy(packed.data() + function.offsets[i], kernelParams[i], parameters[i].size);
    }
    return CUDA_SUCCESS;
}

// The codes tell two limits apart: a block above the device's limit is an invalid value, while one
// that fits the device but exceeds the function's own limit is out of resources. A block of 32 by
// 8 by 1 counts as 256 threads against both. Each axis is bounded before it is multiplied in.
CUresult CheckShape(const Function& function, const unsigned grid[3], const unsigned block[3], unsigned shared) {
    unsigned long long threads = 1;
    for (int axis = 0; axis < 3; ++axis) {
        if (grid[axis] == 0 || block[axis] == 0) return CUDA_ERROR_INVALID_VALUE;
        if (grid[axis] > static_cast<unsigned>(MaxGridDim[axis]) ||
            block[axis] > static_cast<unsigned>(MaxBlockDim[axis]))
            return CUDA_ERROR_INVALID_VALUE;
        threads *= block[axis];
    }
    if (threads > static_cast<unsigned long long>(MaxThreadsPerBlock)) return CUDA_ERROR_INVALID_VALUE;
    if (threads > static_cast<unsigned long long>(function.MaxThreads())) return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    if (shared > static_cast<unsigned>(function.MaxDynamicShared())) return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
}

}  // namespace

// Every check runs before the work is counted and submitted, so a refused launch leaves nothing
// queued. The handle is tried as a function first and as a library's kernel second.
CUresult Launch(std::unique_lock<std::mutex>& lock, CUfunction f, const unsigned grid[3], const unsigned block[3],
                unsigned shared, CUstream stream, void** kernelParams, void** extra) {
    State& state = Device();
    if (!CurrentContext(state)) return CUDA_ERROR_INVALID_CONTEXT;
    auto function = state.functions.Find(f);
    // A library's kernel launches as its function in the current context.
    if (!function && state.kernels.Find(f)) {
        CUfunction resolved = nullptr;
        // This may load the library's module, which releases the lock and takes it again. The
        // function is therefore looked up by its handle afterwards, under the lock now held.
        if (CUresult result = FunctionOfKernel(lock, reinterpret_cast<CUkernel>(f), resolved)) return result;
        function = state.functions.Find(resolved);
    }
    if (!function) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult result = CheckShape(*function, grid, block, shared)) return result;
    stream = ResolveStream(state, stream);
    // A stream that is still null after resolving is passed on to Submit without a lookup.
    if (stream != nullptr && !state.streams.Find(stream)) return CUDA_ERROR_INVALID_HANDLE;
    std::vector<unsigned char> arguments;
    if (CUresult result = PackArguments(*function, kernelParams, extra, arguments)) return result;
    // A host implementation takes precedence. The interpreter, and with it a decoded program, is
    // needed only where none is found.
    const KernelPrepare prepare = FindKernel(function->entry.name);
    std::function<void()> work;
    const KernelLaunch launch{
        {grid[0], grid[1], grid[2]}, {block[0], block[1], block[2]}, function.get(), arguments.data(), &state, shared};
    if (prepare != nullptr) {
        if (CUresult result = prepare(launch, work)) return result;
    } else {
        if (!function->program) return ptx::ErrorLaunchFailed;
        // The launch already points at the argument bytes. Moving a vector hands over its buffer,
        // so that pointer still names the same bytes in the new owner.
        work = InterpretedLaunch(launch, std::move(arguments));
    }
    // The device counts the kernel running while its work runs.
    const auto owner = state.contexts.Find(function->context);
    if (!owner) return CUDA_ERROR_INVALID_CONTEXT;
    // The device is copied into the closure, so running it needs no lookup of the context. The
    // KernelRunning object spans run() and is destroyed when run() returns or throws.
    work = [run = std::move(work), device = owner->device] {
        const KernelRunning running(device);
        run();
    };
    KernelLaunches().fetch_add(1);
    return Submit(lock, stream, std::move(work));
}

}  // namespace softgpu
