#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "run_constants.h"
#include "whole_file.h"

namespace {

// Held lines past this many bytes are written before the next flush.
constexpr std::size_t ChunkBytes = 65536;

std::string CannotWrite(const std::filesystem::path& path, int code) {
    return "cannot write " + path.string() + ": " + std::system_category().message(code);
}

}  // namespace

LogFile::LogFile(const std::filesystem::path& folder) : mPath(folder / LogFileName) {
    // Never through a link planted in its place, and never held up by a
    // pipe planted there: emptied only once it is known to be a file.
    mDescriptor = open(mPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat status {};
    if (mDescriptor < 0) {
        const int code = errno;
        // A pipe without a reader fails to open as a link does: both are
        // told for what they are.
        const bool planted = lstat(mPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
        mError = planted ? RefusalText(mPath, status.st_mode, "write") : CannotWrite(mPath, code);
    } else if (fstat(mDescriptor, &status) != 0) {
        mError = CannotWrite(mPath, errno);
    } else if (!S_ISREG(status.st_mode)) {
        mError = RefusalText(mPath, status.st_mode, "write");
    } else if (ftruncate(mDescriptor, 0) != 0) {
        mError = CannotWrite(mPath, errno);
    }
    if (!mError.empty() && mDescriptor >= 0) {
        close(mDescriptor);
        mDescriptor = -1;
    }
}

LogFile::~LogFile() {
    if (mDescriptor < 0) return;
    Flush();
    close(mDescriptor);
}

bool LogFile::Append(std::string_view line) {
    const std::lock_guard lock(mMutex);
    if (!mError.empty()) return false;
    mHeld += line;
    mHeld += '\n';
    // A block of many lines (a check's findings) is not held whole.
    return mHeld.size() < ChunkBytes || WriteHeld();
}

bool LogFile::Flush() {
    const std::lock_guard lock(mMutex);
    return WriteHeld();
}

bool LogFile::WriteHeld() {
    if (!mError.empty()) return false;
    // Unbuffered from here on: what write() took survives the process.
    std::string_view rest = mHeld;
    while (!rest.empty()) {
        const ssize_t written = write(mDescriptor, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            mError = CannotWrite(mPath, errno);
            mHeld.clear();
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    mHeld.clear();
    return true;
}

bool LogFile::Finish() {
    const std::lock_guard lock(mMutex);
    if (WriteHeld() && fsync(mDescriptor) != 0) mError = CannotWrite(mPath, errno);
    return mError.empty();
}

std::string LogFile::Error() const {
    const std::lock_guard lock(mMutex);
    return mError;
}
