#include "whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RandomCharacters = 6;

std::string Reason(int code) { return std::system_category().message(code); }

// Closes the descriptor and removes the temporary file unless released.
// The file is locked for as long as it exists under its name (lockHolder
// keeps the lock past the checked close), so that a cleaner can tell a live
// writer's file from a killed one's.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (descriptor >= 0) close(descriptor);
        if (!path.empty()) unlink(path.c_str());
        if (lockHolder >= 0) close(lockHolder);
    }
    // The system's reason when closing failed (a network filesystem may
    // tell of a lost write only then).
    int Close() {
        const int result = close(descriptor);
        descriptor = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }
    int descriptor = -1;
    int lockHolder = -1;
    fs::path path;
};

// Whether the descriptor's file is still the one at the path.
bool StillAt(int descriptor, const fs::path& path) {
    struct stat opened {
    }, named{};
    return fstat(descriptor, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Removes a temporary file unless its writer is alive: only a killed
// writer's file can be locked here.
void RemoveIfAbandoned(const fs::path& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return;
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
        StillAt(descriptor, path)) {
        unlink(path.c_str());
    }
    close(descriptor);
}

// Made with O_EXCL and O_NOFOLLOW: a name planted in the meantime, link or
// file, is never opened, only passed over for another.
int CreateTemporary(const fs::path& target, TemporaryFile& file) {
    std::random_device seed;
    std::minstd_rand random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, NameCharacters.size() - 1);
    const std::string stem = "." + target.filename().string() + std::string(TemporaryFileMark);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (std::size_t i = 0; i < RandomCharacters; ++i) name += NameCharacters[pick(random)];
        const fs::path path = target.parent_path() / name;
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) return errno;
        if (descriptor < 0) continue;
        // A cleaner may have taken the file between its making and its
        // lock: then it is gone, and another name is made.
        if (flock(descriptor, LOCK_EX) != 0 || !StillAt(descriptor, path)) {
            close(descriptor);
            continue;
        }
        file.descriptor = descriptor;
        file.lockHolder = dup(descriptor);
        if (file.lockHolder < 0) return errno;
        file.path = path;
        return 0;
    }
    return EEXIST;
}

// Short writes go on from where they stopped; the first failure is the
// system's reason (a full disk, a file too large, an I/O error).
int WriteAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // A regular file takes at least one byte or says why not; never spin.
        if (written == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

std::string RefusalText(const fs::path& path, mode_t type, std::string_view verb) {
    return "refusing to " + std::string(verb) + " " + path.string() + ": " +
           (S_ISLNK(type) ? "it is a symbolic link" : "it is not a regular file");
}

bool WriteWholeFile(const fs::path& path, std::string_view bytes, std::string& error) {
    return WriteWholeFileInPieces(
        path, [bytes](const PieceWriter& write) { return write(bytes); }, error);
}

bool WriteWholeFileInPieces(const fs::path& path, const std::function<bool(const PieceWriter&)>& pieces,
                            std::string& error) {
    const auto fail = [&error, &path](int code) {
        error = "cannot write " + path.string() + ": " + Reason(code);
        return false;
    };
    // The rename would replace a link rather than follow it; refusing it
    // tells the user that something was planted where a file belongs.
    struct stat old {};
    const bool replacing = lstat(path.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) return fail(errno);
    if (replacing && S_ISDIR(old.st_mode)) return fail(EISDIR);
    if (replacing && !S_ISREG(old.st_mode)) {
        error = RefusalText(path, old.st_mode, "write");
        return false;
    }
    // What an earlier writer of this file, killed, left beside it.
    RemoveLeftoverTemporaryFiles(path.parent_path(), path.filename().string());
    TemporaryFile file;
    if (const int code = CreateTemporary(path, file); code != 0) return fail(code);
    if (replacing && fchmod(file.descriptor, old.st_mode & 07777) != 0) return fail(errno);
    int writeError = 0;
    const PieceWriter write = [&file, &writeError](std::string_view piece) {
        writeError = WriteAll(file.descriptor, piece);
        return writeError == 0;
    };
    if (!pieces(write)) return fail(writeError != 0 ? writeError : EIO);
    // On disk before the name points at it, so that a crash of the machine
    // does not leave an empty file in the old one's place.
    if (fsync(file.descriptor) != 0) return fail(errno);
    if (const int code = file.Close(); code != 0) return fail(code);
    // Checked again just before: a link planted while the file was written.
    if (lstat(path.c_str(), &old) == 0 && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) {
        error = RefusalText(path, old.st_mode, "write");
        return false;
    }
    if (rename(file.path.c_str(), path.c_str()) != 0) return fail(errno);
    file.path.clear();
    return true;
}

bool IsTemporaryFileName(std::string_view name) {
    const std::size_t mark = name.rfind(TemporaryFileMark);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) return false;
    const std::string_view random = name.substr(mark + TemporaryFileMark.size());
    return random.size() == RandomCharacters && random.find_first_not_of(NameCharacters) == std::string_view::npos;
}

void RemoveLeftoverTemporaryFiles(const fs::path& folder, std::string_view of) {
    const std::string stem = of.empty() ? std::string() : "." + std::string(of) + std::string(TemporaryFileMark);
    std::error_code error;
    const fs::path at = folder.empty() ? fs::path(".") : folder;
    for (fs::directory_iterator entry(at, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (IsTemporaryFileName(name) && name.starts_with(stem)) RemoveIfAbandoned(entry->path());
    }
}
