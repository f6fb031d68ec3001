#include "output_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

std::string Reason(int code) { return std::system_category().message(code); }

// Closes the descriptor unless released.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : mDescriptor(descriptor) {}
    ~Descriptor() {
        if (mDescriptor >= 0) close(mDescriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mDescriptor; }
    int Release() { return std::exchange(mDescriptor, -1); }

private:
    int mDescriptor;
};

// Another run's lock file, opened to test or share its lock: read-only, so
// that a folder the user cannot write is still seen; never through a link,
// and never anything but a regular file. -1 where there is none to use.
int OpenExistingLock(const fs::path& file) {
    Descriptor descriptor(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (descriptor.Get() < 0 || fstat(descriptor.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return descriptor.Release();
}

// Whether a run holds the folder itself: the exclusive lock a run takes on
// its own folder, not the shared ones it takes around it.
bool HeldByARun(const fs::path& folder) {
    const Descriptor descriptor(OpenExistingLock(folder / OutputLockFileName));
    return descriptor.Get() >= 0 && flock(descriptor.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The first folder inside this one, at any depth, that a run holds, among
// the first NestedRunSearchLimit folders; links to folders are not
// followed.
std::optional<fs::path> RunInside(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    int folders = 0;
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (walk->is_symlink(error) || !walk->is_directory(error)) continue;
        if (HeldByARun(walk->path())) return walk->path();
        if (++folders >= NestedRunSearchLimit) break;
    }
    return std::nullopt;
}

std::string Refused(const fs::path& folder) { return "another run is writing into " + folder.string(); }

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

bool PrepareInnerFolder(const fs::path& folder, std::string& error) {
    // The folder that holds it may be writable by others: what stands at
    // the name is looked at, never followed.
    struct stat status {};
    if (lstat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        error = RefusalText(folder, status.st_mode, "write into");
        return false;
    }
    if (!PrepareOutputFolder(folder, error)) return false;
    RemoveLeftoverTemporaryFiles(folder);
    return true;
}

std::optional<OutputFolderLock> OutputFolderLock::Acquire(const fs::path& folder, std::string& error) {
    const fs::path path = folder / OutputLockFileName;
    OutputFolderLock lock;
    // Made without following a link: planted, it could make a file anywhere.
    lock.mDescriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat status {};
    if (lock.mDescriptor < 0) {
        const int code = errno;
        error = code == ELOOP && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)
                    ? RefusalText(path, status.st_mode, "open")
                    : "cannot open " + path.string() + ": " + Reason(code);
        return std::nullopt;
    }
    if (fstat(lock.mDescriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = RefusalText(path, status.st_mode, "open");
        return std::nullopt;
    }
    if (flock(lock.mDescriptor, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code != EWOULDBLOCK) {
            error = "cannot lock " + path.string() + ": " + Reason(code);
            return std::nullopt;
        }
        // Shared holds alone are runs inside this folder: the one found is
        // named, else the folder.
        const std::optional<fs::path> inside =
            flock(lock.mDescriptor, LOCK_SH | LOCK_NB) == 0 ? RunInside(folder) : std::nullopt;
        error = Refused(inside.value_or(folder));
        return std::nullopt;
    }
    // Each of two runs, one inside the other, takes its own lock before it
    // looks for the other's: at least the later one sees the earlier.
    std::error_code resolved;
    fs::path real = fs::canonical(folder, resolved);
    if (resolved) real = fs::absolute(folder);
    for (fs::path around = real.parent_path(); !around.empty(); around = around.parent_path()) {
        const int descriptor = OpenExistingLock(around / OutputLockFileName);
        if (descriptor >= 0) {
            lock.mEnclosing.push_back(descriptor);
            if (flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
                error = Refused(around);
                return std::nullopt;
            }
        }
        if (around == around.root_path()) break;
    }
    if (const std::optional<fs::path> inside = RunInside(folder)) {
        error = Refused(*inside);
        return std::nullopt;
    }
    RemoveLeftoverTemporaryFiles(folder);
    return lock;
}

OutputFolderLock::OutputFolderLock(OutputFolderLock&& other) noexcept
    : mDescriptor(std::exchange(other.mDescriptor, -1)), mEnclosing(std::exchange(other.mEnclosing, {})) {}

OutputFolderLock& OutputFolderLock::operator=(OutputFolderLock&& other) noexcept {
    if (this != &other) {
        Release();
        mDescriptor = std::exchange(other.mDescriptor, -1);
        mEnclosing = std::exchange(other.mEnclosing, {});
    }
    return *this;
}

// Closing the only descriptor of its open file drops the lock.
void OutputFolderLock::Release() {
    if (mDescriptor >= 0) close(mDescriptor);
    mDescriptor = -1;
    for (const int descriptor : mEnclosing) close(descriptor);
    mEnclosing.clear();
}

OutputFolderLock::~OutputFolderLock() { Release(); }
