#include "UnitMain.h"

#include <algorithm>
#include <set>

#include "fleet_report.h"
#include "integer_text.h"
#include "run_time.h"

namespace {

// A list entry names this many numbers or runs of blocks; its tooltip
// names them all.
constexpr std::size_t NamedBlocksInList = 8;

}  // namespace

std::vector<WindowFace::FoundItem> RunFindings(const RunRecord& record) {
    FleetReport report;
    report.rows.push_back(DeviceResultRow(record, {}, report.thresholds));
    FinishFleetReport(report);
    std::vector<WindowFace::FoundItem> items;
    for (const Finding& finding : report.rows.front().findings)
        items.push_back({FindingText(finding, NamedBlocksInList), FindingText(finding), finding.blocks});
    return items;
}

std::string FieldDefaultText(WindowField field) {
    switch (field) {
        case WindowField::MemoryBlockSize:
            return std::to_string(DefaultMemoryBlockSize);
        case WindowField::Rounds:
            return std::to_string(DefaultRounds);
        case WindowField::EstimatedBandwidth:
            return "0";  // until the set-up has worked out the device's
        case WindowField::Duration:
            return "";  // one pass
    }
    return "";
}

TFormMain::TFormMain(WindowFace& face, std::vector<std::filesystem::path> kernelDirectories)
    : mFace(face),
      mEngine(std::make_unique<MeasurementEngine>(std::vector<RunListener*>{&mRecorder, &mEvents}, mStop,
                                                  std::move(kernelDirectories))) {
    mFace.SetButtonEnabled(WindowButton::Stop, false);
}

TFormMain::~TFormMain() {
    FormDestroy();
    // A hung engine's thread may still hold the driver's objects or come
    // back into the engine: it is kept, and the program ends without it.
    if (mEngine->Hung()) static_cast<void>(mEngine.release());
}

void TFormMain::Report(const std::string& ParaString) {
    mFace.Post([this, ParaString] { mFace.AppendLogLine(ParaString); });
}

void TFormMain::ReportError(const std::string& ParaString) { Report("Error: " + ParaString); }

void TFormMain::ReportCudaError(const std::string& ParaHeaderString, const TCudaDriverBase& ParaCudaBase) {
    for (const std::string& line : CudaErrorLines(ParaHeaderString, ParaCudaBase)) Report(line);
}

void TFormMain::FormCreate() {
    SetSettingUp();
    mEngine->Setup(mDeviceNumber);
}

// Until the set-up has answered, a run would read an estimate not yet known.
void TFormMain::SetSettingUp() {
    mFace.SetButtonEnabled(WindowButton::Run, false);
    mFace.SetInputsEnabled(false);
}

void TFormMain::FormDestroy() {
    mStop.Request();
    mEngine->Teardown();
    mEngine->WaitUntilIdle();
}

void TFormMain::ChooseDevice(int number) {
    // A stop of the last run would cut this set-up's calls short.
    mStop.Clear();
    mDeviceNumber = number;
    SetSettingUp();
    mEngine->ChooseDevice(number);
}

std::vector<std::string> TFormMain::DeviceList() const {
    std::lock_guard lock(mDeviceListMutex);
    return mDeviceList;
}

// Writes the bitmap, then the metafile; the first failure ends the save and
// becomes one error line.
void TFormMain::ButtonSaveChartToFileClick() {
    using Save = bool (WindowFace::*)(WindowChart, const std::string&, std::string&);
    struct Target {
        const char* name;
        Save save;
    };
    for (const Target& target : {Target{BitmapFileName, &WindowFace::SaveChartToBitmapFile},
                                 Target{MetafileFileName, &WindowFace::SaveChartToMetafile}}) {
        std::string error;
        if (!(mFace.*target.save)(WindowChart::Bandwidth, target.name, error)) {
            ReportError(std::string("Saving the chart to ") + target.name + " failed: " + error);
            return;
        }
    }
}

RunParameters TFormMain::ReadRunParameters() const {
    RunParameters parameters;
    const auto read = [this](WindowField field, auto& value) {
        std::remove_reference_t<decltype(*value)> number{};
        if (ParseInteger(mFace.FieldText(field), number)) value = number;
    };
    read(WindowField::MemoryBlockSize, parameters.memoryBlockSize);
    read(WindowField::Rounds, parameters.rounds);
    read(WindowField::EstimatedBandwidth, parameters.estimatedBandwidth);
    return parameters;
}

void TFormMain::RecordRunParameters() { mRecorder.SetParameters(ReadRunParameters()); }

