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
#include <ostream>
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
    // The benchmark kernel and the memory check's three, with their parameter
    // sizes: the block's device address, its count of 16-byte elements, the
    // pattern's kind, seed and invert flag, the inversion's direction, the
    // result address.
    const struct {
        const char* name;
        std::vector<std::size_t> parameters;
    } expected[] = {
        {"BenchMarkDRAMKernel", {8, 4}},
        {"FillPatternKernel", {8, 4, 4, 8, 4}},
        {"CheckPatternKernel", {8, 4, 4, 8, 4, 8}},
        {"InvertPatternKernel", {8, 4, 4, 8, 4, 4, 8}},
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

// The machine code the vendor's assembler makes of a kernel: the bytes of
// the kernel's .text section in the cubin, empty when there is none.
std::string KernelMachineCode(const std::string& cubin, const std::string& kernel) {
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
        if (name == ".text." + kernel) return cubin.substr(section.sh_offset, section.sh_size);
    }
    return {};
}

// Where the assembler is installed: for each GPU generation, each kernel's
// machine code holds exactly the global loads and stores it is written with,
// the loads all 128 bits wide, and no call (the 64-bit division routine of
// the benchmark kernel's predecessor): the benchmark kernel one load (and the
// 32-bit store that keeps it), the fill one 128-bit store, the check its load
// and the second read of a differing element, the inversion those and one
// 128-bit store. Instructions are 16 bytes from sm_75 on:
// the opcode in the low 12 bits, a global access's width in bits 9 to 11 of
// the upper half (6 for 128 bits).
struct MachineCodeCase {
    const char* gpu;
    const char* kernel;
    int loads, wideStores, narrowStores;
};

std::ostream& operator<<(std::ostream& out, const MachineCodeCase& c) { return out << c.kernel << " " << c.gpu; }

std::vector<MachineCodeCase> MachineCodeCases() {
    const struct {
        const char* kernel;
        int loads, wideStores, narrowStores;
    } kernels[] = {
        {"BenchMarkDRAMKernel", 1, 0, 1},
        {"FillPatternKernel", 0, 1, 0},
        {"CheckPatternKernel", 2, 0, 0},
        {"InvertPatternKernel", 2, 1, 0},
    };
    std::vector<MachineCodeCase> cases;
    for (const char* gpu : {"sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120"})
        for (const auto& k : kernels) cases.push_back({gpu, k.kernel, k.loads, k.wideStores, k.narrowStores});
    return cases;
}

class KernelMachineCodeAccesses : public ::testing::TestWithParam<MachineCodeCase> {};

TEST_P(KernelMachineCodeAccesses, With128Bits) {
    if (!std::filesystem::exists(kAssembler)) GTEST_SKIP() << "no " << kAssembler;
    const MachineCodeCase& c = GetParam();
    const std::filesystem::path cubin =
        std::filesystem::temp_directory_path() /
        ("veloria-kernel-" + std::to_string(getpid()) + "-" + c.kernel + "-" + c.gpu + ".cubin");
    const std::string command =
        kAssembler.string() + " -arch=" + c.gpu + " -o '" + cubin.string() + "' '" + kKernelFile + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string code = KernelMachineCode(ReadFile(cubin.string()), c.kernel);
    std::filesystem::remove(cubin);
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(code.size() % 16, 0u);
    int loads = 0, narrowLoads = 0, wideStores = 0, narrowStores = 0, calls = 0;
    for (std::size_t at = 0; at < code.size(); at += 16) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, code.data() + at, 8);
        std::memcpy(&high, code.data() + at + 8, 8);
        const unsigned opcode = low & 0xfff;
        const bool load = opcode == 0x981 || opcode == 0x381;   // LDG
        const bool store = opcode == 0x986 || opcode == 0x386;  // STG
        const bool wide = ((high >> 9) & 7) == 6;
        loads += load;
        narrowLoads += load && !wide;
        wideStores += store && wide;
        narrowStores += store && !wide;
        calls += opcode == 0x944;  // CALL
    }
    EXPECT_EQ(loads, c.loads);
    EXPECT_EQ(narrowLoads, 0);
    EXPECT_EQ(wideStores, c.wideStores);
    EXPECT_EQ(narrowStores, c.narrowStores);
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Generations, KernelMachineCodeAccesses, ::testing::ValuesIn(MachineCodeCases()),
                         [](const auto& test) { return std::string(test.param.kernel) + "_" + test.param.gpu; });

}  // namespace
