// The growable, index-checked lists of owned framework objects (a device's
// contexts, modules and memory blocks, a module's kernels, the device
// management's devices), written once. The list carries its own count, so the
// count and the array can never disagree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"

// Where an indexed access reports a bad index: the operation that names it in
// the message, the count's field name, the source unit and the two lines.
struct IndexCheckSite {
    const char* operation;  // "TCudaDriverModule.GetKernel"
    const char* countName;  // "mKernelCount"
    const char* unit;
    int lowerLine;
    int upperLine;
};

// Where writing a negative count is refused: the writing operation, its
// parameter's name, the source unit and the line.
struct CountCheckSite {
    const char* operation;  // "TCudaDriverModule.SetKernelCount"
    const char* parameterName;
    const char* unit;
    int line;
};

// 0 <= index first, then index < count; each failure is an assertion failure
// whose message names the operation, the index and, for the upper check, the count.
inline void CheckIndex(const IndexCheckSite& site, int index, int count) {
    const std::string prefix = std::string(site.operation) + ": ParaIndex(" + std::to_string(index) + ")";
    if (index < 0) throw AssertionFailure(prefix + " >= 0", site.unit, site.lowerLine);
    if (index >= count) {
        throw AssertionFailure(prefix + " < " + site.countName + "(" + std::to_string(count) + ")", site.unit,
                               site.upperLine);
    }
}

// Counts are never negative: writing one is a caller's error, refused before
// anything changes.
inline void CheckCount(const CountCheckSite& site, int count) {
    if (count < 0) {
        throw AssertionFailure(
            std::string(site.operation) + ": " + site.parameterName + "(" + std::to_string(count) + ") >= 0", site.unit,
            site.line);
    }
}

template <typename T>
class OwnedList {
public:
    OwnedList(const IndexCheckSite& indexSite, const CountCheckSite& countSite)
        : mIndexSite(indexSite), mCountSite(countSite) {}
    ~OwnedList() { Clear(); }
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;

    int Count() const { return static_cast<int>(mItems.size()); }

    // Grows with fresh objects at the new indices, or frees the surplus from
    // the last index downward; the objects below the new count stay in place.
    void SetCount(int count) {
        CheckCount(mCountSite, count);
        while (Count() > count) mItems.pop_back();
        if (Count() < count) mItems.reserve(count);
        while (Count() < count) mItems.push_back(std::make_unique<T>());
    }

    // Frees every object from index 0 upward and empties the list.
    void Clear() {
        for (auto& item : mItems) item.reset();
        mItems.clear();
    }

    // The element itself, after the index checks.
    T& At(int index) const {
        CheckIndex(mIndexSite, index, Count());
        return *mItems[index];
    }

private:
    IndexCheckSite mIndexSite;
    CountCheckSite mCountSite;
    std::vector<std::unique_ptr<T>> mItems;
};
