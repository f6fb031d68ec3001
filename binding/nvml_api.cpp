/*
 * Loads the management library, fills a table of its functions and initialises it, undoing each
 * step on failure. Load builds the table in a local copy and stores it with the handle only once
 * initialisation succeeds, so a set handle means a library that Unload must shut down.
 */
#include "nvml_api.h"

#include <dlfcn.h>

namespace nvml {

namespace {

template <typename Function>
void Resolve(void* handle, Function& slot, const char* name) {
    // The first name found wins. The newer names are resolved first, so an alias fills only a slot
    // that is still empty.
    if (slot != nullptr) return;
    // dlsym gives an object pointer; the library exports the function under it.
    slot = reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

Library::~Library() { Unload(); }

bool Library::Load(const std::string& library, std::string& why) {
    // An object holds one library at a time, so a failed load also loses the previous one.
    Unload();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        why = "cannot load " + library + (error != nullptr ? ": " + std::string(error) : std::string());
        return false;
    }
    EntryPoints api;
#define NVML_ENTRY(name, params) Resolve(handle, api.name, #name);
#include "nvml_entry_points.def"
    // Older libraries export only the older names.
#define NVML_ALIAS(name, target) Resolve(handle, api.target, #name);
#include "nvml_entry_points.def"
    Resolve(handle, api.nvmlErrorString, "nvmlErrorString");
    if (api.nvmlInit_v2 == nullptr || api.nvmlShutdown == nullptr) {
        why = library + " is not the management library: it lacks nvmlInit";
        dlclose(handle);
        return false;
    }
    if (const nvmlReturn_t result = api.nvmlInit_v2(); result != Success) {
        // ResultText reads mApi, so the table is lent to it while the library is still mapped,
        // then cleared before dlclose leaves its pointers dangling.
        mApi = api;
        why = "nvmlInit failed: " + ResultText(result);
        mApi = {};
        dlclose(handle);
        return false;
    }
    mHandle = handle;
    mPath = library;
    mApi = api;
    return true;
}

void Library::Unload() {
    if (mHandle == nullptr) return;
    // Must come before dlclose, which may unmap the function.
    mApi.nvmlShutdown();
    dlclose(mHandle);
    mHandle = nullptr;
    mApi = {};
    mPath.clear();
}

std::string Library::ResultText(nvmlReturn_t result) const {
    // Works with nothing loaded too: the slot is then null and the number alone is returned.
    const char* text = mApi.nvmlErrorString != nullptr ? mApi.nvmlErrorString(result) : nullptr;
    std::string number = "NVML result " + std::to_string(result);
    return text != nullptr && *text != '\0' ? std::string(text) + " (" + number + ")" : number;
}

}  // namespace nvml
