// libFuzzer target for the PTX reader: any input must be read or refused,
// never crash, hang or grow without bound, and what it returns must be sound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ptx_reader.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<softgpu::PtxModule> module = softgpu::ReadPtx(text, &error);
    if (!module) {
        Check(error.rfind("line ", 0) == 0);
        return 0;
    }
    Check(module->versionMajor >= 1 && !module->target.empty());
    Check(module->addressSize == 32 || module->addressSize == 64);
    for (const softgpu::PtxEntry& entry : module->entries) {
        Check(!entry.name.empty() && entry.registers >= 0 && entry.registers <= 255 && entry.maxThreadsPerBlock >= 0);
        for (const softgpu::PtxParameter& parameter : entry.parameters) {
            Check(parameter.size > 0 && parameter.align > 0 && (parameter.align & (parameter.align - 1)) == 0);
        }
    }
    for (const softgpu::PtxGlobal& global : module->globals) {
        Check(global.size > 0 && global.initializer.size() <= global.size);
        Check(global.align > 0 && (global.align & (global.align - 1)) == 0);
    }
    return 0;
}
