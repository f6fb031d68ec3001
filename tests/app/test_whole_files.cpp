// Every file the program writes, end to end on the software device, where
// the disk really fills up (a small tmpfs in a mount namespace of a child
// process, so that nothing outlives the test), where links are planted in
// the place of its files, and where another run holds a folder inside or
// around its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>
#include <QJsonDocument>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "app_test_support.h"
#include "cuda_measurement_device.h"
#include "fleet_report.h"
#include "output_folder.h"
#include "program_run.h"
#include "report_command.h"
#include "result_files.h"
#include "run_constants.h"
#include "whole_file.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* OldText = "previous\n";

fs::path ProgramPath() { return DefaultKernelModuleDirectories().back() / "veloria"; }

using test_support::Outcome;

// Four 8 MiB blocks on a 32 MiB device: a run of a second or so. Timed by
// the device's model clock, so that each run's files have the same sizes.
const std::map<std::string, std::string> SmallDevice = {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                                        {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                                        {"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                                        {"VELORIA_SOFTGPU_CLOCK", "model"}};

Lines RunArguments(const fs::path& output) {
    return {"--headless", "--driver",   VELORIA_SOFTGPU_PATH, "--block-size", "8388608",      "--rounds",
            "1",          "--estimate", "16777216",           "--output",     output.string()};
}

Lines Also(Lines arguments, const Lines& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The program with the arguments and the small device (and the settings
// given), run in the folder (which must have room for its output).
Outcome RunProgram(const Lines& arguments, const fs::path& folder,
                   const std::map<std::string, std::string>& settings = {}) {
    std::map<std::string, std::string> device = SmallDevice;
    for (const auto& [name, value] : settings) device[name] = value;
    return test_support::RunProgram(ProgramPath(), arguments, device, folder);
}

bool WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    return static_cast<bool>(out << text);
}

// Texts packed into one, and back: what a child process tells its parent.
std::string Pack(const Lines& texts) {
    std::string packed;
    for (const std::string& text : texts) packed += std::to_string(text.size()) + ":" + text;
    return packed;
}
Lines Unpack(const std::string& packed) {
    Lines texts;
    for (std::size_t at = 0; at < packed.size();) {
        const std::size_t colon = packed.find(':', at);
        if (colon == std::string::npos) break;
        const std::size_t size = std::stoul(packed.substr(at, colon - at));
        texts.push_back(packed.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return texts;
}

// A filesystem of its own for each folder (made if missing), in a mount
// namespace of a child process: root's own, or anyone's within a user
// namespace. Empty with the reason as the first text when neither can be
// had, else the texts the work returned.
struct SmallFilesystem {
    fs::path folder;
    std::size_t bytes;
};
Lines OnSmallFilesystems(const std::vector<SmallFilesystem>& filesystems, const std::function<Lines()>& work,
                         std::string& unavailable) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        std::string reply;
        const auto mapTo = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            return static_cast<bool>(out << text);
        };
        bool ready = uid == 0 ? unshare(CLONE_NEWNS) == 0
                              : unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && mapTo("/proc/self/setgroups", "deny") &&
                                    mapTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                                    mapTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        ready = ready && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        for (const SmallFilesystem& small : filesystems) {
            std::error_code ignored;
            fs::create_directories(small.folder, ignored);
            ready = ready && mount("tmpfs", small.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                   ("size=" + std::to_string(small.bytes)).c_str()) == 0;
        }
        reply = ready ? "R" + Pack(work()) : "S" + std::string(std::strerror(errno));
        for (std::size_t at = 0; at < reply.size();) {
            const ssize_t sent = write(channel[1], reply.data() + at, reply.size() - at);
            if (sent <= 0) break;
            at += static_cast<std::size_t>(sent);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, std::size_t(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (reply.empty() || reply[0] != 'R') {
        unavailable = "no small filesystem can be mounted here (" +
                      reply.substr(std::min<std::size_t>(1, reply.size())) +
                      "): needs root or unprivileged user namespaces";
        return {};
    }
    return Unpack(reply.substr(1));
}

// Fills the folder's filesystem up, then frees about the bytes asked.
void FillLeaving(const fs::path& folder, std::size_t bytes) {
    const int file = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string chunk(1 << 16, 'f');
    off_t size = 0;
    for (ssize_t written; (written = write(file, chunk.data(), chunk.size())) > 0;) size += written;
    if (ftruncate(file, std::max<off_t>(0, size - static_cast<off_t>(bytes))) != 0) size = 0;
    close(file);
}

std::size_t InWholePages(std::uintmax_t bytes) {
    const auto page = static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
    return static_cast<std::size_t>((bytes + page - 1) / page * page);
}

// What a result file holds: the old text, a whole new file of its kind, or
// something else (a torn or empty file).
std::string StateOf(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) return "missing";
    const std::string text = app_test::ReadText(path);
    if (text == OldText) return "old";
    const std::string suffix = path.extension().string();
    const QByteArray bytes = QByteArray::fromStdString(text);
    bool whole = false;
    if (suffix == ".json") {
        QJsonParseError parsed;
        whole = QJsonDocument::fromJson(bytes, &parsed).isObject() && parsed.error == QJsonParseError::NoError;
    } else if (suffix == ".csv") {
        whole = text.rfind(CsvHeader() + "\n", 0) == 0 && text.back() == '\n';
    } else if (suffix == ".wmf") {
        whole = app_test::ParseWmf(std::vector<std::uint8_t>(text.begin(), text.end())).error.empty();
    } else {
        whole = !QImage::fromData(bytes).isNull();
    }
    return whole ? "new" : "torn (" + std::to_string(text.size()) + " bytes)";
}

// The temporary files left in the folder.
Lines TemporaryFilesIn(const fs::path& folder) {
    Lines left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (IsTemporaryFileName(entry.path().filename().string())) left.push_back(entry.path().filename());
    }
    return left;
}

std::string NoSpace(const fs::path& path) { return "cannot write " + path.string() + ": " + std::strerror(ENOSPC); }

class WholeFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(ProgramPath())) << ProgramPath(); }
    app_test::ScratchDirectory scratch;
    const fs::path root = scratch.Path();
};

// --- A full disk, at each of a run's files in turn ------------------------

// The run's files in the order it writes them, after its log.
const char* const RunFiles[] = {CsvFileName,      JsonFileName,         BitmapFileName,
                                MetafileFileName, BandwidthPngFileName, OverheadPngFileName};

class FullDiskAtEachFile : public WholeFilesTest, public ::testing::WithParamInterface<std::size_t> {};

// The disk has room for the log and the files before the one aimed at, not
// for that one. Whichever file the disk ends at, the files before it are
// new and whole, it and those after it are as they were (the old ones, or
// none), it is the one named, with the system's reason, and the run fails.
TEST_P(FullDiskAtEachFile, LeavesTheOldFileNamesItAndFails) {
    const std::size_t aimed = GetParam();
    // How large each file is, from a run on a disk with room.
    const Outcome reference = RunProgram(RunArguments(root / "reference"), root);
    ASSERT_EQ(reference.status, ExitSuccess) << reference.err;
    std::size_t room = InWholePages(fs::file_size(root / "reference" / LogFileName));
    for (std::size_t i = 0; i < aimed; ++i) room += InWholePages(fs::file_size(root / "reference" / RunFiles[i]));
    room += InWholePages(fs::file_size(root / "reference" / RunFiles[aimed])) / 2;

    const fs::path disk = root / "disk";
    const fs::path run = disk / "run";
    std::string unavailable;
    const Lines found = OnSmallFilesystems(
        {{disk, 64 << 20}},
        [&] {
            fs::create_directory(run);
            // Old files from the one aimed at on: those before free no room.
            for (std::size_t i = aimed; i < std::size(RunFiles); ++i) WriteFile(run / RunFiles[i], OldText);
            FillLeaving(disk, room);
            const Outcome outcome = RunProgram(RunArguments(run), root);
            Lines texts{std::to_string(outcome.status), outcome.err};
            for (const char* name : RunFiles) texts.push_back(StateOf(run / name));
            const Lines left = TemporaryFilesIn(run);
            texts.insert(texts.end(), left.begin(), left.end());
            return texts;
        },
        unavailable);
    if (found.empty()) GTEST_SKIP() << unavailable;
    ASSERT_GE(found.size(), 2 + std::size(RunFiles));
    const std::string& err = found[1];
    EXPECT_EQ(found[0], std::to_string(ExitFailure)) << err;
    std::size_t first = std::size(RunFiles);
    for (std::size_t i = 0; i < std::size(RunFiles); ++i) {
        const std::string& state = found[2 + i];
        if (first == std::size(RunFiles) && state != "new") first = i;
        EXPECT_EQ(state, i < first ? "new" : i >= aimed ? "old" : "missing") << RunFiles[i] << "\n" << err;
    }
    ASSERT_LT(first, std::size(RunFiles)) << "every file was written on a full disk\n" << err;
    SCOPED_TRACE(std::string("aimed at ") + RunFiles[aimed] + ", the disk ended at " + RunFiles[first]);
    EXPECT_NE(err.find("veloria: " + NoSpace(run / RunFiles[first]) + "\n"), std::string::npos) << err;
    // No other file is named but the log, whose end may not have fitted.
    for (std::size_t at = 0; (at = err.find("cannot write ", at)) != std::string::npos; ++at) {
        const std::string named = err.substr(at, err.find(':', at) - at);
        EXPECT_TRUE(named == "cannot write " + (run / RunFiles[first]).string() ||
                    named == "cannot write " + (run / LogFileName).string())
            << err;
    }
    EXPECT_EQ(Lines(found.begin() + 2 + std::size(RunFiles), found.end()), Lines{});
}

INSTANTIATE_TEST_SUITE_P(RunFiles, FullDiskAtEachFile, ::testing::Range<std::size_t>(0, std::size(RunFiles)),
                         [](const auto& param) {
                             std::string name = RunFiles[param.param];
                             std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             return name;
                         });

// --- A full disk under each of the other writers --------------------------

struct OtherWriter {
    const char* name;
    // The command, given the folder on the full disk and a folder with room.
    std::function<Lines(const fs::path& full, const fs::path& roomy)> command;
    // The file it writes on the full disk.
    std::function<fs::path(const fs::path& full)> file;
    int status;
    // Device folders of a run over every device, given room of their own.
    bool roomyDeviceFolders = false;
};

fs::path Results(const fs::path& roomy) { return roomy / "results"; }

const OtherWriter OtherWriters[] = {
    {"summary",
     [](const fs::path& full, const fs::path&) {
         return Also(RunArguments(full / "run"), {"--device", "all"});
     },
     [](const fs::path& full) { return full / "run" / SummaryFileName; }, ExitFailure, true},
    {"run_metrics",
     [](const fs::path& full, const fs::path& roomy) {
         return Also(RunArguments(roomy / "run"), {"--prometheus", (full / "veloria.prom").string()});
     },
     [](const fs::path& full) { return full / "veloria.prom"; }, ExitFailure},
    {"node_record",
     [](const fs::path& full, const fs::path&) {
         return Lines{"node-record", full.string()};
     },
     [](const fs::path& full) { return full / NodeRecordFileName; }, ExitFailure},
    {"fleet_files",
     [](const fs::path& full, const fs::path& roomy) {
         return Lines{"report", Results(roomy).string(), "--output", full.string()};
     },
     [](const fs::path& full) { return full / FleetCsvFileName; }, ReportNotMade},
    {"drain_list",
     [](const fs::path& full, const fs::path& roomy) {
         return Lines{"report",       Results(roomy).string(),      "--output", (roomy / "report").string(),
                      "--drain-list", (full / "drain.txt").string()};
     },
     [](const fs::path& full) { return full / "drain.txt"; }, ReportNotMade},
    {"report_metrics",
     [](const fs::path& full, const fs::path& roomy) {
         return Lines{"report",       Results(roomy).string(),       "--output", (roomy / "report").string(),
                      "--prometheus", (full / "fleet.prom").string()};
     },
     [](const fs::path& full) { return full / "fleet.prom"; }, ReportNotMade},
};

// Named in the tests' output by its name.
void PrintTo(const OtherWriter& writer, std::ostream* out) { *out << writer.name; }

class FullDiskUnder : public WholeFilesTest, public ::testing::WithParamInterface<OtherWriter> {};

TEST_P(FullDiskUnder, TheWriterLeavesTheOldFileNamesItAndFails) {
    const OtherWriter& writer = GetParam();
    // Results for the report to read, on a disk with room: a device with
    // memory errors, so that the drain list is not empty.
    const Outcome results = RunProgram(Also(RunArguments(Results(root) / "node1"), {"--verify"}), root,
                                       {{"VELORIA_SOFTGPU_BAD_REGION", "0@19M:64K:0x1"}});
    ASSERT_EQ(results.status, ExitMemoryErrors) << results.err;

    const fs::path disk = root / "disk";
    const fs::path file = writer.file(disk);
    std::vector<SmallFilesystem> filesystems{{disk, 1 << 20}};
    if (writer.roomyDeviceFolders) {
        for (const char* device : {"device-0", "device-1"})
            filesystems.push_back({file.parent_path() / device, 64 << 20});
    }
    std::string unavailable;
    const Lines found = OnSmallFilesystems(
        filesystems,
        [&] {
            fs::create_directories(file.parent_path());
            WriteFile(file, OldText);
            FillLeaving(disk, 0);
            const Outcome outcome = RunProgram(writer.command(disk, root), root);
            Lines texts{std::to_string(outcome.status), outcome.err, app_test::ReadText(file)};
            const Lines left = TemporaryFilesIn(file.parent_path());
            texts.insert(texts.end(), left.begin(), left.end());
            return texts;
        },
        unavailable);
    if (found.empty()) GTEST_SKIP() << unavailable;
    ASSERT_GE(found.size(), 3u);
    EXPECT_EQ(found[0], std::to_string(writer.status)) << found[1];
    EXPECT_NE(found[1].find(NoSpace(file) + "\n"), std::string::npos) << found[1];
    EXPECT_EQ(found[2], OldText);
    EXPECT_EQ(Lines(found.begin() + 3, found.end()), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Writers, FullDiskUnder, ::testing::ValuesIn(OtherWriters),
                         [](const auto& param) { return std::string(param.param.name); });

// A log that the disk cut short ends the run with a failure, said after
// the other files are written whole.
TEST_F(WholeFilesTest, ALogCutShortByAFullDiskFailsTheRunAfterItsOtherFiles) {
    const fs::path run = root / "run";
    const fs::path tiny = root / "tiny";
    fs::create_directory(run);
    ASSERT_TRUE(WriteFile(run / LogFileName, ""));
    std::string unavailable;
    // The log alone on a disk that is full: a file of that disk bound in its
    // place.
    const Lines found = OnSmallFilesystems(
        {{tiny, 1 << 16}},
        [&] {
            WriteFile(tiny / LogFileName, "");
            if (mount((tiny / LogFileName).c_str(), (run / LogFileName).c_str(), nullptr, MS_BIND, nullptr) != 0)
                return Lines{"-1", std::string("cannot bind the log: ") + std::strerror(errno)};
            FillLeaving(tiny, 0);
            const Outcome outcome = RunProgram(RunArguments(run), root);
            return Lines{std::to_string(outcome.status), outcome.err};
        },
        unavailable);
    if (found.empty()) GTEST_SKIP() << unavailable;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], std::to_string(ExitFailure)) << found[1];
    const std::string last = "veloria: " + NoSpace(run / LogFileName) + "\n";
    EXPECT_EQ(found[1].substr(found[1].size() - std::min(found[1].size(), last.size())), last) << found[1];
    for (const char* name : RunFiles) EXPECT_EQ(StateOf(run / name), "new") << name;
}