bool TFormMain::ReadRunFields(RunSettings& settings) {
    // What was read is recorded even when the run cannot go on with it.
    const RunParameters read = ReadRunParameters();
    mRecorder.SetParameters(read);
    const struct {
        WindowField field;
        const char* name;
        bool valid;
    } fields[] = {
        {WindowField::MemoryBlockSize, "MemoryBlockSize", read.memoryBlockSize.has_value()},
        {WindowField::Rounds, "Rounds", read.rounds.has_value()},
        {WindowField::EstimatedBandwidth, "EstimatedBandwidth", read.estimatedBandwidth.has_value()},
    };
    for (const auto& field : fields) {
        if (!field.valid) {
            ReportError(std::string(field.name) + " is invalid: " + mFace.FieldText(field.field));
            return false;
        }
    }
    if (!AllPositive(*read.memoryBlockSize, *read.rounds, *read.estimatedBandwidth)) {
        ReportError(NotAllPositiveError);
        return false;
    }
    settings.memoryBlockSize = *read.memoryBlockSize;
    settings.rounds = *read.rounds;
    settings.estimatedBandwidth = *read.estimatedBandwidth;
    settings.thorough = mFace.ThoroughCheck();
    settings.verify = mFace.VerifyMemory() || settings.thorough;
    const std::string typed = mFace.FieldText(WindowField::Duration);
    const std::size_t first = typed.find_first_not_of(" \t");
    if (first != std::string::npos) {
        const std::string duration = typed.substr(first, typed.find_last_not_of(" \t") + 1 - first);
        settings.durationSeconds = ParseDuration(duration);
        if (!settings.durationSeconds) {
            ReportError("Duration is invalid: " + duration + " (as 30m, 2h, 1h30m, or seconds)");
            return false;
        }
    }
    return true;
}

void TFormMain::SetRunning(bool running) {
    mFace.SetButtonEnabled(WindowButton::Run, !running);
    mFace.SetButtonEnabled(WindowButton::SaveChartToFile, !running);
    mFace.SetButtonEnabled(WindowButton::Stop, running);
    mFace.SetInputsEnabled(!running);
}

void TFormMain::ButtonRunClick() {
    SetRunning(true);
    RunSettings settings;
    if (!ReadRunFields(settings)) {
        mFace.Post([this] { SetRunning(false); });
        return;
    }
    mStop.Clear();
    mEngine->Run(settings);
}

void TFormMain::ButtonStopClick() {
    mStop.Request();
    // One press is enough; the run ends within the block in progress.
    mFace.SetButtonEnabled(WindowButton::Stop, false);
}

void TFormMain::FormEvents::OnTitleCleared() {
    mFace.Post([this] {
        if (!mForm.mSeriesDevices.empty()) {
            // The chart still shows the earlier device's runs.
            mForm.mHoldTitle = true;
            mForm.mHeldTitle.clear();
            return;
        }
        mFace.ClearTitleLines(WindowChart::Bandwidth);
    });
}

void TFormMain::FormEvents::OnTitleLine(const std::string& line) {
    mFace.Post([this, line] {
        if (mForm.mHoldTitle) {
            mForm.mHeldTitle.push_back(line);
            return;
        }
        mFace.AddTitleLine(WindowChart::Bandwidth, line);
    });
}

void TFormMain::FormEvents::OnSetupFinished(const SetupFinished& event) {
    {
        std::lock_guard lock(mForm.mDeviceListMutex);
        mForm.mDeviceList = event.deviceList;
    }
    FaceListener::OnSetupFinished(event);
    mFace.Post([this] {
        mFace.SetButtonEnabled(WindowButton::Run, true);
        mFace.SetInputsEnabled(true);
    });
}

void TFormMain::FormEvents::OnRunStarted(const RunStarted& event) {
    FaceListener::OnRunStarted(event);
    mFace.Post([this, device = event.deviceNumber] {
        TFormMain& form = mForm;
        if (form.mHoldTitle) {
            // The title follows the device measured last.
            mFace.ClearTitleLines(WindowChart::Bandwidth);
            for (const std::string& line : form.mHeldTitle) mFace.AddTitleLine(WindowChart::Bandwidth, line);
            form.mHoldTitle = false;
            form.mHeldTitle.clear();
        }
        mFace.ShowFindingsPending();
        form.mSeriesDevices.push_back(device);
        const std::set<int> devices(form.mSeriesDevices.begin(), form.mSeriesDevices.end());
        if (devices.size() < 2) return;
        // Runs of several devices share the charts: each series says whose.
        for (std::size_t i = 0; i < form.mSeriesDevices.size(); ++i) {
            const std::string name =
                "Run " + std::to_string(i + 1) + " \u00b7 device " + std::to_string(form.mSeriesDevices[i]);
            for (WindowChart chart : {WindowChart::Bandwidth, WindowChart::Overhead}) {
                mFace.SetSeriesName(chart, static_cast<int>(i), name);
            }
        }
    });
}

void TFormMain::FormEvents::ShowFindings() {
    // Judged here, on the engine's thread: the window's thread keeps to
    // what it shows.
    mFace.Post([this, items = RunFindings(mForm.mRecorder.Snapshot())] { mFace.ShowFindings(items); });
}

void TFormMain::FormEvents::OnBlockStarted(const BlockStarted& event) {
    FaceListener::OnBlockStarted(event);
    // A soak's pass has ended.
    if (event.pass > 1 && event.pass != mPass) ShowFindings();
    mPass = event.pass;
}

void TFormMain::FormEvents::OnRunFinished(const RunFinished& event) {
    FaceListener::OnRunFinished(event);
    mPass = 0;
    ShowFindings();
    if (event.outcome != RunOutcome::Hung) {
        mFace.Post([this] { mForm.SetRunning(false); });
        return;
    }
    // The engine is stuck in the driver and takes no more runs; the chart
    // can still be saved.
    mFace.Post([this] {
        mFace.SetButtonEnabled(WindowButton::Stop, false);
        mFace.SetButtonEnabled(WindowButton::SaveChartToFile, true);
    });
}
