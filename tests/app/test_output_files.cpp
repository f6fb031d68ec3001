// What a run leaves in its output folder whenever it stops: whole files,
// the log up to its last line, and a folder that only one run writes into.
// Failures that root cannot override come from a child process whose files
// may not grow, and from places that are not folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include "whole_file.h"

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

// --- WriteWholeFile ------------------------------------------------------

TEST_F(OutputFilesTest, WriteWholeFileReplacesTheWholeFileAndLeavesNothingElse) {
    const fs::path path = folder / JsonFileName;
    std::string error;
    ASSERT_TRUE(WriteWholeFile(path, std::string(100000, 'a'), error)) << error;
    ASSERT_TRUE(WriteWholeFile(path, "short\n", error)) << error;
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
        ASSERT_TRUE(WriteWholeFile(path, "previous\n", error)) << error;
        const std::string childError = InChildWithFileSizeLimit(c.limit, [&path, &c] {
            std::string reason;
            return WriteWholeFile(path, std::string(c.size, 'x'), reason) ? "written" : reason;
        });
        EXPECT_EQ(childError, "cannot write " + path.string() + ": " + Reason(EFBIG));
        EXPECT_EQ(app_test::ReadText(path), "previous\n");
        EXPECT_EQ(Names(folder), std::vector<std::string>{CsvFileName});
    }
}

// A file made piece by piece holds the pieces in order, or fails as a whole
// one does at the piece that cannot be written, which is the last asked for.
TEST_F(OutputFilesTest, AFileWrittenInPiecesIsWrittenWholeOrNotAtAll) {
    const fs::path path = folder / JsonFileName;
    std::string error;
    const auto pieces = [](int count, int& asked) {
        return [count, &asked](const PieceWriter& write) {
            for (asked = 1; asked <= count; ++asked) {
                if (!write(std::string(4000, static_cast<char>('a' + asked)))) return false;
            }
            return true;
        };
    };
    int asked = 0;
    ASSERT_TRUE(WriteWholeFileInPieces(path, pieces(3, asked), error)) << error;
    EXPECT_EQ(app_test::ReadText(path), std::string(4000, 'b') + std::string(4000, 'c') + std::string(4000, 'd'));

    const std::string childError = InChildWithFileSizeLimit(10000, [&path, &pieces] {
        std::string reason;
        int childAsked = 0;
        const bool written = WriteWholeFileInPieces(path, pieces(5, childAsked), reason);
        return (written ? "written" : reason) + " at " + std::to_string(childAsked);
    });
    EXPECT_EQ(childError, "cannot write " + path.string() + ": " + Reason(EFBIG) + " at 3");
    EXPECT_EQ(app_test::ReadText(path).size(), 12000u);
    EXPECT_EQ(Names(folder), std::vector<std::string>{JsonFileName});
}

