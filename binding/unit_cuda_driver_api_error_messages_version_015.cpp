#include "unit_cuda_driver_api_error_messages_version_015.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "unit_cuda_driver_api_version_015.h"

namespace cudadriver {

namespace {

struct ResultCodeText {
    int code;
    std::string_view name;
    std::string_view description;
};

constexpr ResultCodeText ResultCodeTexts[] = {
#define CUDA_RESULT_CODE(name, value, description) {value, #name, description},
#include "cuda_driver_result_codes.def"
};
constexpr int ResultCodeCount = static_cast<int>(std::size(ResultCodeTexts));
static_assert(ResultCodeCount == 45);

// A run of consecutive codes and where it starts in the text tables.
struct CodeGroup {
    int firstCode = 0;
    int count = 0;
    int position = 0;
};

constexpr int CountGroups() {
    int groups = 0;
    for (int i = 0; i < ResultCodeCount; ++i) {
        if (i == 0 || ResultCodeTexts[i].code != ResultCodeTexts[i - 1].code + 1) ++groups;
    }
    return groups;
}

// The groups are derived from the code list, which must be strictly rising.
constexpr auto MakeGroups() {
    std::array<CodeGroup, CountGroups()> groups{};
    int g = -1;
    for (int i = 0; i < ResultCodeCount; ++i) {
        if (i == 0 || ResultCodeTexts[i].code != ResultCodeTexts[i - 1].code + 1) {
            groups[++g] = {ResultCodeTexts[i].code, 0, i};
        }
        ++groups[g].count;
    }
    return groups;
}

constexpr auto CodeGroups = MakeGroups();
static_assert(CodeGroups.size() == 12);

constexpr bool CodesRise() {
    for (int i = 1; i < ResultCodeCount; ++i) {
        if (ResultCodeTexts[i].code <= ResultCodeTexts[i - 1].code) return false;
    }
    return true;
}
static_assert(CodesRise());

constexpr std::string_view UndefinedName = "CUDA_ERROR_UNDEFINED";
constexpr std::string_view UndefinedDescription =
    "The api call returned a new api error code unknown to this software.";

const ResultCodeText* Find(CUresult code) {
    const int key = static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFFFu);
    for (const CodeGroup& group : CodeGroups) {
        if (key >= group.firstCode && key < group.firstCode + group.count) {
            return &ResultCodeTexts[group.position + (key - group.firstCode)];
        }
    }
    return nullptr;
}

// The loaded driver's own name and description of a code, where it offers
// them and names the code otherwise than the table does (a code the table
// lacks, or one whose meaning changed since the table was written).
// Copied once and kept, so that they outlive the driver library.
const std::pair<std::string, std::string>* DriverTexts(CUresult code, const ResultCodeText* table) {
    if (cuGetErrorName == nullptr || cuGetErrorString == nullptr) return nullptr;
    static std::mutex lock;
    static std::map<CUresult, std::pair<std::string, std::string>> kept;
    const std::lock_guard guard(lock);
    if (const auto found = kept.find(code); found != kept.end()) return &found->second;
    const char* name = nullptr;
    const char* description = nullptr;
    if (cuGetErrorName(code, &name) != CUDA_SUCCESS || name == nullptr) return nullptr;
    if (table != nullptr && table->name == name) return nullptr;
    if (cuGetErrorString(code, &description) != CUDA_SUCCESS || description == nullptr) return nullptr;
    return &kept.emplace(code, std::pair{std::string(name), std::string(description)}).first->second;
}

}  // namespace

std::string_view CudaErrorToString(CUresult ParaCode) {
    const ResultCodeText* text = Find(ParaCode);
    if (const auto* driver = DriverTexts(ParaCode, text)) return driver->first;
    return text ? text->name : UndefinedName;
}

std::string_view CudaErrorToDescription(CUresult ParaCode) {
    const ResultCodeText* text = Find(ParaCode);
    if (const auto* driver = DriverTexts(ParaCode, text)) return driver->second;
    return text ? text->description : UndefinedDescription;
}

}  // namespace cudadriver
