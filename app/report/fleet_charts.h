// The fleet's charts: for each device name, one PNG comparing the bandwidth
// of every block of the devices of that name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fleet_report.h"

// Writes fleet-<name>.png into the folder for each name; the files written,
// or false with the reason at the first that cannot be.
bool SaveFleetCharts(const FleetReport& report, const std::filesystem::path& folder,
                     std::vector<std::filesystem::path>& written, std::string& error);