TEST_F(OutputFilesTest, WriteWholeFileNamesTheFileAndTheReasonItCannotBeMade) {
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
        EXPECT_FALSE(WriteWholeFile(c.path, "text", error));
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

    // Another folder beside it is another lock.
    const fs::path other = folder.parent_path() / (folder.filename().string() + "-other");
    fs::create_directory(other);
    EXPECT_TRUE(OutputFolderLock::Acquire(other, error)) << error;
    fs::remove_all(other);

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

TEST_F(OutputFilesTest, TheLogStartsEmptyAndHoldsItsLinesOnceFlushed) {
    ASSERT_TRUE(WriteFile(folder / LogFileName, "an earlier run's log\n"));
    LogFile log(folder);
    EXPECT_EQ(log.Path(), folder / LogFileName);
    EXPECT_EQ(app_test::ReadText(log.Path()), "");
    std::string expected;
    for (const std::vector<const char*>& block :
         {std::vector<const char*>{"Memory Blocks:3"},
          std::vector<const char*>{"", "Memory Block Number: 1", "Bandwidth:12.5"}}) {
        const std::string before = expected;
        for (const char* line : block) {
            EXPECT_TRUE(log.Append(line));
            expected += std::string(line) + "\n";
        }
        EXPECT_EQ(app_test::ReadText(log.Path()), before) << "held until flushed";
        EXPECT_TRUE(log.Flush());
        EXPECT_EQ(app_test::ReadText(log.Path()), expected);
    }
    EXPECT_EQ(log.Error(), "");
}

// However long a block's account, the lines held stay within a chunk.
TEST_F(OutputFilesTest, TheLogWritesManyLinesBeforeTheirFlush) {
    LogFile log(folder);
    const std::string line(1000, 'x');
    std::size_t appended = 0;
    while (app_test::ReadText(log.Path()).empty() && appended < 1000) {
        ASSERT_TRUE(log.Append(line));
        ++appended;
    }
    EXPECT_LT(appended, 1000u);
    EXPECT_TRUE(log.Flush());
    EXPECT_EQ(app_test::ReadText(log.Path()).size(), appended * (line.size() + 1));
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

TEST_F(OutputFilesTest, AKilledRunLeavesTheLogUpToItsLastFlush) {
    Pipe channel;
    const pid_t child = fork();
    if (child == 0) {
        channel.CloseEnd(0);
        LogFile log(folder);
        log.Append("first");
        log.Append("second");
        log.Flush();
        log.Append("held");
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
        for (const char* line : {"12345", "67890", "more"}) outcome += log.Append(line) && log.Flush() ? "+" : "-";
        return outcome + " " + log.Error();
    });
    EXPECT_EQ(childError, "+-- cannot write " + path.string() + ": " + Reason(EFBIG));
    EXPECT_EQ(app_test::ReadText(path).substr(0, 6), "12345\n");

    LogFile missing(folder / "missing");
    EXPECT_EQ(missing.Error(), "cannot write " + (folder / "missing" / LogFileName).string() + ": " + Reason(ENOENT));
    EXPECT_FALSE(missing.Append("line"));
}

// --- What stands where a file goes ---------------------------------------

// What a user who may write into the folder could plant where a file of the
// run goes, and the refusal it meets: nothing is written through it, and the
// thing planted stays as it was.
struct Planted {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
    const char* refusal;
};

const Planted PlantedThings[] = {
    {"a link to another file", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
     "it is a symbolic link"},
    {"a link to nowhere",
     [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim.parent_path() / "nowhere", at); },
     "it is a symbolic link"},
    {"a pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
     "it is not a regular file"},
};

// The type of what stands at the path, links not followed.
fs::file_type TypeAt(const fs::path& path) { return fs::symlink_status(path).type(); }

TEST_F(OutputFilesTest, WriteWholeFileRefusesALinkOrAPipeInThePlaceOfTheFile) {
    const fs::path run = folder / "run";
    const fs::path victim = folder / "victim";
    for (const Planted& planted : PlantedThings) {
        SCOPED_TRACE(planted.what);
        fs::remove_all(run);
        fs::create_directory(run);
        ASSERT_TRUE(WriteFile(victim, "not to be touched\n"));
        const fs::path path = run / JsonFileName;
        planted.plant(path, victim);
        const fs::file_type type = TypeAt(path);
        std::string error;
        EXPECT_FALSE(WriteWholeFile(path, "{}\n", error));
        EXPECT_EQ(error, "refusing to write " + path.string() + ": " + planted.refusal);
        EXPECT_EQ(app_test::ReadText(victim), "not to be touched\n");
        EXPECT_EQ(TypeAt(path), type);
        EXPECT_EQ(Names(run), std::vector<std::string>{JsonFileName});
    }
    // A pipe left by that name would hold up the schema check of the results.
    fs::remove_all(run);
}

// The log is written as the run goes, not replaced: its file is opened in
// place, and never through what was planted there.
TEST_F(OutputFilesTest, TheLogRefusesALinkOrAPipeInItsPlace) {
    const fs::path victim = folder / "victim";
    const fs::path run = folder / "run";
    for (const Planted& planted : PlantedThings) {
        SCOPED_TRACE(planted.what);
        fs::remove_all(run);
        fs::create_directory(run);
        ASSERT_TRUE(WriteFile(victim, "not to be touched\n"));
        planted.plant(run / LogFileName, victim);
        LogFile log(run);
        EXPECT_EQ(log.Error(), "refusing to write " + (run / LogFileName).string() + ": " + planted.refusal);
        EXPECT_FALSE(log.Append("a line"));
        EXPECT_EQ(app_test::ReadText(victim), "not to be touched\n");
        EXPECT_FALSE(fs::exists(victim.parent_path() / "nowhere"));
    }
}

TEST_F(OutputFilesTest, TheLockFileIsNeverMadeOrOpenedThroughALink) {
    const fs::path victim = folder / "victim";
    const fs::path run = folder / "run";
    for (const Planted& planted : PlantedThings) {
        SCOPED_TRACE(planted.what);
        fs::remove_all(run);
        fs::create_directory(run);
        ASSERT_TRUE(WriteFile(victim, "not to be touched\n"));
        planted.plant(run / OutputLockFileName, victim);
        std::string error;
        EXPECT_FALSE(OutputFolderLock::Acquire(run, error));
        EXPECT_EQ(error, "refusing to open " + (run / OutputLockFileName).string() + ": " + planted.refusal);
        EXPECT_EQ(app_test::ReadText(victim), "not to be touched\n");
        EXPECT_FALSE(fs::exists(victim.parent_path() / "nowhere"));
    }
}

