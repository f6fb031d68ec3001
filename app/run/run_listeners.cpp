/*
 * Turns the engine's events into two things: a run record that can be read from any thread, and
 * work posted to a window face. The recorder holds its mutex for the whole of each method, so a
 * reader gets the record as it stands between two events. The face listener splits its state by
 * thread instead: what decides a soak's charting is touched as the events arrive, while the series
 * indices are read and written only inside posted work. A run's events build on each other: the
 * request clears the last run, the start sets the plan and makes the series, and the blocks then
 * fill both in.
 */
#include "run_listeners.h"

#include <algorithm>

#include "provenance.h"
#include "run_constants.h"

// The copy is complete before the guard lets go, so the caller's record does not change under
// later events.
RunRecord RunRecorder::Snapshot() const {
    std::lock_guard lock(mMutex);
    return mRecord;
}

std::optional<BlockRecord> RunRecorder::Block(int number) const {
    std::lock_guard lock(mMutex);
    const std::vector<BlockRecord>& blocks = mRecord.blocks;
    // A binary search, which relies on OnBlockMeasured keeping the blocks in ascending order. It
    // stops at the first number not below the wanted one: among 1, 2 and 4, a search for 3 stops
    // at 4, so the number is checked before the block is returned.
    const auto at = std::lower_bound(blocks.begin(), blocks.end(), number,
                                     [](const BlockRecord& each, int wanted) { return each.number < wanted; });
    if (at == blocks.end() || at->number != number) return std::nullopt;
    return *at;
}

void RunRecorder::SetDriver(const DriverRecord& driver) {
    std::lock_guard lock(mMutex);
    mRecord.driver = driver;
}

void RunRecorder::SetParameters(const RunParameters& parameters) {
    std::lock_guard lock(mMutex);
    mRecord.parameters = parameters;
    // The blocks and their count belong to the parameters they were measured with, so they go when
    // those are replaced.
    mRecord.memoryBlockCount.reset();
    mRecord.blocks.clear();
}

void RunRecorder::OnSetupFinished(const SetupFinished& event) {
    std::lock_guard lock(mMutex);
    mRecord.setupSucceeded = event.succeeded;
    // These parts are replaced even by empty ones, so a set-up that found no device leaves none
    // from the set-up before it.
    mRecord.device = event.device;
    mRecord.gpu = event.gpu;
    mRecord.kernelFile = event.kernelFile;
}

void RunRecorder::OnRunRequested(const RunParameters& parameters) {
    std::lock_guard lock(mMutex);
    mRecord.parameters = parameters;
    mRecord.memoryBlockCount.reset();
    mRecord.blocks.clear();
    mRecord.end.reset();
    mRecord.plan.reset();
    mRecord.started = UtcNow();
    mRecord.ended.reset();
    // The set-up's knowledge of the device stays, but the health readings belong to one run. Left
    // in place, an old reading could be paired with a new one in EccErrorsDuringRun and count
    // errors from outside this run.
    if (mRecord.gpu) mRecord.gpu->before.reset(), mRecord.gpu->after.reset();
}

void RunRecorder::OnRunStarted(const RunStarted& event) {
    std::lock_guard lock(mMutex);
    mRecord.memoryBlockCount = event.blockCount;
    mRecord.plan = event.plan;
}

// Changes nothing before OnRunStarted has set a plan, and leaves the plan's own estimate standing
// while the event carries none, as before the first block is measured.
void RunRecorder::OnBlockStarted(const BlockStarted& event) {
    std::lock_guard lock(mMutex);
    // The estimate as the blocks corrected it, rather than the guess before them.
    if (mRecord.plan && event.estimatedSeconds) mRecord.plan->estimatedSeconds = event.estimatedSeconds;
}

void RunRecorder::OnBlockMeasured(const BlockRecord& block) {
    std::lock_guard lock(mMutex);
    // The blocks stand in the order of their numbers, as the first pass
    // measures them; a later pass brings a block's record over all its
    // passes so far.
    std::vector<BlockRecord>& blocks = mRecord.blocks;
    // Finds the first block whose number is not smaller, which is either the block's earlier
    // record or the place where inserting keeps the order that Block searches by.
    const auto at = std::lower_bound(blocks.begin(), blocks.end(), block.number,
                                     [](const BlockRecord& each, int number) { return each.number < number; });
    if (at != blocks.end() && at->number == block.number) {
        *at = block;
    } else {
        blocks.insert(at, block);
    }
}

