// The program's options: what they ask for, and the help that explains them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_constants.h"

inline constexpr const char* AllDevices = "all";

struct CommandLine {
    bool help = false;
    bool headless = false;
    std::string driver;  // a library name or path, or "auto"
    // The run's fields, as the window would hold them; unset keeps the default.
    std::optional<std::string> memoryBlockSize;
    std::optional<std::string> rounds;
    std::optional<std::string> estimatedBandwidth;
    // How long a launch, a synchronisation or a copy may go on before it
    // counts as hung; unset leaves it to the run.
    std::optional<double> timeoutSeconds;
    bool verify = false;                // check each block's contents before timing it
    bool thorough = false;              // with every pattern of the check; implies verify
    std::optional<std::uint64_t> seed;  // of the check's random data
    // A soak's time: the blocks are measured pass after pass until it is up.
    std::optional<double> durationSeconds;
    std::string device;  // a device number, AllDevices, or empty for device 0
    std::filesystem::path output = ".";
    // The run's figures as Prometheus metrics, in this file; with each
    // block's too when asked.
    std::optional<std::filesystem::path> prometheus;
    bool prometheusBlocks = false;
    // The management library: a name or path, or nvml::NoLibrary.
    std::string nvml;
    // summary.json flags a device whose median is below this share of its peak.
    double peakThreshold = DefaultPeakThreshold;
    // A soak flags a block whose bandwidth spreads wider than this share.
    double variationThreshold = DefaultVariationThreshold;
    // For the window toolkit, which takes the options it knows: the whole
    // command line when there is a window, nothing without one.
    std::vector<std::string> toolkitArguments;
};

struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;  // unset when the arguments are wrong
    std::string error;                       // naming the wrong option
};

// Arguments without the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string HelpText(const std::string& program);
