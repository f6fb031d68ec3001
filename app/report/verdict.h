// A run's verdict in a few lines, the last thing it says on the console:
// the exit status with its meaning, then each device's findings in the
// report's words, so that what the files hold is also where a person looks.
#pragma once

#include <string>
#include <vector>

#include "fleet_report.h"

// "memory errors" for 3: what an exit status of the program tells.
std::string ExitStatusMeaning(int status);

// "Verdict: memory errors (exit status 3)" and then, indented, each finding
// of each row, or "no findings" for a run that passed. Rows of a run of every device name their
// device ("device 1: memory errors: ..."); a run of one device's rows
// do not. Block lists name as many numbers or runs as a terminal line holds.
std::vector<std::string> VerdictLines(const FleetReport& report, int status, bool namesDevices);
