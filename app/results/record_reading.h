// A device's result file (bandwidth.json) read back into the record it was
// written from, for the report and whatever else judges a run by its file.
#pragma once

#include <QJsonObject>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "run_record.h"

// Whatever the file holds of the record: the driver, the kernel file, when
// the run started and ended, the device, the parameters, the plan and how
// the run ended, what the management library told, and every block with
// its passes. Missing, with the reason, when the file is not a result: not
// of this program's major version, without what every result holds, with
// the device, the blocks, the run's check or the GPU's account not of their
// types, or with a block value no run writes (below zero, or a block twice).
// The values nothing is judged by are left out where they are not of their
// type, as the report read results before it read them.
std::optional<RunRecord> ReadRunRecord(const QJsonObject& json, std::string& reason);
// The same from a file's text, read by a parser made for speed, and by Qt's
// where that one refuses the text; the reason also says when it is not JSON.
std::optional<RunRecord> ReadRunRecordText(std::string_view text, std::string& reason);
// The same from a file.
std::optional<RunRecord> ReadRunRecordFile(const std::filesystem::path& path, std::string& reason);
