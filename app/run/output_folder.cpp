#include "output_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::string Reason(int code) { return std::system_category().message(code); }

}  // namespace

bool PrepareOutputFolder(const fs::path& folder, std::string& error) {
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
        error = "cannot create " + folder.string() + ": " + created.message();
        return false;
    }
    // Permissions alone do not tell (root passes them; a read-only mount
    // does not): only making a file does.
    std::string probe = (folder / ".veloria-probe-XXXXXX").string();
    const int descriptor = mkstemp(probe.data());
    if (descriptor < 0) {
        error = "cannot write into " + folder.string() + ": " + Reason(errno);
        return false;
    }
    close(descriptor);
    if (unlink(probe.c_str()) != 0) {
        error = "cannot remove " + probe + ": " + Reason(errno);
        return false;
    }
    return true;
}

std::optional<OutputFolderLock> OutputFolderLock::Acquire(const fs::path& folder, std::string& error) {
    const fs::path path = folder / OutputLockFileName;
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        error = "cannot open " + path.string() + ": " + Reason(errno);
        return std::nullopt;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        close(descriptor);
        error = code == EWOULDBLOCK ? "another run is writing into " + folder.string()
                                    : "cannot lock " + path.string() + ": " + Reason(code);
        return std::nullopt;
    }
    return OutputFolderLock(descriptor);
}

OutputFolderLock::OutputFolderLock(OutputFolderLock&& other) noexcept
    : mDescriptor(std::exchange(other.mDescriptor, -1)) {}

OutputFolderLock& OutputFolderLock::operator=(OutputFolderLock&& other) noexcept {
    if (this != &other) {
        if (mDescriptor >= 0) close(mDescriptor);
        mDescriptor = std::exchange(other.mDescriptor, -1);
    }
    return *this;
}

// Closing the only descriptor of its open file drops the lock.
OutputFolderLock::~OutputFolderLock() {
    if (mDescriptor >= 0) close(mDescriptor);
}
