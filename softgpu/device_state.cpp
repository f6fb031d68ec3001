/*
 * Holds the emulated device's state and the work done on it. One State, guarded by its lock, owns
 * the registries of contexts, streams, events and modules and an arena of host memory per device;
 * Allocate and Release move address ranges between an arena and the allocation map. Submit runs
 * work on the caller's thread or hands it to a stream's own worker, and events are completed by
 * generation number. Functions that take a unique_lock expect it held and may drop it while they
 * wait. Faults stay with their context and are answered by StickyFault.
 */
#include "device_state.h"

#include <sys/mman.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace softgpu {

namespace {

constexpr std::uint64_t ArenaAlignment = std::uint64_t{2} << 20;

// Divides rather than masks, so the step need not be a power of two, only above 0: RoundUp(4097,
// 4096) = 8192. The value plus the step must not overflow.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The epoch tells which life of the state the stack belongs to; ContextStack empties the stack
// when the two differ.
struct ThreadContexts {
    std::vector<CUcontext> stack;
    std::uint64_t epoch = 0;
};
// Every driver call reads it, so it sits in the static TLS block (the few
// bytes that glibc keeps for libraries loaded later), reached without a call
// to __tls_get_addr. A dynamically allocated block would also be misread by
// GCC 12's LeakSanitizer when its address lies 16 bytes past a page start,
// which crashes the leak check at exit.
thread_local ThreadContexts threadContexts __attribute__((tls_model("initial-exec")));
// Set while a PerThreadDefaultStream lives on this thread; ResolveStream then reads a null handle
// as the thread's own stream.
thread_local bool perThreadDefault __attribute__((tls_model("initial-exec"))) = false;

}  // namespace

// ---- streams ---------------------------------------------------------------

Stream::Stream(CUcontext owner, unsigned creationFlags)
    : context(owner), flags(creationFlags), mWorker([this] { Run(); }) {}

// Waits for the queued work as well: Run returns only once the queue is empty. It must not run on
// the stream's own worker, which would then join itself.
Stream::~Stream() {
    {
        std::lock_guard lock(mMutex);
        mStop = true;
    }
    mWork.notify_all();
    mWorker.join();
}

void Stream::Enqueue(std::function<void()> work, std::function<void()> then) {
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back({std::move(work), std::move(then)});
        // Counted under the mutex that the worker needs to take the item, so its decrement cannot
        // come before this increment.
        mPending.fetch_add(1, std::memory_order_acq_rel);
    }
    mWork.notify_one();
}

void Stream::WaitIdle(WaitPolicy policy) {
    Await(mMutex, mIdle, policy, [this] { return Idle(); });
}

void Stream::Run() {
    for (;;) {
        Work work;
        {
            std::unique_lock lock(mMutex);
            mWork.wait(lock, [this] { return mStop || !mQueue.empty(); });
            // Tests the queue and not mStop: with three items left at the stop, all three still
            // run before the worker ends.
            if (mQueue.empty()) return;
            work = std::move(mQueue.front());
            mQueue.pop_front();
        }
        // Runs without the mutex, so that other threads can enqueue while a long item is at work.
        work.run();
        {
            std::lock_guard lock(mMutex);
            // The follow-up and the decrement share one hold of the mutex, so nobody holding it
            // sees one without the other. The follow-up must not enqueue on this same stream,
            // since Enqueue takes the mutex again.
            if (work.then) work.then();
            mPending.fetch_sub(1, std::memory_order_acq_rel);
        }
        mIdle.notify_all();
    }
}

// ---- events ----------------------------------------------------------------

