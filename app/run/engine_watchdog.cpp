// The watchdog: one call at a time that may wait on the device is bounded;
// one that outlives its bound, or goes on too long after a stop request, is
// a hang, told from the watchdog's thread, after which the engine takes no
// more requests.
#include <algorithm>
#include <cstdio>

#include "measurement_engine.h"

namespace {

std::atomic<bool> EngineHung{false};

using Clock = std::chrono::steady_clock;

// A signal handler sets the stop without waking anyone: a bounded call
// looks for it this often.
constexpr std::chrono::milliseconds StopPollInterval{100};

// A call still going on after this long may be hanging: what the listeners
// hold back is written while it waits.
constexpr std::chrono::milliseconds LongCall{500};

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

bool AnyEngineHung() { return EngineHung.load(); }

bool MeasurementEngine::BeginWatch(WatchedCall& watched, const std::string& call) {
    const Clock::time_point now = Clock::now();
    watched.bound = mCallBoundSeconds.load();
    watched.deadline = now + Seconds(watched.bound);
    watched.stopDeadline.reset();
    watched.flushDue = now + LongCall;
    watched.call = call;
    // The watchdog is woken only when it would sleep past this call's first
    // due time: most calls end long before it looks.
    return std::min(*watched.deadline, *watched.flushDue) < mWatchdogWakeAt;
}

void MeasurementEngine::BeginWait(const std::string& call) {
    bool wake = false;
    {
        std::lock_guard lock(mWatchMutex);
        if (mWatchDepth++ > 0) return;
        wake = BeginWatch(mEngineCall, call);
    }
    if (wake) mWatchChanged.notify_all();
}

// A call that ended leaves the watchdog asleep: when it wakes, it finds the
// call gone.
void MeasurementEngine::EndWait() {
    std::lock_guard lock(mWatchMutex);
    if (--mWatchDepth > 0) return;
    mEngineCall.deadline.reset();
}

void MeasurementEngine::BeginSamplerCall(const char* call) {
    bool wake = false;
    {
        std::lock_guard lock(mWatchMutex);
        wake = BeginWatch(mSamplerCall, call);
    }
    if (wake) mWatchChanged.notify_all();
}

void MeasurementEngine::EndSamplerCall() {
    std::lock_guard lock(mWatchMutex);
    mSamplerCall.deadline.reset();
}

void MeasurementEngine::WatchdogLoop() {
    std::unique_lock lock(mWatchMutex);
    while (!mWatchdogQuit) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline;  // the earliest of the calls'
        std::optional<Clock::time_point> flushDue;
        std::string late;
        bool pollStop = false;
        // A call that goes on long, or under a stop (after which a second
        // signal ends the program at once), has what is held written first.
        bool flush = false;
        for (WatchedCall* watched : {&mEngineCall, &mSamplerCall}) {
            if (!watched->deadline) continue;
            if (!watched->stopDeadline && mStop.Requested()) {
                watched->stopDeadline = now + Seconds(StopGraceSeconds);
                flush = true;
            }
            if (watched->flushDue && now >= *watched->flushDue) {
                watched->flushDue.reset();
                flush = true;
            }
            if (watched->flushDue && (!flushDue || *watched->flushDue < *flushDue)) flushDue = watched->flushDue;
            pollStop = pollStop || !watched->stopDeadline;
            const bool byStop = watched->stopDeadline && *watched->stopDeadline < *watched->deadline;
            const Clock::time_point due = byStop ? *watched->stopDeadline : *watched->deadline;
            if (deadline && *deadline <= due) continue;
            deadline = due;
            late = watched->call + " did not return within " +
                   (byStop ? SecondsText(StopGraceSeconds) + " s of the stop" : SecondsText(watched->bound) + " s");
        }
        if (flush) {
            lock.unlock();
            FlushListeners();
            lock.lock();
            continue;
        }
        if (!deadline) {
            mWatchdogWakeAt = Clock::time_point::max();
            mWatchChanged.wait(lock);
            continue;
        }
        if (now >= *deadline) {
            lock.unlock();
            Hang(late);
            return;
        }
        mWatchdogWakeAt = std::min(pollStop ? std::min(*deadline, now + StopPollInterval) : *deadline,
                                   flushDue.value_or(Clock::time_point::max()));
        mWatchChanged.wait_until(lock, mWatchdogWakeAt);
    }
}

void MeasurementEngine::FlushListeners() {
    // Never held up by the engine's thread while it tells something: it is
    // not waiting in a call then, and flushes at its block's end.
    const std::unique_lock lock(mEmitMutex, std::try_to_lock);
    if (!lock.owns_lock() || mHung) return;
    for (RunListener* listener : mListeners) listener->OnFlush();
}

void MeasurementEngine::Hang(const std::string& what) {
    const std::string reason = what + "; the device is not answering";
    {
        std::lock_guard lock(mEmitMutex);
        for (RunListener* listener : mListeners) listener->OnLogLine("Error: " + reason);
        RunFinished finished{RunOutcome::Hung, reason, std::nullopt, 0, std::nullopt};
        if (const int block = mCurrentBlock.load(); block > 0) finished.atBlock = block;
        for (RunListener* listener : mListeners) listener->OnRunFinished(finished);
        for (RunListener* listener : mListeners) listener->OnFlush();
        mHung = true;
        EngineHung = true;
    }
    {
        std::lock_guard lock(mJobsMutex);
        mJobs.clear();
    }
    mJobsChanged.notify_all();
}
