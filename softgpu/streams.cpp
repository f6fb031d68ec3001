/*
 * Runs each stream's work in order on its own worker, and lets threads wait for a stream to go
 * idle or for an event to reach a generation. The counters are atomics, so Await can spin on them
 * without the lock; they change under the object's mutex, so a waiter about to sleep misses no
 * wake-up.
 */
#include "streams.h"

namespace softgpu {

// ---- streams ---------------------------------------------------------------

Stream::Stream(CUcontext owner, unsigned creationFlags)
    : context(owner), flags(creationFlags), mWorker([this] { Run(); }) {}

Stream::~Stream() {
    {
        std::lock_guard lock(mMutex);
        // Set under the mutex: otherwise the worker could read false, miss the notify and sleep
        // on, and join would never return.
        mStop = true;
    }
    mWork.notify_all();
    mWorker.join();
}

void Stream::Enqueue(std::function<void()> work, std::function<void()> then) {
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back({std::move(work), std::move(then)});
        // Counted before the worker can pop the item; its fetch_sub coming first would wrap the
        // unsigned count.
        mPending.fetch_add(1, std::memory_order_acq_rel);
    }
    mWork.notify_one();
}

void Stream::WaitIdle(WaitPolicy policy) {
    Await(mMutex, mIdle, policy, [this] { return Idle(); });
}

void Stream::Run() {
    for (;;) {
        Work work;
        {
            std::unique_lock lock(mMutex);
            mWork.wait(lock, [this] { return mStop || !mQueue.empty(); });
            // An empty queue here means mStop is set, so a stop still lets queued work run out.
            if (mQueue.empty()) return;
            work = std::move(mQueue.front());
            mQueue.pop_front();
        }
        work.run();
        {
            std::lock_guard lock(mMutex);
            // Under mMutex, so then must not call Enqueue or IsIdle on this stream: it would
            // deadlock.
            if (work.then) work.then();
            mPending.fetch_sub(1, std::memory_order_acq_rel);
        }
        mIdle.notify_all();
    }
}

// ---- events ----------------------------------------------------------------

std::uint64_t Event::BeginRecord() {
    std::lock_guard lock(mMutex);
    return mRecorded.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void Event::Complete(std::uint64_t generation, ClockKind clock) {
    {
        std::lock_guard lock(mMutex);
        // Generations only rise: once 3 is complete, a late 2 changes neither the count nor the
        // timestamp.
        if (generation <= mCompleted.load(std::memory_order_relaxed)) return;
        mTimestamp = NowNs(clock);
        mCompleted.store(generation, std::memory_order_release);
    }
    mDone.notify_all();
}

bool Event::IsComplete() const {
    return mCompleted.load(std::memory_order_acquire) >= mRecorded.load(std::memory_order_acquire);
}

bool Event::WasRecorded() const { return mRecorded.load(std::memory_order_acquire) > 0; }

std::uint64_t Event::LastGeneration() const { return mRecorded.load(std::memory_order_acquire); }

void Event::Wait(std::uint64_t generation, WaitPolicy policy) {
    Await(mMutex, mDone, policy,
          [this, generation] { return mCompleted.load(std::memory_order_acquire) >= generation; });
}

std::optional<std::int64_t> Event::Timestamp() const {
    std::lock_guard lock(mMutex);
    // Recording again hides the earlier time: with 2 recorded and 1 completed, there is none until
    // 2 completes.
    if (mRecorded.load() == 0 || mCompleted.load() < mRecorded.load()) return std::nullopt;
    return mTimestamp;
}

void WaitAll(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Stream>>& streams,
             WaitPolicy policy) {
    lock.unlock();
    for (const auto& stream : streams) stream->WaitIdle(policy);
}

}  // namespace softgpu
