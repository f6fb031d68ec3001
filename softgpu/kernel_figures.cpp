/*
 * Keeps process-wide figures of kernel runs and the fault that sticks to a context. RecordFault
 * marks the context and raises anyFault; StickyFault reads that flag first and then answers with
 * the current context's code. The counters live in function-local statics, so they are built at
 * first use, whichever file asks first.
 */
#include "kernel_figures.h"

#include <string_view>

#include "state.h"

namespace softgpu {

InterpreterCounters& Interpreter() {
    static InterpreterCounters counters;
    return counters;
}

namespace {
// Calls that still answer in a faulted context: those that do not use it, and
// those that leave or destroy it.
constexpr std::string_view FaultFreePrefixes[] = {
    "cuDevice",        "cuGetError",       "cuDriverGetVersion", "cuInit",          "cuCtxDestroy",
    "cuCtxPopCurrent", "cuCtxPushCurrent", "cuCtxSetCurrent",    "cuCtxGetCurrent", "cuCtxCreate"};
}  // namespace

CUresult StickyFault(EntryId id) {
    // Until some kernel has faulted, calls leave here without taking the device lock.
    if (!Interpreter().anyFault.load(std::memory_order_relaxed)) return CUDA_SUCCESS;
    const std::string_view name = EntryName(id);
    // Matched by prefix, so cuDevice covers every entry whose name begins with it.
    for (const std::string_view prefix : FaultFreePrefixes)
        if (name.starts_with(prefix)) return CUDA_SUCCESS;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_SUCCESS;
    const auto context = state.contexts.Find(current);
    return context ? static_cast<CUresult>(context->fault.load()) : CUDA_SUCCESS;
}

void RecordFault(Context& context, CUresult result, const std::string& detail, std::uint64_t address) {
    int expected = 0;
    // Swaps only from zero, so the context keeps its first fault, while the figures below describe
    // the latest.
    context.fault.compare_exchange_strong(expected, static_cast<int>(result));
    InterpreterCounters& counters = Interpreter();
    counters.anyFault.store(true);
    counters.faults.fetch_add(1);
    counters.faultAddress.store(static_cast<long long>(address));
    std::lock_guard lock(counters.detailLock);
    counters.lastDetail = detail;
}

std::atomic<long long>& KernelLaunches() {
    static std::atomic<long long> launches{0};
    return launches;
}

std::atomic<long long>& KernelBytesRead() {
    static std::atomic<long long> bytes{0};
    return bytes;
}

std::atomic<long long>& SlowBytesRead() {
    static std::atomic<long long> bytes{0};
    return bytes;
}

}  // namespace softgpu
