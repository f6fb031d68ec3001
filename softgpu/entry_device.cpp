// Driver start, version, devices and contexts.
#include <algorithm>
#include <cstring>
#include <thread>

#include "device_state.h"
#include "entry_points.h"

namespace softgpu {

namespace {

int CoreCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

struct AttributeRow {
    CUdevice_attribute attribute;
    int value;
};

// The attributes every device reports; the multiprocessor count follows the
// host's cores.
constexpr AttributeRow Attributes[] = {
    {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, MaxThreadsPerBlock},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, MaxBlockDim[0]},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, MaxBlockDim[1]},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, MaxBlockDim[2]},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, MaxGridDim[0]},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, MaxGridDim[1]},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, MaxGridDim[2]},
    {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, SharedMemoryPerBlock},
    {CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, 65536},
    {CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
    {CU_DEVICE_ATTRIBUTE_MAX_PITCH, 2147483647},
    {CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK, 65536},
    {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, ClockRateKHz},
    {CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, 512},
    {CU_DEVICE_ATTRIBUTE_GPU_OVERLAP, 1},
    {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0},  // the host's cores
    {CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT, 0},
    {CU_DEVICE_ATTRIBUTE_INTEGRATED, 0},
    {CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY, 1},
    {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, CU_COMPUTEMODE_DEFAULT},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH, 131072},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH, 131072},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT, 65536},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH, 16384},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT, 16384},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH, 16384},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_WIDTH, 32768},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_HEIGHT, 32768},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LAYERED_LAYERS, 2048},
    {CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT, 512},
    {CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS, 1},
    {CU_DEVICE_ATTRIBUTE_ECC_ENABLED, 0},
    {CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, 0},  // plus the ordinal
    {CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID, 0},
    {CU_DEVICE_ATTRIBUTE_TCC_DRIVER, 0},
    {CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, MemoryClockRateKHz},
    {CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH, MemoryBusWidthBits},
    {CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, 4 << 20},
    {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, 1536},
    {CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT, 2},
    {CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING, 1},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LAYERED_WIDTH, 32768},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_LAYERED_LAYERS, 2048},
    {CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID, 0},
};

bool ValidDevice(const State& state, CUdevice device) { return device >= 0 && device < state.settings.deviceCount; }

std::uint64_t DeviceMemory(const State& state, CUdevice device) {
    const bool mapped = static_cast<std::size_t>(device) < state.arenas.size() && state.arenas[device];
    const bool used = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                  [device](const auto& context) { return context.second->device == device; });
    return mapped && used ? state.arenas[device]->Size() : state.settings.memorySize;
}

// The device's arena, mapped anew when the memory size changed while no
// context used it.
Arena* EnsureArena(std::unique_lock<std::mutex>& lock, CUdevice device) {
    State& state = Device();
    for (;;) {
        if (state.arenas.size() <= static_cast<std::size_t>(device)) state.arenas.resize(device + 1);
        auto& arena = state.arenas[device];
        const bool used = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                      [device](const auto& context) { return context.second->device == device; });
        if (arena && (used || arena->Size() == state.settings.memorySize)) return arena.get();
        if (arena) {
            // A copy queued elsewhere may still write into the old range.
            std::vector<std::shared_ptr<Stream>> all;
            for (const auto& [handle, stream] : state.streams.items) all.push_back(stream);
            if (std::any_of(all.begin(), all.end(), [](const auto& stream) { return !stream->IsIdle(); })) {
                WaitAll(lock, all, WaitPolicy::Auto);
                lock.lock();
                continue;
            }
        }
        arena = std::make_unique<Arena>(state.settings.memorySize);
        return arena.get();
    }
}

// Runs body for a valid device, or answers 101.
template <typename Body>
CUresult OnDevice(CUdevice device, Body body) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!ValidDevice(state, device)) return CUDA_ERROR_INVALID_DEVICE;
    return body(state);
}

}  // namespace

int AttributeValue(const CUdevice_attribute& attribute, bool& known) {
    const int number = Raw(attribute);
    const auto row = std::find_if(std::begin(Attributes), std::end(Attributes),
                                  [number](const AttributeRow& r) { return r.attribute == number; });
    known = row != std::end(Attributes);
    if (!known) return 0;
    return number == CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT ? CoreCount() : row->value;
}

}  // namespace softgpu

using namespace softgpu;

