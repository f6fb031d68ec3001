// The time that the device's events report. The real clock is the host's
// steady clock. The modelled clock moves only with the device's work: each
// operation costs a fixed latency and then its bytes at a nominal bandwidth,
// those in a slow region that region's factor times as long, so that what a
// program measures on the device does not depend on how busy the host is.
#pragma once

#include <atomic>
#include <cstdint>

namespace softgpu {

enum class ClockKind : int { Real = 0, Model = 1 };

// What the modelled device takes for each operation, besides its bytes.
inline constexpr std::int64_t ModelLatencyNs = 5000;

// How the device keeps time, as the settings choose it when work is queued.
struct ClockChoice {
    ClockKind kind = ClockKind::Real;
    double bandwidth = 0;  // bytes a second, for the modelled clock

    bool Modelled() const { return kind == ClockKind::Model; }
    // The modelled duration of an operation that moves weightedBytes: each
    // byte counted by its region's slowness factor.
    std::int64_t Duration(double weightedBytes) const;
    // The part of that duration that the bytes take, without the latency.
    std::int64_t BytesDuration(double weightedBytes) const;
    // Moves the modelled clock on by the duration of an operation that has
    // run; nothing under the real clock.
    void Spend(double weightedBytes) const;
    // The time since the clock started: the modelled time since its start or
    // reset, or the host's since the library loaded or was reset.
    std::int64_t ElapsedNs() const;
};

// The host's steady clock, in nanoseconds.
std::int64_t RealNowNs();
// Starts the real clock's count of elapsed time again (at a reset).
void RestartRealClock();

// The modelled time, in nanoseconds: the sum of the durations of the work
// that has run, from a start that a reset brings back.
class ModelClock {
public:
    std::int64_t NowNs() const { return mNow.load(std::memory_order_acquire); }
    std::int64_t ElapsedNs() const { return NowNs() - Start; }
    void Advance(std::int64_t ns) { mNow.fetch_add(ns, std::memory_order_acq_rel); }
    void Reset() { mNow.store(Start, std::memory_order_release); }

private:
    // Away from 0, so that no timestamp reads as unset.
    static constexpr std::int64_t Start = 1'000'000'000;
    std::atomic<std::int64_t> mNow{Start};
};

ModelClock& Model();

// The timestamp of an event completed now under the given clock.
inline std::int64_t NowNs(ClockKind kind) { return kind == ClockKind::Model ? Model().NowNs() : RealNowNs(); }

}  // namespace softgpu
