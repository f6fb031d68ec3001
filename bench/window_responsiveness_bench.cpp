// How long the window's event loop waits while a run of thousands of small
// blocks goes on: a timer asks to run every millisecond, and the longest gap
// between its shots is the longest a click would wait. Offscreen, on the
// software device; its settings come from the environment as usual. Two
// busy processes run beside it, one a core of a two-core machine, unless
// --no-load leaves them out.
// Usage: bench_window_responsiveness [--no-load] [blocks]   (default 12000)
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "UnitMain.h"
#include "busy_processes.h"
#include "main_window.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

constexpr double GoalMilliseconds = 50;

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const bench::BusyProcesses busy(bench::BusyCountFromArguments(argc, argv));
    const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 12000;
    // Blocks of 64 KiB, the device's allocation granule, on a device that
    // holds them beside its context.
    constexpr std::uint64_t BlockSize = 65536;
    const std::string memory = std::to_string(static_cast<std::uint64_t>(blocks) * BlockSize / 1048576 + 64) + "M";
    setenv("VELORIA_SOFTGPU_MEMORY_SIZE", memory.c_str(), 0);
    setenv("VELORIA_SOFTGPU_GRANULARITY", std::to_string(BlockSize).c_str(), 0);
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    cudadriver::StartCudaDriver(VELORIA_SOFTGPU_PATH);
    int status = 0;
    {
        MainWindow window;
        window.show();
        window.Settle();
        if (!window.Form().CudaSetup()) {
            for (const std::string& line : window.LogLines()) std::fprintf(stderr, "%s\n", line.c_str());
            return 1;
        }
        window.SetFieldText(WindowField::MemoryBlockSize, std::to_string(BlockSize));
        window.SetFieldText(WindowField::Rounds, "1");
        window.SetFieldText(WindowField::EstimatedBandwidth, "1048576");
        auto* run = window.findChild<QPushButton*>(QStringLiteral("ButtonRun"));

        std::vector<qint64> gaps;
        QElapsedTimer clock;
        qint64 last = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            gaps.push_back(now - last);
            last = now;
            if (run->isEnabled()) QCoreApplication::quit();
        });
        clock.start();
        run->click();
        last = clock.nsecsElapsed();
        tick.start();
        application.exec();
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        window.Settle();
        std::sort(gaps.begin(), gaps.end());
        const auto ms = [](qint64 ns) { return static_cast<double>(ns) / 1e6; };
        const RunRecord record = window.Form().Record();
        std::printf("window run of %zu blocks of %llu bytes: %.2f s, %zu log lines\n", record.blocks.size(),
                    static_cast<unsigned long long>(BlockSize), seconds, window.LogLines().size());
        if (!gaps.empty()) {
            std::printf("event loop waits: median %.2f ms, 99th percentile %.2f ms, longest %.2f ms (goal: < 50 ms)\n",
                        ms(gaps[gaps.size() / 2]), ms(gaps[gaps.size() * 99 / 100]), ms(gaps.back()));
            std::printf("longest wait %.1f ms = %.2f of the %.0f ms goal, with %d busy processes beside it\n",
                        ms(gaps.back()), ms(gaps.back()) / GoalMilliseconds, GoalMilliseconds, busy.Count());
        }
        status = record.end && record.end->outcome == RunOutcome::Completed ? 0 : 1;
    }
    cudadriver::StopCudaDriver();
    return status;
}
