// Streams and events: an ordered queue of work with a worker thread of its
// own, and the marks that work signals; and how a thread waits for either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cuda_driver_types.h"
#include "device_clock.h"

namespace softgpu {

enum class WaitPolicy { Spin, Auto, Sleep };

// Waits until ready() holds. ready() must be safe to call without the mutex
// (atomics); the final check and the sleep happen under it.
template <typename Ready>
void Await(std::mutex& mutex, std::condition_variable& cv, WaitPolicy policy, Ready ready) {
    if (policy != WaitPolicy::Sleep) {
        // A short spin catches work that is about to finish; an explicit spin
        // request keeps spinning, yielding the core between looks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (!ready()) {
            if (policy == WaitPolicy::Auto && std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
        if (ready()) return;
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, ready);
}

// ---- streams and events --------------------------------------------------

// An ordered queue of work run by a worker thread of its own.
class Stream {
public:
    Stream(CUcontext owner, unsigned creationFlags);
    ~Stream();  // runs what is queued, then ends the worker
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Runs work in order; then, when given, runs under the stream's lock
    // together with the step that counts the work done, so that what it
    // signals and the stream's idleness are seen together.
    void Enqueue(std::function<void()> work, std::function<void()> then = {});
    // Under the stream's lock, so that it agrees with the completion of an
    // event that the last work signalled.
    bool IsIdle() const {
        std::lock_guard lock(mMutex);
        return Idle();
    }
    void WaitIdle(WaitPolicy policy);

    const CUcontext context;
    const unsigned flags;
    int priority = 0;  // as asked for, within the device's range; the worker runs all alike

private:
    void Run();
    bool Idle() const { return mPending.load(std::memory_order_acquire) == 0; }

    mutable std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mIdle;
    struct Work {
        std::function<void()> run;
        std::function<void()> then;
    };
    std::deque<Work> mQueue;
    std::atomic<std::size_t> mPending{0};
    bool mStop = false;
    std::thread mWorker;
};

class Event {
public:
    Event(CUcontext owner, unsigned creationFlags) : context(owner), flags(creationFlags) {}

    // A new recording; the generation that its completion must reach.
    std::uint64_t BeginRecord();
    // Takes its timestamp from the clock the device kept when it was recorded.
    void Complete(std::uint64_t generation, ClockKind clock);
    bool IsComplete() const;
    bool WasRecorded() const;
    void Wait(std::uint64_t generation, WaitPolicy policy);
    std::uint64_t LastGeneration() const;
    // Nanoseconds of the completed recording; nullopt while pending.
    std::optional<std::int64_t> Timestamp() const;

    const CUcontext context;
    const unsigned flags;

private:
    mutable std::mutex mMutex;
    std::condition_variable mDone;
    std::atomic<std::uint64_t> mRecorded{0};
    std::atomic<std::uint64_t> mCompleted{0};
    std::int64_t mTimestamp = 0;
};

// Waits for every stream given to be idle, the lock released first.
void WaitAll(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Stream>>& streams,
             WaitPolicy policy);

}  // namespace softgpu
