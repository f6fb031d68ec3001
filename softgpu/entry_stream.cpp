// Streams and events.
#include <algorithm>
#include <functional>
#include <system_error>

#include "device_state.h"
#include "entry_points.h"

using namespace softgpu;

namespace {

// Makes, queries and destroys streams and events, and turns host calls, event waits and event
// recordings into jobs queued on a stream. Handles are keys into tables in the shared State,
// guarded by state.lock, and the tables hold shared pointers, so an object found under the lock
// outlives the removal of its handle. Stream handles mostly pass through ResolveStream first; a
// null result stands for the null stream and needs a current context. Blocking calls choose a wait
// policy through PolicyOf while the lock is held, wait without it, then answer with StickyFault.
WaitPolicy PolicyOf(State& state, CUcontext context) {
    const auto owner = state.contexts.Find(context);
    return owner ? owner->Policy() : WaitPolicy::Auto;
}

}  // namespace

namespace {

CUresult CreateStream(CUstream* phStream, unsigned flags, int priority) {
    // Masking off the one known flag leaves only unknown bits, so a single stray bit refuses the
    // call before a handle or a stream is made.
    if (phStream == nullptr || (flags & ~unsigned{CU_STREAM_NON_BLOCKING}) != 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    const std::uintptr_t handle = state.NewHandle();
    // Building the Stream can throw when its worker thread cannot start. The table entry and the
    // caller's output are written only after construction succeeds, so a failed call leaves
    // neither a dead handle nor a changed *phStream. The clamp takes GreatestStreamPriority as its
    // lower bound: the smaller number is the more urgent one.
    try {
        auto stream = std::make_shared<Stream>(current, flags);
        // Out of range is clamped, as the driver does.
        stream->priority = std::clamp(priority, GreatestStreamPriority, LeastStreamPriority);
        state.streams.items[handle] = std::move(stream);
    } catch (const std::system_error&) {
        return CUDA_ERROR_OUT_OF_MEMORY;  // no thread for its worker
    }
    *phStream = reinterpret_cast<CUstream>(handle);
    return CUDA_SUCCESS;
}

// Runs body on a stream, or on nullptr for the null stream of the current
// context; answers 400 for an unknown stream, 201 without a context.
template <typename Body>
CUresult OnStream(CUstream handle, Body body) {
    // The body runs with state.lock held, so it should only read or copy fields; taking the lock
    // again or waiting for work there would deadlock.
    State& state = Device();
    std::lock_guard lock(state.lock);
    handle = ResolveStream(state, handle);
    // The body gets no Stream for the null stream and has to supply its own defaults, while the
    // context is the calling thread's current one.
    if (handle == nullptr) {
        const CUcontext current = CurrentContext(state);
        if (!current) return CUDA_ERROR_INVALID_CONTEXT;
        return body(nullptr, current);
    }
    // The local shared pointer keeps the stream alive during the call. The body sees a raw pointer
    // that must not be kept afterwards.
    const auto stream = state.streams.Find(handle);
    if (!stream) return CUDA_ERROR_INVALID_HANDLE;
    return body(stream.get(), stream->context);
}

}  // namespace

CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
    SOFTGPU_ENTER(cuStreamCreate);
    return CreateStream(phStream, Flags, 0);
}

CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
    SOFTGPU_ENTER(cuStreamCreateWithPriority);
    return CreateStream(phStream, flags, priority);
}

CUresult cuStreamGetPriority(CUstream hStream, int* priority) {
    SOFTGPU_ENTER(cuStreamGetPriority);
    if (priority == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The null stream has no stored priority and reports the least urgent one.
    return OnStream(hStream, [&](const Stream* stream, CUcontext) {
        *priority = stream ? stream->priority : LeastStreamPriority;
        return CUDA_SUCCESS;
    });
}

CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
    SOFTGPU_ENTER(cuStreamGetFlags);
    if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
    return OnStream(hStream, [&](const Stream* stream, CUcontext) {
        *flags = stream ? stream->flags : unsigned{CU_STREAM_DEFAULT};
        return CUDA_SUCCESS;
    });
}

CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
    SOFTGPU_ENTER(cuStreamGetCtx);
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // For a real stream this is the context it was created in, whatever context is current on the
    // calling thread.
    return OnStream(hStream, [&](const Stream*, CUcontext context) {
        *pctx = context;
        return CUDA_SUCCESS;
    });
}

namespace {

// Queues a call of the caller's host function in stream order.
CUresult SubmitHostCall(CUstream hStream, std::function<void()> call) {
    State& state = Device();
    std::unique_lock lock(state.lock);
    hStream = ResolveStream(state, hStream);
    // Only the null stream needs a current context here. A handle that is not null goes on to
    // Submit without being looked up first.
    if (hStream == nullptr && !CurrentContext(state)) return CUDA_ERROR_INVALID_CONTEXT;
    return Submit(lock, hStream, std::move(call));
}

}  // namespace

CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
    SOFTGPU_ENTER(cuLaunchHostFunc);
    if (fn == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Only the pointer userData is captured, not what it points to, so the caller must keep that
    // data valid until the function has run.
    return SubmitHostCall(hStream, [fn, userData] { fn(userData); });
}

CUresult cuStreamAddCallback(CUstream hStream, CUstreamCallback callback, void* userData, unsigned int flags) {
    SOFTGPU_ENTER(cuStreamAddCallback);
    // The callback receives the handle exactly as the caller passed it: SubmitHostCall resolves
    // its own copy, so the captured hStream stays unresolved.
    if (callback == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
    // Work on the device never fails once queued, so the status is success.
    return SubmitHostCall(hStream, [callback, hStream, userData] { callback(hStream, CUDA_SUCCESS, userData); });
}

CUresult cuStreamDestroy(CUstream hStream) {
    SOFTGPU_ENTER(cuStreamDestroy);
    State& state = Device();
    std::unique_lock lock(state.lock);
    // The handle is looked up as given, without ResolveStream, so only a stream present in the
    // table can be destroyed. A second destroy of the same handle finds nothing and is refused.
    auto stream = state.streams.Find(hStream);
    if (!stream) return CUDA_ERROR_INVALID_HANDLE;
    // Removing the entry first means no later call can find the stream. The local reference is
    // then dropped after the unlock, so that finishing the queued work does not happen under the
    // lock that other entry points need.
    state.streams.items.erase(reinterpret_cast<std::uintptr_t>(hStream));
    lock.unlock();
    stream.reset();  // the worker finishes what was queued
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuStreamDestroy_v2, cuStreamDestroy)

CUresult cuStreamQuery(CUstream hStream) {
    SOFTGPU_ENTER(cuStreamQuery);
    State& state = Device();
    std::lock_guard lock(state.lock);
    std::vector<std::shared_ptr<Stream>> streams;
    hStream = ResolveStream(state, hStream);
    if (hStream == nullptr) {
        const CUcontext current = CurrentContext(state);
        if (!current) return CUDA_ERROR_INVALID_CONTEXT;
        // The null stream stands for the streams that StreamsOf gives for the context, so it
        // counts as idle only when all of them are.
        streams = StreamsOf(state, current, true);
    } else {
        auto stream = state.streams.Find(hStream);
        if (!stream) return CUDA_ERROR_INVALID_HANDLE;
        streams.push_back(std::move(stream));
    }
    // The first busy stream decides the answer, and an empty list counts as done. Nothing here
    // waits.
    for (const auto& stream : streams)
        if (!stream->IsIdle()) return CUDA_ERROR_NOT_READY;
    return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream hStream) {
    SOFTGPU_ENTER(cuStreamSynchronize);
    State& state = Device();
    std::unique_lock lock(state.lock);
    hStream = ResolveStream(state, hStream);
    if (hStream == nullptr) {
        const CUcontext current = CurrentContext(state);
        if (!current) return CUDA_ERROR_INVALID_CONTEXT;
        // The stream list and the policy are both worked out as arguments, while the lock is still
        // held. WaitAll gives the lock up, so state must not be read after it without locking
        // again.
        WaitAll(lock, StreamsOf(state, current, true), PolicyOf(state, current));
        return StickyFault(EntryId::cuStreamSynchronize);  // a kernel that faulted meanwhile
    }
    auto stream = state.streams.Find(hStream);
    if (!stream) return CUDA_ERROR_INVALID_HANDLE;
    // The policy comes from the stream's own context, which need not be the caller's current one.
    WaitAll(lock, {stream}, PolicyOf(state, stream->context));
    return StickyFault(EntryId::cuStreamSynchronize);
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
    SOFTGPU_ENTER(cuStreamWaitEvent);
    if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::unique_lock lock(state.lock);
    auto event = state.events.Find(hEvent);
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    hStream = ResolveStream(state, hStream);
    // Checked here as well because the early return below never reaches Submit; without it an
    // unknown stream would be accepted whenever the event had not been recorded.
    if (hStream != nullptr && !state.streams.Find(hStream)) return CUDA_ERROR_INVALID_HANDLE;
    if (hStream == nullptr && !CurrentContext(state)) return CUDA_ERROR_INVALID_CONTEXT;
    // Only the recordings made so far are waited for; an event never
    // recorded is no obstacle.
    const std::uint64_t generation = event->LastGeneration();
    // Generation 0 means never recorded. Otherwise the number is fixed now: if the last recording
    // is generation 2 and the event is recorded again before this job runs, the job still waits
    // for 2 only. The captured shared pointer keeps the event usable even if its handle is
    // destroyed meanwhile.
    if (generation == 0) return CUDA_SUCCESS;
    return Submit(lock, hStream, [event, generation] { event->Wait(generation, WaitPolicy::Sleep); });
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
    SOFTGPU_ENTER(cuEventCreate);
    // An interprocess event must also have timing disabled: CU_EVENT_INTERPROCESS alone is
    // refused, while together with CU_EVENT_DISABLE_TIMING it passes.
    constexpr unsigned known = CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS;
    if (phEvent == nullptr || (Flags & ~known) != 0 ||
        ((Flags & CU_EVENT_INTERPROCESS) && !(Flags & CU_EVENT_DISABLE_TIMING)))
        return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_ERROR_INVALID_CONTEXT;
    const std::uintptr_t handle = state.NewHandle();
    state.events.items[handle] = std::make_shared<Event>(current, Flags);
    *phEvent = reinterpret_cast<CUevent>(handle);
    return CUDA_SUCCESS;
}

namespace {

CUresult RecordEvent(CUevent hEvent, CUstream hStream) {
    State& state = Device();
    std::unique_lock lock(state.lock);
    auto event = state.events.Find(hEvent);
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    hStream = ResolveStream(state, hStream);
    if (hStream == nullptr) {
        if (!CurrentContext(state)) return CUDA_ERROR_INVALID_CONTEXT;
    } else {
        const auto stream = state.streams.Find(hStream);
        // An event can be recorded only on a stream of the context it was created in; a mismatch
        // gets the same answer as an unknown stream.
        if (!stream || stream->context != event->context) return CUDA_ERROR_INVALID_HANDLE;
    }
    // The generation is taken at the call, under the lock, and not when the job runs. A wait or
    // synchronize issued right after this call therefore already sees the new recording. The clock
    // setting is copied into the job so that completing the event needs no access to the shared
    // state.
    const std::uint64_t generation = event->BeginRecord();
    // The event completes in the same step in which its stream counts it
    // done, so a stream whose last event has happened is idle.
    return Submit(
        lock, hStream, [] {},
        [event, generation, clock = state.settings.clock] { event->Complete(generation, clock); });
}

}  // namespace

CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
    SOFTGPU_ENTER(cuEventRecord);
    return RecordEvent(hEvent, hStream);
}

