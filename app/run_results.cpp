/*
 * Turns the log and chart points of a headless run into CSV and JSON text, and mirrors the log on
 * a console while the run goes on. The block count found in the log sets how many rows are
 * collected, and the formatters then write those rows. A missing value becomes an empty CSV field
 * or a JSON null. The console part keeps one progress line below the log, taking it away before
 * each log line and redrawing it afterwards.
 */
#include "run_results.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace {

constexpr std::string_view BlockCountPrefix = "Memory Blocks:";

// The point at X = block in a chart's last series, if there is one.
std::optional<double> PointAt(const HeadlessWindow::Chart& chart, int block) {
    // Calling back() on an empty list would be undefined.
    if (chart.series.empty()) return std::nullopt;
    for (const HeadlessWindow::Point& point : chart.series.back()) {
        if (point.x == block) return point.y;
    }
    return std::nullopt;
}

// A value as a number, or what stands for a missing one.
template <typename T>
std::string Value(const std::optional<T>& value, const char* missing) {
    if (!value) return missing;
    if constexpr (std::is_floating_point_v<T>) {
        // JSON has no spelling for NaN or infinity, so both are written as missing.
        return std::isfinite(*value) ? FormatNumber(*value) : missing;
    } else {
        return std::to_string(*value);
    }
}

std::string Text(const std::optional<std::string>& text) { return text ? JsonString(*text) : "null"; }

}  // namespace

std::optional<int> MemoryBlockCountFromLog(const std::vector<std::string>& log) {
    // Searched from the newest line, so the latest run's count wins over earlier ones.
    for (auto line = log.rbegin(); line != log.rend(); ++line) {
        if (line->rfind(BlockCountPrefix, 0) != 0) continue;
        const std::string_view digits = std::string_view(*line).substr(BlockCountPrefix.size());
        int count = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        // The digits must follow the prefix directly and fill the line: "Memory Blocks:12" gives
        // 12, while a space, a trailing character or a negative count gives nothing. The search
        // ends here rather than falling back to an older run's count.
        if (error != std::errc() || end != digits.data() + digits.size() || count < 0) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

std::vector<RunRow> CollectRows(const HeadlessWindow& face, int blockCount) {
    std::vector<RunRow> rows;
    // A block without points still gets its row, so the numbering has no gaps; a count of 0 gives
    // no rows.
    for (int block = 1; block <= blockCount; ++block) {
        rows.push_back(RunRow{block, PointAt(face.ChartData(WindowChart::Bandwidth), block),
                              PointAt(face.ChartData(WindowChart::Overhead), block)});
    }
    return rows;
}

std::string FormatNumber(double value) {
    // The shortest form of a double needs far fewer than 64 characters, so the call cannot run out
    // of room. It writes no terminating null, hence the length taken from result.ptr.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default:
                // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a
                // control character without the cast.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

std::string FormatCsv(const std::vector<RunRow>& rows) {
    std::string csv = "block,bandwidth_bytes_per_second,overhead_bytes\n";
    for (const RunRow& row : rows) {
        // A block 3 with neither value becomes "3,,".
        csv += std::to_string(row.block) + "," + Value(row.bandwidth, "") + "," + Value(row.overhead, "") + "\n";
    }
    return csv;
}

std::string DriverVersionText(int version) {
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string FormatJson(const RunDescription& d, const std::vector<RunRow>& rows) {
    std::string json = "{\n";
    json += "  \"setup_succeeded\": " + std::string(d.setupSucceeded ? "true" : "false") + ",\n";
    json += "  \"device\": {\n";
    json += "    \"name\": " + Text(d.deviceName) + ",\n";
    json += "    \"memory_size_bytes\": " + Value(d.deviceMemorySize, "null") + ",\n";
    json += "    \"compute_capability\": " + Text(d.computeCapability) + "\n";
    json += "  },\n";
    json += "  \"driver\": {\n";
    json += "    \"library\": " + JsonString(d.driverLibrary) + ",\n";
    json += "    \"kind\": " + JsonString(d.driverKind) + ",\n";
    json += "    \"version\": " + Value(d.driverVersion, "null") + ",\n";
    json += "    \"version_text\": " +
            Text(d.driverVersion ? std::optional(DriverVersionText(*d.driverVersion)) : std::nullopt) + "\n";
    json += "  },\n";
    json += "  \"run\": {\n";
    json += "    \"memory_block_size_bytes\": " + Value(d.memoryBlockSize, "null") + ",\n";
    json += "    \"rounds\": " + Value(d.rounds, "null") + ",\n";
    json += "    \"estimated_bandwidth_bytes_per_second\": " + Value(d.estimatedBandwidth, "null") + ",\n";
    json += "    \"memory_blocks\": " + Value(d.memoryBlockCount, "null") + "\n";
    json += "  },\n";
    json += "  \"blocks\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RunRow& row = rows[i];
        // The separator goes before each object but the first, since JSON allows no trailing
        // comma.
        json += std::string(i == 0 ? "\n" : ",\n") + "    {\"block\": " + std::to_string(row.block) +
                ", \"bandwidth_bytes_per_second\": " + Value(row.bandwidth, "null") +
                ", \"overhead_bytes\": " + Value(row.overhead, "null") + "}";
    }
    json += rows.empty() ? "]\n" : "\n  ]\n";
    return json + "}\n";
}

// Null is tested first because fileno needs a real stream. Neither stream is closed here, and the
// destructor may still write to progress, so both must outlive the window.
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
    // Kept so that Print can redraw the same progress after a log line.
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
    // Read before ClearProgress, which resets the flag.
    const bool redraw = mProgressShown;
    ClearProgress();
    std::fputs(line.c_str(), mOut);
    std::fputc('\n', mOut);
    // Both streams may reach the same terminal; an unflushed line could otherwise appear after the
    // redrawn progress.
    std::fflush(mOut);
    if (redraw) DrawProgress();
}

void ConsoleWindow::ClearProgress() {
    if (mProgress == nullptr || !mProgressShown) return;
    // Returns to the first column and erases to the end of the line.
    std::fputs("\r\033[K", mProgress);
    std::fflush(mProgress);
    mProgressShown = false;
}

void ConsoleWindow::DrawProgress() {
    if (mProgress == nullptr || mBlock <= 0) return;
    // No newline, so the cursor stays on this line for the next erase.
    std::fprintf(mProgress, "\r\033[KMeasuring memory block %d of %d", mBlock, mBlockCount);
    std::fflush(mProgress);
    mProgressShown = true;
}
