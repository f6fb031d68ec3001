// The management library as a file: what it exports, and how it finds the
// device. A program that loads the driver and the management library from
// their folders, in either order and with RTLD_LOCAL, finds one device in the
// process and the same state through both; one that loads only the
// management library finds the device behind it.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The names of the functions and objects that a 64-bit shared library
// defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::set<std::string> names;
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) return names;
    std::memcpy(&header, bytes.data(), sizeof header);
    auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t k = 1; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, bytes.data() + symbols.sh_offset + k * sizeof symbol, sizeof symbol);
            const int type = ELF64_ST_TYPE(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_OBJECT)) continue;
            names.insert(bytes.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST(NvmlLibraries, TheManagementLibraryExportsExactlyItsEntryPoints) {
    std::set<std::string> expected = {"nvmlErrorString"};
#define NVML_ENTRY(name, params) expected.insert(#name);
#define NVML_ALIAS(name, target) expected.insert(#name);
#include "nvml_entry_points.def"
    EXPECT_EQ(DefinedDynamicSymbols(VELORIA_SOFTGPU_NVML_PATH), expected);
}

struct ClientRun {
    int status = -1;
    std::string output;
};

ClientRun RunClient(const std::string& order, const std::string& environment) {
    const std::string command = "env -u LD_LIBRARY_PATH " + environment + " " + VELORIA_NVML_CLIENT + " " + order +
                                " " + VELORIA_SOFTGPU_DRIVER_DIR + " " + VELORIA_SOFTGPU_NVML_DIR + " 2>&1";
    ClientRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(NvmlLibraries, DriverAndManagementLibraryShareOneDeviceInEitherOrder) {
    for (const char* order : {"driver-first", "nvml-first"}) {
        const ClientRun run = RunClient(order, "");
        EXPECT_EQ(run.status, 0) << order << "\n" << run.output;
        EXPECT_EQ(run.output, "ok\n") << order;
    }
}

TEST(NvmlLibraries, TheManagementLibraryAloneBringsTheDevice) {
    const ClientRun run = RunClient("nvml-only", "VELORIA_SOFTGPU_DEVICE_COUNT=3");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
