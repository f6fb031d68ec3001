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

namespace {

std::atomic<std::int64_t>& RealStart() {
    static std::atomic<std::int64_t> start{RealNowNs()};
    return start;
}

// Taken when the library loads, not at the first question.
[[maybe_unused]] const bool startedAtLoad = (RealStart(), true);

}  // namespace

void RestartRealClock() { RealStart().store(RealNowNs(), std::memory_order_release); }

std::int64_t ClockChoice::ElapsedNs() const {
    return Modelled() ? Model().ElapsedNs() : RealNowNs() - RealStart().load(std::memory_order_acquire);
}

ModelClock& Model() {
    static ModelClock clock;
    return clock;
}

}  // namespace softgpu
