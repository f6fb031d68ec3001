#include "device_clock.h"

#include <chrono>
#include <cmath>

namespace softgpu {

std::int64_t ClockChoice::Duration(double weightedBytes) const { return ModelLatencyNs + BytesDuration(weightedBytes); }

std::int64_t ClockChoice::BytesDuration(double weightedBytes) const {
    const double ns = weightedBytes / bandwidth * 1e9;
    // Rounded, so that the same work always takes the same time.
    return static_cast<std::int64_t>(std::nearbyint(ns));
}

void ClockChoice::Spend(double weightedBytes) const {
    if (Modelled()) Model().Advance(Duration(weightedBytes));
}

std::int64_t RealNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ModelClock& Model() {
    static ModelClock clock;
    return clock;
}

}  // namespace softgpu