// A folder the run makes inside its own (device-<n>/) is not taken through
// a link planted in its place, nor is a file there taken for one.
TEST_F(OutputFilesTest, AnInnerFolderRefusesALinkOrAFileInItsPlace) {
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path inner = folder / "device-0";
    fs::create_directory_symlink(elsewhere, inner);
    std::string error;
    EXPECT_FALSE(PrepareInnerFolder(inner, error));
    EXPECT_EQ(error, "refusing to write into " + inner.string() + ": it is a symbolic link");
    fs::remove(inner);
    ASSERT_TRUE(WriteFile(inner, "a file"));
    EXPECT_FALSE(PrepareInnerFolder(inner, error));
    EXPECT_EQ(error, "refusing to write into " + inner.string() + ": it is not a regular file");
    fs::remove(inner);
    ASSERT_TRUE(PrepareInnerFolder(inner, error)) << error;
    EXPECT_TRUE(Names(elsewhere).empty());
}

// --- Temporary files left by a killed writer -----------------------------

TEST_F(OutputFilesTest, TheNextRunRemovesOnlyTheTemporaryFilesMarkedAsOurs) {
    const fs::path inner = folder / "device-0";
    fs::create_directory(inner);
    const std::vector<std::string> ours = {".bandwidth.csv.veloria-tmp-ABZJJp", ".Bandwidth.bmp.veloria-tmp-0a1B2c",
                                           ".summary.json.veloria-tmp-zzzzzz"};
    const std::vector<std::string> others = {"bandwidth.csv.ABZJJp",               // another writer's name
                                             ".bandwidth.csv.veloria-tmp-ABZJJ",   // one character short
                                             ".bandwidth.csv.veloria-tmp-ABZJJ-",  // not a character we use
                                             "bandwidth.csv.veloria-tmp-ABZJJp",   // not hidden
                                             ".veloria-tmp-ABZJJp",                // no file's name
                                             "notes.txt"};
    for (const fs::path& at : {folder, inner}) {
        for (const std::string& name : ours) ASSERT_TRUE(WriteFile(at / name, "half a file"));
        for (const std::string& name : others) ASSERT_TRUE(WriteFile(at / name, "someone else's"));
    }
    // A link with our name is not a file of ours: left, and not followed.
    const fs::path victim = folder / "victim";
    ASSERT_TRUE(WriteFile(victim, "not to be touched"));
    fs::create_symlink(victim, inner / ".bandwidth.json.veloria-tmp-AAAAAA");

    std::string error;
    const std::optional<OutputFolderLock> lock = OutputFolderLock::Acquire(folder, error);
    ASSERT_TRUE(lock) << error;
    ASSERT_TRUE(PrepareInnerFolder(inner, error)) << error;
    std::vector<std::string> expected = others;
    expected.push_back(OutputLockFileName);
    expected.push_back("device-0");
    expected.push_back("victim");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(folder), expected);
    expected = others;
    expected.push_back(".bandwidth.json.veloria-tmp-AAAAAA");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(inner), expected);
    EXPECT_EQ(app_test::ReadText(victim), "not to be touched");
}

// The same names as the writer gives its own temporary files: a writer
// killed between its write and its rename leaves one that the next run
// knows.
TEST_F(OutputFilesTest, AWriterKilledBeforeItsRenameLeavesAFileTheNextRunRemoves) {
    const fs::path path = folder / CsvFileName;
    ASSERT_TRUE(WriteFile(path, "previous\n"));
    // The file may not grow past its first bytes, and the child stops there
    // for good: as a kill between the write and the rename leaves it.
    Pipe channel;
    const pid_t child = fork();
    if (child == 0) {
        channel.CloseEnd(0);
        signal(SIGXFSZ, SIG_DFL);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const rlimit bound{4, 4};
        setrlimit(RLIMIT_FSIZE, &bound);
        std::string error;
        WriteWholeFile(path, "a new file\n", error);
        _exit(0);
    }
    channel.CloseEnd(1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> names = Names(folder);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], CsvFileName);
    EXPECT_TRUE(IsTemporaryFileName(names[0])) << names[0];
    EXPECT_EQ(app_test::ReadText(path), "previous\n");

    std::string error;
    ASSERT_TRUE(OutputFolderLock::Acquire(folder, error)) << error;
    EXPECT_EQ(Names(folder), (std::vector<std::string>{OutputLockFileName, CsvFileName}));
}

