// The folder that holds the running executable, where the kernel module file
// and the software device are built beside it; empty when it cannot be told.
#pragma once

#include <filesystem>
#include <system_error>

inline std::filesystem::path ExecutableDirectory() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}
