// Launches that the interpreter runs, wholly or as a check of a sample of
// work items beside a host fast path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "state.h"

namespace softgpu {

struct KernelLaunch {
    unsigned grid[3];
    unsigned block[3];
    const Function* function;
    const unsigned char* arguments;  // packed as the entry declares them
    State* state;                    // lock held while preparing
    unsigned dynamicShared = 0;
};

// The work of a launch that the interpreter runs wholly (lock held).
int KernelThreads(const Settings& settings);
std::function<void()> InterpretedLaunch(const KernelLaunch& launch, std::vector<unsigned char> arguments);

// Interprets the warps that hold the given work items (linear indices over grid
// and CTA) from the entry's own code, and compares each of their items' loads
// with what a host fast path reads for it: one load of `bytes` at expected(item),
// or none for nullopt. Returns the code that fails the launch: the fault of the
// code (an address outside every allocation), or ErrorLaunchFailed for another
// address; softgpuQuery's check_* figures tell what differed.
CUresult CheckSample(const KernelLaunch& launch, const std::vector<std::uint64_t>& items,
                     const std::function<std::optional<std::uint64_t>(std::uint64_t)>& expected, unsigned bytes);

}  // namespace softgpu
