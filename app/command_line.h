// The program's options, the choice of driver library, and the headless run
// with the files it leaves in its output folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Exit statuses of the program.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // set-up failed, nothing measured, or results not written
inline constexpr int ExitUsage = 2;    // the command line itself is wrong

// --driver auto: NVIDIA's driver when it offers a device, else the software device.
inline constexpr const char* AutoDriver = "auto";
inline constexpr const char* SoftwareDeviceFileName = "libveloria-softgpu.so";

// The files a headless run writes into its output folder.
inline constexpr const char* LogFileName = "veloria.log";
inline constexpr const char* CsvFileName = "bandwidth.csv";
inline constexpr const char* JsonFileName = "bandwidth.json";
inline constexpr const char* BandwidthPngFileName = "Bandwidth.png";
inline constexpr const char* OverheadPngFileName = "Overhead.png";

struct CommandLine {
    bool help = false;
    bool headless = false;
    std::string driver;  // a library name or path, or "auto"
    // The run's fields, as the window would hold them; unset keeps the default.
    std::optional<std::string> memoryBlockSize;
    std::optional<std::string> rounds;
    std::optional<std::string> estimatedBandwidth;
    std::filesystem::path output = ".";
    // What is not ours, for the window toolkit.
    std::vector<std::string> toolkitArguments;
};

struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;  // unset when the arguments are wrong
    std::string error;
};

// Arguments without the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string HelpText(const std::string& program);

inline constexpr const char* NvidiaDriverKind = "NVIDIA";
inline constexpr const char* SoftwareDriverKind = "software device";
inline constexpr const char* GivenDriverKind = "given";  // named by --driver

struct ChosenDriver {
    std::string library;
    std::string kind;  // one of the three kinds above
};

// The software device beside the executable.
std::filesystem::path SoftwareDevicePath();

// Starts the binding on the driver the command line names. For "auto" it
// starts on libcuda.so.1 and keeps it when the driver initialises and offers
// a device; otherwise it releases it and starts on the software device.
ChosenDriver StartChosenDriver(const std::string& driver);

// "Driver: ..." as the headless run prints it first.
std::string DriverLine(const ChosenDriver& driver);

// The headless run on the started driver: set-up, the run, the files. Writes
// the console output to out and the progress line to progress (when that is a
// terminal); returns the exit status.
int RunHeadless(const CommandLine& commandLine, const ChosenDriver& driver, std::FILE* out, std::FILE* progress);
