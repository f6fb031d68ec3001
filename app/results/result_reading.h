// Result files read back: a file's JSON object, typed reads of its keys
// that tell a value of another type from a missing one, and the records the
// writers give (the GPU's readings, a block's values), for the report and
// whatever else reads results.
#pragma once

#include <QJsonObject>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "run_record.h"

// The reason a file cannot be read, or its object.
struct JsonFile {
    QJsonObject object;
    std::string reason;  // empty when read
};

JsonFile ReadJsonObject(const std::filesystem::path& path);

// Typed reads of a key: false when the key holds a value of another type;
// null or a missing key leaves the value unset where that is allowed.
bool ReadText(const QJsonObject& object, const char* key, std::optional<std::string>& value);
bool ReadNumber(const QJsonObject& object, const char* key, std::optional<double>& value);
bool ReadBool(const QJsonObject& object, const char* key, std::optional<bool>& value);
template <typename Integer>
bool ReadInteger(const QJsonObject& object, const char* key, std::optional<Integer>& value) {
    std::optional<double> number;
    if (!ReadNumber(object, key, number)) return false;
    if (!number) return true;
    // Within 2^53 a double holds every whole number exactly.
    constexpr double Limit = 9007199254740992.0;
    if (*number != std::floor(*number) || std::abs(*number) > Limit) return false;
    if (*number < static_cast<double>(std::numeric_limits<Integer>::min()) ||
        *number > static_cast<double>(std::numeric_limits<Integer>::max())) {
        return false;
    }
    value = static_cast<Integer>(*number);
    return true;
}

// The read of a record's value by its type, for the declaration lists; a
// mask is "0x" and hexadecimal digits, as the writer gives it.
bool ReadValue(const QJsonObject& object, const char* key, std::optional<double>& value);
bool ReadValue(const QJsonObject& object, const char* key, std::optional<std::int64_t>& value);
bool ReadValue(const QJsonObject& object, const char* key, std::optional<bool>& value);
bool ReadValue(const QJsonObject& object, const char* key, std::optional<BitMask>& value);

// A list of block numbers; a missing key is an empty list.
bool ReadBlockList(const QJsonObject& object, const char* key, std::vector<int>& blocks);
// A health reading: null or missing when it was never made.
bool ReadHealth(const QJsonObject& object, const char* key, std::optional<GpuHealth>& health);
// What the management library told of the device; a result written before
// it was read has none, and neither has one whose set-up never looked.
bool ReadGpu(const QJsonObject& json, std::optional<GpuRecord>& gpu);

// "\"key\"", for the reasons a file is not read.
std::string Quoted(const char* key);

// Why a file of a newer major version, or of a version this program does
// not know, is not read; empty when it is read.
std::string VersionProblem(const QJsonObject& json);

// The key of a block value below zero that no run writes so, or null.
const char* NegativeValue(const BlockRecord& block);
