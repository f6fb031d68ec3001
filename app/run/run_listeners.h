// Listeners that every face shares: the run record built from the engine's
// events, and a window face kept up to date with them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "charted_values.h"
#include "run_events.h"
#include "window_face.h"

// What the set-up and the latest run learnt, as the result files hold it.
// Written on the engine's thread, read from any.
class RunRecorder : public RunListener {
public:
    RunRecord Snapshot() const;
    // The latest run's block of that number, as far as it was measured.
    std::optional<BlockRecord> Block(int number) const;
    // The driver part is left to whoever chose the driver; the parameters
    // to a face that refused its fields before asking the engine.
    void SetDriver(const DriverRecord& driver);
    void SetParameters(const RunParameters& parameters);

    void OnSetupFinished(const SetupFinished& event) override;
    void OnRunRequested(const RunParameters& parameters) override;
    void OnRunStarted(const RunStarted& event) override;
    void OnBlockStarted(const BlockStarted& event) override;
    void OnBlockMeasured(const BlockRecord& block) override;
    void OnGpuHealthRead(const GpuHealthRead& event) override;
    void OnRunFinished(const RunFinished& event) override;

private:
    mutable std::mutex mMutex;
    RunRecord mRecord;
};

// "GPU readings: <library>, device found by uuid", or why they are not
// available: said once for each set-up.
std::string GpuReadingsText(const GpuRecord& gpu);

// Shows the engine's events on a face: the log, the chart title, the device
// list, the series and their points, the progress. Every change reaches the
// face through WindowFace::Post, on the face's own thread.
class FaceListener : public RunListener {
public:
    explicit FaceListener(WindowFace& face) : mFace(face) {}

    void OnLogLine(const std::string& line) override;
    void OnTitleCleared() override;
    void OnTitleLine(const std::string& line) override;
    void OnSetupFinished(const SetupFinished& event) override;
    void OnRunStarted(const RunStarted& event) override;
    void OnBlockStarted(const BlockStarted& event) override;
    void OnBlockMeasured(const BlockRecord& block) override;
    void OnRunFinished(const RunFinished& event) override;

protected:
    WindowFace& mFace;

private:
    // The current run's series; touched on the face's thread only. A
    // reading's line is made with the first block that has it.
    int mBandwidthSeries = -1;
    int mOverheadSeries = -1;
    // The run's time as estimated before its first block, shown with the
    // progress of each; on the engine's thread.
    std::optional<double> mEstimatedSeconds;
    // A soak's blocks over their passes, charted after each pass from the
    // second on as each block's lowest, median and highest bandwidth; on the
    // engine's thread.
    bool mSoak = false;
    int mSoakPass = 1;
    std::map<int, BlockRecord> mSoakBlocks;
    void ChartSoak();
    // The lowest, median and highest lines; on the face's thread.
    std::array<int, 3> mSoakSeries = {-1, -1, -1};
    std::array<int, ChartedReadings.size()> mReadingSeries = {-1, -1};
};
