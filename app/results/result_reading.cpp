#include "result_reading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "result_keys.h"

namespace fs = std::filesystem;

namespace {

// Larger than any result file a run writes by far (a GPU of 195,000
// blocks writes about 340 MB); a bigger one is not read.
constexpr std::uintmax_t LargestFile = std::uintmax_t{1} << 30;

}  // namespace

JsonFile ReadJsonObject(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return {{}, "cannot be read: " + error.message()};
    if (size > LargestFile) return {{}, "is too large for a result file (" + std::to_string(size) + " bytes)"};
    // Read straight into the bytes the parser takes: a large result is not
    // held twice.
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), bytes.size());
    if (!file || file.gcount() != bytes.size() || file.peek() != std::ifstream::traits_type::eof())
        return {{}, "cannot be read"};
    if (bytes.isEmpty()) return {{}, "is empty"};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return {{},
                "is not valid JSON (" + parseError.errorString().toStdString() + " at byte " +
                    std::to_string(parseError.offset) + ")"};
    }
    if (!document.isObject()) return {{}, "is not a JSON object"};
    return {document.object(), ""};
}

// Typed reads of a key: false when the key holds a value of another type;
// null or a missing key leaves the value unset where that is allowed.
bool ReadText(const QJsonObject& object, const char* key, std::optional<std::string>& value) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isString()) return false;
    value = json.toString().toStdString();
    return true;
}

bool ReadNumber(const QJsonObject& object, const char* key, std::optional<double>& value) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isDouble() || !std::isfinite(json.toDouble())) return false;
    value = json.toDouble();
    return true;
}

bool ReadBool(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isBool()) return false;
    value = json.toBool();
    return true;
}

// The read of a record's value by its type, for the declaration lists.
bool ReadValue(const QJsonObject& object, const char* key, std::optional<double>& value) {
    return ReadNumber(object, key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<std::int64_t>& value) {
    return ReadInteger(object, key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    return ReadBool(object, key, value);
}
// "0x" and hexadecimal digits, as the writer gives a mask.
bool ReadValue(const QJsonObject& object, const char* key, std::optional<BitMask>& value) {
    std::optional<std::string> text;
    if (!ReadText(object, key, text)) return false;
    if (!text) return true;
    std::uint64_t bits = 0;
    const char* first = text->data() + 2;
    const char* last = text->data() + text->size();
    if (text->size() < 3 || text->size() > 18 || text->compare(0, 2, "0x") != 0 ||
        std::from_chars(first, last, bits, 16).ptr != last) {
        return false;
    }
    value = BitMask{bits};
    return true;
}

// A list of block numbers; a missing key is an empty list.
bool ReadBlockList(const QJsonObject& object, const char* key, std::vector<int>& blocks) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isUndefined()) return true;
    if (!json.isArray()) return false;
    for (const QJsonValue block : json.toArray()) {
        if (!block.isDouble() || block.toDouble() != std::floor(block.toDouble()) || std::abs(block.toDouble()) >= 1e9)
            return false;
        blocks.push_back(block.toInt());
    }
    return true;
}

// A health reading: null or missing when it was never made.
bool ReadHealth(const QJsonObject& object, const char* key, std::optional<GpuHealth>& health) {
    const QJsonValue json = object.value(QLatin1String(key));
    if (json.isNull() || json.isUndefined()) return true;
    if (!json.isObject()) return false;
    const QJsonObject values = json.toObject();
    GpuHealth read;
    bool whole = true;
#define VELORIA_HEALTH_READ(type, member, name) whole = whole && ReadValue(values, name, read.member);
    VELORIA_GPU_HEALTH_VALUES(VELORIA_HEALTH_READ)
#undef VELORIA_HEALTH_READ
    if (whole) health = read;
    return whole;
}

// What the management library told of the device; a result written before
// it was read has none.
bool ReadGpu(const QJsonObject& json, std::optional<GpuRecord>& gpu) {
    const QJsonValue value = json.value(QLatin1String(key::Gpu));
    if (value.isNull() || value.isUndefined()) return true;
    if (!value.isObject()) return false;
    const QJsonObject object = value.toObject();
    GpuRecord read;
    std::optional<bool> available;
    std::optional<std::string> reason, library;
    if (!ReadBool(object, "available", available) || !ReadText(object, "unavailable_reason", reason) ||
        !ReadText(object, "library", library) || !ReadText(object, "matched_by", read.matchedBy) ||
        !ReadText(object, key::NvmlVersion, read.nvmlVersion) ||
        !ReadText(object, key::DriverVersion, read.driverVersion) ||
        !ReadInteger(object, "memory_bus_width_bits", read.memoryBusWidthBits) ||
        !ReadInteger(object, "max_memory_clock_mhz", read.maxMemoryClockMHz) ||
        !ReadNumber(object, key::PeakBandwidth, read.peakBandwidth) || !ReadHealth(object, "before", read.before) ||
        !ReadHealth(object, "after", read.after)) {
        return false;
    }
    read.available = available.value_or(false);
    read.unavailableReason = reason.value_or("");
    read.library = library.value_or("");
    // An account of nothing is what the writer gives for a set-up that
    // never looked.
    const bool told = read.available || reason || library || read.matchedBy || read.nvmlVersion || read.driverVersion ||
                      read.memoryBusWidthBits || read.maxMemoryClockMHz || read.peakBandwidth || read.before ||
                      read.after;
    if (told) gpu = read;
    return true;
}

std::string Quoted(const char* key) { return std::string("\"") + key + "\""; }

// A file of a newer major version may mean its keys otherwise: not read. A
// file without a version was written before the layout had one.
std::string VersionProblem(const QJsonObject& json) {
    const QJsonValue version = json.value(QLatin1String(key::SchemaVersion));
    if (version.isUndefined()) return "";
    const std::string text = version.toString().toStdString();
    const std::optional<int> major = version.isString() ? SchemaMajor(text) : std::nullopt;
    if (!major)
        return "has no version this program knows: " + Quoted(key::SchemaVersion) + " is not \"<major>.<minor>\"";
    if (*major > ResultSchemaMajor) {
        return "has schema version " + text + ", newer than this program reads (" + std::to_string(ResultSchemaMajor) +
               ".x); read it with a newer veloria";
    }
    return "";
}

// The key of a block value below zero that no run writes so (a bandwidth,
// a count, a clock), or null. An overhead is a difference, and a
// temperature may be below zero.
const char* NegativeValue(const BlockRecord& block) {
    const auto negative = [](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<bool>> ||
                      std::is_same_v<std::decay_t<decltype(value)>, std::optional<BitMask>>) {
            return false;
        } else {
            return value && *value < 0;
        }
    };
    const std::string_view signedValues[] = {"overhead_bytes", "temperature_highest_celsius"};
#define VELORIA_NEGATIVE_VALUE(type, member, name)                                                     \
    if (negative(block.member) &&                                                                      \
        std::find(std::begin(signedValues), std::end(signedValues), name) == std::end(signedValues)) { \
        return name;                                                                                   \
    }
    VELORIA_BLOCK_VALUES(VELORIA_NEGATIVE_VALUE)
#undef VELORIA_NEGATIVE_VALUE
    return nullptr;
}
