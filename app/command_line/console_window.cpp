#include "console_window.h"

#include <unistd.h>

#include <algorithm>

#include "run_time.h"
#include "safe_text.h"

ConsoleWindow::ConsoleWindow(std::FILE* out, std::FILE* progress)
    : mOut(out),
      mProgressStream(progress != nullptr && isatty(fileno(progress)) ? progress : nullptr),
      mLineByLine(mProgressStream != nullptr || isatty(fileno(out))) {}

ConsoleWindow::~ConsoleWindow() { ClearProgress(); }

void ConsoleWindow::AppendLogLine(const std::string& line) { Print(line); }

void ConsoleWindow::AddTitleLine(WindowChart chart, const std::string& line) {
    if (chart == WindowChart::Bandwidth) mTitleLines.push_back(line);
    Print(line);
}

void ConsoleWindow::ClearTitleLines(WindowChart chart) {
    if (chart == WindowChart::Bandwidth) mTitleLines.clear();
}

void ConsoleWindow::ShowProgress(const RunProgress& progress) {
    mShown = progress;
    if (progress.block > 0) {
        DrawProgress();
    } else {
        ClearProgress();
    }
}

// Lines go out whole and at once; a progress line on the same terminal is
// taken away first and drawn again below them.
void ConsoleWindow::Print(const std::string& line) {
    const bool redraw = mProgressShown;
    ClearProgress();
    // The device's name comes from the driver: no escape sequence of it
    // reaches the terminal.
    std::fputs(TerminalText(line).c_str(), mOut);
    std::fputc('\n', mOut);
    // The progress line's stream is apart: each line goes out before it.
    if (mLineByLine) std::fflush(mOut);
    if (redraw) DrawProgress();
}

void ConsoleWindow::Flush() { std::fflush(mOut); }

void ConsoleWindow::ClearProgress() {
    if (mProgressStream == nullptr || !mProgressShown) return;
    std::fputs("\r\033[K", mProgressStream);
    std::fflush(mProgressStream);
    mProgressShown = false;
}

void ConsoleWindow::DrawProgress() {
    if (mProgressStream == nullptr || mShown.block <= 0) return;
    std::fprintf(mProgressStream, "\r\033[KMeasuring memory block %d of %d", mShown.block, mShown.blockCount);
    if (mShown.passCount > 1 || mShown.pass > 1)
        std::fprintf(mProgressStream, ", pass %d of %d", mShown.pass, std::max(mShown.pass, mShown.passCount));
    if (mShown.estimatedSeconds) {
        std::fprintf(mProgressStream, ", estimated run time %s", DurationText(*mShown.estimatedSeconds).c_str());
    }
    if (mShown.secondsLeft) std::fprintf(mProgressStream, ", %s left", DurationText(*mShown.secondsLeft).c_str());
    std::fflush(mProgressStream);
    mProgressShown = true;
}

bool ConsoleWindow::SaveChartToBitmapFile(WindowChart /*chart*/, const std::string& /*path*/, std::string& error) {
    error = "the console keeps no chart: a run's charts are made from its record";
    return false;
}

bool ConsoleWindow::SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) {
    return SaveChartToBitmapFile(chart, path, error);
}
