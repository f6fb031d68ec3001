// The face of the command line: it writes each log line and each chart title
// line to the console, and shows which block is being measured, with the
// run's estimated time and the time left, when the progress stream is a
// terminal. A terminal gets each line as it comes; a file or a pipe gets
// them in chunks, at each Flush(). It keeps the bandwidth chart's title
// lines, which the run's charts take; the charts themselves are made from
// the run's record, so their points are not kept here.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "window_face.h"

class ConsoleWindow : public WindowFace {
public:
    ConsoleWindow(std::FILE* out, std::FILE* progress);
    ~ConsoleWindow() override;
    ConsoleWindow(const ConsoleWindow&) = delete;
    ConsoleWindow& operator=(const ConsoleWindow&) = delete;

    void AppendLogLine(const std::string& line) override;
    void AddTitleLine(WindowChart chart, const std::string& line) override;
    void ClearTitleLines(WindowChart chart) override;
    void ShowProgress(const RunProgress& progress) override;
    // Writes out the lines held back.
    void Flush();
    // The bandwidth chart's title, as the set-up gave it.
    const std::vector<std::string>& TitleLines() const { return mTitleLines; }

    // Nothing to show or ask on a console: the command line gives the run's
    // values, and the charts are made from its record.
    std::string FieldText(WindowField /*field*/) const override { return ""; }
    void SetFieldText(WindowField /*field*/, const std::string& /*text*/) override {}
    void SetButtonEnabled(WindowButton /*button*/, bool /*enabled*/) override {}
    void SetInputsEnabled(bool /*enabled*/) override {}
    void SetDeviceList(const std::vector<std::string>& /*devices*/, int /*chosen*/) override {}
    bool VerifyMemory() const override { return false; }
    void SetVerifyMemory(bool /*verify*/) override {}
    bool ThoroughCheck() const override { return false; }
    void SetThoroughCheck(bool /*thorough*/) override {}
    int NewSeries(WindowChart /*chart*/) override { return 0; }
    void AddXY(WindowChart /*chart*/, int /*series*/, double /*x*/, double /*y*/, const std::string& /*label*/,
               PointStyle /*style*/) override {}
    void SetPoints(WindowChart /*chart*/, int /*series*/, const std::vector<ChartedPoint>& /*points*/) override {}
    void SetSeriesName(WindowChart /*chart*/, int /*series*/, const std::string& /*name*/) override {}
    int NewSideSeries(WindowChart /*chart*/, int /*runSeries*/, const std::string& /*axisTitle*/,
                      const std::string& /*name*/) override {
        return 0;
    }
    void AddSideXY(WindowChart /*chart*/, int /*sideSeries*/, double /*x*/, double /*y*/) override {}
    void Repaint() override {}
    bool SaveChartToBitmapFile(WindowChart chart, const std::string& path, std::string& error) override;
    bool SaveChartToMetafile(WindowChart chart, const std::string& path, std::string& error) override;

private:
    void Print(const std::string& line);
    void ClearProgress();
    void DrawProgress();

    std::FILE* mOut;
    std::FILE* mProgressStream;  // null when it is not a terminal
    bool mLineByLine;            // someone watches: a line is not held back
    RunProgress mShown;
    bool mProgressShown = false;
    std::vector<std::string> mTitleLines;
};
