// Replays the fuzz corpus through the reader in every test run, so inputs
// that once broke it keep being read (or refused) without a fuzzer at hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
        } else {
            EXPECT_EQ(error.rfind("line ", 0), 0u) << item.path() << ": " << error;
        }
    }
    EXPECT_GT(files, 0) << corpus;
    EXPECT_GT(read, 0) << "the corpus should hold valid modules as well";
}

}  // namespace
