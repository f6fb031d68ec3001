// "veloria node-record <folder>": the record of a node's part in a Slurm job
// (slurm.json), which the batch script has the program write before the run
// and again with its exit status after it, so that its layout is the one the
// report reads.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "option_table.h"

inline constexpr const char* NodeRecordCommandName = "node-record";

// The node's name as the batch script names its folder: Slurm's name for
// it, else the host name up to the first dot.
std::string NodeName();

// The record's text: the node, the host, the job (from Slurm's environment),
// when the run started and ended, and its exit status (null while it runs).
std::string FormatNodeRecord(const std::string& started, const std::string& finished, const int* exitStatus);

struct NodeRecordSettings {
    std::optional<int> exitStatus;  // after the run; unset before it
};

const OptionTable<NodeRecordSettings>& NodeRecordOptions();

std::string NodeRecordHelpText(const std::string& program);

// Arguments after "node-record"; messages on err.
int RunNodeRecord(const std::vector<std::string>& arguments, const std::string& program, std::FILE* out,
                  std::FILE* err);
