// The run record as the CSV and JSON files hold it.
#pragma once

#include <QJsonObject>
#include <filesystem>
#include <string>
#include <vector>

#include "run_constants.h"
#include "run_record.h"
#include "whole_file.h"

// Which program wrote a file: its name, version and commit, and the host.
QJsonObject ProgramJson();
// The same, with when the file was written.
QJsonObject WrittenProvenanceJson();

// What the management library told of the device, as a result file's "gpu"
// holds it: every value null where it told nothing, and all of them when the
// set-up never looked.
QJsonObject GpuJson(const std::optional<GpuRecord>& gpu);

// Shortest decimal text that reads back as the same double.
std::string FormatNumber(double value);

// "block" and the name of each block value, comma-separated.
std::string CsvHeader();

// A header line, then one line per block; an empty cell for a missing value.
std::string FormatCsv(const RunRecord& record);

// The driver, the device, the parameters, what the management library told
// of the device, and the blocks with whether each was throttled and the
// names of its clock-event reasons (null for a missing value). Keys stand
// in alphabetical order, as Qt's JSON objects keep them.
std::string FormatJson(const RunRecord& record);
// The same bytes, made block by block and given to write in pieces, so that
// a run of many blocks is never held whole; false once write refused one.
bool WriteJson(const RunRecord& record, const PieceWriter& write);

// One device of a run over several: where its files went, its record and
// the exit status its run alone would have had.
struct DeviceResult {
    std::string folder;
    RunRecord record;
    int exitStatus = 0;
    bool notRun = false;  // a stop or a hang ended the sequence before it
    // The call that did not return, in its run or in the tear-down after
    // it, in words.
    std::optional<std::string> hang{};
    bool written = false;  // its result file (bandwidth.json)
};

// summary.json: each device with its identity and the figures that tell a
// healthy one from a faulty one (median and lowest block bandwidth, the
// slowest block, memory errors and the blocks that had them; the GPU's peak
// and the median's share of it, its ECC errors during the run, its
// throttled blocks and those with ECC errors, its row remapping), the flags
// of what its GPU told (GpuFindings, a median below peakThreshold of the peak
// among them) and of a soak (SoakFindings, a spread above variationThreshold),
// and the exit status of the whole.
std::string FormatSummaryJson(const std::vector<DeviceResult>& devices, int exitStatus, double peakThreshold,
                              double variationThreshold = DefaultVariationThreshold);
