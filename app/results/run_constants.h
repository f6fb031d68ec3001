// What the program's faces and the fleet report must agree on: the exit
// statuses and the names of the files a run writes.
#pragma once

// Exit statuses of the program.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;       // set-up failed, nothing measured, or results not written
inline constexpr int ExitUsage = 2;         // the command line itself is wrong
inline constexpr int ExitMemoryErrors = 3;  // the memory check found blocks with errors
// Some blocks went unmeasured, or unchecked when the run checks (a launch, a
// copy or an allocation failed); memory errors (3) come before it.
inline constexpr int ExitIncompleteCoverage = 4;
// A run stopped by a signal ends as the shell reports a process that the
// signal killed: 128 + the signal's number.
// A device whose median bandwidth is below this share of its theoretical
// peak is flagged.
inline constexpr double DefaultPeakThreshold = 0.7;
// A block whose bandwidth over a soak's passes spreads wider than this share
// of its median, (highest - lowest) / median, is flagged as unstable.
inline constexpr double DefaultVariationThreshold = 0.1;

inline constexpr int ExitInterrupted = 130;  // SIGINT
inline constexpr int ExitTerminated = 143;   // SIGTERM (and SIGHUP)

// The files a headless run writes into its output folder.
inline constexpr const char* LogFileName = "veloria.log";
inline constexpr const char* CsvFileName = "bandwidth.csv";
inline constexpr const char* JsonFileName = "bandwidth.json";
inline constexpr const char* BandwidthPngFileName = "Bandwidth.png";
inline constexpr const char* OverheadPngFileName = "Overhead.png";
// What "Save Chart To File" writes.
inline constexpr const char* BitmapFileName = "Bandwidth.bmp";
inline constexpr const char* MetafileFileName = "Bandwidth.wmf";
// With --device all: each device's files in device-<n>/, and this beside them.
inline constexpr const char* DeviceFolderPrefix = "device-";
inline constexpr const char* SummaryFileName = "summary.json";
