// How well the run's time estimate holds on the software device, for a plain
// run, one with --verify, one with --thorough and a soak: the estimate shown
// before the first block and after it, each as a share of the run's real
// (wall) time from its first block to its end. The run is the default one
// (128 MiB blocks, 2 rounds, the set-up's estimate) on a device of 512 MiB
// unless VELORIA_SOFTGPU_MEMORY_SIZE says otherwise; the soak lasts one and
// a half times the plain run. Other settings of the software device come
// from the environment as usual, e.g. VELORIA_SOFTGPU_SLOW_REGION. Two busy
// processes run beside it, unless --no-load leaves them out; the goal is
// within 20% (0.80 to 1.20) after the first block.
//   bench_estimate [--no-load]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "UnitMain.h"
#include "busy_processes.h"
#include "headless_window.h"
#include "run_time.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the estimates the progress showed and when the first block began.
class EstimateWindow : public HeadlessWindow {
public:
    void ShowProgress(const RunProgress& progress) override {
        HeadlessWindow::ShowProgress(progress);
        if (progress.pass == 1 && progress.block == 1) {
            mFirstBlock = Clock::now();
            mAtStart = progress.estimatedSeconds;
        }
        if (progress.pass == 1 && progress.block == 2) mAfterFirst = progress.estimatedSeconds;
    }

    Clock::time_point FirstBlock() const { return mFirstBlock; }
    std::optional<double> AtStart() const { return mAtStart; }
    std::optional<double> AfterFirst() const { return mAfterFirst; }

private:
    Clock::time_point mFirstBlock;
    std::optional<double> mAtStart;
    std::optional<double> mAfterFirst;
};

struct Measured {
    std::optional<double> atStart;
    std::optional<double> afterFirst;
    double seconds = 0;  // from the first block to the run's end
    int passes = 0;
};

Measured MeasureRun(bool verify, bool thorough, const std::string& duration) {
    EstimateWindow face;
    face.SetVerifyMemory(verify);
    face.SetThoroughCheck(thorough);
    face.SetFieldText(WindowField::Duration, duration);
    TFormMain form(face);
    form.FormCreate();
    form.WaitUntilIdle();
    if (!form.CudaSetup()) return {};
    form.ButtonRunClick();
    form.WaitUntilIdle();
    const double seconds = std::chrono::duration<double>(Clock::now() - face.FirstBlock()).count();
    const RunRecord record = form.Record();
    return {face.AtStart(), face.AfterFirst(), seconds, record.end ? record.end->passes : 0};
}

void Print(const char* name, const Measured& run) {
    const auto share = [&run](std::optional<double> estimate) {
        return estimate ? std::to_string(*estimate / run.seconds).substr(0, 4) : std::string("none");
    };
    std::printf("%-10s estimate %s of the real time at the start, %s after the first block; real %s", name,
                share(run.atStart).c_str(), share(run.afterFirst).c_str(), DurationText(run.seconds).c_str());
    if (run.passes > 1) std::printf(", %d passes", run.passes);
    std::printf("\n");
}

int Run() {
    // Each run's line as it ends: the thorough one takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("VELORIA_SOFTGPU_MEMORY_SIZE", "512M", 0);
    cudadriver::StartCudaDriver(VELORIA_SOFTGPU_PATH);
    const Measured plain = MeasureRun(false, false, "");
    if (plain.seconds <= 0 || !plain.atStart) {
        std::fprintf(stderr, "the plain run measured nothing\n");
        return 1;
    }
    Print("plain", plain);
    Print("--verify", MeasureRun(true, false, ""));
    Print("--thorough", MeasureRun(true, true, ""));
    const std::string soak = std::to_string(plain.seconds * 1.5);
    Print(("--duration " + DurationText(plain.seconds * 1.5)).c_str(), MeasureRun(false, false, soak));
    cudadriver::StopCudaDriver();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::BusyProcesses busy(bench::BusyCountFromArguments(argc, argv));
    std::printf("the run's time estimate on the software device, %d busy processes beside it\n", busy.Count());
    return Run();
}
