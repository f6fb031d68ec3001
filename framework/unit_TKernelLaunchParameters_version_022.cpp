#include "unit_TKernelLaunchParameters_version_022.h"

#include <algorithm>
#include <limits>

namespace {

struct Residency {
    int major;
    int minimumMinor;
    std::int32_t blocks;
    std::int32_t warps;
    std::int32_t threads;
};

// Multiprocessor residency limits by compute capability; the first matching
// row wins, and anything unlisted (1.0, 1.1, 0.x, 4.x and above, a negative
// minor) gets the fallback.
constexpr Residency ResidencyTable[] = {
    {1, 2, 8, 32, 1024},
    {2, 0, 8, 48, 1536},
    {3, 0, 16, 64, 2048},
};
constexpr Residency ResidencyFallback = {0, 0, 8, 24, 768};

const Residency& ResidencyFor(int major, int minor) {
    for (const Residency& row : ResidencyTable) {
        if (major == row.major && minor >= row.minimumMinor) return row;
    }
    return ResidencyFallback;
}

// Ceiling of count / divisor for the positive values the walk uses.
std::int64_t Advance(std::int64_t count, std::int64_t divisor) {
    return count / divisor + (count % divisor > 0 ? 1 : 0);
}

}  // namespace

TKernelLaunchParameters::TKernelLaunchParameters() { Reset(); }

void TKernelLaunchParameters::Reset() {
#define VELORIA_LAUNCH_RESET(type, name, reset) \
    if (reset) m##name = 0;
    VELORIA_KERNEL_LAUNCH_PARAMETERS(VELORIA_LAUNCH_RESET)
#undef VELORIA_LAUNCH_RESET
}

bool TKernelLaunchParameters::CalculateOptimalDimensions() {
    const std::int64_t threadLimits[3] = {mMaxThreadWidth, mMaxThreadHeight, mMaxThreadDepth};
    const std::int64_t blockLimits[3] = {mMaxBlockWidth, mMaxBlockHeight, mMaxBlockDepth};
    // A kernel limit below 1 would make the first width 0 or negative, so it
    // is refused with the other unusable inputs.
    if (mProblemSize < 1 || mMaxThreadsPerBlock < 1) return false;
    for (int axis = 0; axis < 3; ++axis) {
        if (threadLimits[axis] < 1 || blockLimits[axis] < 1) return false;
    }

    const Residency& residency = ResidencyFor(mComputeCapabilityMajor, mComputeCapabilityMinor);
    const std::int32_t optimalWarps = residency.warps / residency.blocks;
    const std::int32_t optimalThreads = residency.threads / optimalWarps;

    // Thread x, y, z, then block x, y, z; a dimension the walk does not reach stays 1.
    std::int64_t dimensions[6] = {1, 1, 1, 1, 1, 1};
    std::int64_t remaining = mProblemSize;
    std::int64_t threadsPerBlock = 1;
    for (int step = 0; step < 6; ++step) {
        if (step > 0 && remaining <= 1) break;
        std::int64_t dimension;
        if (step < 3) {
            // Caps the block's thread count at both the optimal and the kernel's limit.
            dimension = std::min({remaining, optimalThreads / threadsPerBlock, threadLimits[step],
                                  mMaxThreadsPerBlock / threadsPerBlock});
            threadsPerBlock *= dimension;
        } else {
            dimension = std::min(remaining, blockLimits[step - 3]);
        }
        dimensions[step] = dimension;
        if (step < 5) remaining = Advance(remaining, dimension);
    }

    // Rounding up can make the covered count exceed even 64 bits for a problem
    // near the top of its range, so it is formed wider.
    __int128 covered = 1;
    for (std::int64_t dimension : dimensions) covered *= dimension;
    const __int128 uncovered = mProblemSize > covered ? mProblemSize - covered : 0;
    // An uncovered count too large for the field is stored as the field's
    // largest value: still non-zero, never wrapped.
    constexpr std::int32_t uncoveredLimit = std::numeric_limits<std::int32_t>::max();

    mMaxResidentBlocksPerMultiProcessor = residency.blocks;
    mMaxResidentWarpsPerMultiProcessor = residency.warps;
    mMaxResidentThreadsPerMultiProcessor = residency.threads;
    mOptimalWarpsPerBlock = optimalWarps;
    mOptimalThreadsPerBlock = optimalThreads;
    mThreadWidth = static_cast<std::int32_t>(dimensions[0]);
    mThreadHeight = static_cast<std::int32_t>(dimensions[1]);
    mThreadDepth = static_cast<std::int32_t>(dimensions[2]);
    mBlockWidth = static_cast<std::int32_t>(dimensions[3]);
    mBlockHeight = static_cast<std::int32_t>(dimensions[4]);
    mBlockDepth = static_cast<std::int32_t>(dimensions[5]);
    mRemainingProblemSize = static_cast<std::int32_t>(std::min<__int128>(uncovered, uncoveredLimit));
    return true;
}
