// What a headless run leaves behind: the points of its two series as rows,
// written as CSV and JSON, and a headless window that shows the log on the
// console as it grows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "headless_window.h"

// One memory block of a run; a value is missing where its chart got no point.
struct RunRow {
    int block = 0;
    std::optional<double> bandwidth;  // bytes per second
    std::optional<double> overhead;   // bytes
};

// The device, the driver and the parameters a run was made with; a missing
// value is one the set-up never reached.
struct RunDescription {
    bool setupSucceeded = false;
    std::optional<std::string> deviceName;
    std::optional<std::uint64_t> deviceMemorySize;
    std::optional<std::string> computeCapability;  // "major.minor"
    std::optional<int> driverVersion;              // 1000 x major + 10 x minor
    std::string driverLibrary;                     // what was loaded
    std::string driverKind;                        // "NVIDIA", "software device" or "given"
    std::optional<std::int64_t> memoryBlockSize;
    std::optional<std::int64_t> rounds;
    std::optional<std::int64_t> estimatedBandwidth;
    std::optional<int> memoryBlockCount;
};

// The block count the run logged last ("Memory Blocks:" + count), if any.
std::optional<int> MemoryBlockCountFromLog(const std::vector<std::string>& log);

// Rows 1..blockCount from the last series of each chart (the latest run's).
std::vector<RunRow> CollectRows(const HeadlessWindow& face, int blockCount);

// Shortest decimal text that reads back as the same double.
std::string FormatNumber(double value);
// A JSON string literal: quoted, with quotes, backslashes and control
// characters escaped.
std::string JsonString(const std::string& text);

std::string FormatCsv(const std::vector<RunRow>& rows);
std::string FormatJson(const RunDescription& description, const std::vector<RunRow>& rows);

// "12.4" for 12040.
std::string DriverVersionText(int version);

// A headless window that also writes each log line (and each chart title
// line) to out as it comes, and shows which block is being measured on
// progress, when that is a terminal.
class ConsoleWindow : public HeadlessWindow {
public:
    ConsoleWindow(std::FILE* out, std::FILE* progress);
    ~ConsoleWindow() override;

    void AppendLogLine(const std::string& line) override;
    void AddTitleLine(WindowChart chart, const std::string& line) override;
    void ShowProgress(int block, int blockCount) override;

private:
    void Print(const std::string& line);
    void ClearProgress();
    void DrawProgress();

    std::FILE* mOut;
    std::FILE* mProgress;  // null when it is not a terminal
    int mBlock = 0;
    int mBlockCount = 0;
    bool mProgressShown = false;
};
