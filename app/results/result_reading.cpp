/*
 * Loads a result file's bytes, parses them into a JSON object and takes typed values out of it.
 * Trouble is told as a reason worded to follow the file's name, and an empty reason means success.
 * ReadJsonObject runs ReadFileBytes and then ParseJsonObject, stopping at the first reason. The
 * readers that take a QJsonObject wrap it in a QtJsonView and leave the rules to json_reads, while
 * NegativeValue checks a block after it has been read.
 */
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

// On success the file is the first size bytes of the buffer, followed by padding zero bytes. The
// buffer may be longer, so callers go by size and not by bytes.size(). After a reason, neither
// holds anything to use.
std::string ReadFileBytes(const fs::path& path, std::size_t padding, std::string& bytes, std::size_t& size) {
    std::error_code error;
    const std::uintmax_t length = fs::file_size(path, error);
    if (error) return "cannot be read: " + error.message();
    if (length > LargestFile) return "is too large for a result file (" + std::to_string(length) + " bytes)";
    size = static_cast<std::size_t>(length);
    // Grown only: a buffer kept from file to file is not cleared each time.
    if (bytes.size() < size + padding) bytes.resize(size + padding);
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    // The length was taken before the file was opened, so it may have changed since. A shorter
    // file fails the read, and a longer one still has a byte to peek at; both are refused rather
    // than parsed in part.
    if (!file || file.gcount() != static_cast<std::streamsize>(size) ||
        file.peek() != std::ifstream::traits_type::eof())
        return "cannot be read";
    if (size == 0) return "is empty";
    // A reused buffer can hold an earlier file's bytes past the end. With 100 bytes read after a
    // file of 500 and a padding of 64, bytes 100 to 163 are cleared and the older ones after them
    // stay.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(size), padding, '\0');
    return "";
}

JsonFile ParseJsonObject(std::string_view bytes) {
    QJsonParseError parseError{};
    // fromRawData does not copy the text, so the bytes must stay in place and unchanged while the
    // parser runs.
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return {{},
                "is not valid JSON (" + parseError.errorString().toStdString() + " at byte " +
                    std::to_string(parseError.offset) + ")"};
    }
    // Text that parses but has an array at its top ends here, with a reason of its own.
    if (!document.isObject()) return {{}, "is not a JSON object"};
    return {document.object(), ""};
}

JsonFile ReadJsonObject(const fs::path& path) {
    std::string bytes;
    std::size_t size = 0;
    const std::string reason = ReadFileBytes(path, 0, bytes, size);
    if (!reason.empty()) return {{}, reason};
    return ParseJsonObject(std::string_view(bytes.data(), size));
}

// Like the readers below, this hands on the answer of json_reads unchanged; a change of rule
// belongs there, not in a wrapper.
bool ReadText(const QJsonObject& object, const char* key, std::optional<std::string>& value) {
    return json_reads::ReadText(QtJsonView(object), key, value);
}
bool ReadNumber(const QJsonObject& object, const char* key, std::optional<double>& value) {
    return json_reads::ReadNumber(QtJsonView(object), key, value);
}
bool ReadBool(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    return json_reads::ReadBool(QtJsonView(object), key, value);
}
// The type of the optional passed picks the ReadValue overload, so changing a member's type also
// changes the rule it is read by.
bool ReadValue(const QJsonObject& object, const char* key, std::optional<double>& value) {
    return json_reads::ReadValue(QtJsonView(object), key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<std::int64_t>& value) {
    return json_reads::ReadValue(QtJsonView(object), key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<bool>& value) {
    return json_reads::ReadValue(QtJsonView(object), key, value);
}
bool ReadValue(const QJsonObject& object, const char* key, std::optional<BitMask>& value) {
    return json_reads::ReadValue(QtJsonView(object), key, value);
}
bool ReadBlockList(const QJsonObject& object, const char* key, std::vector<int>& blocks) {
    return json_reads::ReadBlockList(QtJsonView(object), key, blocks);
}
bool ReadHealth(const QJsonObject& object, const char* key, std::optional<GpuHealth>& health) {
    return json_reads::ReadHealth(QtJsonView(object), key, health);
}
bool ReadGpu(const QJsonObject& json, std::optional<GpuRecord>& gpu) {
    return json_reads::ReadGpu(QtJsonView(json), gpu);
}

std::string VersionProblem(const QJsonObject& json) { return json_reads::VersionProblem(QtJsonView(json)); }

// The key of a block value below zero that no run writes so (a bandwidth,
// a count, a clock), or null. An overhead is a difference, and a
// temperature may be below zero.
const char* NegativeValue(const BlockRecord& block) {
    const auto negative = [](const auto& value) {
        // Flags and masks have no sign, so they are settled at compile time and never compared
        // with zero. A missing number is not negative either.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<bool>> ||
                      std::is_same_v<std::decay_t<decltype(value)>, std::optional<BitMask>>) {
            return false;
        } else {
            return value && *value < 0;
        }
    };
    // Held as string views so that find compares the text and not the pointers. The names must
    // match those in the block list: if one were renamed only there, a fair reading of -5 degrees
    // would be reported.
    const std::string_view signedValues[] = {"overhead_bytes", "temperature_highest_celsius"};
#define VELORIA_NEGATIVE_VALUE(type, member, name)                                                     \
    if (negative(block.member) &&                                                                      \
        std::find(std::begin(signedValues), std::end(signedValues), name) == std::end(signedValues)) { \
        return name;                                                                                   \
    }
    // Expands to one test per block value, in the list's order, so the first offending key is the
    // one returned.
    VELORIA_BLOCK_VALUES(VELORIA_NEGATIVE_VALUE)
#undef VELORIA_NEGATIVE_VALUE
    return nullptr;
}
