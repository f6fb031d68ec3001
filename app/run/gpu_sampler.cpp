/*
 * Folds GPU readings taken during one measured round into a block's record. The engine's thread
 * calls Arm, Begin and End in that order, while Loop adds readings in between on the sampler's
 * thread. The folds, flags and due time are shared under mMutex, but the monitor is read with the
 * mutex released, so a slow reading does not hold the lock. End closes the round and copies the
 * result out.
 */
#include "gpu_sampler.h"

#include <algorithm>

namespace {

// A missing reading leaves the fold as it was, and the first present one starts it, so no sentinel
// value is needed.
template <typename Number>
void Lowest(std::optional<Number>& folded, const std::optional<Number>& value) {
    if (value) folded = folded ? std::min(*folded, *value) : *value;
}

template <typename Number>
void Highest(std::optional<Number>& folded, const std::optional<Number>& value) {
    if (value) folded = folded ? std::max(*folded, *value) : *value;
}

// A counter that went back (the driver reloaded, say) tells nothing.
std::optional<std::int64_t> Growth(const std::optional<std::int64_t>& before,
                                   const std::optional<std::int64_t>& after) {
    if (!before || !after) return std::nullopt;
    // A fall from 500 to 120 gives 0 rather than -380, while a missing reading on either side
    // gives no value.
    return std::max<std::int64_t>(*after - *before, 0);
}

}  // namespace

void AddSample(BlockRecord& block, const GpuSample& sample) {
    Lowest(block.memoryClockLowest, sample.memoryClockMHz);
    Highest(block.memoryClockHighest, sample.memoryClockMHz);
    Lowest(block.smClockLowest, sample.smClockMHz);
    Highest(block.smClockHighest, sample.smClockMHz);
    Highest(block.temperatureHighest, sample.temperatureCelsius);
    Highest(block.powerHighest, sample.powerWatts);
    // Reasons are bits and accumulate: 0x4 in one sample and 0x20 in another leave 0x24.
    if (sample.clockEventReasons)
        block.clockEventReasons = block.clockEventReasons.value_or(0) | *sample.clockEventReasons;
    block.gpuSamples = block.gpuSamples.value_or(0) + 1;
}

void AddViolations(BlockRecord& block, const GpuCounters& before, const GpuCounters& after) {
    block.powerViolation = Growth(before.powerViolationNs, after.powerViolationNs);
    block.thermalViolation = Growth(before.thermalViolationNs, after.thermalViolationNs);
}

void AddEccErrors(BlockRecord& block, const GpuCounters& before, const GpuCounters& after) {
    block.eccCorrected = Growth(before.eccCorrected, after.eccCorrected);
    block.eccUncorrected = Growth(before.eccUncorrected, after.eccUncorrected);
}

GpuSampler::GpuSampler(const GpuMonitor& monitor, DriverCallWatch* watch)
    : mMonitor(monitor), mWatch(watch), mThread([this] { Loop(); }) {}

GpuSampler::~GpuSampler() {
    {
        std::lock_guard lock(mMutex);
        mQuit = true;
    }
    mChanged.notify_all();
    mThread.join();
}

void GpuSampler::Arm() {
    const GpuCounters start = mMonitor.Counters();
    std::lock_guard lock(mMutex);
    mStart = start;
}

void GpuSampler::Begin() {
    const GpuSample sample = mMonitor.Sample();
    {
        std::lock_guard lock(mMutex);
        mFolded = {};
        mBusy = {};
        Fold(sample);
        mSampling = true;
        mDue = std::chrono::steady_clock::now() + SampleInterval;
        // A thread sleeping towards an older due time needs no wake. With rounds begun at 0 and 60
        // ms, it wakes at 100, finds the due time is now 160 and sleeps on.
        if (!mIdle) return;
    }
    mChanged.notify_all();
}

void GpuSampler::End(BlockRecord& block) {
    {
        std::unique_lock lock(mMutex);
        if (!mSampling) return;
        // Cleared before the wait, so the thread cannot start another reading once the current one
        // ends.
        mSampling = false;
        // The reading in progress on the sampler's thread belongs to the
        // round; its thread's watch bounds it.
        mChanged.wait(lock, [this] { return !mReading; });
    }
    const GpuSample sample = mMonitor.Sample();
    const GpuCounters end = mMonitor.Counters();
    BlockRecord folded;
    GpuCounters start;
    {
        std::lock_guard lock(mMutex);
        Fold(sample);
        // With five samples, two of them idle, the values come from the three busy ones but the
        // count stays five. If all were idle, they are used after all.
        folded = mBusy.gpuSamples ? mBusy : mFolded;
        // Every sample the round took, the idle ones too.
        folded.gpuSamples = mFolded.gpuSamples;
        start = mStart;
    }
// Copies only values that were read, so an absent one does not erase what block already holds.
#define VELORIA_COPY_GPU_VALUE(type, member, name) \
    if (folded.member) block.member = folded.member;
    VELORIA_GPU_BLOCK_VALUES(VELORIA_COPY_GPU_VALUE)
#undef VELORIA_COPY_GPU_VALUE
    AddViolations(block, start, end);
}

void GpuSampler::Fold(const GpuSample& sample) {
    AddSample(mFolded, sample);
    // A sample without reasons counts as busy, since nothing shows the GPU was idle.
    if (!(sample.clockEventReasons.value_or(0) & IdleReason)) AddSample(mBusy, sample);
}

void GpuSampler::Loop() {
    WatchDriverCalls(mWatch);
    std::unique_lock lock(mMutex);
    while (!mQuit) {
        if (!mSampling) {
            mIdle = true;
            mChanged.wait(lock, [this] { return mQuit || mSampling; });
            mIdle = false;
            continue;
        }
        // Begin took the first sample; the next is an interval later. A
        // round that ended meanwhile leaves the thread to go idle; one that
        // began meanwhile has a later due time.
        if (mChanged.wait_until(lock, mDue, [this] { return mQuit; })) continue;
        if (!mSampling || std::chrono::steady_clock::now() < mDue) continue;
        // Set before the mutex is released, so End sees the reading and waits for its sample.
        mReading = true;
        lock.unlock();
        const GpuSample sample = mMonitor.Sample();
        lock.lock();
        mReading = false;
        // Counted from the end of the reading: one that takes 30 ms puts the next start 130 ms
        // after its own.
        mDue = std::chrono::steady_clock::now() + SampleInterval;
        Fold(sample);
        // Wakes End, which can go on only when the lock is released, with the sample already
        // folded.
        mChanged.notify_all();
    }
}
