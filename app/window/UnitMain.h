// The main window's logic as a thin adapter over the measurement engine: the
// window's events (create, destroy, Run, Stop, the device list, Save Chart
// To File) become requests to the engine, and the engine's events come back
// to the window. It reaches the window only through WindowFace, so it runs
// the same behind the Qt window and headless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement_engine.h"
#include "run_constants.h"
#include "run_listeners.h"
#include "window_face.h"

// The text a field holds when the window opens: the run's defaults.
std::string FieldDefaultText(WindowField field);

// What a run's record shows, judged as the report judges a device (its
// slow blocks against its own median included), in the report's words,
// each with its blocks.
std::vector<WindowFace::FoundItem> RunFindings(const RunRecord& record);

class TFormMain {
public:
    explicit TFormMain(WindowFace& face,
                       std::vector<std::filesystem::path> kernelDirectories = DefaultKernelModuleDirectories());
    // Stops a run and tears down whatever FormCreate set up.
    ~TFormMain();
    TFormMain(const TFormMain&) = delete;
    TFormMain& operator=(const TFormMain&) = delete;

    // Asks for the set-up on the chosen device; its account reaches the log
    // as it goes.
    void FormCreate();
    // Stops a run and tears the GPU objects down, and waits for both, so
    // that their lines reach the face while it is there.
    void FormDestroy();
    // The device the set-up takes (0 at start). Choosing another tears the
    // GPU objects down and sets them up again on it, with the same log lines
    // as at start.
    int DeviceNumber() const { return mDeviceNumber; }
    void SetDeviceNumber(int number) { mDeviceNumber = number; }
    void ChooseDevice(int number);
    // "<n>: <name>" of every device the latest set-up found.
    std::vector<std::string> DeviceList() const;

    void Report(const std::string& ParaString);
    void ReportError(const std::string& ParaString);
    void ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase);

    void ButtonSaveChartToFileClick();
    // Reads the three fields and starts the run on the engine's thread; the
    // window stays responsive and Stop ends it.
    void ButtonRunClick();
    void ButtonStopClick();

    // Waits until the engine has carried out every request so far. A face
    // with an event loop still gets the changes through it.
    void WaitUntilIdle() { mEngine->WaitUntilIdle(); }
    MeasurementEngine& Engine() { return *mEngine; }

    // What the engine holds, read while it is idle.
    bool CudaSetup() const { return mEngine->CudaSetup(); }
    std::int64_t EstimatedBandwidth() const { return mEngine->EstimatedBandwidth(); }
    std::int64_t EstimatedBandwidthItemCount() const { return mEngine->EstimatedBandwidthItemCount(); }
    std::int32_t MemoryBlockItemCount() const { return mEngine->MemoryBlockItemCount(); }
    float CudaKernelExecutionTimeInMilliseconds() const { return mEngine->CudaKernelExecutionTimeInMilliseconds(); }
    std::size_t MemoryBlockCount() const { return mEngine->MemoryBlockCount(); }
    TCudaDriverDevice* CudaDevice() const { return mEngine->CudaDevice(); }
    TCudaDriverContext* CudaContext() const { return mEngine->CudaContext(); }
    TCudaDriverModule* CudaModule() const { return mEngine->CudaModule(); }
    TCudaDriverKernel* CudaKernelBandwidth() const { return mEngine->CudaKernelBandwidth(); }
    TCudaDriverStream* CudaStream() const { return mEngine->CudaStream(); }
    TCudaDriverEvent* CudaStartEvent() const { return mEngine->CudaStartEvent(); }
    TCudaDriverEvent* CudaStopEvent() const { return mEngine->CudaStopEvent(); }
    WindowFace& Face() { return mFace; }

    // What the set-up and the latest run learnt. The driver part is left to
    // whoever chose the driver.
    RunRecord Record() const { return mRecorder.Snapshot(); }
    std::optional<BlockRecord> Block(int number) const { return mRecorder.Block(number); }
    // Records the three fields as a run would read them, without a run.
    void RecordRunParameters();
    // The three fields as numbers; unset where a field holds no number.
    RunParameters ReadRunParameters() const;

private:
    // The engine's events on this window: the face's own, plus the buttons,
    // the series' names and the title of the device measured last.
    class FormEvents : public FaceListener {
    public:
        explicit FormEvents(TFormMain& form) : FaceListener(form.mFace), mForm(form) {}
        void OnTitleCleared() override;
        void OnTitleLine(const std::string& line) override;
        void OnSetupFinished(const SetupFinished& event) override;
        void OnRunStarted(const RunStarted& event) override;
        void OnBlockStarted(const BlockStarted& event) override;
        void OnRunFinished(const RunFinished& event) override;

    private:
        // The findings of the record so far, to the face.
        void ShowFindings();
        TFormMain& mForm;
        int mPass = 0;  // on the engine's thread
    };

    // Reads and checks the three fields; false (reported) when the run
    // cannot go on with them.
    bool ReadRunFields(RunSettings& settings);
    void SetRunning(bool running);
    void SetSettingUp();

    WindowFace& mFace;
    int mDeviceNumber = 0;
    StopRequest mStop;
    RunRecorder mRecorder;
    FormEvents mEvents{*this};

    mutable std::mutex mDeviceListMutex;
    std::vector<std::string> mDeviceList;

    // Touched on the face's thread only: the device of each run's series,
    // and a set-up's title held back while the chart shows another device.
    std::vector<int> mSeriesDevices;
    bool mHoldTitle = false;
    std::vector<std::string> mHeldTitle;

    std::unique_ptr<MeasurementEngine> mEngine;  // last: its thread reports into the members above
};
