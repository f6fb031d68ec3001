// The typed reads of result files over any view of json_view.h: a value of
// another type is told from a missing one, and the same file reads the same
// whichever parser read it.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "result_keys.h"
#include "run_record.h"

// "\"key\"", for the reasons a file is not read.
inline std::string Quoted(const char* key) { return std::string("\"") + key + "\""; }

namespace json_reads {

// false when the value is of another type; null or missing leaves it unset.
template <typename View>
bool TextOf(const View& json, std::optional<std::string>& value) {
    if (json.IsNull() || json.IsMissing()) return true;
    if (!json.IsText()) return false;
    value = json.Text();
    return true;
}

template <typename View>
bool NumberOf(const View& json, std::optional<double>& value) {
    if (json.IsNull() || json.IsMissing()) return true;
    if (!json.IsNumber() || !std::isfinite(json.Number())) return false;
    value = json.Number();
    return true;
}

template <typename View>
bool BoolOf(const View& json, std::optional<bool>& value) {
    if (json.IsNull() || json.IsMissing()) return true;
    if (!json.IsBool()) return false;
    value = json.Bool();
    return true;
}

template <typename View, typename Integer>
bool IntegerOf(const View& json, std::optional<Integer>& value) {
    std::optional<double> number;
    if (!NumberOf(json, number)) return false;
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

template <typename View>
bool ReadText(const View& object, const char* key, std::optional<std::string>& value) {
    return TextOf(object.Member(key), value);
}
template <typename View>
bool ReadNumber(const View& object, const char* key, std::optional<double>& value) {
    return NumberOf(object.Member(key), value);
}
template <typename View>
bool ReadBool(const View& object, const char* key, std::optional<bool>& value) {
    return BoolOf(object.Member(key), value);
}
template <typename View, typename Integer>
bool ReadInteger(const View& object, const char* key, std::optional<Integer>& value) {
    return IntegerOf(object.Member(key), value);
}

// The read of a value by its type, for the declaration lists.
template <typename View>
bool ReadValue(const View& object, const char* key, std::optional<std::string>& value) {
    return ReadText(object, key, value);
}
template <typename View>
bool ReadValue(const View& object, const char* key, std::optional<double>& value) {
    return ReadNumber(object, key, value);
}
template <typename View, std::integral Integer>
requires(!std::same_as<Integer, bool>) bool ReadValue(const View& object, const char* key,
                                                      std::optional<Integer>& value) {
    return ReadInteger(object, key, value);
}
template <typename View>
bool ReadValue(const View& object, const char* key, std::optional<bool>& value) {
    return ReadBool(object, key, value);
}
// "0x" and hexadecimal digits, as the writer gives a mask.
template <typename View>
bool ReadValue(const View& object, const char* key, std::optional<BitMask>& value) {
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
template <typename View>
bool ReadBlockList(const View& object, const char* key, std::vector<int>& blocks) {
    const View json = object.Member(key);
    if (json.IsMissing()) return true;
    if (!json.IsArray()) return false;
    bool whole = true;
    json.ForEachElement([&](const View& block) {
        if (!whole) return;
        if (!block.IsNumber() || block.Number() != std::floor(block.Number()) || std::abs(block.Number()) >= 1e9) {
            whole = false;
            return;
        }
        blocks.push_back(static_cast<int>(block.Number()));
    });
    return whole;
}

// A health reading: null or missing when it was never made.
template <typename View>
bool ReadHealth(const View& object, const char* key, std::optional<GpuHealth>& health) {
    const View json = object.Member(key);
    if (json.IsNull() || json.IsMissing()) return true;
    if (!json.IsObject()) return false;
    GpuHealth read;
    bool whole = true;
#define VELORIA_HEALTH_READ(type, member, name) whole = whole && ReadValue(json, name, read.member);
    VELORIA_GPU_HEALTH_VALUES(VELORIA_HEALTH_READ)
#undef VELORIA_HEALTH_READ
    if (whole) health = read;
    return whole;
}

// What the management library told of the device; a result written before
// it was read has none.
template <typename View>
bool ReadGpu(const View& json, std::optional<GpuRecord>& gpu) {
    const View object = json.Member(key::Gpu);
    if (object.IsNull() || object.IsMissing()) return true;
    if (!object.IsObject()) return false;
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

// A file of a newer major version may mean its keys otherwise: not read. A
// file without a version was written before the layout had one.
template <typename View>
std::string VersionProblem(const View& json) {
    const View version = json.Member(key::SchemaVersion);
    if (version.IsMissing()) return "";
    const std::string text = version.IsText() ? version.Text() : "";
    const std::optional<int> major = version.IsText() ? SchemaMajor(text) : std::nullopt;
    if (!major)
        return "has no version this program knows: " + Quoted(key::SchemaVersion) + " is not \"<major>.<minor>\"";
    if (*major > ResultSchemaMajor) {
        return "has schema version " + text + ", newer than this program reads (" + std::to_string(ResultSchemaMajor) +
               ".x); read it with a newer veloria";
    }
    return "";
}

}  // namespace json_reads
