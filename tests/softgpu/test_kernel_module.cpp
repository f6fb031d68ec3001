#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
    ASSERT_EQ(module->entries.size(), 1u);
    const softgpu::PtxEntry& entry = module->entries[0];
    EXPECT_EQ(entry.name, "BenchMarkDRAMKernel");
    ASSERT_EQ(entry.parameters.size(), 2u);
    EXPECT_EQ(entry.parameters[0].size, 8u);  // the block's device address
    EXPECT_EQ(entry.parameters[1].size, 4u);  // its count of 16-byte elements
    EXPECT_EQ(entry.sharedBytes, 0u);
    EXPECT_EQ(entry.localBytes, 0u);
    EXPECT_EQ(entry.maxThreadsPerBlock, 0);
    EXPECT_TRUE(module->globals.empty());
}

// The vendor's assembler, where installed, compiles the kernel for GPUs of
// several generations, as a driver does when it loads the module.
class KernelModuleAssembles : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelModuleAssembles, ForGpu) {
    if (!std::filesystem::exists(kAssembler)) GTEST_SKIP() << "no " << kAssembler;
    const std::string command = kAssembler.string() + " -arch=" + GetParam() + " -o /dev/null '" + kKernelFile + "' 2>&1";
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
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