// --- Links planted in the place of each file ------------------------------

struct PlantedLink {
    const char* name;
    std::function<Lines(const fs::path& run, const fs::path& results)> command;
    // Where the link is planted, given the run's folder.
    std::function<fs::path(const fs::path& run)> at;
    const char* refusal;  // "refusing to <this> <path>: it is a symbolic link"
    bool toFolder = false;
};

PlantedLink RunFile(const char* name, const char* file, const char* refusal = "write") {
    return {name, [](const fs::path& run, const fs::path&) { return RunArguments(run); },
            [file](const fs::path& run) { return run / file; }, refusal};
}

const PlantedLink PlantedLinks[] = {
    RunFile("log", LogFileName),
    RunFile("csv", CsvFileName),
    RunFile("json", JsonFileName),
    RunFile("bitmap", BitmapFileName),
    RunFile("metafile", MetafileFileName),
    RunFile("png", BandwidthPngFileName),
    RunFile("overhead_png", OverheadPngFileName),
    RunFile("lock", OutputLockFileName, "open"),
    {"summary",
     [](const fs::path& run, const fs::path&) {
         return Also(RunArguments(run), {"--device", "all"});
     },
     [](const fs::path& run) { return run / SummaryFileName; }, "write"},
    {"device_folder",
     [](const fs::path& run, const fs::path&) {
         return Also(RunArguments(run), {"--device", "all"});
     },
     [](const fs::path& run) { return run / "device-0"; }, "write into", true},
    {"run_metrics",
     [](const fs::path& run, const fs::path&) {
         return Also(RunArguments(run), {"--prometheus", (run / "veloria.prom").string()});
     },
     [](const fs::path& run) { return run / "veloria.prom"; }, "write"},
    {"node_record",
     [](const fs::path& run, const fs::path&) {
         return Lines{"node-record", run.string()};
     },
     [](const fs::path& run) { return run / NodeRecordFileName; }, "write"},
    {"fleet_csv",
     [](const fs::path& run, const fs::path& results) {
         return Lines{"report", results.string(), "--output", run.string()};
     },
     [](const fs::path& run) { return run / FleetCsvFileName; }, "write"},
    {"fleet_json",
     [](const fs::path& run, const fs::path& results) {
         return Lines{"report", results.string(), "--output", run.string()};
     },
     [](const fs::path& run) { return run / FleetJsonFileName; }, "write"},
    {"drain_list",
     [](const fs::path& run, const fs::path& results) {
         return Lines{"report", results.string(), "--output", run.string(), "--drain-list", (run / "drain").string()};
     },
     [](const fs::path& run) { return run / "drain"; }, "write"},
    {"report_metrics",
     [](const fs::path& run, const fs::path& results) {
         return Lines{"report",     results.string(), "--output",
                      run.string(), "--prometheus",   (run / "fleet.prom").string()};
     },
     [](const fs::path& run) { return run / "fleet.prom"; }, "write"},
};

