/*
 * Builds the list of address ranges that a kernel may touch, together with the ranges where the
 * settings ask for flipped bits, coupled elements, slow access or memory errors. The settings give
 * offsets within a device's arena, and each is turned into an address by adding the arena's base.
 * SnapshotMemory keeps one map per context and makes it again when the state's memory generation
 * has moved on. FollowAllocation edits kept maps in place for a single allocation, which relies on
 * the ranges being sorted by their start. Maps are shared with launches that hold them, so a
 * shared one is copied before it is edited.
 */
#include "memory_map.h"

#include <algorithm>
#include <cmath>

namespace softgpu {

std::vector<ptx::FlippedRange> BadSpans(const State& state) {
    std::vector<ptx::FlippedRange> spans;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const BadRegion& bad = state.settings.devices[device].badRegion;
        // A region without bytes or without mask bits could change nothing, so it is left out, as
        // is a device whose arena does not exist.
        if (!state.arenas[device] || bad.size == 0 || bad.mask == 0) continue;
        const std::uint64_t base = state.arenas[device]->Base();
        // The range is half open, and the delay is stored in whole billionths: an after of 0.5
        // becomes 500000000.
        spans.push_back({base + bad.offset, base + bad.offset + bad.size, bad.mask,
                         static_cast<std::int64_t>(std::llround(bad.after * 1e9)), bad.probability});
    }
    return spans;
}

// A CoupledPair carries two addresses and a mask but no length, so both sides must agree on the
// element's size when the code is compiled.
static_assert(CellBytes == ptx::CoupledBytes, "the settings and the interpreter couple the same elements");

std::vector<ptx::CoupledPair> CoupledSpans(const State& state) {
    std::vector<ptx::CoupledPair> pairs;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const CoupledCells& cells = state.settings.devices[device].coupledCells;
        if (!state.arenas[device] || !cells.set || cells.mask == 0) continue;
        // Set after the memory was sized, a victim may lie beyond it: it is
        // written, so it must be the device's.
        const Arena& arena = *state.arenas[device];
        // The farther element must end within the arena. If CellBytes were 4 and the arena 4096
        // bytes, offset 4092 would still pass and 4093 would not.
        if (std::max(cells.aggressor, cells.victim) + CellBytes > arena.Size()) continue;
        pairs.push_back({arena.Base() + cells.aggressor, arena.Base() + cells.victim, cells.mask});
    }
    return pairs;
}

namespace {

std::vector<ptx::SlowRange> SlowSpans(const State& state) {
    std::vector<ptx::SlowRange> spans;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const SlowRegion& slow = state.settings.devices[device].slowRegion;
        // A factor of 1.0 or less would not slow anything, so such a region adds no range.
        if (!state.arenas[device] || slow.size == 0 || slow.factor <= 1.0) continue;
        const std::uint64_t base = state.arenas[device]->Base();
        spans.push_back({base + slow.offset, base + slow.offset + slow.size, slow.factor});
    }
    return spans;
}

// The devices' error regions, each tagged with its device; none for a
// device without error correction.
std::vector<ptx::WatchedRange> EccSpans(const State& state) {
    std::vector<ptx::WatchedRange> spans;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const DeviceSettings& settings = state.settings.devices[device];
        if (!state.arenas[device] || settings.eccRegion.size == 0 || !settings.ecc) continue;
        const std::uint64_t base = state.arenas[device]->Base();
        spans.push_back({base + settings.eccRegion.offset, base + settings.eccRegion.offset + settings.eccRegion.size,
                         static_cast<int>(device)});
    }
    return spans;
}

// Whether a kernel of the context reaches the allocation.
bool Reaches(const Allocation& allocation, CUcontext context) {
    // A shared context's entry is refused first, since the context comparison below could
    // otherwise let it through.
    if (allocation.kind == AllocationKind::ContextShare) return false;
    // A mapping belongs to no context: any kernel reaches it once access is set.
    return allocation.kind == AllocationKind::Mapped ? allocation.accessible : allocation.context == context;
}

// An allocation of size 0 still covers one byte, so its range is not empty: at 0x1000 it becomes
// 0x1000 up to but excluding 0x1001.
ptx::Range RangeOf(std::uintptr_t address, const Allocation& allocation) {
    return {address, address + std::max<std::size_t>(allocation.size, 1), allocation.writable};
}

std::shared_ptr<ptx::MemoryMap> MakeMemoryMap(const State& state, CUcontext context) {
    auto map = std::make_shared<ptx::MemoryMap>();
    map->flipped = BadSpans(state);
    map->coupled = CoupledSpans(state);
    map->slowed = SlowSpans(state);
    map->watched = EccSpans(state);
    for (const auto& [address, allocation] : state.allocations)
        if (Reaches(allocation, context)) map->ranges.push_back(RangeOf(address, allocation));
    // Page-locked host memory is added without asking Reaches, so it is in the map of every
    // context.
    for (const auto& [address, region] : state.hostRegions) map->ranges.push_back({address, address + region.size});
    // Host regions were appended after the allocations, so the whole list is sorted here.
    // FollowAllocation's binary search depends on this order.
    std::sort(map->ranges.begin(), map->ranges.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return map;
}

}  // namespace

// An unknown context gets a fresh map that is not kept, as there is no owner to keep it in.
// Otherwise the kept map is returned while its generation equals the state's.
std::shared_ptr<const ptx::MemoryMap> SnapshotMemory(State& state, CUcontext context) {
    const auto owner = state.contexts.Find(context);
    if (!owner) return MakeMemoryMap(state, context);
    if (!owner->memory || owner->memoryGeneration != state.memoryGeneration) {
        owner->memory = MakeMemoryMap(state, context);
        owner->memoryGeneration = state.memoryGeneration;
    }
    return owner->memory;
}

// The caller has already moved the state's generation on and passes the old one as before. If it
// went from 7 to 8, a map at 7 is edited and marked 8, while a map at 5 has missed other changes
// and is left for SnapshotMemory to rebuild.
void FollowAllocation(State& state, std::uintptr_t address, const Allocation& allocation, bool added,
                      std::uint64_t before) {
    for (auto& [handle, context] : state.contexts.items) {
        if (!context->memory || context->memoryGeneration != before) continue;
        // For an accessible mapping the loop leaves without updating the generation, which makes
        // the kept map stale and forces a rebuild at the next snapshot.
        if (Reaches(allocation, reinterpret_cast<CUcontext>(handle))) {
            // A mapping's reach is not the map's alone to follow.
            if (allocation.kind == AllocationKind::Mapped) continue;
            // A use count above one means that someone besides the context holds this map, and
            // editing it would change the ranges under them.
            if (context->memory.use_count() > 1) context->memory = std::make_shared<ptx::MemoryMap>(*context->memory);
            auto& ranges = context->memory->ranges;
            // The first range not below the address is both the place that keeps the order on
            // insertion and the sole candidate for removal. Removal also requires an exact match
            // of the start.
            const auto at = std::lower_bound(ranges.begin(), ranges.end(), address,
                                             [](const ptx::Range& range, std::uintptr_t a) { return range.begin < a; });
            if (added)
                ranges.insert(at, RangeOf(address, allocation));
            else if (at != ranges.end() && at->begin == address)
                ranges.erase(at);
        }
        // Contexts that the allocation does not reach arrive here too: their ranges are still
        // right, so marking them current spares a rebuild.
        context->memoryGeneration = state.memoryGeneration;
    }
}

}  // namespace softgpu
