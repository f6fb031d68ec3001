// Small PTX modules of the tests' own, loaded from memory or from a file.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string KernelModulePath() { return std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx"; }

// The shipped benchmark entry as its file has it (the software device checks
// every launch of it against the entry's own code).
inline std::string ShippedKernelEntry() {
    std::ifstream file(KernelModulePath());
    std::ostringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const std::size_t entry = all.find(".visible .entry BenchMarkDRAMKernel");
    return entry == std::string::npos ? std::string() : all.substr(entry);
}

// The benchmark entry, an entry without parameters and a global variable of
// 16 bytes.
inline const std::string SmallModuleText = std::string(R"(
.version 2.3
.target sm_20
.address_size 64

.global .align 16 .b8 Table[16];

)") + ShippedKernelEntry() + R"(
.visible .entry Nothing()
{
	ret;
}
)";
inline const char* const SmallModulePtx = SmallModuleText.c_str();
