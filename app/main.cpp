// The program: loads the driver library, opens the main window (or, with
// --headless, runs the set-up and one bandwidth run without one and writes
// the results to files), and releases the library once the window is gone.
// "veloria report" reads many runs' results instead; "veloria status" answers
// for one node's latest results as a health check.
#include <unistd.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "driver_choice.h"
#include "headless_run.h"
#include "main_window.h"
#include "measurement_engine.h"
#include "node_record.h"
#include "report_command.h"
#include "status_command.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

// Without a window the program's output is its own: the toolkit's chatter (no
// desktop session, font fallbacks) is dropped. A fatal message still shows,
// as the toolkit aborts after it.
void KeepToolkitQuiet() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
    });
}

// The toolkit's first word on why it could not reach a display, kept while
// the application starts.
QString WindowSystemProblem;

// A window that cannot open ends the program with why and what to do, not
// with the toolkit's abort and its advice to reinstall.
void ExplainFailedWindow() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        const bool platform = context.category != nullptr && QByteArray(context.category).startsWith("qt.qpa");
        if (type != QtFatalMsg) {
            if (platform && type >= QtWarningMsg && WindowSystemProblem.isEmpty()) WindowSystemProblem = message;
            if (!platform) std::fprintf(stderr, "%s\n", qPrintable(message));
            return;
        }
        const char* display = std::getenv("DISPLAY");
        std::string reason = WindowSystemProblem.isEmpty() ? message.section(QLatin1Char('\n'), 0, 0).toStdString()
                                                           : WindowSystemProblem.trimmed().toStdString();
        if (display == nullptr || *display == '\0') reason += " (DISPLAY is not set)";
        std::fprintf(stderr,
                     "veloria: the window cannot open: %s\nRun it in a desktop session, or run without a window: "
                     "--headless.\n",
                     reason.c_str());
        std::fflush(stderr);
        _exit(ExitFailure);
    });
}

int RunWindow(const std::string& program, const std::vector<std::string>& toolkitArguments) {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), toolkitArguments.begin(), toolkitArguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(texts.size());
    ExplainFailedWindow();
    QApplication application(argc, argv.data());
    qInstallMessageHandler(nullptr);
    MainWindow window;
    window.show();
    return application.exec();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "veloria";
    if (argc > 1 && std::string(argv[1]) == ReportCommandName) {
        // The report's charts are drawn offscreen too.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        KeepToolkitQuiet();
        return RunReport(std::vector<std::string>(argv + 2, argv + argc), program, stdout, stderr);
    }
    if (argc > 1 && std::string(argv[1]) == StatusCommandName) {
        return RunStatus(std::vector<std::string>(argv + 2, argv + argc), program, stdout, stderr);
    }
    if (argc > 1 && std::string(argv[1]) == NodeRecordCommandName) {
        return RunNodeRecord(std::vector<std::string>(argv + 2, argv + argc), program, stdout, stderr);
    }
    const ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!parsed.commandLine) {
        std::fprintf(stderr, "veloria: %s\nTry '%s --help'.\n", parsed.error.c_str(), program.c_str());
        return ExitUsage;
    }
    const CommandLine& commandLine = *parsed.commandLine;
    if (commandLine.help) {
        std::fputs(HelpText(program).c_str(), stdout);
        return ExitSuccess;
    }
    // Headless needs no display: the charts are drawn offscreen, and this must
    // be settled before any Qt object exists.
    if (commandLine.headless) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        KeepToolkitQuiet();
    }

    const ChosenDriver driver = StartChosenDriver(commandLine.driver);
    ChooseNvmlLibrary(ChosenNvml(driver, commandLine.nvml));
    const int status = commandLine.headless ? RunHeadless(commandLine, driver, stdout, stderr)
                                            : RunWindow(program, commandLine.toolkitArguments);
    // The window (and with it every GPU object) is gone by now, unless a
    // device hung: then a thread may still be inside the driver, and the
    // program ends without unloading it.
    if (AnyEngineHung()) {
        std::fflush(nullptr);
        _exit(status == ExitSuccess ? ExitFailure : status);
    }
    cudadriver::StopCudaDriver();
    return status;
}
