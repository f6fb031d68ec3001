// The run's log file, veloria.log, written in chunks as the run goes.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

// Lines are held and go to the system in chunks: at each Flush() (the run
// flushes at each block's end and wherever it may stop), and whenever the
// held lines grow past a chunk. A run killed at any moment leaves the log up
// to its last flush. A failed write does not stop the run: the first failure
// is kept for the end, and the lines after it are dropped.
//
// Made on one thread, it may be written from another (the run's worker);
// its calls take a lock, so they may also overlap.
class LogFile {
public:
    // Opens LogFileName in the folder, emptying it; Error() holds the reason
    // when it could not be opened, or the refusal of a symbolic link or of
    // anything else that is not a regular file in its place.
    explicit LogFile(const std::filesystem::path& folder);
    // Writes what is still held.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Holds the line and a newline; false once a write has failed.
    bool Append(std::string_view line);

    // Writes the lines held so far; false once any write has failed.
    bool Flush();

    // Flushes and syncs what was written: a lost write that the system
    // tells only now is a failure as any other. False once any write has
    // failed.
    bool Finish();

    // "cannot write <path>: <the system's reason>" for the first failure,
    // or empty while every line got written.
    std::string Error() const;

    const std::filesystem::path& Path() const { return mPath; }

private:
    // Under mMutex.
    bool WriteHeld();

    const std::filesystem::path mPath;
    mutable std::mutex mMutex;
    int mDescriptor = -1;
    std::string mHeld;
    std::string mError;
};
