// The program's options: what they ask for, and the help that explains them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nvml_api.h"
#include "option_table.h"
#include "run_constants.h"
#include "run_events.h"
#include "unit_cuda_driver_api_version_015.h"

inline constexpr const char* AllDevices = "all";

struct CommandLine {
    bool help = false;
    bool headless = false;
    std::string driver = cudadriver::DefaultDriverLibrary;  // a library name or path, or "auto"
    // What the run is asked to do, typed as the run takes it; the estimate
    // unset is the set-up's.
    RunSettings run;
    int device = 0;  // by the driver's number
    bool allDevices = false;
    std::filesystem::path output = ".";
    // The run's figures as Prometheus metrics, in this file; with each
    // block's too when asked.
    std::optional<std::filesystem::path> prometheus;
    bool prometheusBlocks = false;
    // Only the verdict on standard output.
    bool quiet = false;
    // The run's devices as the report's page, in this file.
    std::optional<std::filesystem::path> html;
    // The management library: a name or path, or nvml::NoLibrary.
    std::string nvml = nvml::DefaultLibrary;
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

// The program's options, for the window and without one.
const OptionTable<CommandLine>& CommandLineOptions();

// Arguments without the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string HelpText(const std::string& program);
