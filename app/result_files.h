// The run record as the CSV and JSON files hold it.
#pragma once

#include <string>

#include "run_record.h"

// Shortest decimal text that reads back as the same double.
std::string FormatNumber(double value);

// "block" and the name of each block value, comma-separated.
std::string CsvHeader();

// A header line, then one line per block; an empty cell for a missing value.
std::string FormatCsv(const RunRecord& record);

// The driver, the device, the parameters and the blocks (null for a missing
// value). Keys stand in alphabetical order, as Qt's JSON objects keep them.
std::string FormatJson(const RunRecord& record);
