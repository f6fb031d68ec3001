/*
 * Turns a module image into PTX text. ImageText tells the kinds apart by their first four bytes:
 * plain text is copied, a wrapper is followed to the data it points at, a fat binary is searched,
 * and ELF machine code is refused. FatBinaryText walks the entries, picks the PTX that best suits
 * the device and unpacks it with LZ4 or Zstandard where its flags say so. On failure the text is
 * left as it was, and the log receives the reason. A size of 0 means the length is unknown, so
 * only the sizes in the headers bound the reading.
 */
#include "fatbinary.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace softgpu::ptx {
namespace {

// The magic numbers are compared with four bytes read in the host's order, so their values are
// those of a little-endian host: the bytes 7f 45 4c 46 read as 0x464c457f.
constexpr std::uint32_t ElfMagic = 0x464c457f;        // "\x7fELF"
constexpr std::uint32_t FatBinaryMagic = 0xba55ed50;  // the fat binary's data
constexpr std::uint32_t WrapperMagic = 0x466243b1;    // the wrapper that points at it
// One GiB. Limiting each size read from the image keeps the 64-bit sums of offsets from wrapping
// and bounds what the decoders allocate.
constexpr std::uint64_t MaxBytes = std::uint64_t{1} << 30;

// The fat binary's layout, as the vendor's tools write it.
constexpr std::size_t HeaderSizeAt = 6, FatSizeAt = 8;
// Byte offsets from the start of an entry, not of the fat binary.
constexpr std::size_t EntryKindAt = 0, EntryHeaderSizeAt = 4, EntryPayloadSizeAt = 8, EntryCompressedSizeAt = 0x10,
                      EntryArchitectureAt = 0x1c, EntryFlagsAt = 0x28, EntryUncompressedSizeAt = 0x38;
constexpr std::size_t EntryMinimumHeader = 0x40;
constexpr std::uint16_t KindPtx = 1;
constexpr std::uint64_t FlagLz4 = 0x2000, FlagZstd = 0x8000;

template <typename T>
T Read(const unsigned char* at) {
    // Copied with memcpy because a field may lie at an address not aligned for T.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// An LZ4 block: sequences of literals and back-references.
bool DecodeLz4(const unsigned char* in, std::size_t size, std::vector<char>& out, std::size_t expected) {
    out.clear();
    out.reserve(expected);
    std::size_t i = 0;
    // A half-byte of 15 means that more bytes follow, each added until one is not 255: 15, 255, 10
    // gives 280. Giving up beyond expected keeps a long run of 255 from growing the sum without
    // limit.
    auto length = [&](std::size_t base) -> std::optional<std::size_t> {
        std::size_t n = base;
        if (base != 15) return n;
        for (;;) {
            if (i >= size) return std::nullopt;
            const unsigned char more = in[i++];
            n += more;
            if (n > expected) return std::nullopt;
            if (more != 255) return n;
        }
    };
    while (i < size) {
        const unsigned char token = in[i++];
        const auto literals = length(token >> 4);
        // Literals must fit both the input left and the output still expected.
        if (!literals || *literals > size - i || out.size() + *literals > expected) return false;
        out.insert(out.end(), in + i, in + i + *literals);
        i += *literals;
        if (i == size) break;  // the last sequence has literals only
        if (size - i < 2) return false;
        // How far back from the end of the output the match starts. Zero, or more than has been
        // written, refers to nothing and is rejected below.
        const std::size_t offset = Read<std::uint16_t>(in + i);
        i += 2;
        const auto match = length(token & 15);
        if (!match || offset == 0 || offset > out.size() || out.size() + *match + 4 > expected) return false;
        // The stored match length is 4 less than the real one. Bytes are copied one by one because
        // a match may overlap its own output: offset 1 after "a" repeats that "a".
        for (std::size_t k = 0; k < *match + 4; ++k) out.push_back(out[out.size() - offset]);
    }
    return out.size() == expected;
}

// Zstandard frames through the system's library, loaded when first needed.
bool DecodeZstd(const unsigned char* in, std::size_t size, std::vector<char>& out, std::size_t expected) {
    using Decompress = std::size_t (*)(void*, std::size_t, const void*, std::size_t);
    using IsError = unsigned (*)(std::size_t);
    // Being static, the lookup happens once per process. A failure is remembered too, and the
    // library is never closed.
    static void* const library = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const auto decompress = reinterpret_cast<Decompress>(dlsym(library, "ZSTD_decompress"));
    const auto isError = reinterpret_cast<IsError>(dlsym(library, "ZSTD_isError"));
    if (decompress == nullptr || isError == nullptr) return false;
    out.resize(expected);
    const std::size_t got = decompress(out.data(), out.size(), in, size);
    return !isError(got) && got == expected;
}

// size: the bytes there are, 0 when not known.
CUresult FatBinaryText(const unsigned char* data, std::size_t size, int computeCapability, std::string* text,
                       std::string* log) {
    if (size != 0 && size < 16) {
        *log = "truncated fat binary";
        return CUDA_ERROR_INVALID_IMAGE;
    }
    const std::size_t headerSize = Read<std::uint16_t>(data + HeaderSizeAt);
    const std::uint64_t fatSize = Read<std::uint64_t>(data + FatSizeAt);
    if (headerSize < 16 || fatSize > MaxBytes || (size != 0 && headerSize + fatSize > size)) {
        *log = "malformed fat binary header";
        return CUDA_ERROR_INVALID_IMAGE;
    }
    const unsigned char* best = nullptr;
    unsigned bestArchitecture = 0;
    bool anyPtx = false;
    // An entry is read only if its smallest header fits in the stated size. The check that
    // entryHeader is at least that minimum also guarantees that each step moves forward.
    for (std::uint64_t at = headerSize; at + EntryMinimumHeader <= headerSize + fatSize;) {
        const unsigned char* entry = data + at;
        const std::uint32_t entryHeader = Read<std::uint32_t>(entry + EntryHeaderSizeAt);
        const std::uint64_t payload = Read<std::uint64_t>(entry + EntryPayloadSizeAt);
        if (entryHeader < EntryMinimumHeader || payload > MaxBytes) {
            *log = "malformed fat binary entry";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        const unsigned architecture = Read<std::uint32_t>(entry + EntryArchitectureAt);
        if (Read<std::uint16_t>(entry + EntryKindAt) == KindPtx) {
            anyPtx = true;
            // The newest PTX the device can compile.
            if (static_cast<int>(architecture) <= computeCapability &&
                (best == nullptr || architecture > bestArchitecture)) {
                // For capability 75 and entries for 52, 70 and 80 this settles on 70. Among
                // entries of equal architecture the first is kept.
                best = entry;
                bestArchitecture = architecture;
            }
        }
        at += entryHeader + payload;
    }
    if (best == nullptr) {
        *log = anyPtx ? "the fat binary's PTX is for a newer architecture than the device's"
                      : "the fat binary holds machine code only, which the software device cannot run";
        return CUDA_ERROR_NO_BINARY_FOR_GPU;
    }
    // The header's length comes from the entry itself, since it may be longer than the minimum.
    const unsigned char* payload = best + Read<std::uint32_t>(best + EntryHeaderSizeAt);
    const std::uint64_t payloadSize = Read<std::uint64_t>(best + EntryPayloadSizeAt);
    const std::uint64_t flags = Read<std::uint64_t>(best + EntryFlagsAt);
    const std::uint64_t compressed = Read<std::uint32_t>(best + EntryCompressedSizeAt);
    const std::uint64_t uncompressed = Read<std::uint64_t>(best + EntryUncompressedSizeAt);
    if (flags & (FlagLz4 | FlagZstd)) {
        std::vector<char> out;
        // The compressed data may be shorter than the payload but not longer.
        if (compressed > payloadSize || uncompressed > MaxBytes) {
            *log = "malformed compressed PTX";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        // Zstandard is chosen if both flags are set. Either decoder must produce exactly the
        // uncompressed size.
        const bool ok = flags & FlagZstd ? DecodeZstd(payload, compressed, out, uncompressed)
                                         : DecodeLz4(payload, compressed, out, uncompressed);
        if (!ok) {
            *log = flags & FlagZstd ? "the fat binary's PTX is compressed with Zstandard, which needs libzstd.so.1"
                                    : "the fat binary's compressed PTX does not decode";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        // The text ends at the first zero byte, or at the end of the data if there is none.
        text->assign(out.data(), strnlen(out.data(), out.size()));
    } else {
        const char* begin = reinterpret_cast<const char*>(payload);
        text->assign(begin, strnlen(begin, payloadSize));
    }
    return CUDA_SUCCESS;
}

}  // namespace

CUresult ImageText(const void* image, std::size_t size, int computeCapability, std::string* text, std::string* log) {
    const auto* bytes = static_cast<const unsigned char*>(image);
    // Every magic number has four bytes that are not zero; shorter text is text.
    const bool known = size != 0;
    // A known size below 4 is settled before any byte is read, and strnlen stops at a terminator,
    // so short text is not read past its end. After this test four bytes can be read as a magic
    // number.
    if ((known && size < 4) || strnlen(reinterpret_cast<const char*>(bytes), 4) < 4) {
        text->assign(reinterpret_cast<const char*>(bytes), known ? strnlen(reinterpret_cast<const char*>(bytes), size)
                                                                 : std::strlen(reinterpret_cast<const char*>(bytes)));
        return CUDA_SUCCESS;
    }
    const std::uint32_t magic = Read<std::uint32_t>(bytes);
    if (magic == WrapperMagic) {
        // The pointer to the data sits at byte 8, so with 8-byte pointers the wrapper needs 16
        // bytes.
        if (known && size < 16) {
            *log = "truncated fat binary wrapper";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        const auto* data = Read<const unsigned char*>(bytes + 8);
        if (data == nullptr || Read<std::uint32_t>(data) != FatBinaryMagic) {
            *log = "the fat binary wrapper points at no fat binary";
            return CUDA_ERROR_INVALID_IMAGE;
        }
        // The size given describes the wrapper, not the data it points at, so the data's length is
        // passed as unknown.
        return FatBinaryText(data, 0, computeCapability, text, log);
    }
    if (magic == FatBinaryMagic) return FatBinaryText(bytes, size, computeCapability, text, log);
    if (magic == ElfMagic) {
        *log = "machine code cannot run on the software device";
        return CUDA_ERROR_NO_BINARY_FOR_GPU;
    }
    // With a known size the text needs no terminator; with an unknown one it must end in a zero
    // byte.
    text->assign(reinterpret_cast<const char*>(bytes), known ? strnlen(reinterpret_cast<const char*>(bytes), size)
                                                             : std::strlen(reinterpret_cast<const char*>(bytes)));
    return CUDA_SUCCESS;
}

}  // namespace softgpu::ptx
