/*
 * Resizes a host block by freeing it before allocating, so old and new never coexist and no
 * contents carry over.
 */
#include "unit_THostMemory_version_022.h"

#include <string>

#include "exceptions.h"

void THostMemory::SetSize(std::int64_t ParaSize) {
    if (ParaSize < 0) throw Exception("THostMemory.SetSize: negative size " + std::to_string(ParaSize) + ".");
    if (mSize != 0) {
        mHandle.reset();
        mSize = 0;
    }
    if (ParaSize == 0) return;
    mHandle = std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(ParaSize));
    // Set last, so a throwing allocation leaves size 0.
    mSize = ParaSize;
}
