// Host implementations of kernels, found by entry name.
#pragma once

#include <functional>
#include <string_view>

#include "interpreted_launch.h"

namespace softgpu {

// Checks a launch and turns it into the work that runs it; 0 or a code.
using KernelPrepare = CUresult (*)(const KernelLaunch& launch, std::function<void()>& work);
KernelPrepare FindKernel(std::string_view entryName);

}  // namespace softgpu
