// libFuzzer target for the PTX reader and the interpreter's decoder: any input must be read or refused,
// never crash, hang or grow without bound, and what it returns must be sound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ptx/program.h"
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
    // What was read, the interpreter decodes or refuses with a reason.
    const auto programs = softgpu::ptx::Decode(
        text, *module, [](std::string_view) -> std::optional<std::uint64_t> { return 0x10000; }, &error);
    if (!programs) {
        Check(error.rfind("line ", 0) == 0);
        return 0;
    }
    for (const auto& [name, program] : *programs) {
        for (const softgpu::ptx::Op& op : program->ops) {
            for (const std::uint32_t r : {op.d, op.a, op.b, op.c, op.e, op.guard})
                Check(r == softgpu::ptx::NoRegister || r < program->registers);
            if (op.kind == softgpu::ptx::OpKind::Branch)
                Check(static_cast<std::size_t>(op.offset) < program->ops.size());
        }
    }
    return 0;
}
