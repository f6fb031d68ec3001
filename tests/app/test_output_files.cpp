// What a run leaves in its output folder whenever it stops: whole files,
// the log up to its last line, and a folder that only one run writes into.
// Failures that root cannot override come from a child process whose files
// may not grow, and from places that are not folders.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "app_test_support.h"
#include "log_file.h"
#include "output_folder.h"
#include "result_files.h"
#include "run_constants.h"

namespace {

namespace fs = std::filesystem;

std::string Reason(int code) { return std::strerror(code); }

bool WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    return static_cast<bool>(out << text);
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The child's end of a pipe, and the parent's.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        for (int end : ends) {
            if (end >= 0) close(end);
        }
    }
    void CloseEnd(int which) {
        close(ends[which]);
        ends[which] = -1;
    }
    void Send(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t sent = write(ends[1], text.data() + at, text.size() - at);
            if (sent <= 0) return;
            at += static_cast<std::size_t>(sent);
        }
    }
    // Everything until the other end closes, or up to count bytes.
    std::string Receive(std::size_t count = std::string::npos) {
        std::string text;
        char buffer[256];
        while (text.size() < count) {
            const ssize_t got = read(ends[0], buffer, std::min(sizeof buffer, count - text.size()));
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
};

// Runs the work in a child process whose files may not grow past limit
// bytes: a write beyond fails with EFBIG instead of killing the child, for
// root as for anyone. The text the work returned.
std::string InChildWithFileSizeLimit(rlim_t limit, const std::function<std::string()>& work) {
    Pipe channel;
    const pid_t child = fork();
    if (child == 0) {
        channel.CloseEnd(0);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(1);
        channel.Send(work());
        _exit(0);
    }
    channel.CloseEnd(1);
    std::string text = channel.Receive();
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

class OutputFilesTest : public ::testing::Test {
protected:
    app_test::ScratchDirectory scratch;
    const fs::path folder = scratch.Path();
};

// --- WriteTextFile -------------------------------------------------------

TEST_F(OutputFilesTest, WriteTextFileReplacesTheWholeFileAndLeavesNothingElse) {
    const fs::path path = folder / JsonFileName;
    std::string error;
    ASSERT_TRUE(WriteTextFile(path, std::string(100000, 'a'), error)) << error;
    ASSERT_TRUE(WriteTextFile(path, "short\n", error)) << error;
    EXPECT_EQ(app_test::ReadText(path), "short\n");
    EXPECT_EQ(Names(folder), std::vector<std::string>{JsonFileName});
    EXPECT_EQ(error, "");
    // Readable by others as a plain new file would be, not private as a
    // temporary one.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// A file smaller than any buffer fails as a large one does: a full disk
// must not leave an empty file in place of the old one, reported written.
TEST_F(OutputFilesTest, AWriteFailingPartWayLeavesThePreviousFileAndGivesTheReason) {
    const struct {
        rlim_t limit;
        std::size_t size;
    } cases[] = {{4096, 1 << 20}, {4096, 8000}, {16, 100}, {0, 1}};
    const fs::path path = folder / CsvFileName;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes beyond " + std::to_string(c.limit));
        std::string error;
        ASSERT_TRUE(WriteTextFile(path, "previous\n", error)) << error;
        const std::string childError = InChildWithFileSizeLimit(c.limit, [&path, &c] {
            std::string reason;
            return WriteTextFile(path, std::string(c.size, 'x'), reason) ? "written" : reason;
        });
        EXPECT_EQ(childError, "cannot write " + path.string() + ": " + Reason(EFBIG));
        EXPECT_EQ(app_test::ReadText(path), "previous\n");
        EXPECT_EQ(Names(folder), std::vector<std::string>{CsvFileName});
    }
}

TEST_F(OutputFilesTest, WriteTextFileNamesTheFileAndTheReasonItCannotBeMade) {
    const struct {
        fs::path path;
        int reason;
    } cases[] = {
        {folder / "missing" / JsonFileName, ENOENT},
        // Under a file.
        {folder / LogFileName / JsonFileName, ENOTDIR},
    };
    ASSERT_TRUE(WriteFile(folder / LogFileName, "a file"));
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(WriteTextFile(c.path, "text", error));
        EXPECT_EQ(error, "cannot write " + c.path.string() + ": " + Reason(c.reason));
    }
}

// --- PrepareOutputFolder -------------------------------------------------

TEST_F(OutputFilesTest, PrepareOutputFolderMakesMissingFoldersAndLeavesThemEmpty) {
    const fs::path nested = folder / "a" / "b";
    std::string error;
    ASSERT_TRUE(PrepareOutputFolder(nested, error)) << error;
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(Names(nested).empty());
    ASSERT_TRUE(PrepareOutputFolder(nested, error)) << error;  // as it is
    EXPECT_TRUE(Names(nested).empty());
    EXPECT_EQ(error, "");
}

TEST_F(OutputFilesTest, PrepareOutputFolderGivesTheSystemsReasonEvenForRoot) {
    const fs::path file = folder / "file";
    ASSERT_TRUE(WriteFile(file, "not a folder"));
    const fs::path locked = folder / "locked";
    fs::create_directory(locked);
    chmod(locked.c_str(), 0555);
    struct Case {
        fs::path folder;
        std::string error;
    };
    std::vector<Case> cases = {
        {file, "cannot create " + file.string() + ": " + Reason(ENOTDIR)},
        {file / "sub", "cannot create " + (file / "sub").string() + ": " + Reason(ENOTDIR)},
        // A folder where no file can be made, whoever asks.
        {"/proc", "cannot write into /proc: " + Reason(ENOENT)},
    };
    // Root may write where permissions say no; anyone else may not.
    if (geteuid() != 0) cases.push_back({locked, "cannot write into " + locked.string() + ": " + Reason(EACCES)});
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(PrepareOutputFolder(c.folder, error)) << c.folder;
        EXPECT_EQ(error, c.error);
    }
    chmod(locked.c_str(), 0755);
}

