/*
 * Turns the raw flags, PTX directives and overrides stored in a context or a function into the
 * wait policy and launch limits in force.
 */
#include "objects.h"

#include <algorithm>

#include "settings.h"

namespace softgpu {

WaitPolicy Context::Policy() const {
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
    return entry.maxThreadsPerBlock > 0 ? std::min(entry.maxThreadsPerBlock, MaxThreadsPerBlock) : MaxThreadsPerBlock;
}

int Function::MaxDynamicShared() const {
    if (maxDynamicShared >= 0) return maxDynamicShared;
    // A static share larger than the default leaves 0, not a negative size.
    return std::max(0, SharedMemoryPerBlock - static_cast<int>(entry.sharedBytes));
}

}  // namespace softgpu
