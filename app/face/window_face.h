// The toolkit and chart operations that the window's logic uses, and nothing
// else. The Qt window and the headless window both implement them, so set-up,
// runs and reporting behave the same with or without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class WindowField { MemoryBlockSize, Rounds, EstimatedBandwidth, Duration };
inline constexpr std::size_t WindowFieldCount = 4;
enum class WindowButton { Run, SaveChartToFile, Stop };
enum class WindowChart { Bandwidth, Overhead };

// A point's colour as 0xRRGGBB, or the value that means "the series' own".
using ChartColour = std::uint32_t;
inline constexpr ChartColour SeriesOwnColour = 0xFF000000u;
// The colour of a bandwidth point whose block has errors.
inline constexpr ChartColour ErrorColour = 0xD00000u;

// What a point says of its block beyond its value: a colour of its own marks
// a faulty block; a throttled one, which the GPU held its clocks down for,
// gets a marker of its own and is not taken for slow memory; so does one
// whose GPU counted ECC errors while it was measured.
struct PointStyle {
    // A colour alone is a style, as points were given before blocks could
    // be throttled.
    constexpr PointStyle(ChartColour pointColour = SeriesOwnColour, bool isThrottled = false, bool hasEcc = false)
        : colour(pointColour), throttled(isThrottled), ecc(hasEcc) {}
    ChartColour colour;
    bool throttled;
    bool ecc;

    bool operator==(const PointStyle&) const = default;
};

// Where a run is: block of blockCount, in pass of passCount (a soak's, as
// estimated), the time it has left when known, and the whole run's time as
// estimated before it started.
struct RunProgress {
    int block = 0;  // 0: no run
    int blockCount = 0;
    int pass = 1;
    int passCount = 1;
    std::optional<double> secondsLeft;
    std::optional<double> estimatedSeconds;
};

class WindowFace {
public:
    virtual ~WindowFace() = default;

    virtual std::string FieldText(WindowField field) const = 0;
    virtual void SetFieldText(WindowField field, const std::string& text) = 0;

    // Appends one line at the end of the log; an empty text is an empty line.
    virtual void AppendLogLine(const std::string& line) = 0;

    virtual void SetButtonEnabled(WindowButton button, bool enabled) = 0;
    // The run's inputs: the fields, the check box and the device list.
    virtual void SetInputsEnabled(bool enabled) = 0;
    // The devices the driver offers ("0: <name>", ...) and the chosen one;
    // an empty list when the set-up learnt none.
    virtual void SetDeviceList(const std::vector<std::string>& devices, int chosen) = 0;
    // Whether the set-up found the GPU's own readings (the management
    // library), in words, shown beside the device list.
    virtual void ShowGpuReadings(const std::string& /*text*/) {}
    // Whether a run checks each block's contents before timing it.
    virtual bool VerifyMemory() const = 0;
    virtual void SetVerifyMemory(bool verify) = 0;
    // Whether the check adds its thorough patterns (and so checks at all).
    virtual bool ThoroughCheck() const = 0;
    virtual void SetThoroughCheck(bool thorough) = 0;

    virtual void AddTitleLine(WindowChart chart, const std::string& line) = 0;
    // Empties the title, for another device's lines.
    virtual void ClearTitleLines(WindowChart chart) = 0;

    // Adds a new, empty line series to the chart and returns its index there.
    virtual int NewSeries(WindowChart chart) = 0;
    virtual void AddXY(WindowChart chart, int series, double x, double y, const std::string& label,
                       PointStyle style) = 0;
    // Puts these points in place of the series' own: a line that follows
    // figures which change as a run goes on.
    struct ChartedPoint {
        double x;
        double y;
        std::string label;
        PointStyle style;
    };
    virtual void SetPoints(WindowChart chart, int series, const std::vector<ChartedPoint>& points) = 0;
    // The series' entry in the legend ("Run <n>" until named).
    virtual void SetSeriesName(WindowChart chart, int series, const std::string& name) = 0;

    // A line of another quantity beside a run's series, on a right-hand axis
    // of that title (made for the first line that asks for it), in the
    // axis's own colour; its index among these
    // lines, which leave the runs' series and their indices alone.
    virtual int NewSideSeries(WindowChart chart, int runSeries, const std::string& axisTitle,
                              const std::string& name) = 0;
    virtual void AddSideXY(WindowChart chart, int sideSeries, double x, double y) = 0;

    // Shows what has changed at once, without handling any user input.
    virtual void Repaint() = 0;

    // Shows which block of how many a run is measuring, in which pass, and
    // the time left; block 0 hides it.
    virtual void ShowProgress(const RunProgress& progress) = 0;

    // Write the chart to a file; on failure false and a reason in error.
    virtual bool SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) = 0;
    virtual bool SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) = 0;

    // What the latest run (or a soak's latest pass) found, each finding in
    // the report's words with the blocks it concerns; an empty list for a
    // run that found nothing.
    struct FoundItem {
        std::string text;  // its lists of blocks cut short
        std::string wholeText;
        std::vector<int> blocks;
    };
    virtual void ShowFindings(const std::vector<FoundItem>& /*findings*/) {}
    // A run has started: the earlier run's findings no longer stand.
    virtual void ShowFindingsPending() {}

    // Carries out a change on the face's own thread, in the order posted,
    // from any thread. A face without an event loop of its own does it at
    // once: its owner waits for the engine rather than running beside it.
    virtual void Post(std::function<void()> change) { change(); }
};