void PrintTo(const PlantedLink& planted, std::ostream* out) { *out << planted.name; }

class PlantedLinkAt : public WholeFilesTest, public ::testing::WithParamInterface<PlantedLink> {};

// Run as root into a folder that others may write, a link planted there
// must not turn the run into a writer of whatever it points at.
TEST_P(PlantedLinkAt, IsRefusedNamedAndNotFollowed) {
    const PlantedLink& planted = GetParam();
    const fs::path results = root / "results";
    if (planted.command(root, results).front() == "report") {
        const Outcome made = RunProgram(RunArguments(results / "node1"), root);
        ASSERT_EQ(made.status, ExitSuccess) << made.err;
    }
    const fs::path run = root / "run";
    const fs::path victim = root / "victim";
    fs::create_directory(run);
    const fs::path at = planted.at(run);
    if (planted.toFolder) {
        fs::create_directory(victim);
        fs::create_directory_symlink(victim, at);
    } else {
        ASSERT_TRUE(WriteFile(victim, "not to be touched\n"));
        fs::create_symlink(victim, at);
    }
    const Outcome outcome = RunProgram(planted.command(run, results), root);
    EXPECT_NE(outcome.status, ExitSuccess) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("refusing to ") + planted.refusal + " " + at.string() +
                               ": it is a symbolic link\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_TRUE(fs::is_symlink(at));
    if (planted.toFolder) {
        EXPECT_TRUE(fs::is_empty(victim));
    } else {
        EXPECT_EQ(app_test::ReadText(victim), "not to be touched\n");
    }
    EXPECT_EQ(TemporaryFilesIn(run), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedLinkAt, ::testing::ValuesIn(PlantedLinks),
                         [](const auto& param) { return std::string(param.param.name); });

// --- Runs inside and around each other -------------------------------------

// Another run's hold stands in for the run: the same lock the program takes.
TEST_F(WholeFilesTest, ARunInsideOrAroundAnotherIsRefusedAndOneBesideItRuns) {
    const fs::path outer = root / "X";
    const struct {
        const char* what;
        fs::path held;
        Lines command;
        std::optional<fs::path> refusedFor;
    } cases[] = {
        {"a device's folder of a run over every device", outer, RunArguments(outer / "device-0"),
         fs::canonical(root) / "X"},
        {"every device around a run in a device's folder", outer / "device-0",
         Also(RunArguments(outer), {"--device", "all"}), outer / "device-0"},
        {"beside", outer / "a", RunArguments(outer / "b"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outer);
        std::string error;
        ASSERT_TRUE(PrepareOutputFolder(c.held, error)) << error;
        const std::optional<OutputFolderLock> held = OutputFolderLock::Acquire(c.held, error);
        ASSERT_TRUE(held) << error;
        const Outcome outcome = RunProgram(c.command, root);
        if (c.refusedFor) {
            EXPECT_EQ(outcome.status, ExitFailure);
            EXPECT_EQ(outcome.err, "veloria: another run is writing into " + c.refusedFor->string() + "\n");
        } else {
            EXPECT_EQ(outcome.status, ExitSuccess) << outcome.err;
        }
    }
}

// A run killed between a file's write and its rename leaves a temporary
// file; the next run into the folder, once it holds it, removes it, and
// those of its device folders, and nothing else.
TEST_F(WholeFilesTest, TheNextRunRemovesTheTemporaryFilesAKilledRunLeft) {
    const fs::path run = root / "run";
    const Lines left = {".bandwidth.csv.veloria-tmp-ABZJJp", ".summary.json.veloria-tmp-q1W2e3"};
    const Lines kept = {"bandwidth.csv.ABZJJp", "notes.veloria-tmp-ABZJJp"};
    for (const fs::path& folder : {run, run / "device-1"}) {
        fs::create_directories(folder);
        for (const std::string& name : left) ASSERT_TRUE(WriteFile(folder / name, "half"));
        for (const std::string& name : kept) ASSERT_TRUE(WriteFile(folder / name, "someone's"));
    }
    const Outcome outcome = RunProgram(Also(RunArguments(run), {"--device", "all"}), root);
    EXPECT_EQ(outcome.status, ExitSuccess) << outcome.err;
    for (const fs::path& folder : {run, run / "device-1"}) {
        EXPECT_EQ(TemporaryFilesIn(folder), Lines{}) << folder;
        for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << folder / name;
    }
}

}  // namespace
