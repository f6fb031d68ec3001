#include "state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "memory_map.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace softgpu {

namespace {

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

// An object that lives as long as the process, whether or not the library
// stays loaded: once a client unloads the library, the leak checker no
// longer sees the static that points at it.
template <typename T>
T* KeptForever(T* object) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(object);
#endif
    return object;
}

struct ThreadContexts {
    std::vector<CUcontext> stack;
    std::uint64_t epoch = 0;
    ~ThreadContexts();
};
// Every driver call reads it, so it sits in the static TLS block (the few
// bytes that glibc keeps for libraries loaded later), reached without a call
// to __tls_get_addr. A dynamically allocated block would also be misread by
// GCC 12's LeakSanitizer when its address lies 16 bytes past a page start,
// which crashes the leak check at exit.
thread_local ThreadContexts threadContexts __attribute__((tls_model("initial-exec")));
// Set once the thread's stack is destroyed: a thread that calls exit() loses
// it before the library's own exit code destroys the contexts left.
thread_local bool threadContextsGone __attribute__((tls_model("initial-exec"))) = false;

ThreadContexts::~ThreadContexts() { threadContextsGone = true; }

}  // namespace

State& Device() {
    // Never destroyed: a driver may be called from other libraries' exit code.
    static State* state = KeptForever(new State());
    return *state;
}

bool IsInitialized() { return Device().initialized.load(std::memory_order_acquire); }
void MarkInitialized() { Device().initialized.store(true, std::memory_order_release); }

std::vector<CUcontext>& ContextStack(State& state) {
    if (threadContextsGone) {
        // Never destroyed, and only ever empty: calls made after the stack
        // went find no context current.
        static auto* const none = KeptForever(new std::vector<CUcontext>());
        none->clear();
        return *none;
    }
    if (threadContexts.epoch != state.epoch) {
        threadContexts.stack.clear();
        threadContexts.epoch = state.epoch;
    }
    return threadContexts.stack;
}

CUcontext CurrentContext(State& state) {
    auto& stack = ContextStack(state);
    if (stack.empty() || !state.contexts.Find(stack.back())) return nullptr;
    return stack.back();
}

const Allocation* FindAllocation(State& state, std::uintptr_t address, std::size_t bytes, std::uintptr_t* base,
                                 bool write) {
    auto found = state.allocations.upper_bound(address);
    if (found == state.allocations.begin()) return nullptr;
    --found;
    const Allocation& allocation = found->second;
    if (allocation.kind == AllocationKind::ContextShare || allocation.kind == AllocationKind::Array ||
        !allocation.accessible || (write && !allocation.writable))
        return nullptr;
    const std::uintptr_t offset = address - found->first;
    if (offset >= allocation.size || bytes > allocation.size - offset) return nullptr;
    if (base) *base = found->first;
    return &allocation;
}

CUresult Allocate(State& state, CUcontext context, std::size_t bytes, AllocationKind kind, std::uintptr_t& address) {
    const auto owner = state.contexts.Find(context);
    if (!owner) return CUDA_ERROR_INVALID_CONTEXT;
    Arena& arena = *state.arenas.at(owner->device);
    if (bytes == 0 || bytes > arena.Size()) return CUDA_ERROR_OUT_OF_MEMORY;
    const Settings& settings = state.settings;
    std::uint64_t footprint = RoundUp(bytes, DeviceAlignment);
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
        arena.Give(*taken, footprint);
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    const Allocation& made = state.allocations[*taken] = Allocation{bytes, footprint, owner->device, context, kind};
    const std::uint64_t before = state.memoryGeneration;
    state.MemoryChanged();
    FollowAllocation(state, *taken, made, true, before);
    address = *taken;
    return CUDA_SUCCESS;
}

void Release(State& state, std::uintptr_t address) {
    auto found = state.allocations.find(address);
    if (found == state.allocations.end()) return;
    if (found->second.kind != AllocationKind::Mapped)
        state.arenas.at(found->second.device)->Give(address, found->second.footprint);
    const Allocation gone = found->second;
    state.allocations.erase(found);
    const std::uint64_t before = state.memoryGeneration;
    state.MemoryChanged();
    FollowAllocation(state, address, gone, false, before);
}

std::vector<std::shared_ptr<Stream>> StreamsOf(State& state, CUcontext context, bool blockingOnly) {
    std::vector<std::shared_ptr<Stream>> streams;
    for (const auto& [handle, stream] : state.streams.items)
        if (stream->context == context && !(blockingOnly && (stream->flags & CU_STREAM_NON_BLOCKING)))
            streams.push_back(stream);
    return streams;
}

