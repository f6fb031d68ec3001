// The folder a run writes its files into: made ready before the run, and
// held by one run at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The file whose lock marks a folder as taken by a run.
inline constexpr const char* OutputLockFileName = ".veloria.lock";

// Creates the folder if missing and checks that a file can be made in it,
// by making one and removing it. False with the folder and the system's
// reason, as "cannot write into <folder>: Read-only file system".
bool PrepareOutputFolder(const std::filesystem::path& folder, std::string& error);

// A run's hold on its output folder, so that two runs do not write the
// same files: an exclusive lock on the lock file in the folder, which the
// system drops when the process ends, however it ends. Each object opens
// the file itself, so a second object in the same process is refused too.
class OutputFolderLock {
public:
    // The lock, or nothing with "another run is writing into <folder>" or
    // the system's reason the lock file could not be opened.
    static std::optional<OutputFolderLock> Acquire(const std::filesystem::path& folder, std::string& error);

    OutputFolderLock(OutputFolderLock&& other) noexcept;
    OutputFolderLock& operator=(OutputFolderLock&& other) noexcept;
    OutputFolderLock(const OutputFolderLock&) = delete;
    OutputFolderLock& operator=(const OutputFolderLock&) = delete;
    // Releases the lock; the lock file stays, as removing it could let a
    // third run lock a file that no longer has the name.
    ~OutputFolderLock();

private:
    explicit OutputFolderLock(int descriptor) : mDescriptor(descriptor) {}
    int mDescriptor = -1;
};