std::uint64_t Event::BeginRecord() {
    // Gives each recording its own generation, counted from 1, so 0 stays free to mean never
    // recorded. The caller passes the number to Complete when the recording is reached.
    std::lock_guard lock(mMutex);
    return mRecorded.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void Event::Complete(std::uint64_t generation) {
    {
        std::lock_guard lock(mMutex);
        // Completions may arrive out of order. If generation 2 is done first, a later Complete(1)
        // returns here and leaves both the counter and the timestamp of 2 as they are.
        if (generation <= mCompleted.load(std::memory_order_relaxed)) return;
        mTimestamp = NowNs();
        mCompleted.store(generation, std::memory_order_release);
    }
    mDone.notify_all();
}

bool Event::IsComplete() const {
    // An event never recorded counts as complete, since 0 >= 0.
    return mCompleted.load(std::memory_order_acquire) >= mRecorded.load(std::memory_order_acquire);
}

bool Event::WasRecorded() const { return mRecorded.load(std::memory_order_acquire) > 0; }

std::uint64_t Event::LastGeneration() const { return mRecorded.load(std::memory_order_acquire); }

void Event::Wait(std::uint64_t generation, WaitPolicy policy) {
    // Waits for the given generation, not the latest, so recording the event again meanwhile does
    // not lengthen the wait.
    Await(mMutex, mDone, policy, [this, generation] { return mCompleted.load(std::memory_order_acquire) >= generation; });
}

std::optional<std::int64_t> Event::Timestamp() const {
    std::lock_guard lock(mMutex);
    // While a newer recording is outstanding, the timestamp of the one before it is withheld too.
    if (mRecorded.load() == 0 || mCompleted.load() < mRecorded.load()) return std::nullopt;
    return mTimestamp;
}

WaitPolicy Context::Policy() const {
    // Only the scheduling bits count; a mode without its own case, such as yield, falls to Auto.
    switch (flags & CU_CTX_SCHED_MASK) {
        case CU_CTX_SCHED_BLOCKING_SYNC:
            return WaitPolicy::Sleep;
        case CU_CTX_SCHED_SPIN:
            return WaitPolicy::Spin;
        default:
            return WaitPolicy::Auto;
    }
}

int Function::MaxThreads() const {
    // An entry limit of 0 or less sets none, and a larger one than the device allows is cut to the
    // device's.
    return entry.maxThreadsPerBlock > 0 ? std::min(entry.maxThreadsPerBlock, MaxThreadsPerBlock) : MaxThreadsPerBlock;
}

int Function::MaxDynamicShared() const {
    // A limit of 0 or more was set and wins, even 0; a negative one means that what the entry's
    // static shared memory leaves over is available.
    if (maxDynamicShared >= 0) return maxDynamicShared;
    return std::max(0, SharedMemoryPerBlock - static_cast<int>(entry.sharedBytes));
}

// ---- arena -----------------------------------------------------------------

Arena::Arena(std::uint64_t size) : mSize(size) {
    // Over-map so that the base sits on a 2 MiB boundary, as device memory does.
    const std::uint64_t mapped = size + ArenaAlignment;
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        // The constructor does not throw: a failed mapping leaves an arena of size 0, which
        // Allocate finds too small for any request.
        mSize = 0;
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t aligned = RoundUp(start, ArenaAlignment);
    // Cuts off what lies outside the aligned range. A mapping that starts at 3 MiB gets its base
    // at 4 MiB: the 1 MiB before it goes here and, for a size in whole pages, the spare 1 MiB at
    // the end goes below.
    if (aligned > start) munmap(region, aligned - start);
    const std::uintptr_t end = start + mapped;
    const std::uintptr_t used = aligned + RoundUp(size, 4096);
    if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
    mBase = reinterpret_cast<void*>(aligned);
    // Small pages: a huge page would have the kernel compact memory on every
    // first touch, which costs several times the zeroing that is all a fresh
    // allocation should cost.
    madvise(mBase, size, MADV_NOHUGEPAGE);
    mFree = size;
    // Holes map an offset from the base to a free length, and mFree is the sum of those lengths.
    // Take and Give must keep both in step.
    mHoles[0] = size;
}

Arena::~Arena() {
    if (mBase) munmap(mBase, RoundUp(mSize, 4096));
}

// First fit from the chosen end. With one hole of 1024 at 0, taking 256 from the bottom returns
// offset 0 and leaves 768 at 256; taking 256 from the top then returns offset 768 and leaves 512
// at 256. It can fail although mFree suffices, when no single hole is long enough.
std::optional<std::uintptr_t> Arena::Take(std::uint64_t footprint, bool fromTop) {
    if (footprint == 0 || footprint > mFree) return std::nullopt;
    auto fits = [footprint](const auto& hole) { return hole.second >= footprint; };
    std::uint64_t offset = 0;
    if (fromTop) {
        auto hole = std::find_if(mHoles.rbegin(), mHoles.rend(), fits);
        if (hole == mHoles.rend()) return std::nullopt;
        hole->second -= footprint;
        offset = hole->first + hole->second;
        if (hole->second == 0) mHoles.erase(hole->first);
    } else {
        auto hole = std::find_if(mHoles.begin(), mHoles.end(), fits);
        if (hole == mHoles.end()) return std::nullopt;
        offset = hole->first;
        const std::uint64_t rest = hole->second - footprint;
        mHoles.erase(hole);
        if (rest > 0) mHoles[offset + footprint] = rest;
    }
    mFree -= footprint;
    return Base() + offset;
}

// Puts a range back and joins it with the holes that touch it, so no two holes ever lie side by
// side. With holes of 256 at 0 and 512 at 512, giving back 256 at offset 256 leaves one hole of
// 1024 at 0. Address and footprint must be those of the matching Take.
void Arena::Give(std::uintptr_t address, std::uint64_t footprint) {
    // The pages stay backed for the next allocation, as a GPU driver keeps
    // freed memory; Trim gives them back.
    std::uint64_t offset = address - Base();
    std::uint64_t length = footprint;
    auto next = mHoles.lower_bound(offset);
    if (next != mHoles.end() && offset + length == next->first) {
        length += next->second;
        // erase returns the hole after the removed one, so the step back below still finds the
        // neighbour before the range.
        next = mHoles.erase(next);
    }
    if (next != mHoles.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            offset = previous->first;
            length += previous->second;
            mHoles.erase(previous);
        }
    }
    mHoles[offset] = length;
    // Only the returned footprint is added; the lengths of the joined holes were counted already.
    mFree += footprint;
}

