// The run without a window: the set-up and one bandwidth run on the started
// driver, the log on the console as it grows, and the files it leaves in its
// output folder.
#pragma once

#include <cstdio>

#include "command_line.h"
#include "driver_choice.h"
#include "result_files.h"

// Writes the console output to out and the progress line to progress (when
// that is a terminal); returns the exit status.
int RunHeadless(const CommandLine& commandLine, const ChosenDriver& driver, std::FILE* out, std::FILE* progress);
