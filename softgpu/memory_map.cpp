#include "memory_map.h"

#include <algorithm>

namespace softgpu {

std::vector<ptx::FlippedRange> BadSpans(const State& state) {
    std::vector<ptx::FlippedRange> spans;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const BadRegion& bad = state.settings.devices[device].badRegion;
        if (!state.arenas[device] || bad.size == 0 || bad.mask == 0) continue;
        const std::uint64_t base = state.arenas[device]->Base();
        spans.push_back({base + bad.offset, base + bad.offset + bad.size, bad.mask});
    }
    return spans;
}

namespace {

std::vector<ptx::SlowRange> SlowSpans(const State& state) {
    std::vector<ptx::SlowRange> spans;
    for (std::size_t device = 0; device < state.arenas.size(); ++device) {
        const SlowRegion& slow = state.settings.devices[device].slowRegion;
        if (!state.arenas[device] || slow.size == 0 || slow.factor <= 1.0) continue;
        const std::uint64_t base = state.arenas[device]->Base();
        spans.push_back({base + slow.offset, base + slow.offset + slow.size, slow.factor});
    }
    return spans;
}

std::shared_ptr<const ptx::MemoryMap> MakeMemoryMap(const State& state, CUcontext context) {
    auto map = std::make_shared<ptx::MemoryMap>();
    map->flipped = BadSpans(state);
    map->slowed = SlowSpans(state);
    for (const auto& [address, allocation] : state.allocations) {
        if (allocation.kind == AllocationKind::ContextShare) continue;
        // A mapping belongs to no context: any kernel reaches it once access is set.
        if (allocation.kind == AllocationKind::Mapped ? !allocation.accessible : allocation.context != context) continue;
        map->ranges.push_back({address, address + std::max<std::size_t>(allocation.size, 1), allocation.writable});
    }
    for (const auto& [address, region] : state.hostRegions) map->ranges.push_back({address, address + region.size});
    std::sort(map->ranges.begin(), map->ranges.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return map;
}

}  // namespace

std::shared_ptr<const ptx::MemoryMap> SnapshotMemory(State& state, CUcontext context) {
    const auto owner = state.contexts.Find(context);
    if (!owner) return MakeMemoryMap(state, context);
    if (!owner->memory || owner->memoryGeneration != state.memoryGeneration) {
        owner->memory = MakeMemoryMap(state, context);
        owner->memoryGeneration = state.memoryGeneration;
    }
    return owner->memory;
}

}  // namespace softgpu