namespace {

// Backs [first, end) (whole pages) with memory; false when the system has none.
// Bytes below lowest belong to others and are never touched.
bool Populate(std::uintptr_t first, std::uintptr_t end, std::uintptr_t lowest) {
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return true;
    // EINVAL is how a kernel refuses advice it does not know; any other error counts as a lack of
    // memory.
    if (errno != EINVAL) return false;
    // Kernels before 5.14 lack the populate advice: touch every page instead.
    for (std::uintptr_t page = first; page < end; page += 4096) {
        // The first page may begin inside a neighbouring allocation. Writing a byte back there
        // could undo a write that a running kernel makes between the read and the write, so the
        // touch moves up to lowest.
        auto* byte = reinterpret_cast<volatile unsigned char*>(std::max(page, lowest));
        *byte = *byte;
    }
    return true;
}

}  // namespace

// With chunks of size C, a range from C/2 to 3.5C and chunk 1 already backed, this populates C/2
// to C and 2C to 3.5C, then marks chunks 1 and 2. Chunk 3 is covered only in part and stays
// unmarked.
bool Arena::Commit(std::uintptr_t address, std::uint64_t bytes) {
    // Whole chunks that are backed already are skipped; the rest, and the
    // parts of chunks at either end, are backed now.
    const std::uintptr_t first = address / 4096 * 4096;
    const std::uintptr_t end = RoundUp(address + bytes, 4096);
    if (mCommitted.empty()) mCommitted.assign(RoundUp(mSize, CommitChunk) / CommitChunk, false);
    std::uintptr_t pending = first;  // start of the range still to back
    for (std::uintptr_t chunk = first / CommitChunk * CommitChunk; chunk < end; chunk += CommitChunk) {
        // Chunks are cut at absolute addresses but indexed from the base, which agrees only while
        // the base is a multiple of CommitChunk.
        const std::size_t index = (chunk - Base()) / CommitChunk;
        const bool whole = chunk >= first && chunk + CommitChunk <= end;
        if (whole && mCommitted[index]) {
            if (pending < chunk && !Populate(pending, chunk, address)) return false;
            pending = chunk + CommitChunk;
        }
    }
    if (pending < end && !Populate(pending, end, address)) return false;
    // Marks are set only after every part was backed, so a failed call leaves no chunk marked that
    // has no memory.
    for (std::uintptr_t chunk = RoundUp(first, CommitChunk); chunk + CommitChunk <= end; chunk += CommitChunk)
        mCommitted[(chunk - Base()) / CommitChunk] = true;
    return true;
}

