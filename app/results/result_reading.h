// Result files read back: a file's JSON object, typed reads of its keys
// that tell a value of another type from a missing one, and the records the
// writers give (the GPU's readings, a block's values), for the report and
// whatever else reads results.
#pragma once

#include <QJsonObject>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reads.h"
#include "json_view.h"
#include "run_record.h"

// The reason a file cannot be read, or its object.
struct JsonFile {
    QJsonObject object;
    std::string reason;  // empty when read
};

JsonFile ReadJsonObject(const std::filesystem::path& path);

// Reads a result file into `bytes`, followed by `padding` bytes of room
// for a parser that reads past the end; `bytes` is only ever grown, so that
// one buffer serves file after file. Gives the reason when the file cannot
// be read, or is empty or larger than any result; empty when read.
std::string ReadFileBytes(const std::filesystem::path& path, std::size_t padding, std::string& bytes,
                          std::size_t& size);
// The object the bytes hold, read by Qt's parser, or the reason.
JsonFile ParseJsonObject(std::string_view bytes);

// Typed reads of a key: false when the key holds a value of another type;
// null or a missing key leaves the value unset where that is allowed.
bool ReadText(const QJsonObject& object, const char* key, std::optional<std::string>& value);
bool ReadNumber(const QJsonObject& object, const char* key, std::optional<double>& value);
bool ReadBool(const QJsonObject& object, const char* key, std::optional<bool>& value);
template <typename Integer>
bool ReadInteger(const QJsonObject& object, const char* key, std::optional<Integer>& value) {
    return json_reads::ReadInteger(QtJsonView(object), key, value);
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

// Why a file of a newer major version, or of a version this program does
// not know, is not read; empty when it is read.
std::string VersionProblem(const QJsonObject& json);

// The key of a block value below zero that no run writes so, or null.
const char* NegativeValue(const BlockRecord& block);
