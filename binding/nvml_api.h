// The management library (NVML) loaded at run time, as the driver is: its
// entry points resolved by name from the one list, and the library
// initialised. It is optional, so loading reports why it failed instead of
// ending the program.
#pragma once

#include <string>

#include "nvml_types.h"

namespace nvml {

inline constexpr const char* DefaultLibrary = "libnvidia-ml.so.1";
// Asks for no management library at all.
inline constexpr const char* NoLibrary = "none";

// One slot per entry of the list; nullptr for a function the library lacks.
// An older name stands in for a newer one that the library does not export.
struct EntryPoints {
#define NVML_ENTRY(name, params) nvmlReturn_t(*name) params = nullptr;
#include "nvml_entry_points.def"
    const char* (*nvmlErrorString)(nvmlReturn_t result) = nullptr;
};

class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    // Loads the library by name or path and initialises it; on failure
    // leaves nothing loaded and says why in words.
    bool Load(const std::string& library, std::string& why);
    // Shuts the library down and unloads it.
    void Unload();

    bool Loaded() const { return mHandle != nullptr; }
    const std::string& Path() const { return mPath; }
    const EntryPoints& Api() const { return mApi; }
    // The library's own text for a result, or its number where it has none.
    std::string ResultText(nvmlReturn_t result) const;

private:
    void* mHandle = nullptr;
    std::string mPath;
    EntryPoints mApi;
};

}  // namespace nvml
