// The run without a window: the set-up and one bandwidth run on the started
// driver, the log on the console as it grows, and the files it leaves in its
// output folder.
#pragma once

#include <cstdio>

#include "command_line.h"
#include "driver_choice.h"

// The files a headless run writes into its output folder, beside the chart's
// bitmap and metafile.
inline constexpr const char* LogFileName = "veloria.log";
inline constexpr const char* CsvFileName = "bandwidth.csv";
inline constexpr const char* JsonFileName = "bandwidth.json";
inline constexpr const char* BandwidthPngFileName = "Bandwidth.png";
inline constexpr const char* OverheadPngFileName = "Overhead.png";
// With --device all: each device's files in device-<n>/, and this beside them.
inline constexpr const char* SummaryFileName = "summary.json";

// Writes the console output to out and the progress line to progress (when
// that is a terminal); returns the exit status.
int RunHeadless(const CommandLine& commandLine, const ChosenDriver& driver, std::FILE* out, std::FILE* progress);
