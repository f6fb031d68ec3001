// What a kernel may touch, as the interpreter checks its loads and stores.
#pragma once

#include <memory>
#include <vector>

#include "ptx/program.h"
#include "state.h"

namespace softgpu {

// The devices' faulty ranges by address, for the devices whose memory is
// mapped (lock held); empty where none is set.
std::vector<ptx::FlippedRange> BadSpans(const State& state);
// The devices' coupled elements by address, likewise.
std::vector<ptx::CoupledPair> CoupledSpans(const State& state);

// What a kernel of the context may touch: its allocations and the page-locked
// host memory, by address; and the faulty ranges. Made again only when the
// state's memory has changed since the context's last one.
std::shared_ptr<const ptx::MemoryMap> SnapshotMemory(State& state, CUcontext context);

// Brings the kept maps along with one allocation that has come (added) or
// gone, each map that was current before the change (at generation before):
// so the next launch need not make its map anew between the events around
// it. A map that a queued launch still holds is copied first (lock held).
void FollowAllocation(State& state, std::uintptr_t address, const Allocation& allocation, bool added,
                      std::uint64_t before);

}  // namespace softgpu