void Arena::Trim() {
    // Drops the contents as well: the pages read as zero when next touched, so nothing in the
    // arena may still be in use. The marks must go with them, or Commit would skip chunks that are
    // no longer backed.
    if (mBase) madvise(mBase, RoundUp(mSize, 4096), MADV_DONTNEED);
    mCommitted.clear();
}

// ---- the state -------------------------------------------------------------

State& Device() {
    // Never destroyed: a driver may be called from other libraries' exit code.
    static State* state = new State();
    return *state;
}

std::atomic<long long>& KernelBytesRead() {
    static std::atomic<long long> bytes{0};
    return bytes;
}

std::atomic<long long>& SlowBytesRead() {
    static std::atomic<long long> bytes{0};
    return bytes;
}

std::vector<CUcontext>& ContextStack(State& state) {
    // A thread cannot reach another thread's stack, so each one drops its outdated stack at its
    // own next call.
    if (threadContexts.epoch != state.epoch) {
        threadContexts.stack.clear();
        threadContexts.epoch = state.epoch;
    }
    return threadContexts.stack;
}

CUcontext CurrentContext(State& state) {
    auto& stack = ContextStack(state);
    // A context destroyed by another thread can still lie on this stack, so the top counts only
    // while it is registered.
    if (stack.empty() || !state.contexts.Find(stack.back())) return nullptr;
    return stack.back();
}

const Allocation* FindAllocation(State& state, std::uintptr_t address, std::size_t bytes, std::uintptr_t* base,
                                 bool write) {
    // Steps back from the first allocation that starts above the address to the last one that
    // starts at or below it, the only one that can contain it.
    auto found = state.allocations.upper_bound(address);
    if (found == state.allocations.begin()) return nullptr;
    --found;
    const Allocation& allocation = found->second;
    if (allocation.kind == AllocationKind::ContextShare || allocation.kind == AllocationKind::Array ||
        !allocation.accessible || (write && !allocation.writable))
        return nullptr;
    const std::uintptr_t offset = address - found->first;
    // Written as a subtraction so that a huge length cannot wrap: at offset 200 of 256 bytes, 56
    // remain and a request for 100 fails. The size is the one asked for, so the padding of the
    // footprint is out of bounds.
    if (offset >= allocation.size || bytes > allocation.size - offset) return nullptr;
    if (base) *base = found->first;
    return &allocation;
}

