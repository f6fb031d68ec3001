// One block of ordinary host memory of a chosen size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class THostMemory {
public:
    THostMemory() = default;
    THostMemory(const THostMemory&) = delete;
    THostMemory& operator=(const THostMemory&) = delete;
    virtual ~THostMemory() = default;

    // Start of the block; nil while Size is 0.
    void* Handle() const { return mHandle.get(); }
    std::int64_t Size() const { return mSize; }
    // Releases the block and obtains a new one of ParaSize bytes (none for 0).
    // The new block's contents are undefined. A negative size raises Exception
    // and changes nothing; an exhausted heap raises std::bad_alloc and leaves
    // the object empty.
    void SetSize(std::int64_t ParaSize);

private:
    std::unique_ptr<std::byte[]> mHandle;
    std::int64_t mSize = 0;
};
