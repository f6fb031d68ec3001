// The headless window of the command line: it also writes each log line (and
// each chart title line) to the console as it comes, and shows which block is
// being measured, with the run's estimated time and the time left, when the
// progress stream is a terminal.
#pragma once

#include <cstdio>
#include <string>

#include "headless_window.h"

class ConsoleWindow : public HeadlessWindow {
public:
    ConsoleWindow(std::FILE* out, std::FILE* progress);
    ~ConsoleWindow() override;

    void AppendLogLine(const std::string& line) override;
    void AddTitleLine(WindowChart chart, const std::string& line) override;
    void ShowProgress(const RunProgress& progress) override;

private:
    void Print(const std::string& line);
    void ClearProgress();
    void DrawProgress();

    std::FILE* mOut;
    std::FILE* mProgressStream;  // null when it is not a terminal
    RunProgress mShown;
    bool mProgressShown = false;
};