// The external flag matters only in graphs, which the device has not.
CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
    SOFTGPU_ENTER(cuEventRecordWithFlags);
    // The external flag is accepted and then dropped, so both record calls behave alike.
    if ((flags & ~unsigned{CU_EVENT_RECORD_EXTERNAL}) != 0) return CUDA_ERROR_INVALID_VALUE;
    return RecordEvent(hEvent, hStream);
}

CUresult cuEventQuery(CUevent hEvent) {
    SOFTGPU_ENTER(cuEventQuery);
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto event = state.events.Find(hEvent);
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    return event->IsComplete() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

CUresult cuEventSynchronize(CUevent hEvent) {
    SOFTGPU_ENTER(cuEventSynchronize);
    State& state = Device();
    std::unique_lock lock(state.lock);
    const auto event = state.events.Find(hEvent);
    if (!event) return CUDA_ERROR_INVALID_HANDLE;
    // The event's own blocking flag wins over the policy of its context.
    const WaitPolicy policy =
        (event->flags & CU_EVENT_BLOCKING_SYNC) ? WaitPolicy::Sleep : PolicyOf(state, event->context);
    // Read under the lock, waited for outside it, so other threads can go on submitting and
    // completing work. A recording begun after this point is not waited for, and the shared
    // pointer keeps the event alive if another thread destroys it during the wait.
    const std::uint64_t generation = event->LastGeneration();
    lock.unlock();
    event->Wait(generation, policy);
    return StickyFault(EntryId::cuEventSynchronize);  // a kernel that faulted meanwhile
}

CUresult cuEventDestroy(CUevent hEvent) {
    SOFTGPU_ENTER(cuEventDestroy);
    State& state = Device();
    // Erasing counts the entries removed, so zero means the handle is unknown or was destroyed
    // before.
    std::lock_guard lock(state.lock);
    // Work already queued keeps the event alive until it has run.
    if (state.events.items.erase(reinterpret_cast<std::uintptr_t>(hEvent)) == 0) return CUDA_ERROR_INVALID_HANDLE;
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuEventDestroy_v2, cuEventDestroy)

CUresult cuEventElapsedTime(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
    SOFTGPU_ENTER(cuEventElapsedTime);
    if (pMilliseconds == nullptr) return CUDA_ERROR_INVALID_VALUE;
    State& state = Device();
    std::lock_guard lock(state.lock);
    const auto start = state.events.Find(hStart);
    const auto end = state.events.Find(hEnd);
    if (!start || !end) return CUDA_ERROR_INVALID_HANDLE;
    // Disabled timing on either event is enough to refuse the pair.
    if ((start->flags | end->flags) & CU_EVENT_DISABLE_TIMING) return CUDA_ERROR_INVALID_HANDLE;
    // Never recorded and not yet finished get different answers: the first is an invalid handle,
    // the second, found below by a missing timestamp, is not ready and may succeed later.
    if (!start->WasRecorded() || !end->WasRecorded()) return CUDA_ERROR_INVALID_HANDLE;
    const auto from = start->Timestamp();
    const auto to = end->Timestamp();
    // Timestamps are in nanoseconds and are subtracted before narrowing to float, which keeps
    // short intervals exact. From 1,000,000 to 3,500,000 the difference is 2,500,000, giving 2.5
    // milliseconds.
    if (!from || !to) return CUDA_ERROR_NOT_READY;
    *pMilliseconds = static_cast<float>(static_cast<double>(*to - *from) / 1e6);
    return CUDA_SUCCESS;
}
SOFTGPU_TWIN(cuEventElapsedTime_v2, cuEventElapsedTime)
