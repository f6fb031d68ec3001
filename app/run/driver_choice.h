// Which driver library the program starts on: the one named, or with "auto"
// NVIDIA's driver when it offers a device and the software device otherwise.
#pragma once

#include <filesystem>
#include <string>

#include "run_record.h"

inline constexpr const char* AutoDriver = "auto";
inline constexpr const char* SoftwareDeviceFileName = "libveloria-softgpu.so";
// The software device's management library, beside its driver library.
inline constexpr const char* SoftwareNvmlFileName = "libveloria-softgpu-nvml.so";

inline constexpr const char* NvidiaDriverKind = "NVIDIA";
inline constexpr const char* SoftwareDriverKind = "software device";
inline constexpr const char* GivenDriverKind = "given";  // named by --driver

struct ChosenDriver {
    std::string library;
    std::string kind;  // one of the three kinds above
};

// The software device beside the executable.
std::filesystem::path SoftwareDevicePath();

// Starts the binding on the driver named. For "auto" it starts on
// libcuda.so.1 and keeps it when the driver initialises and offers a device;
// otherwise it releases it and starts on the software device.
ChosenDriver StartChosenDriver(const std::string& driver);

// The management library to read the GPU's own account from: the one asked
// for, except that the software device chosen by "auto" answers for itself
// in place of NVIDIA's library.
std::string ChosenNvml(const ChosenDriver& driver, const std::string& asked);

// "Driver: ..." as the headless run prints it first.
std::string DriverLine(const ChosenDriver& driver);

// The chosen driver with its version, when the started driver tells it.
DriverRecord DescribeDriver(const ChosenDriver& driver);