CUresult Allocate(State& state, CUcontext context, std::size_t bytes, AllocationKind kind, std::uintptr_t& address) {
    const auto owner = state.contexts.Find(context);
    if (!owner) return CUDA_ERROR_INVALID_CONTEXT;
    Arena& arena = *state.arenas.at(owner->device);
    // Refusing sizes beyond the arena here also keeps the rounding below from overflowing.
    if (bytes == 0 || bytes > arena.Size()) return CUDA_ERROR_OUT_OF_MEMORY;
    const Settings& settings = state.settings;
    std::uint64_t footprint = RoundUp(bytes, DeviceAlignment);
    // Program allocations also carry the configured granularity and extra: 100 bytes at a
    // granularity of 4096 count as 4096 before the extra is added. The extra is capped at the
    // arena's size so that the sum cannot wrap; Take then refuses it.
    if (kind == AllocationKind::User || kind == AllocationKind::Array)
        footprint = RoundUp(RoundUp(bytes, settings.granularity) + std::min(settings.allocationExtra, arena.Size()),
                            DeviceAlignment);
    // Allocations rise from the arena's base; what a context and its modules
    // take for themselves comes from its top, out of their way.
    const bool fromTop = kind == AllocationKind::ContextShare || kind == AllocationKind::Global;
    const auto taken = arena.Take(footprint, fromTop);
    if (!taken) return CUDA_ERROR_OUT_OF_MEMORY;
    // Allocated memory is real memory: reading pages never written would
    // otherwise read the system's shared zero page from cache, far faster
    // than memory. A context's share is never touched, so it stays reserved.
    if (kind != AllocationKind::ContextShare && !arena.Commit(*taken, bytes)) {
        // Without this the range would stay taken with no entry in the map to release it by.
        arena.Give(*taken, footprint);
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    state.allocations[*taken] = Allocation{bytes, footprint, owner->device, context, kind};
    address = *taken;
    return CUDA_SUCCESS;
}

// The address must be the exact start of an allocation; any other is ignored. A mapped range
// returns nothing to the arena and only loses its entry.
void Release(State& state, std::uintptr_t address) {
    auto found = state.allocations.find(address);
    if (found == state.allocations.end()) return;
    if (found->second.kind != AllocationKind::Mapped)
        state.arenas.at(found->second.device)->Give(address, found->second.footprint);
    state.allocations.erase(found);
}

// The shared pointers keep the streams alive for a caller that drops the state lock before it
// waits on them.
std::vector<std::shared_ptr<Stream>> StreamsOf(State& state, CUcontext context, bool blockingOnly) {
    std::vector<std::shared_ptr<Stream>> streams;
    for (const auto& [handle, stream] : state.streams.items)
        if (stream->context == context && !(blockingOnly && (stream->flags & CU_STREAM_NON_BLOCKING)))
            streams.push_back(stream);
    return streams;
}

void WaitAll(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Stream>>& streams,
             WaitPolicy policy) {
    // The lock is not taken again, so the caller must look up whatever it needs from the state
    // beforehand.
    lock.unlock();
    for (const auto& stream : streams) stream->WaitIdle(policy);
}

// On success the lock has been released; on an error it is still held. Null-stream work runs
// before the call returns, other work only after what its stream already holds.
CUresult Submit(std::unique_lock<std::mutex>& lock, CUstream stream, std::function<void()> work,
                std::function<void()> then) {
    State& state = Device();
    if (stream == nullptr) {
        const CUcontext context = CurrentContext(state);
        if (!context) return CUDA_ERROR_INVALID_CONTEXT;
        // The stream list and the policy are evaluated as arguments, while the lock is still held.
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

// Guards may nest: only the one that found the flag clear clears it again, so an inner guard's end
// leaves the outer one in force.
PerThreadDefaultStream::PerThreadDefaultStream() : mOuter(!perThreadDefault) { perThreadDefault = true; }
PerThreadDefaultStream::~PerThreadDefaultStream() {
    if (mOuter) perThreadDefault = false;
}

CUstream ResolveStream(State& state, CUstream handle) {
    // The explicit legacy handle comes first, so it means the null stream even while the
    // per-thread default is on.
    if (handle == LegacyStreamHandle) return nullptr;
    if (handle == nullptr && perThreadDefault) handle = PerThreadStreamHandle;
    if (handle != PerThreadStreamHandle) return handle;
    const CUcontext context = CurrentContext(state);
    if (!context) return nullptr;  // the null stream's path answers for the missing context
    const auto key = std::make_pair(std::this_thread::get_id(), context);
    // The remembered stream may have been destroyed since, so its handle must still be registered;
    // otherwise a new stream replaces it.
    if (const auto known = state.perThreadStreams.find(key);
        known != state.perThreadStreams.end() && state.streams.Find(reinterpret_cast<CUstream>(known->second)))
        return reinterpret_cast<CUstream>(known->second);
    const std::uintptr_t made = state.NewHandle();
    try {
        // The right side is evaluated first, so when the worker thread cannot start, no empty
        // entry is left in the registry.
        state.streams.items[made] = std::make_shared<Stream>(context, 0u);
    } catch (const std::system_error&) {
        return PerThreadStreamHandle;  // no worker thread: an unknown handle
    }
    state.perThreadStreams[key] = made;
    return reinterpret_cast<CUstream>(made);
}

namespace {

// Moves the matching objects out instead of destroying them in place, so the caller picks the
// moment they die; a caller that ignores the result destroys them at once.
template <typename T, typename Match>
std::vector<std::pair<std::uintptr_t, std::shared_ptr<T>>> TakeOut(Registry<T>& registry, Match match) {
    std::vector<std::pair<std::uintptr_t, std::shared_ptr<T>>> taken;
    for (auto item = registry.items.begin(); item != registry.items.end();) {
        if (match(*item->second)) {
            taken.emplace_back(item->first, std::move(item->second));
            item = registry.items.erase(item);
        } else {
            ++item;
        }
    }
    return taken;
}

}  // namespace

void DestroyContext(std::unique_lock<std::mutex>& lock, CUcontext context) {
    State& state = Device();
    auto& stack = ContextStack(state);
    // Only the calling thread's top entry is popped; on other stacks CurrentContext no longer
    // accepts the handle.
    if (!stack.empty() && stack.back() == context) stack.pop_back();
    const auto found = state.contexts.Find(context);
    const int device = found ? found->device : -1;
    // Unregistered before the lock is dropped below, so that no other call can find the context
    // while its streams finish.
    state.contexts.items.erase(reinterpret_cast<std::uintptr_t>(context));
    auto ours = [context](const auto& object) { return object.context == context; };
    // Finish the context's work before its memory can be handed out again.
    auto streams = TakeOut(state.streams, ours);
    std::erase_if(state.perThreadStreams, [context](const auto& entry) { return entry.first.second == context; });
    // Dropping the last reference to a stream drains its queue and joins its worker, which may
    // take long, so other calls may use the state meanwhile. Anything read from the registries
    // before this point may have changed afterwards.
    lock.unlock();
    streams.clear();
    lock.lock();
    TakeOut(state.events, ours);
    TakeOut(state.functions, ours);
    TakeOut(state.modules, ours);
    TakeOut(state.arrays, ours);
    for (auto allocation = state.allocations.begin(); allocation != state.allocations.end();) {
        // Fetched first because Release erases the current entry.
        const auto next = std::next(allocation);
        if (allocation->second.context == context) Release(state, allocation->first);
        allocation = next;
    }
    for (auto& [handle, other] : state.contexts.items) other->peers.erase(context);
    // A device without contexts gives its memory back to the system.
    const bool deviceUsed = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                        [device](const auto& other) { return other.second->device == device; });
    // For an unknown context device is -1, which becomes a huge index here and fails the size
    // test, so no arena is trimmed.
    if (!deviceUsed && static_cast<std::size_t>(device) < state.arenas.size() && state.arenas[device])
        state.arenas[device]->Trim();
}

void DestroyAllContexts(std::unique_lock<std::mutex>& lock) {
    State& state = Device();
    // Starts from the first context each time, because DestroyContext releases the lock and an
    // iterator might not survive it.
    while (!state.contexts.items.empty())
        DestroyContext(lock, reinterpret_cast<CUcontext>(state.contexts.items.begin()->first));
}

void ReleaseHostMemory(State& state) {
    // Regions that are not owned are only forgotten; their memory is left mapped.
    for (const auto& [address, region] : state.hostRegions)
        if (region.owned) munmap(reinterpret_cast<void*>(address), region.size);
    state.hostRegions.clear();
}

namespace {

// Ends every stream worker when the library is unloaded.
__attribute__((destructor)) void Unload() {
    State& state = Device();
    std::unique_lock lock(state.lock);
    DestroyAllContexts(lock);
}

}  // namespace


// ---- kernel faults ---------------------------------------------------------

InterpreterCounters& Interpreter() {
    static InterpreterCounters counters;
    return counters;
}

namespace {
// Calls that still answer in a faulted context: those that do not use it, and
// those that leave or destroy it.
constexpr std::string_view FaultFreePrefixes[] = {"cuDevice", "cuGetError", "cuDriverGetVersion", "cuInit",
                                                  "cuCtxDestroy", "cuCtxPopCurrent", "cuCtxPushCurrent",
                                                  "cuCtxSetCurrent", "cuCtxGetCurrent", "cuCtxCreate"};
}  // namespace

CUresult StickyFault(EntryId id) {
    // Keeps the usual path free of the lock: until the first fault is recorded, this flag is all
    // that a call reads.
    if (!Interpreter().anyFault.load(std::memory_order_relaxed)) return CUDA_SUCCESS;
    const std::string_view name = EntryName(id);
    // Prefixes also cover versioned names, such as cuCtxDestroy_v2, and whole families: cuDevice
    // exempts every call whose name begins so.
    for (const std::string_view prefix : FaultFreePrefixes)
        if (name.starts_with(prefix)) return CUDA_SUCCESS;
    State& state = Device();
    // Takes the state lock itself, so the caller must not hold it yet.
    std::lock_guard lock(state.lock);
    const CUcontext current = CurrentContext(state);
    if (!current) return CUDA_SUCCESS;
    const auto context = state.contexts.Find(current);
    return context ? static_cast<CUresult>(context->fault.load()) : CUDA_SUCCESS;
}

void RecordFault(Context& context, CUresult result, const std::string& detail, std::uint64_t address) {
    int expected = 0;
    // The first fault sticks: the exchange succeeds only while the code is 0. Later faults still
    // raise the count and replace the address and the text.
    context.fault.compare_exchange_strong(expected, static_cast<int>(result));
    InterpreterCounters& counters = Interpreter();
    counters.anyFault.store(true);
    counters.faults.fetch_add(1);
    counters.faultAddress.store(static_cast<long long>(address));
    std::lock_guard lock(counters.detailLock);
    counters.lastDetail = detail;
}

std::vector<ptx::FlippedRange> BadSpans(const State& state) {
    std::vector<ptx::FlippedRange> spans;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const BadRegion& bad = state.settings.devices[device].badRegion;
        // Leaves out devices without an arena and regions that are empty or have no mask bits. For
        // the rest offsets become addresses: base 0x200000, offset 0x1000 and size 0x100 give
        // 0x201000 to 0x201100.
        if (!state.arenas[device] || bad.size == 0 || bad.mask == 0) continue;
        const std::uint64_t base = state.arenas[device]->Base();
        spans.push_back({base + bad.offset, base + bad.offset + bad.size, bad.mask});
    }
    return spans;
}

// Copies what the context's kernels may reach into a map of its own, so later changes to the
// allocations do not alter a snapshot already handed out.
std::shared_ptr<const ptx::MemoryMap> SnapshotMemory(State& state, CUcontext context) {
    auto map = std::make_shared<ptx::MemoryMap>();
    map->flipped = BadSpans(state);
    for (const auto& [address, allocation] : state.allocations) {
        if (allocation.kind == AllocationKind::ContextShare) continue;
        // A mapping belongs to no context: any kernel reaches it once access is set.
        if (allocation.kind == AllocationKind::Mapped ? !allocation.accessible : allocation.context != context) continue;
        // An empty allocation still gets a range of one byte, so that no range has its end at its
        // begin.
        map->ranges.push_back({address, address + std::max<std::size_t>(allocation.size, 1), allocation.writable});
    }
    for (const auto& [address, region] : state.hostRegions) map->ranges.push_back({address, address + region.size});
    // Host regions were appended behind the device ranges, so one sort puts them all in order of
    // address.
    std::sort(map->ranges.begin(), map->ranges.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return map;
}

}  // namespace softgpu
