// The folder a run writes its files into: made ready before the run, and
// held by one run at a time, with the folders inside it and around it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The file whose lock marks a folder as taken by a run.
inline constexpr const char* OutputLockFileName = ".veloria.lock";

// How many folders below its own, at any depth, a run looks through for
// runs inside it: an output folder holds few, and a vast tree (a home
// folder) is not searched for long.
inline constexpr int NestedRunSearchLimit = 20000;

// Creates the folder if missing and checks that a file can be made in it,
// by making one and removing it. False with the folder and the system's
// reason, as "cannot write into <folder>: Read-only file system".
bool PrepareOutputFolder(const std::filesystem::path& folder, std::string& error);

// A folder the run makes inside the folder it holds (device-<n>/): as
// PrepareOutputFolder, but a symbolic link or a file in its place is refused
// ("refusing to write into <folder>: it is a symbolic link"), and the
// temporary files a killed run left in it are removed.
bool PrepareInnerFolder(const std::filesystem::path& folder, std::string& error);

// A run's hold on its output folder, so that two runs do not write the
// same files: an exclusive lock on the lock file in the folder, and a shared
// one on the lock file of each enclosing folder that has one, which the
// system drops when the process ends, however it ends. A run is refused
// while another holds its folder or one around it, or while one holds a
// folder inside it (among the first NestedRunSearchLimit folders). Each object opens
// the files itself, so a second object in the same process is refused too.
class OutputFolderLock {
public:
    // The lock, or nothing with "another run is writing into <folder>" (the
    // folder that run holds), the refusal of a symbolic link or other
    // non-regular file in the lock file's place, or the system's reason the
    // lock file could not be opened. Once held, the temporary files a killed
    // run left in the folder are removed.
    static std::optional<OutputFolderLock> Acquire(const std::filesystem::path& folder, std::string& error);

    OutputFolderLock(OutputFolderLock&& other) noexcept;
    OutputFolderLock& operator=(OutputFolderLock&& other) noexcept;
    OutputFolderLock(const OutputFolderLock&) = delete;
    OutputFolderLock& operator=(const OutputFolderLock&) = delete;
    // Releases the locks; the lock files stay, as removing one could let a
    // third run lock a file that no longer has the name.
    ~OutputFolderLock();

private:
    OutputFolderLock() = default;
    void Release();
    int mDescriptor = -1;
    std::vector<int> mEnclosing;  // shared holds on the folders around it
};
