// Replays the fuzz corpus through the reader and the interpreter's decoder in
// every test run, so inputs that once broke them keep being read (or refused)
// without a fuzzer at hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ptx/program.h"
#include "ptx_reader.h"

namespace {

TEST(PtxReaderCorpus, EveryFileIsReadOrRefusedWithAReason) {
    const std::filesystem::path corpus = std::filesystem::path(VELORIA_SOURCE_DIR) / "tests/softgpu/ptx_corpus";
    int files = 0, read = 0;
    for (const auto& item : std::filesystem::directory_iterator(corpus)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        const std::optional<softgpu::PtxModule> module = softgpu::ReadPtx(text.str(), &error);
        ++files;
        if (module) {
            ++read;
            for (const softgpu::PtxGlobal& global : module->globals) {
                EXPECT_LE(global.initializer.size(), global.size) << item.path();
            }
            // The interpreter decodes what was read, or refuses it with a reason.
            const auto programs = softgpu::ptx::Decode(
                text.str(), *module, [](std::string_view) -> std::optional<std::uint64_t> { return 0x10000; }, &error);
            if (programs) {
                for (const auto& [name, program] : *programs) {
                    EXPECT_FALSE(program->ops.empty()) << item.path();
                    for (const softgpu::ptx::Op& op : program->ops) {
                        for (const std::uint32_t r : {op.d, op.a, op.b, op.c, op.e}) {
                            EXPECT_TRUE(r == softgpu::ptx::NoRegister || r < program->registers) << item.path();
                        }
                        if (op.kind == softgpu::ptx::OpKind::Branch) {
                            EXPECT_LT(static_cast<std::size_t>(op.offset), program->ops.size()) << item.path();
                        }
                    }
                }
            } else {
                EXPECT_EQ(error.rfind("line ", 0), 0u) << item.path() << ": " << error;
            }
        } else {
            EXPECT_EQ(error.rfind("line ", 0), 0u) << item.path() << ": " << error;
        }
    }
    EXPECT_GT(files, 0) << corpus;
    EXPECT_GT(read, 0) << "the corpus should hold valid modules as well";
}

}  // namespace
