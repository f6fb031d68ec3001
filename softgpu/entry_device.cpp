// Driver start, version, devices and contexts.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device_attributes.h"
#include "device_state.h"
#include "entry_points.h"

namespace softgpu {

namespace {

// The memory size reported for a device: the size of its arena when one is mapped and at least one
// live context is on the device, otherwise the size from the settings. The caller must hold
// state.lock and must have checked the ordinal with ValidDevice, because the settings are indexed
// without a test.
std::uint64_t DeviceMemory(const State& state, CUdevice device) {
    // Arenas can be fewer than devices and an entry can be empty, so both are tested before the
    // arena is read.
    const bool mapped = static_cast<std::size_t>(device) < state.arenas.size() && state.arenas[device];
    // An arena alone is not enough. Once the last context on the device has gone, the configured
    // size is reported again, even if the arena is still there.
    const bool used = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                  [device](const auto& context) { return context.second->device == device; });
    return mapped && used ? state.arenas[device]->Size() : state.settings.devices[device].memorySize;
}

// Runs body for a valid device, or answers 101.
template <typename Body>
CUresult OnDevice(CUdevice device, Body body) {
    // The lock is held for the whole of body, so body may read the state freely but must not lock
    // state.lock itself, which is not recursive. Callers check their output pointers first, so a
    // null pointer is answered before a bad ordinal.
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!ValidDevice(state, device)) return CUDA_ERROR_INVALID_DEVICE;
    return body(state);
}

}  // namespace

}  // namespace softgpu

using namespace softgpu;