Arena* EnsureArena(std::unique_lock<std::mutex>& lock, CUdevice device) {
    State& state = Device();
    for (;;) {
        if (state.arenas.size() <= static_cast<std::size_t>(device)) state.arenas.resize(device + 1);
        auto& arena = state.arenas[device];
        const bool used = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                      [device](const auto& context) { return context.second->device == device; }) ||
                          std::any_of(state.physical.begin(), state.physical.end(),
                                      [device](const auto& memory) { return memory.second.device == device; });
        const std::uint64_t size = state.settings.devices[device].memorySize;
        if (arena && (used || arena->Size() == size)) return arena.get();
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
        arena = std::make_unique<Arena>(size);
        state.MemoryChanged();
        return arena.get();
    }
}

CUresult NewContext(std::unique_lock<std::mutex>& lock, unsigned flags, CUdevice device, bool primary,
                    CUcontext& made) {
    State& state = Device();
    if (!EnsureArena(lock, device)->IsMapped()) return CUDA_ERROR_OUT_OF_MEMORY;
    auto context = std::make_shared<Context>();
    context->device = device;
    context->flags = flags;
    context->primary = primary;
    const CUcontext handle = primary && made != nullptr ? made : reinterpret_cast<CUcontext>(state.NewHandle());
    state.contexts.items[reinterpret_cast<std::uintptr_t>(handle)] = context;
    if (state.settings.contextShare > 0) {
        std::uintptr_t share = 0;
        if (Allocate(state, handle, state.settings.contextShare, AllocationKind::ContextShare, share) != CUDA_SUCCESS) {
            state.contexts.items.erase(reinterpret_cast<std::uintptr_t>(handle));
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        context->shareAddress = share;
    }
    made = handle;
    return CUDA_SUCCESS;
}

namespace {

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
    if (!stack.empty() && stack.back() == context) stack.pop_back();
    const auto found = state.contexts.Find(context);
    const int device = found ? found->device : -1;
    state.contexts.items.erase(reinterpret_cast<std::uintptr_t>(context));
    auto ours = [context](const auto& object) { return object.context == context; };
    // Finish the context's work before its memory can be handed out again.
    auto streams = TakeOut(state.streams, ours);
    std::erase_if(state.perThreadStreams, [context](const auto& entry) { return entry.first.second == context; });
    lock.unlock();
    streams.clear();
    lock.lock();
    TakeOut(state.events, ours);
    TakeOut(state.functions, ours);
    TakeOut(state.modules, ours);
    TakeOut(state.arrays, ours);
    for (auto allocation = state.allocations.begin(); allocation != state.allocations.end();) {
        const auto next = std::next(allocation);
        if (allocation->second.context == context) Release(state, allocation->first);
        allocation = next;
    }
    for (auto& [handle, other] : state.contexts.items) other->peers.erase(context);
    // A device without contexts gives its memory back to the system.
    const bool deviceUsed = std::any_of(state.contexts.items.begin(), state.contexts.items.end(),
                                        [device](const auto& other) { return other.second->device == device; });
    if (!deviceUsed && static_cast<std::size_t>(device) < state.arenas.size() && state.arenas[device])
        state.arenas[device]->Trim();
}

void DestroyAllContexts(std::unique_lock<std::mutex>& lock) {
    State& state = Device();
    while (!state.contexts.items.empty())
        DestroyContext(lock, reinterpret_cast<CUcontext>(state.contexts.items.begin()->first));
}

void ReleaseHostMemory(State& state) {
    for (const auto& [address, region] : state.hostRegions)
        if (region.owned) munmap(reinterpret_cast<void*>(address), region.size);
    state.hostRegions.clear();
    state.MemoryChanged();
}

void FreePhysical(State& state, std::map<std::uintptr_t, PhysicalMemory>::iterator memory) {
    close(memory->second.file);
    if (static_cast<std::size_t>(memory->second.device) < state.arenas.size() && state.arenas[memory->second.device])
        state.arenas[memory->second.device]->Give(memory->second.charge, memory->second.size);
    state.physical.erase(memory);
}

void ReleaseVirtualMemory(State& state) {
    for (const auto& [base, reservation] : state.reservations) munmap(reinterpret_cast<void*>(base), reservation.size);
    state.reservations.clear();
    std::erase_if(state.allocations, [](const auto& entry) { return entry.second.kind == AllocationKind::Mapped; });
    state.MemoryChanged();
    state.mappedFrom.clear();
    while (!state.physical.empty()) FreePhysical(state, state.physical.begin());
}

namespace {

// Ends every stream worker when the library is unloaded.
__attribute__((destructor)) void Unload() {
    State& state = Device();
    std::unique_lock lock(state.lock);
    DestroyAllContexts(lock);
}

}  // namespace

}  // namespace softgpu
