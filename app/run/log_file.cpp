#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "run_constants.h"

LogFile::LogFile(const std::filesystem::path& folder) : mPath(folder / LogFileName) {
    mDescriptor = open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (mDescriptor < 0) mError = "cannot write " + mPath.string() + ": " + std::system_category().message(errno);
}

LogFile::~LogFile() {
    if (mDescriptor >= 0) close(mDescriptor);
}

bool LogFile::Append(std::string_view line) {
    std::string text(line);
    text += '\n';
    const std::lock_guard lock(mMutex);
    if (!mError.empty()) return false;
    // Unbuffered: what write() took survives the process.
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = write(mDescriptor, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            mError = "cannot write " + mPath.string() + ": " + std::system_category().message(errno);
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string LogFile::Error() const {
    const std::lock_guard lock(mMutex);
    return mError;
}
