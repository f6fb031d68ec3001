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

// What a kernel of the context may touch: its allocations and the page-locked
// host memory, by address; and the faulty ranges. Made again only when the
// state's memory has changed since the context's last one.
std::shared_ptr<const ptx::MemoryMap> SnapshotMemory(State& state, CUcontext context);

}  // namespace softgpu