CUresult cuInit(unsigned int Flags) {
    // The shorter entry step is used because SOFTGPU_ENTER would answer CUDA_ERROR_NOT_INITIALIZED
    // here, and the first cuInit could then never succeed.
    SOFTGPU_ENTER_ANY(cuInit);
    if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    // With no devices configured the driver stays uninitialized, so later entry points that use
    // SOFTGPU_ENTER keep answering CUDA_ERROR_NOT_INITIALIZED. Repeated calls with devices present
    // simply succeed again.
    if (state.settings.deviceCount == 0) return CUDA_ERROR_NO_DEVICE;
    MarkInitialized();
    return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
    // The version can be asked for before cuInit, so neither initialization nor a sticky fault is
    // tested.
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
    // A CUdevice is the ordinal itself, so this check is all that stands between the caller's
    // number and the handle written below.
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
    // A len of 0 must be refused here: the copy below computes len - 1 as an unsigned size, which
    // would wrap to a huge value.
    if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State& state) {
        const std::string& text = state.settings.devices[dev].name;
        // One place is kept for the terminating zero, and a longer name is cut without an error.
        // With len 8, a name of 12 characters gives 7 characters and a zero at index 7; with len 1
        // the result is an empty string.
        const std::size_t length = std::min(text.size(), static_cast<std::size_t>(len) - 1);
        std::memcpy(name, text.data(), length);
        name[length] = '\0';
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceComputeCapability);
    if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The capability is one constant pair for the whole program. The ordinal is still checked, so
    // an invalid device answers 101 and leaves both outputs untouched.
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
    return OnDevice(dev, [prop, dev](State& state) {
        // Memory size and PCI address are read once, under the lock OnDevice holds, and shared by
        // the attribute lookups below.
        const std::uint64_t memory = DeviceMemory(state, dev);
        const PciAddress pci = DevicePciAddress(state.settings, dev);
        // Dereferences the optional without a test, so it may be used only with attributes that
        // AttributeValue knows. An attribute added to the list below must be one of those. The
        // initializers follow the member order of CUdevprop and have to stay in that order.
        auto value = [&](CUdevice_attribute attribute) { return *AttributeValue(attribute, dev, memory, pci); };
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
    return OnDevice(dev, [&](State& state) {
        // The attribute goes through Raw because a caller may pass a number outside the
        // enumeration. AttributeValue answers such a number with an empty optional, which becomes
        // CUDA_ERROR_INVALID_VALUE and leaves *pi unwritten.
        const auto value =
            AttributeValue(Raw(attrib), dev, DeviceMemory(state, dev), DevicePciAddress(state.settings, dev));
        if (!value) return CUDA_ERROR_INVALID_VALUE;
        *pi = *value;
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceCanAccessPeer(int* canAccessPeer, CUdevice dev, CUdevice peerDev) {
    SOFTGPU_ENTER(cuDeviceCanAccessPeer);
    if (canAccessPeer == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    // Both ordinals are checked under one lock, which is why this does not go through OnDevice:
    // that helper handles a single device and its lock cannot be taken twice. Two different valid
    // devices can reach each other, while a device is not its own peer.
    if (!ValidDevice(state, dev) || !ValidDevice(state, peerDev)) return CUDA_ERROR_INVALID_DEVICE;
    *canAccessPeer = dev != peerDev ? 1 : 0;
    return CUDA_SUCCESS;
}

// ---- contexts ----------------------------------------------------------------

namespace softgpu {

namespace {

// Accepts flags that have no bits outside the mask and name at most one scheduling policy. The
// policies are single bits, spin 1, yield 2 and blocking 4, so a value of 3 lies within the mask
// but asks for two of them and is refused. Zero leaves the choice open and is accepted.
bool ValidContextFlags(unsigned flags) {
    const unsigned schedule = flags & CU_CTX_SCHED_MASK;
    return (flags & ~unsigned{CU_CTX_CURRENT_FLAGS_MASK}) == 0 &&
           (schedule == 0 || schedule == CU_CTX_SCHED_SPIN || schedule == CU_CTX_SCHED_YIELD ||
            schedule == CU_CTX_SCHED_BLOCKING_SYNC);
}

// The creation shared by every form of cuCtxCreate: the new context is
// current on the calling thread.
CUresult CreateCurrentContext(CUcontext* pctx, unsigned flags, CUdevice dev) {
    // Pointer and flags are checked before the lock and before the device, so bad flags on a bad
    // device answer CUDA_ERROR_INVALID_VALUE.
    if (pctx == nullptr || !ValidContextFlags(flags)) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    if (!ValidDevice(state, dev)) return CUDA_ERROR_INVALID_DEVICE;
    CUcontext made = nullptr;
    // NewContext takes the lock object itself, hence the unique_lock. The false marks an ordinary
    // context rather than a primary one, which is what later lets cuCtxDestroy accept it. On
    // failure the stack and *pctx stay as they were.
    if (const CUresult result = NewContext(lock, flags, dev, false, made)) return result;
    // The new context goes on top of the thread's stack instead of replacing the entry there, so
    // popping it makes the earlier context current again.
    ContextStack(state).push_back(made);
    *pctx = made;
    return CUDA_SUCCESS;
}

}  // namespace

}  // namespace softgpu

CUresult cuCtxCreate(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    SOFTGPU_ENTER(cuCtxCreate);
    // The pointer, the flags and the device are checked in CreateCurrentContext, so the later
    // forms of this call answer them the same way.
    return CreateCurrentContext(pctx, flags, dev);
}
SOFTGPU_TWIN(cuCtxCreate_v2, cuCtxCreate)

CUresult cuCtxDestroy(CUcontext ctx) {
    SOFTGPU_ENTER(cuCtxDestroy);
    State& state = Device();
    std::unique_lock lock(state.lock);
    // The lookup also covers null and stale handles, which find nothing and answer
    // CUDA_ERROR_INVALID_CONTEXT. The usage count is not consulted: a destroy ends the context
    // however many attaches it has.
    const auto context = state.contexts.Find(ctx);
    // A primary context ends by its releases, never by a destroy.
    if (!context || context->primary) return CUDA_ERROR_INVALID_CONTEXT;
    DestroyContext(lock, ctx);
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuCtxDestroy_v2, cuCtxDestroy)

// The usage count of the oldest drivers: an attach holds the current
// context, a detach of the last holder destroys it.
CUresult cuCtxAttach(CUcontext* pctx, unsigned int flags) {
    SOFTGPU_ENTER(cuCtxAttach);
    if (pctx == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    // A thread without a current context finds nothing here, so the attach fails and no count
    // changes.
    const auto context = state.contexts.Find(current);
    if (!context) return CUDA_ERROR_INVALID_CONTEXT;
    // Balanced by the decrement in cuCtxDetach. An attach without its detach keeps the count from
    // reaching zero there.
    ++context->usage;
    *pctx = current;
    return CUDA_SUCCESS;
}

CUresult cuCtxDetach(CUcontext ctx) {
    SOFTGPU_ENTER(cuCtxDetach);
    State& state = Device();
    std::unique_lock lock(state.lock);
    const auto context = state.contexts.Find(ctx);
    // Only the calling thread's current context; a primary context's own
    // hold belongs to its retains.
    if (!context || CurrentContext(state) != ctx || (context->primary && context->usage == 1))
        return CUDA_ERROR_INVALID_CONTEXT;
    // From a usage of 2, one detach leaves 1 and the context lives; the next reaches 0 and
    // destroys it. The test above keeps a primary context from ever reaching zero this way, so its
    // record in state.primaries stays in charge of its end.
    if (--context->usage == 0) DestroyContext(lock, ctx);
    return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent(CUcontext ctx) {
    SOFTGPU_ENTER(cuCtxPushCurrent);
    State& state = Device();
    std::lock_guard lock(state.lock);
    // Checked before the push so that a dead or null handle does not become current. The same
    // context may be pushed more than once, and each push then needs a pop of its own.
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
    // An empty stack is an error here, unlike in cuCtxSetCurrent, where clearing an empty stack
    // succeeds.
    if (stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
    // The pointer is optional: with null the context is popped and its handle is not reported. The
    // context itself is not destroyed.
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
    // Null removes the top entry, so the context below it, if there is one, becomes current. With
    // a stack of A and B, setting null leaves A current rather than nothing.
    if (ctx == nullptr) {
        if (!stack.empty()) stack.pop_back();
        return CUDA_SUCCESS;
    }
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    // Replaces the top entry so that the depth stays the same and matching pops still balance.
    // With A and B on the stack, setting C gives A and C; on an empty stack it becomes the first
    // entry.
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
    // Having no current context is not an error for this call: it writes null and succeeds.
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
    // Must come before the lookup, whose result is dereferenced without a test. That relies on
    // CurrentContext giving either null or the handle of a live context.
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
    // Waits for the streams of the current context, in the manner its scheduling policy asks for.
    // WaitAll is given the lock object, so the lock has to be a unique_lock here.
    WaitAll(lock, StreamsOf(state, current), state.contexts.Find(current)->Policy());
    // SOFTGPU_ENTER read the sticky fault before the wait, so it has to be read again to report
    // what the waited work did.
    return StickyFault(EntryId::cuCtxSynchronize);  // a kernel that faulted meanwhile
}

namespace {

// Runs body on the current context, or answers 201 when there is none.
template <typename Body>
CUresult OnCurrent(Body body) {
    // The context is passed by reference with state.lock held, so body must not lock again. A
    // missing context is answered before body runs: cuCtxSetLimit with an unknown limit and no
    // current context gives 201, not CUDA_ERROR_UNSUPPORTED_LIMIT.
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    return body(*state.contexts.Find(current));
}

// Limits run from stack size, 0, to malloc heap size, 2. The raw value also indexes
// Context::limits, so this check must precede such an access. Raw keeps a number outside the
// enumeration from being read as one.
bool ValidLimit(const CUlimit& limit) {
    return Raw(limit) >= CU_LIMIT_STACK_SIZE && Raw(limit) <= CU_LIMIT_MALLOC_HEAP_SIZE;
}
// The accepted preferences form one unbroken range, so its two ends are enough to test.
bool ValidCacheConfig(const CUfunc_cache& config) {
    return Raw(config) >= CU_FUNC_CACHE_PREFER_NONE && Raw(config) <= CU_FUNC_CACHE_PREFER_EQUAL;
}

}  // namespace

CUresult cuCtxSetLimit(CUlimit limit, size_t value) {
    SOFTGPU_ENTER(cuCtxSetLimit);
    return OnCurrent([&](Context& context) {
        if (!ValidLimit(limit)) return CUDA_ERROR_UNSUPPORTED_LIMIT;
        // The value is stored as given, without rounding or clamping, and cuCtxGetLimit reads the
        // same slot back.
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
        // Checked before the store, so a refused preference leaves the earlier one in place for
        // cuCtxGetCacheConfig.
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
    // A null handle asks about the calling thread's current context. If there is none, the lookup
    // below fails and answers CUDA_ERROR_INVALID_CONTEXT.
    if (ctx == nullptr) ctx = CurrentContext(state);
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    // Contexts made through the 64-bit creation function report 3.2.
    *version = 3020;
    return CUDA_SUCCESS;
}

namespace {

// Shared by enabling and disabling. Access is kept as a set of peer handles in the current context
// alone; the peer's own set is not touched, so access in the other direction needs its own call
// made with that context current.
CUresult ChangePeerAccess(CUcontext peerContext, unsigned int flags, bool enable) {
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    return OnCurrent([&](Context& context) {
        // Device() is called again without locking, because OnCurrent already holds state.lock
        // around this body.
        State& state = Device();
        const auto peer = state.contexts.Find(peerContext);
        if (!peer) return CUDA_ERROR_INVALID_CONTEXT;
        // Contexts on the same device are not peers. This also refuses a context named as its own
        // peer.
        if (peer->device == context.device) return CUDA_ERROR_INVALID_DEVICE;
        const bool enabled = context.peers.count(peerContext) > 0;
        // A call that would change nothing is an error, not a silent success: a second enable
        // answers that access is already enabled, and a disable without an enable answers that it
        // is not.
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
    // Disabling has no flags parameter, so 0 is passed and the flag test always lets it through.
    return ChangePeerAccess(peerContext, 0, false);
}

CUresult cuCtxCreate_v3(CUcontext* pctx, CUexecAffinityParam* paramsArray, int numParams, unsigned int flags,
                        CUdevice dev) {
    SOFTGPU_ENTER(cuCtxCreate_v3);
    // A malformed request is told apart from an unsupported one: a negative count, or a count
    // without an array, is an invalid value, while a well-formed affinity request is refused as
    // unsupported on the next line. With a count of 0 the array pointer is ignored.
    if (numParams < 0 || (numParams > 0 && paramsArray == nullptr)) return CUDA_ERROR_INVALID_VALUE;
    if (numParams > 0) return code::CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY;
    return CreateCurrentContext(pctx, flags, dev);
}

CUresult cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* ctxCreateParams, unsigned int flags, CUdevice dev) {
    SOFTGPU_ENTER(cuCtxCreate_v4);
    // Null parameters mean a plain context, the same as cuCtxCreate. Given parameters are checked
    // as in cuCtxCreate_v3, and a request with cigParams is refused as well, so nothing in the
    // structure is silently dropped by these tests.
    if (ctxCreateParams) {
        const int count = ctxCreateParams->numExecAffinityParams;
        if (count < 0 || (count > 0 && ctxCreateParams->execAffinityParams == nullptr)) return CUDA_ERROR_INVALID_VALUE;
        if (count > 0) return code::CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY;
        if (ctxCreateParams->cigParams) return code::CUDA_ERROR_NOT_SUPPORTED;
    }
    return CreateCurrentContext(pctx, flags, dev);
}

CUresult cuCtxGetFlags(unsigned int* flags) {
    SOFTGPU_ENTER(cuCtxGetFlags);
    if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnCurrent([&](Context& context) {
        *flags = context.flags;
        return CUDA_SUCCESS;
    });
}

CUresult cuCtxGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    SOFTGPU_ENTER(cuCtxGetStreamPriorityRange);
    // Either pointer may be null when the caller wants one end of the range. No current context is
    // needed, because both ends are constants.
    if (leastPriority) *leastPriority = LeastStreamPriority;
    if (greatestPriority) *greatestPriority = GreatestStreamPriority;
    return CUDA_SUCCESS;
}

// ---- primary contexts ----------------------------------------------------------

namespace {

// Runs body on a valid device's primary-context record, or answers 101.
template <typename Body>
CUresult OnPrimary(CUdevice device, Body body) {
    // The lock object is handed to body because making and ending contexts both need it. Body
    // receives a reference into state.primaries, so it must not do anything that resizes that
    // vector while still using the record.
    State& state = Device();
    std::unique_lock lock(state.lock);
    if (!ValidDevice(state, device)) return CUDA_ERROR_INVALID_DEVICE;
    // Records are made on first use. Asking for device 2 when there is one record grows the vector
    // to 3, and the new records start with no retains.
    if (state.primaries.size() <= static_cast<std::size_t>(device)) state.primaries.resize(device + 1);
    PrimaryContext& primary = state.primaries[device];
    // The record can outlive its context. If it still counts retains but the handle finds nothing,
    // it is set back to inactive, so bodies may rely on a positive count meaning a live context.
    // The flags and the remembered handle are kept.
    if (primary.retains > 0 && !state.contexts.Find(primary.context)) {
        primary.context = nullptr;
        primary.retains = 0;
    }
    return body(lock, primary);
}

// Ends the primary context whatever its retain count. The record is cleared before DestroyContext
// gets the lock, so it never names a context that is being destroyed. With no context it just
// leaves the record inactive.
void EndPrimary(std::unique_lock<std::mutex>& lock, PrimaryContext& primary) {
    const CUcontext context = primary.context;
    primary.context = nullptr;
    primary.retains = 0;
    if (context) DestroyContext(lock, context);
}

}  // namespace

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
    SOFTGPU_ENTER(cuDevicePrimaryCtxRetain);
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnPrimary(dev, [&](std::unique_lock<std::mutex>& lock, PrimaryContext& primary) {
        if (primary.retains == 0) {
            // The handle of the device's previous primary context is offered to NewContext, which
            // receives it by reference and leaves the handle actually used in made. The handle
            // field survives EndPrimary for this purpose, while context is cleared.
            CUcontext made = primary.handle;
            // On failure the count is still 0 and context is still null, so a later retain tries
            // again. The context is made with the flags stored in the record, including those set
            // while it was inactive.
            if (const CUresult result = NewContext(lock, primary.flags, dev, true, made)) return result;
            primary.context = primary.handle = made;
        }
        // Counts the first retain too. Retaining does not touch the thread's context stack, so the
        // caller still has to push or set the context to make it current.
        ++primary.retains;
        *pctx = primary.context;
        return CUDA_SUCCESS;
    });
}

CUresult cuDevicePrimaryCtxRelease(CUdevice dev) {
    SOFTGPU_ENTER(cuDevicePrimaryCtxRelease);
    return OnPrimary(dev, [&](std::unique_lock<std::mutex>& lock, PrimaryContext& primary) {
        // An unbalanced release is refused, which keeps the count from going below zero. After two
        // retains the first release leaves 1 and the second ends the context.
        if (primary.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
        if (--primary.retains == 0) EndPrimary(lock, primary);
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuDevicePrimaryCtxRelease_v2, cuDevicePrimaryCtxRelease)

namespace {

// The two exported forms differ in one case, an active primary context: without whileActive the
// change is refused, with it the live context is changed as well.
CUresult SetPrimaryFlags(CUdevice dev, unsigned flags, bool whileActive) {
    if (!ValidContextFlags(flags)) return CUDA_ERROR_INVALID_VALUE;
    return OnPrimary(dev, [&](std::unique_lock<std::mutex>&, PrimaryContext& primary) {
        if (primary.retains > 0) {
            if (!whileActive) return CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
            // The lookup needs no test because OnPrimary has already reset a record whose context
            // is gone.
            Device().contexts.Find(primary.context)->flags = flags;
        }
        // The record keeps the flags even while no context exists, and the next first retain
        // creates the context with them.
        primary.flags = flags;
        return CUDA_SUCCESS;
    });
}

}  // namespace

CUresult cuDevicePrimaryCtxSetFlags(CUdevice dev, unsigned int flags) {
    SOFTGPU_ENTER(cuDevicePrimaryCtxSetFlags);
    return SetPrimaryFlags(dev, flags, false);
}

CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
    SOFTGPU_ENTER(cuDevicePrimaryCtxSetFlags_v2);
    return SetPrimaryFlags(dev, flags, true);
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
    SOFTGPU_ENTER(cuDevicePrimaryCtxGetState);
    if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnPrimary(dev, [&](std::unique_lock<std::mutex>&, PrimaryContext& primary) {
        *flags = primary.flags;
        *active = primary.retains > 0 ? 1 : 0;
        return CUDA_SUCCESS;
    });
}

CUresult cuDevicePrimaryCtxReset(CUdevice dev) {
    SOFTGPU_ENTER(cuDevicePrimaryCtxReset);
    return OnPrimary(dev, [&](std::unique_lock<std::mutex>& lock, PrimaryContext& primary) {
        // Ends the context even when several retains are outstanding, and succeeds when there is
        // none. Releases made afterwards for those earlier retains answer
        // CUDA_ERROR_INVALID_CONTEXT, as the count is back at 0. The stored flags stay.
        EndPrimary(lock, primary);
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuDevicePrimaryCtxReset_v2, cuDevicePrimaryCtxReset)

// ---- identity --------------------------------------------------------------

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceGetUuid);
    if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State& state) {
        const auto bytes = DeviceUuid(state.settings, dev);
        // The number of bytes comes from DeviceUuid, and it must not exceed the 16 bytes that a
        // CUuuid holds.
        std::memcpy(uuid->bytes, bytes.data(), bytes.size());
        return CUDA_SUCCESS;
    });
}
SOFTGPU_TWIN(cuDeviceGetUuid_v2, cuDeviceGetUuid)

CUresult cuDeviceGetPCIBusId(char* pciBusId, int len, CUdevice dev) {
    SOFTGPU_ENTER(cuDeviceGetPCIBusId);
    if (pciBusId == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    return OnDevice(dev, [&](State& state) {
        const PciAddress address = DevicePciAddress(state.settings, dev);
        // Written in the first form that cuDeviceGetByPCIBusId reads, always with function 0.
        // Domain 0, bus 1, device 0 gives 0000:01:00.0, which needs 13 bytes with its zero. A
        // shorter buffer receives a cut but terminated string, and the call still succeeds.
        std::snprintf(pciBusId, static_cast<std::size_t>(len), "%04x:%02x:%02x.0", address.domain, address.bus,
                      address.device);
        return CUDA_SUCCESS;
    });
}

CUresult cuDeviceGetByPCIBusId(CUdevice* dev, const char* pciBusId) {
    SOFTGPU_ENTER(cuDeviceGetByPCIBusId);
    if (dev == nullptr || pciBusId == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // [domain]:[bus]:[device].[function], [domain]:[bus]:[device] or
    // [bus]:[device].[function], in hexadecimal.
    unsigned parts[4] = {};
    int used = 0;
    const std::string_view text(pciBusId);
    // The number of colons and the presence of a dot select one of the three forms before
    // scanning. 0000:01:00.0 has two colons and a dot; 01:00.0 has one colon and a dot. One colon
    // without a dot matches no form.
    const auto fields = std::count(text.begin(), text.end(), ':');
    const bool function = text.find('.') != std::string_view::npos;
    // The scan with %x would also accept leading spaces, signs and a 0x prefix. Limiting the
    // characters first keeps those out.
    if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return CUDA_ERROR_INVALID_VALUE;
    unsigned domain = 0, bus = 0, device = 0, functionNumber = 0;
    if (fields == 2 && function &&
        std::sscanf(pciBusId, "%x:%x:%x.%x%n", &parts[0], &parts[1], &parts[2], &parts[3], &used) == 4) {
        domain = parts[0], bus = parts[1], device = parts[2], functionNumber = parts[3];
    } else if (fields == 2 && !function &&
               std::sscanf(pciBusId, "%x:%x:%x%n", &parts[0], &parts[1], &parts[2], &used) == 3) {
        domain = parts[0], bus = parts[1], device = parts[2];
    } else if (fields == 1 && function &&
               std::sscanf(pciBusId, "%x:%x.%x%n", &parts[0], &parts[1], &parts[2], &used) == 3) {
        bus = parts[0], device = parts[1], functionNumber = parts[2];
    } else {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // The %n conversions store how many characters were read and are not counted in the result of
    // sscanf. Text left over after a match is refused: 0000:01:00.0.1 scans four numbers from 12
    // characters, but the text has 14.
    if (static_cast<std::size_t>(used) != text.size()) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const PciAddress wanted{domain, bus, device};
    // Devices have function 0 alone, so another function number skips the loop and answers
    // CUDA_ERROR_INVALID_DEVICE. The loop ends at the first ordinal that ValidDevice refuses.
    for (CUdevice ordinal = 0; functionNumber == 0 && ValidDevice(state, ordinal); ++ordinal) {
        if (DevicePciAddress(state.settings, ordinal) == wanted) {
            *dev = ordinal;
            return CUDA_SUCCESS;
        }
    }
    return CUDA_ERROR_INVALID_DEVICE;
}

CUresult cuDeviceGetP2PAttribute(int* value, CUdevice_P2PAttribute attrib, CUdevice srcDevice, CUdevice dstDevice) {
    SOFTGPU_ENTER(cuDeviceGetP2PAttribute);
    if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (!ValidDevice(state, srcDevice) || !ValidDevice(state, dstDevice) || srcDevice == dstDevice)
        return CUDA_ERROR_INVALID_DEVICE;
    // Peers reach each other's memory (as cuDeviceCanAccessPeer says), with no
    // native atomics and no array access, all at one performance rank.
    constexpr int Values[] = {0, 1, 0, 0, 0};
    // The attributes are numbered without gaps from the performance rank, so subtracting it gives
    // the index into Values. Access support is the next one, index 1, and reads 1. The range test
    // protects that index, and a new attribute needs both a new value and a new upper end.
    if (attrib < CU_DEVICE_P2P_ATTRIBUTE_PERFORMANCE_RANK ||
        attrib > CU_DEVICE_P2P_ATTRIBUTE_ONLY_PARTIAL_NATIVE_ATOMIC_SUPPORTED)
        return CUDA_ERROR_INVALID_VALUE;
    *value = Values[attrib - CU_DEVICE_P2P_ATTRIBUTE_PERFORMANCE_RANK];
    return CUDA_SUCCESS;
}

CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId) {
    SOFTGPU_ENTER(cuCtxGetId);
    if (ctxId == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    if (ctx == nullptr) ctx = CurrentContext(state);
    if (!state.contexts.Find(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    // The serial number of its handle, unique for the life of the process.
    *ctxId = (reinterpret_cast<std::uintptr_t>(ctx) - State::HandleBase) >> 8;
    return CUDA_SUCCESS;
}

// No profiler watches the device; starting and stopping it succeed.
CUresult cuProfilerStart(void) {
    // The entry step still applies, so the call fails before cuInit or while a sticky fault is
    // reported.
    SOFTGPU_ENTER(cuProfilerStart);
    return CUDA_SUCCESS;
}

CUresult cuProfilerStop(void) {
    SOFTGPU_ENTER(cuProfilerStop);
    return CUDA_SUCCESS;
}
