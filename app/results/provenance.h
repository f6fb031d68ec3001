// Where a result came from: the program's version and the commit it was
// built from, the host, the time, and a file's SHA-256, as the result files
// name them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// "0.05".
std::string ProgramVersion();
// The short commit hash, with "-modified" when the sources differed from it,
// or "unknown" for a build outside a git checkout.
std::string ProgramCommit();
// The host's name, as the system gives it.
std::string HostName();
// Now in UTC, ISO 8601 to the millisecond: "2026-12-17T10:30:00.123Z".
std::string UtcNow();
// The file's SHA-256 in lowercase hexadecimal; missing when it cannot be read.
std::optional<std::string> FileSha256(const std::filesystem::path& path);