// --- OutputFolderLock ----------------------------------------------------

TEST_F(OutputFilesTest, ASecondLockOnTheFolderIsRefusedUntilTheFirstEnds) {
    std::string error;
    std::optional<OutputFolderLock> first = OutputFolderLock::Acquire(folder, error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(OutputFolderLock::Acquire(folder, error));
    EXPECT_EQ(error, "another run is writing into " + folder.string());

    // Moved, it still holds the folder.
    std::optional<OutputFolderLock> moved = std::move(first);
    first.reset();
    EXPECT_FALSE(OutputFolderLock::Acquire(folder, error));

    // Another folder is another lock.
    const fs::path other = folder / "other";
    fs::create_directory(other);
    EXPECT_TRUE(OutputFolderLock::Acquire(other, error)) << error;

    moved.reset();
    error.clear();
    EXPECT_TRUE(OutputFolderLock::Acquire(folder, error)) << error;
    EXPECT_EQ(error, "");
}

TEST_F(OutputFilesTest, ALockHeldByAnotherProcessEndsWhenItIsKilled) {
    Pipe channel;
    const pid_t child = fork();
    if (child == 0) {
        channel.CloseEnd(0);
        std::string error;
        const std::optional<OutputFolderLock> lock = OutputFolderLock::Acquire(folder, error);
        channel.Send(lock ? "L" : "N");
        for (;;) pause();
    }
    channel.CloseEnd(1);
    ASSERT_EQ(channel.Receive(1), "L");
    std::string error;
    EXPECT_FALSE(OutputFolderLock::Acquire(folder, error));
    EXPECT_EQ(error, "another run is writing into " + folder.string());

    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    error.clear();
    EXPECT_TRUE(OutputFolderLock::Acquire(folder, error)) << error;
}

TEST_F(OutputFilesTest, ALockOnAFolderThatCannotHoldItGivesTheReason) {
    const fs::path missing = folder / "missing";
    std::string error;
    EXPECT_FALSE(OutputFolderLock::Acquire(missing, error));
    EXPECT_EQ(error, "cannot open " + (missing / OutputLockFileName).string() + ": " + Reason(ENOENT));
}

// --- LogFile -------------------------------------------------------------

TEST_F(OutputFilesTest, TheLogStartsEmptyAndHoldsEachLineAsSoonAsItIsAppended) {
    ASSERT_TRUE(WriteFile(folder / LogFileName, "an earlier run's log\n"));
    LogFile log(folder);
    EXPECT_EQ(log.Path(), folder / LogFileName);
    EXPECT_EQ(app_test::ReadText(log.Path()), "");
    std::string expected;
    for (const char* line : {"Memory Blocks:3", "", "Bandwidth:12.5"}) {
        EXPECT_TRUE(log.Append(line));
        expected += std::string(line) + "\n";
        EXPECT_EQ(app_test::ReadText(log.Path()), expected);
    }
    EXPECT_EQ(log.Error(), "");
}

TEST_F(OutputFilesTest, TheLogTakesLinesFromAnotherThread) {
    {
        LogFile log(folder);
        std::thread worker([&log] {
            for (int i = 0; i < 100; ++i) log.Append("line " + std::to_string(i));
        });
        log.Append("from the first thread");
        worker.join();
        EXPECT_EQ(log.Error(), "");
    }
    const std::string text = app_test::ReadText(folder / LogFileName);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
    const std::size_t first = text.find("from the first thread\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(std::string(text).erase(first, std::strlen("from the first thread\n")), expected);
}

TEST_F(OutputFilesTest, AKilledRunLeavesTheLogUpToItsLastLine) {
    Pipe channel;
    const pid_t child = fork();
    if (child == 0) {
        channel.CloseEnd(0);
        LogFile log(folder);
        log.Append("first");
        log.Append("second");
        channel.Send("A");
        for (;;) pause();
    }
    channel.CloseEnd(1);
    ASSERT_EQ(channel.Receive(1), "A");
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(app_test::ReadText(folder / LogFileName), "first\nsecond\n");
}

TEST_F(OutputFilesTest, TheLogKeepsItsFirstFailure) {
    const fs::path path = folder / LogFileName;
    // Lines past the limit fail; the first failure is the one kept.
    const std::string childError = InChildWithFileSizeLimit(10, [this] {
        LogFile log(folder);
        std::string outcome;
        for (const char* line : {"12345", "67890", "more"}) outcome += log.Append(line) ? "+" : "-";
        return outcome + " " + log.Error();
    });
    EXPECT_EQ(childError, "+-- cannot write " + path.string() + ": " + Reason(EFBIG));
    EXPECT_EQ(app_test::ReadText(path).substr(0, 6), "12345\n");

    LogFile missing(folder / "missing");
    EXPECT_EQ(missing.Error(), "cannot write " + (folder / "missing" / LogFileName).string() + ": " + Reason(ENOENT));
    EXPECT_FALSE(missing.Append("line"));
}

}  // namespace