void RunRecorder::OnGpuHealthRead(const GpuHealthRead& event) {
    std::lock_guard lock(mMutex);
    // Without a record of the device from the set-up there is nowhere to keep the reading, so it
    // is dropped.
    if (!mRecord.gpu) return;
    (event.when == GpuHealthRead::When::BeforeRun ? mRecord.gpu->before : mRecord.gpu->after) = event.health;
}

void RunRecorder::OnRunFinished(const RunFinished& event) {
    std::lock_guard lock(mMutex);
    mRecord.end = event;
    mRecord.ended = UtcNow();
    // The engine's thread is stuck in the hung block and sends no record of
    // it: the block is marked here.
    if (event.outcome == RunOutcome::Hung && event.atBlock) {
        const auto known = std::find_if(mRecord.blocks.begin(), mRecord.blocks.end(),
                                        [&event](const BlockRecord& each) { return each.number == *event.atBlock; });
        // A block hung in the first pass has no record yet and is added at the end, after the
        // lower numbers measured before it. One hung in a later pass keeps the values of its
        // earlier passes and only gains the failure, unless it already has one of its own.
        if (known == mRecord.blocks.end()) {
            BlockRecord& hung = mRecord.blocks.emplace_back();
            hung.number = *event.atBlock;
            hung.failure = "hung: " + event.reason;
        } else if (known->failure.empty()) {
            known->failure = "hung: " + event.reason;
        }
    }
}

void FaceListener::OnLogLine(const std::string& line) {
    // The line is captured by copy, as the caller's reference need not outlive the event. The
    // listener itself is captured as a bare pointer, so it must still exist when the posted work
    // runs.
    mFace.Post([this, line] { mFace.AppendLogLine(line); });
}

void FaceListener::OnTitleCleared() {
    mFace.Post([this] { mFace.ClearTitleLines(WindowChart::Bandwidth); });
}

void FaceListener::OnTitleLine(const std::string& line) {
    mFace.Post([this, line] { mFace.AddTitleLine(WindowChart::Bandwidth, line); });
}

void FaceListener::OnSetupFinished(const SetupFinished& event) {
    mFace.Post([this, event] {
        // Each part reaches the face only if the set-up got that far; otherwise the face keeps the
        // bandwidth, device list or readings text it already shows.
        if (event.estimatedBandwidth) {
            mFace.SetFieldText(WindowField::EstimatedBandwidth, std::to_string(*event.estimatedBandwidth));
        }
        if (!event.deviceList.empty()) mFace.SetDeviceList(event.deviceList, event.deviceNumber);
        if (event.gpu) mFace.ShowGpuReadings(GpuReadingsText(*event.gpu));
    });
}

void FaceListener::OnRunStarted(const RunStarted& event) {
    mSoak = event.plan.durationSeconds.has_value();
    mSoakPass = 1;
    mEstimatedSeconds = event.plan.estimatedSeconds;
    mSoakBlocks.clear();
    mFace.Post([this] {
        // -1 marks a line not made yet: the soak and reading lines come with their first values,
        // while the bandwidth and overhead series are made at once. This is posted before the
        // run's points are, which need the new indices.
        mSoakSeries.fill(-1);
        mBandwidthSeries = mFace.NewSeries(WindowChart::Bandwidth);
        mOverheadSeries = mFace.NewSeries(WindowChart::Overhead);
        mReadingSeries.fill(-1);
    });
}

void FaceListener::OnBlockStarted(const BlockStarted& event) {
    // A pass from the second on has ended.
    if (mSoak && event.pass != mSoakPass) {
        // When pass 2 begins there is nothing to chart, as OnBlockMeasured has already drawn pass
        // 1. When pass 3 begins, mSoakPass is still 2, and the blocks over passes 1 and 2 are
        // charted.
        if (mSoakPass > 1) ChartSoak();
        mSoakPass = event.pass;
    }
    const RunProgress progress{.block = event.number,
                               .blockCount = event.blockCount,
                               .pass = event.pass,
                               .passCount = event.passCount,
                               .secondsLeft = event.secondsLeft,
                               .estimatedSeconds = event.estimatedSeconds ? event.estimatedSeconds : mEstimatedSeconds};
    mFace.Post([this, progress] { mFace.ShowProgress(progress); });
}

