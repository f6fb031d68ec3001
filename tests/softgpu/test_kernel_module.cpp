#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ptx_reader.h"

namespace {

const std::string kKernelFile = std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx";
const std::filesystem::path kAssembler = "/usr/local/cuda/bin/ptxas";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KernelModule, DefinesTheBenchmarkKernelForA64BitProcess) {
    const std::string text = ReadFile(kKernelFile);
    ASSERT_FALSE(text.empty()) << kKernelFile;
    std::string error;
    const std::optional<softgpu::PtxModule> module = softgpu::ReadPtx(text, &error);
    ASSERT_TRUE(module.has_value()) << error;
    EXPECT_EQ(module->addressSize, 64);
    // The oldest ISA and target that the kernel needs, so old drivers load it.
    EXPECT_EQ(module->versionMajor, 2);
    EXPECT_EQ(module->versionMinor, 3);
    EXPECT_EQ(module->target, "sm_20");
    // The benchmark kernel and the two memory checks, with their parameter
    // sizes: the block's device address, its count of 16-byte elements, the
    // pattern's complement flag, the check's result address.
    const struct {
        const char* name;
        std::vector<std::size_t> parameters;
    } expected[] = {
        {"BenchMarkDRAMKernel", {8, 4}},
        {"FillMemoryKernel", {8, 4, 4}},
        {"CheckMemoryKernel", {8, 4, 4, 8}},
    };
    ASSERT_EQ(module->entries.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const softgpu::PtxEntry& entry = module->entries[i];
        EXPECT_EQ(entry.name, expected[i].name);
        std::vector<std::size_t> sizes;
        for (const auto& parameter : entry.parameters) sizes.push_back(parameter.size);
        EXPECT_EQ(sizes, expected[i].parameters) << entry.name;
        EXPECT_EQ(entry.sharedBytes, 0u);
        EXPECT_EQ(entry.localBytes, 0u);
        EXPECT_EQ(entry.maxThreadsPerBlock, 0);
    }
    EXPECT_TRUE(module->globals.empty());
}

// The vendor's assembler, where installed, compiles the kernel for GPUs of
// several generations, as a driver does when it loads the module.
class KernelModuleAssembles : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelModuleAssembles, ForGpu) {
    if (!std::filesystem::exists(kAssembler)) GTEST_SKIP() << "no " << kAssembler;
    const std::string command =
        kAssembler.string() + " -arch=" + GetParam() + " -o /dev/null '" + kKernelFile + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) output += buffer.data();
    const int status = pclose(pipe.release());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");  // no warnings either
}

INSTANTIATE_TEST_SUITE_P(Generations, KernelModuleAssembles,
                         ::testing::Values("sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120"),
                         [](const auto& test) { return std::string(test.param); });

// The machine code the vendor's assembler makes of the kernel: the bytes of
// the kernel's .text section in the cubin, empty when there is none.
std::string KernelMachineCode(const std::string& cubin) {
    if (cubin.size() < sizeof(Elf64_Ehdr)) return {};
    Elf64_Ehdr header;
    std::memcpy(&header, cubin.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return {};
    if (header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > cubin.size()) return {};
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), cubin.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    if (header.e_shstrndx >= sections.size()) return {};
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= names.sh_size || section.sh_offset + section.sh_size > cubin.size()) continue;
        const char* name = cubin.data() + names.sh_offset + section.sh_name;
        if (std::string(name) == ".text.BenchMarkDRAMKernel") return cubin.substr(section.sh_offset, section.sh_size);
    }
    return {};
}

// Where the assembler is installed: for each GPU generation, the kernel's
// machine code holds exactly one global load, 128 bits wide, and no call (the
// 64-bit division routine of the kernel it replaced). Instructions are 16
// bytes from sm_75 on: the opcode in the low 12 bits, a global load's width
// in bits 9 to 11 of the upper half (6 for 128 bits).
class KernelMachineCodeLoads : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelMachineCodeLoads, OnceWith128Bits) {
    if (!std::filesystem::exists(kAssembler)) GTEST_SKIP() << "no " << kAssembler;
    const std::filesystem::path cubin = std::filesystem::temp_directory_path() /
                                        ("veloria-kernel-" + std::to_string(getpid()) + "-" + GetParam() + ".cubin");
    const std::string command =
        kAssembler.string() + " -arch=" + GetParam() + " -o '" + cubin.string() + "' '" + kKernelFile + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string code = KernelMachineCode(ReadFile(cubin.string()));
    std::filesystem::remove(cubin);
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(code.size() % 16, 0u);
    int loads = 0, wideLoads = 0, calls = 0;
    for (std::size_t at = 0; at < code.size(); at += 16) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, code.data() + at, 8);
        std::memcpy(&high, code.data() + at + 8, 8);
        const unsigned opcode = low & 0xfff;
        if (opcode == 0x981 || opcode == 0x381) {  // LDG
            ++loads;
            wideLoads += ((high >> 9) & 7) == 6;
        }
        calls += opcode == 0x944;  // CALL
    }
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(wideLoads, 1);
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Generations, KernelMachineCodeLoads,
                         ::testing::Values("sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
