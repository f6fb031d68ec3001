// Small PTX modules of the tests' own, loaded from memory or from a file.
#pragma once

#include <string>

// The benchmark entry (which the software device can run), an entry without
// parameters that the device cannot run, and a global variable of 16 bytes.
inline const char* const SmallModulePtx = R"(
.version 2.3
.target sm_20
.address_size 64

.global .align 16 .b8 Table[16];

.visible .entry BenchMarkDRAMKernel(
	.param .u64 block,
	.param .u32 count
)
{
	ret;
}

.visible .entry Nothing()
{
	ret;
}
)";

inline std::string KernelModulePath() { return std::string(VELORIA_SOURCE_DIR) + "/kernels/QelKernelV3.ptx"; }
