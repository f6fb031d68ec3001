/*
 * Settles which stream a caller's handle means and runs work there. ResolveStream turns the
 * default handles into nullptr or a registered stream, which Submit takes under the same device
 * lock; a flag kept per thread decides what stream 0 means.
 */
#include "submit.h"

#include <system_error>
#include <thread>

namespace softgpu {

namespace {

// In the static TLS block, as the context stack is (see state.cpp).
thread_local bool perThreadDefault __attribute__((tls_model("initial-exec"))) = false;

}  // namespace

CUresult Submit(std::unique_lock<std::mutex>& lock, CUstream stream, std::function<void()> work,
                std::function<void()> then) {
    State& state = Device();
    if (stream == nullptr) {
        const CUcontext context = CurrentContext(state);
        if (!context) return CUDA_ERROR_INVALID_CONTEXT;
        // The streams and the policy are looked up as arguments, while the lock is still held;
        // WaitAll then releases it, so work runs without it.
        WaitAll(lock, StreamsOf(state, context, true), state.contexts.Find(context)->Policy());
        work();
        if (then) then();
        return CUDA_SUCCESS;
    }
    const auto target = state.streams.Find(stream);
    if (!target) return CUDA_ERROR_INVALID_HANDLE;
    lock.unlock();
    target->Enqueue(std::move(work), std::move(then));
    return CUDA_SUCCESS;
}

// Only the outermost object clears the flag, so a nested one ending leaves it set.
PerThreadDefaultStream::PerThreadDefaultStream() : mOuter(!perThreadDefault) { perThreadDefault = true; }
PerThreadDefaultStream::~PerThreadDefaultStream() {
    if (mOuter) perThreadDefault = false;
}

CUstream ResolveStream(State& state, CUstream handle) {
    // Tested before the flag, so handle 1 stays the null stream even while a
    // PerThreadDefaultStream lives.
    if (handle == LegacyStreamHandle) return nullptr;
    if (handle == nullptr && perThreadDefault) handle = PerThreadStreamHandle;
    if (handle != PerThreadStreamHandle) return handle;
    const CUcontext context = CurrentContext(state);
    if (!context) return nullptr;  // the null stream's path answers for the missing context
    const auto key = std::make_pair(std::this_thread::get_id(), context);
    // The remembered stream may have been destroyed since; a new one then replaces it in the map.
    if (const auto known = state.perThreadStreams.find(key);
        known != state.perThreadStreams.end() && state.streams.Find(reinterpret_cast<CUstream>(known->second)))
        return reinterpret_cast<CUstream>(known->second);
    const std::uintptr_t made = state.NewHandle();
    try {
        state.streams.items[made] = std::make_shared<Stream>(context, 0u);
    } catch (const std::system_error&) {
        // Handle 2 is never registered, as NewHandle counts up from HandleBase, so Submit answers
        // CUDA_ERROR_INVALID_HANDLE.
        return PerThreadStreamHandle;  // no worker thread: an unknown handle
    }
    state.perThreadStreams[key] = made;
    return reinterpret_cast<CUstream>(made);
}

}  // namespace softgpu
