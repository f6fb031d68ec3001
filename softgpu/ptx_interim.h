// Interim PTX reading with the agreed interface, until the full reader lands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softgpu {

struct PtxParameter {
    std::string name;
    std::size_t size = 0;
    std::size_t align = 0;
};

struct PtxEntry {
    std::string name;
    std::vector<PtxParameter> parameters;
    std::size_t sharedBytes = 0;
    std::size_t localBytes = 0;
    int registers = 0;
    int maxThreadsPerBlock = 0;  // 0 = no .maxntid
};

struct PtxGlobal {
    std::string name;
    std::size_t size = 0;
    std::size_t align = 0;
    std::vector<unsigned char> initializer;  // empty = zero
};

struct PtxModule {
    int versionMajor = 0, versionMinor = 0;
    std::string target;
    int addressSize = 0;
    std::vector<PtxEntry> entries;
    std::vector<PtxGlobal> globals;
};

std::optional<PtxModule> ReadPtx(std::string_view text, std::string* error = nullptr);

}  // namespace softgpu