// A writer of a file removes what a killed writer of the same file left
// (a report killed before its rename, say), and a cleaner never removes a
// live writer's file: the writer holds a lock on it while it exists.
TEST_F(OutputFilesTest, TheNextWriterRemovesAKilledWritersFileButNeverALiveOnes) {
    const std::string killed = ".fleet.csv.veloria-tmp-AAAAAA", live = ".fleet.csv.veloria-tmp-BBBBBB",
                      otherFile = ".fleet.json.veloria-tmp-CCCCCC";
    for (const std::string& name : {killed, live, otherFile}) ASSERT_TRUE(WriteFile(folder / name, "half a file"));
    const int writer = open((folder / live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    std::string error;
    ASSERT_TRUE(WriteWholeFile(folder / "fleet.csv", "node,device\n", error)) << error;
    EXPECT_EQ(Names(folder), (std::vector<std::string>{live, otherFile, "fleet.csv"}));
    RemoveLeftoverTemporaryFiles(folder);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{live, "fleet.csv"}));
    close(writer);
    RemoveLeftoverTemporaryFiles(folder);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"fleet.csv"}));
}

// --- Runs inside and around each other -----------------------------------

TEST_F(OutputFilesTest, ARunInsideOrAroundAHeldFolderIsRefusedAndOneBesideItIsNot) {
    const fs::path outer = folder / "X";
    const fs::path real = fs::canonical(folder) / "X";
    const struct {
        const char* what;
        fs::path held;
        fs::path asked;
        std::optional<fs::path> refusedFor;  // the folder named, or none
    } cases[] = {
        {"a device's folder of a run over every device", outer, outer / "device-0", real},
        {"deeper inside", outer, outer / "a" / "b", real},
        {"around a device's folder", outer / "device-0", outer, outer / "device-0"},
        {"around a run deeper inside", outer / "a" / "b" / "c", outer, outer / "a" / "b" / "c"},
        {"around a run six levels inside", outer / "1" / "2" / "3" / "4" / "5" / "6", outer,
         outer / "1" / "2" / "3" / "4" / "5" / "6"},
        {"around, two levels up", outer / "a" / "b", folder, outer / "a" / "b"},
        {"beside", outer / "device-0", outer / "device-1", std::nullopt},
        {"beside, one level up", outer / "a" / "device-0", outer / "b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outer);
        std::string error;
        ASSERT_TRUE(PrepareOutputFolder(c.held, error)) << error;
        ASSERT_TRUE(PrepareOutputFolder(c.asked, error)) << error;
        // The other way round too: the folder around was a run's before.
        for (const bool lockFilesAround : {false, true}) {
            SCOPED_TRACE(lockFilesAround ? "with lock files around" : "without lock files around");
            if (lockFilesAround) {
                for (const fs::path& made : {c.held, c.asked}) {
                    for (fs::path at = made; at != folder.parent_path(); at = at.parent_path())
                        ASSERT_TRUE(WriteFile(at / OutputLockFileName, ""));
                }
            }
            std::optional<OutputFolderLock> held = OutputFolderLock::Acquire(c.held, error);
            ASSERT_TRUE(held) << error;
            error.clear();
            std::optional<OutputFolderLock> asked = OutputFolderLock::Acquire(c.asked, error);
            EXPECT_EQ(asked.has_value(), !c.refusedFor.has_value()) << error;
            EXPECT_EQ(error, c.refusedFor ? "another run is writing into " + c.refusedFor->string() : "");
            // Whichever came first, the two never hold at once.
            asked.reset();
            held.reset();
            asked = OutputFolderLock::Acquire(c.asked, error);
            ASSERT_TRUE(asked) << error;
            EXPECT_EQ(OutputFolderLock::Acquire(c.held, error).has_value(), !c.refusedFor.has_value()) << error;
        }
    }
    fs::remove_all(outer);
}

// A run makes no lock file outside its own folder: the folders around may
// be another user's, and are only looked at.
TEST_F(OutputFilesTest, ALockLeavesNoFileInTheFoldersAroundIt) {
    const fs::path run = folder / "a" / "b";
    std::string error;
    ASSERT_TRUE(PrepareOutputFolder(run, error)) << error;
    ASSERT_TRUE(OutputFolderLock::Acquire(run, error)) << error;
    EXPECT_EQ(Names(folder), std::vector<std::string>{"a"});
    EXPECT_EQ(Names(folder / "a"), std::vector<std::string>{"b"});
    EXPECT_EQ(Names(run), std::vector<std::string>{OutputLockFileName});
}

}  // namespace