CUresult cuInit(unsigned int Flags) {
    SOFTGPU_ENTER_ANY(cuInit);
    if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (state.settings.deviceCount == 0) return CUDA_ERROR_NO_DEVICE;
    MarkInitialized();
    return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
    SOFTGPU_ENTER_ANY(cuDriverGetVersion);
    if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    *driverVersion = state.settings.driverVersion;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    SOFTGPU_ENTER(cuDeviceGet);
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!ValidDevice(state, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
    SOFTGPU_ENTER(cuDeviceGetCount);
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    *count = state.settings.deviceCount;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceGetName);
    if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State& state) {
        const std::string& text = state.settings.deviceName;
        const std::size_t length = std::min(text.size(), static_cast<std::size_t>(len) - 1);
        std::memcpy(name, text.data(), length);
        name[length] = '\0';
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceComputeCapability);
    if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State&) {
        *major = ComputeCapabilityMajor;
        *minor = ComputeCapabilityMinor;
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceTotalMem(size_t* bytes, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceTotalMem);
    if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State& state) {
        *bytes = DeviceMemory(state, dev);
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuDeviceTotalMem_v2, cuDeviceTotalMem)

CUresult cuDeviceGetProperties(CUdevprop* prop, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceGetProperties);
    if (prop == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [prop](State&) {
        bool known = false;
        auto value = [&known](CUdevice_attribute attribute) { return AttributeValue(attribute, known); };
        *prop = CUdevprop{value(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK),
                          {MaxBlockDim[0], MaxBlockDim[1], MaxBlockDim[2]},
                          {MaxGridDim[0], MaxGridDim[1], MaxGridDim[2]},
                          value(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK),
                          value(CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY),
                          value(CU_DEVICE_ATTRIBUTE_WARP_SIZE),
                          value(CU_DEVICE_ATTRIBUTE_MAX_PITCH),
                          value(CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK),
                          value(CU_DEVICE_ATTRIBUTE_CLOCK_RATE),
                          value(CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT)};
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceGetAttribute);
    if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State&) {
        bool known = false;
        const int value = AttributeValue(attrib, known);
        if (!known) return CUDA_ERROR_INVALID_VALUE;
        *pi = Raw(attrib) == CU_DEVICE_ATTRIBUTE_PCI_BUS_ID ? value + dev : value;
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceCanAccessPeer(int* canAccessPeer, CUdevice dev, CUdevice peerDev) {
    SOFTGPU_ENTER(cuDeviceCanAccessPeer);
    if (canAccessPeer == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!ValidDevice(state, dev) || !ValidDevice(state, peerDev)) return CUDA_ERROR_INVALID_DEVICE;
    *canAccessPeer = dev != peerDev ? 1 : 0;
    return CUDA_SUCCESS;
}

// ---- contexts ----------------------------------------------------------------

CUresult cuCtxCreate(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    SOFTGPU_ENTER(cuCtxCreate);
    if (pctx == nullptr || (flags & ~CU_CTX_FLAGS_MASK) != 0) return CUDA_ERROR_INVALID_VALUE;
    const unsigned schedule = flags & CU_CTX_SCHED_MASK;
    if (schedule != 0 && schedule != CU_CTX_SCHED_SPIN && schedule != CU_CTX_SCHED_YIELD &&
        schedule != CU_CTX_SCHED_BLOCKING_SYNC)
        return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    if (!ValidDevice(state, dev)) return CUDA_ERROR_INVALID_DEVICE;
    if (!EnsureArena(lock, dev)->IsMapped()) return CUDA_ERROR_OUT_OF_MEMORY;
    auto context = std::make_shared<Context>();
    context->device = dev;
    context->flags = flags;
    const auto handle = reinterpret_cast<CUcontext>(state.NewHandle());
    state.contexts.items[reinterpret_cast<std::uintptr_t>(handle)] = context;
    if (state.settings.contextShare > 0) {
        std::uintptr_t share = 0;
        if (Allocate(state, handle, state.settings.contextShare, AllocationKind::ContextShare, share) != CUDA_SUCCESS) {
            state.contexts.items.erase(reinterpret_cast<std::uintptr_t>(handle));
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        context->shareAddress = share;
    }
    ContextStack(state).push_back(handle);
    *pctx = handle;
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuCtxCreate_v2, cuCtxCreate)

CUresult cuCtxDestroy(CUcontext ctx) {
    SOFTGPU_ENTER(cuCtxDestroy);
    State& state = Device();
    std::unique_lock lock(state.lock);
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    DestroyContext(lock, ctx);
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuCtxDestroy_v2, cuCtxDestroy)

CUresult cuCtxPushCurrent(CUcontext ctx) {
    SOFTGPU_ENTER(cuCtxPushCurrent);
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    ContextStack(state).push_back(ctx);
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuCtxPushCurrent_v2, cuCtxPushCurrent)

CUresult cuCtxPopCurrent(CUcontext* pctx) {
    SOFTGPU_ENTER(cuCtxPopCurrent);
    State& state = Device();
    std::lock_guard lock(state.lock);
    auto& stack = ContextStack(state);
    if (stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
    if (pctx) *pctx = stack.back();
    stack.pop_back();
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuCtxPopCurrent_v2, cuCtxPopCurrent)

CUresult cuCtxSetCurrent(CUcontext ctx) {
    SOFTGPU_ENTER(cuCtxSetCurrent);
    State& state = Device();
    std::lock_guard lock(state.lock);
    auto& stack = ContextStack(state);
    if (ctx == nullptr) {
        if (!stack.empty()) stack.pop_back();
        return CUDA_SUCCESS;
    }
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    if (stack.empty())
        stack.push_back(ctx);
    else
        stack.back() = ctx;
    return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
    SOFTGPU_ENTER(cuCtxGetCurrent);
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto& stack = ContextStack(state);
    *pctx = stack.empty() ? nullptr : stack.back();
    return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
    SOFTGPU_ENTER(cuCtxGetDevice);
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    *device = state.contexts.Find(current)->device;
    return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize(void) {
    SOFTGPU_ENTER(cuCtxSynchronize);
    State& state = Device();
    std::unique_lock lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    WaitAll(lock, StreamsOf(state, current), state.contexts.Find(current)->Policy());
    return StickyFault(EntryId::cuCtxSynchronize);  // a kernel that faulted meanwhile
}

namespace {

// Runs body on the current context, or answers 201 when there is none.
template <typename Body>
CUresult OnCurrent(Body body) {
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    return body(*state.contexts.Find(current));
}

bool ValidLimit(const CUlimit& limit) { return Raw(limit) >= CU_LIMIT_STACK_SIZE && Raw(limit) <= CU_LIMIT_MALLOC_HEAP_SIZE; }
bool ValidCacheConfig(const CUfunc_cache& config) {
    return Raw(config) >= CU_FUNC_CACHE_PREFER_NONE && Raw(config) <= CU_FUNC_CACHE_PREFER_EQUAL;
}

}  // namespace

CUresult cuCtxSetLimit(CUlimit limit, size_t value) {
    SOFTGPU_ENTER(cuCtxSetLimit);
    return OnCurrent([&](Context& context) {
        if (!ValidLimit(limit)) return CUDA_ERROR_UNSUPPORTED_LIMIT;
        context.limits[Raw(limit)] = value;
        return CUDA_SUCCESS;
    });
}

CUresult cuCtxGetLimit(size_t* pvalue, CUlimit limit) {
    SOFTGPU_ENTER(cuCtxGetLimit);
    if (pvalue == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnCurrent([&](Context& context) {
        if (!ValidLimit(limit)) return CUDA_ERROR_UNSUPPORTED_LIMIT;
        *pvalue = context.limits[Raw(limit)];
        return CUDA_SUCCESS;
    });
}

CUresult cuCtxGetCacheConfig(CUfunc_cache* pconfig) {
    SOFTGPU_ENTER(cuCtxGetCacheConfig);
    if (pconfig == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnCurrent([&](Context& context) {
        *pconfig = context.cacheConfig;
        return CUDA_SUCCESS;
    });
}

CUresult cuCtxSetCacheConfig(CUfunc_cache config) {
    SOFTGPU_ENTER(cuCtxSetCacheConfig);
    return OnCurrent([&](Context& context) {
        if (!ValidCacheConfig(config)) return CUDA_ERROR_INVALID_VALUE;
        context.cacheConfig = config;
        return CUDA_SUCCESS;
    });
}

CUresult cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
    SOFTGPU_ENTER(cuCtxGetApiVersion);
    if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (ctx == nullptr) ctx = CurrentContext(state);
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    // Contexts made through the 64-bit creation function report 3.2.
    *version = 3020;
    return CUDA_SUCCESS;
}

namespace {

CUresult ChangePeerAccess(CUcontext peerContext, unsigned int flags, bool enable) {
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    return OnCurrent([&](Context& context) {
        State& state = Device();
        const auto peer = state.contexts.Find(peerContext);
        if (!peer) return CUDA_ERROR_INVALID_CONTEXT;
        if (peer->device == context.device) return CUDA_ERROR_INVALID_DEVICE;
        const bool enabled = context.peers.count(peerContext) > 0;
        if (enable == enabled)
            return enable ? CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED : CUDA_ERROR_PEER_ACCESS_NOT_ENABLED;
        if (enable)
            context.peers.insert(peerContext);
        else
            context.peers.erase(peerContext);
        return CUDA_SUCCESS;
    });
}

}  // namespace

CUresult cuCtxEnablePeerAccess(CUcontext peerContext, unsigned int Flags) {
    SOFTGPU_ENTER(cuCtxEnablePeerAccess);
    return ChangePeerAccess(peerContext, Flags, true);
}

CUresult cuCtxDisablePeerAccess(CUcontext peerContext) {
    SOFTGPU_ENTER(cuCtxDisablePeerAccess);
    return ChangePeerAccess(peerContext, 0, false);
}
