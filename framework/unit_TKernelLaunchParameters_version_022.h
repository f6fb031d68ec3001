// Turns a problem size (one thread per work item) into a kernel launch shape:
// a thread block sized from the multiprocessor residency limits of the
// compute capability, and a grid that covers the rest, each dimension capped
// by the device's and the kernel's limits. No driver calls.
#pragma once

#include <cstdint>

// Every field, in declared order: type, property name, and whether Reset
// sets it to zero (the compute capability, residency and optimal fields stay).
#define VELORIA_KERNEL_LAUNCH_PARAMETERS(X)                     \
    X(std::int64_t, ProblemSize, true)                          \
    X(std::int32_t, RemainingProblemSize, true)                 \
    X(std::int32_t, MaxThreadsPerBlock, true)                   \
    X(std::int32_t, ComputeCapabilityMajor, false)              \
    X(std::int32_t, ComputeCapabilityMinor, false)              \
    X(std::int32_t, MaxResidentThreadsPerMultiProcessor, false) \
    X(std::int32_t, MaxResidentWarpsPerMultiProcessor, false)   \
    X(std::int32_t, MaxResidentBlocksPerMultiProcessor, false)  \
    X(std::int32_t, MaxThreadWidth, true)                       \
    X(std::int32_t, MaxThreadHeight, true)                      \
    X(std::int32_t, MaxThreadDepth, true)                       \
    X(std::int32_t, OptimalThreadsPerBlock, false)              \
    X(std::int32_t, OptimalWarpsPerBlock, false)                \
    X(std::int32_t, ThreadWidth, true)                          \
    X(std::int32_t, ThreadHeight, true)                         \
    X(std::int32_t, ThreadDepth, true)                          \
    X(std::int32_t, MaxBlockWidth, true)                        \
    X(std::int32_t, MaxBlockHeight, true)                       \
    X(std::int32_t, MaxBlockDepth, true)                        \
    X(std::int32_t, BlockWidth, true)                           \
    X(std::int32_t, BlockHeight, true)                          \
    X(std::int32_t, BlockDepth, true)

class TKernelLaunchParameters {
public:
    TKernelLaunchParameters();
    virtual ~TKernelLaunchParameters() = default;

    void Reset();

    // True with the shape computed; false, changing nothing, when the inputs
    // are unusable (a problem size below 1, a limit below 1).
    bool CalculateOptimalDimensions();

#define VELORIA_LAUNCH_ACCESSORS(type, name, reset) \
    type name() const { return m##name; }           \
    void Set##name(type ParaValue) { m##name = ParaValue; }
    VELORIA_KERNEL_LAUNCH_PARAMETERS(VELORIA_LAUNCH_ACCESSORS)
#undef VELORIA_LAUNCH_ACCESSORS

private:
#define VELORIA_LAUNCH_FIELD(type, name, reset) type m##name = 0;
    VELORIA_KERNEL_LAUNCH_PARAMETERS(VELORIA_LAUNCH_FIELD)
#undef VELORIA_LAUNCH_FIELD
};
