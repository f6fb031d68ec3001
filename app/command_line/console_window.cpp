#include "console_window.h"

#include <unistd.h>

ConsoleWindow::ConsoleWindow(std::FILE* out, std::FILE* progress)
    : mOut(out), mProgress(progress != nullptr && isatty(fileno(progress)) ? progress : nullptr) {}

ConsoleWindow::~ConsoleWindow() { ClearProgress(); }

void ConsoleWindow::AppendLogLine(const std::string& line) {
    HeadlessWindow::AppendLogLine(line);
    Print(line);
}

void ConsoleWindow::AddTitleLine(WindowChart chart, const std::string& line) {
    HeadlessWindow::AddTitleLine(chart, line);
    Print(line);
}

void ConsoleWindow::ShowProgress(int block, int blockCount) {
    HeadlessWindow::ShowProgress(block, blockCount);
    mBlock = block;
    mBlockCount = blockCount;
    if (block > 0) {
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
    std::fputs(line.c_str(), mOut);
    std::fputc('\n', mOut);
    std::fflush(mOut);
    if (redraw) DrawProgress();
}

void ConsoleWindow::ClearProgress() {
    if (mProgress == nullptr || !mProgressShown) return;
    std::fputs("\r\033[K", mProgress);
    std::fflush(mProgress);
    mProgressShown = false;
}

void ConsoleWindow::DrawProgress() {
    if (mProgress == nullptr || mBlock <= 0) return;
    std::fprintf(mProgress, "\r\033[KMeasuring memory block %d of %d", mBlock, mBlockCount);
    std::fflush(mProgress);
    mProgressShown = true;
}