void FaceListener::OnBlockMeasured(const BlockRecord& block) {
    // The record covers all the block's passes so far, so the newest one simply replaces the last.
    if (mSoak) mSoakBlocks[block.number] = block;
    // A later pass shows in the progress and the log, and in the soak's
    // lines once it ends.
    if (block.pass > 1) return;
    std::array<std::optional<std::int64_t>, ChartedReadings.size()> readings;
    for (std::size_t i = 0; i < readings.size(); ++i) readings[i] = block.*(ChartedReadings[i].value);
    const bool anyReading =
        std::any_of(readings.begin(), readings.end(), [](const auto& reading) { return reading.has_value(); });
    // A block that failed before anything was measured gets no point.
    if (!block.overhead && !block.bandwidth && !anyReading) return;
    // An unknown error count, throttling state or ECC count is drawn as if there were none.
    const PointStyle style(block.errors.value_or(0) > 0 ? ErrorColour : SeriesOwnColour,
                           Throttled(block).value_or(false), EccErrors(block).value_or(0) > 0);
    // The values are copied here, but the series indices are read inside the posted work, since
    // they are set on the face's thread.
    mFace.Post([this, number = block.number, overhead = block.overhead, bandwidth = block.bandwidth, style, readings,
                anyReading] {
        const std::string label = std::to_string(number);
        if (overhead) {
            mFace.AddXY(WindowChart::Overhead, mOverheadSeries, number, static_cast<double>(*overhead), label,
                        SeriesOwnColour);
        }
        if (bandwidth) mFace.AddXY(WindowChart::Bandwidth, mBandwidthSeries, number, *bandwidth, label, style);
        for (std::size_t i = 0; i < readings.size(); ++i) {
            if (!readings[i]) continue;
            // The line is made by the first block with this reading and reused by the later ones;
            // a block without the reading adds no point to it.
            if (mReadingSeries[i] < 0) {
                mReadingSeries[i] = mFace.NewSideSeries(
                    WindowChart::Bandwidth, mBandwidthSeries, ChartedReadings[i].axisTitle,
                    std::string(ChartedReadings[i].name) + " \u00b7 Run " + std::to_string(mBandwidthSeries + 1));
            }
            mFace.AddSideXY(WindowChart::Bandwidth, mReadingSeries[i], number, static_cast<double>(*readings[i]));
        }
        if (bandwidth || anyReading) mFace.Repaint();
    });
}

// Works in two halves: the points are gathered from mSoakBlocks on the engine's thread, then moved
// into the posted work, so that the face's thread never reads the map while a block is being
// stored. The map is ordered by block number, so the points are too.
void FaceListener::ChartSoak() {
    std::array<std::vector<WindowFace::ChartedPoint>, SoakLines.size()> points;
    for (const auto& [number, block] : mSoakBlocks) {
        const PointStyle style(block.errors.value_or(0) > 0 ? ErrorColour : SeriesOwnColour,
                               Throttled(block).value_or(false), EccErrors(block).value_or(0) > 0);
        for (std::size_t i = 0; i < SoakLines.size(); ++i) {
            if (const auto value = block.*(SoakLines[i].value))
                points[i].push_back({static_cast<double>(number), *value, std::to_string(number), style});
        }
    }
    mFace.Post([this, points = std::move(points)] {
        const int run = mBandwidthSeries + 1;
        for (std::size_t i = 0; i < SoakLines.size(); ++i) {
            if (mSoakSeries[i] < 0) {
                mSoakSeries[i] = mFace.NewSeries(WindowChart::Bandwidth);
                mFace.SetSeriesName(WindowChart::Bandwidth, mSoakSeries[i],
                                    std::string(SoakLines[i].name) + " \u00b7 Run " + std::to_string(run));
            }
            // The whole line is handed over each time, because a further pass can change the
            // values of blocks charted before.
            mFace.SetPoints(WindowChart::Bandwidth, mSoakSeries[i], points[i]);
        }
        mFace.Repaint();
    });
}

void FaceListener::OnRunFinished(const RunFinished& event) {
    // OnBlockStarted charts a pass only once the next one begins, so the last pass is charted
    // here. After three passes, the lines are drawn at the start of pass 3 and again here; a soak
    // of one pass gets none.
    if (mSoak && event.passes > 1) ChartSoak();
    mFace.Post([this] { mFace.ShowProgress(RunProgress{}); });
}

std::string GpuReadingsText(const GpuRecord& gpu) {
    if (gpu.available) return "GPU readings: " + gpu.library + ", device found by " + gpu.matchedBy.value_or("?");
    return "GPU readings: not available (" + gpu.unavailableReason + ")";
}
