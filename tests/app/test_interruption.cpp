// A run cut short, end to end: the program as a separate process on the
// software device, stopped by signals, killed, or left with a device that
// stops answering; its standard output read as it comes, so that a signal
// lands in the middle of the run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "UnitMain.h"
#include "app_test_support.h"
#include "result_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

fs::path ProgramPath() { return DefaultKernelModuleDirectories().back() / "veloria"; }

// The program running, its standard output a pipe that the test reads line
// by line, its standard error a file.
class Child {
public:
    Child(const Lines& arguments, const Environment& settings, const fs::path& scratch) : mScratch(scratch) {
        Lines environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("VELORIA_SOFTGPU_", 0) != 0 && text.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
        const std::vector<char*> envp = app_test::NullTerminated(environment);
        Lines argumentTexts{ProgramPath().string()};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        const std::vector<char*> argv = app_test::NullTerminated(argumentTexts);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&actions, scratch.c_str());
        // The child starts with the default dispositions, whatever the test
        // runner set.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (posix_spawn(&mPid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) mPid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        mOut = ::fdopen(pipe[0], "r");
    }
    ~Child() {
        if (mPid > 0 && !mWaited) {
            ::kill(mPid, SIGKILL);
            Wait();
        }
        if (mOut != nullptr) std::fclose(mOut);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return mPid > 0 && mOut != nullptr; }

    // Reads standard output up to the line (or a line that starts with it),
    // which is then kept; false when the output ends first.
    bool ReadUntil(const std::string& wanted, bool prefix = false) {
        char* text = nullptr;
        std::size_t size = 0;
        bool found = false;
        while (!found && ::getline(&text, &size, mOut) > 0) {
            std::string line(text);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            found = prefix ? line.rfind(wanted, 0) == 0 : line == wanted;
            mLines.push_back(std::move(line));
        }
        std::free(text);
        return found;
    }
    // Stops reading: the program's later writes to its output fail.
    void CloseOutput() {
        std::fclose(mOut);
        mOut = nullptr;
    }
    void Signal(int signal) const { ::kill(mPid, signal); }

    // The exit status, or 128 + the signal that ended it.
    int Wait() {
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mWaited = true;
        if (mOut != nullptr) ReadUntil("\n");  // the rest, for the test's messages
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Err() const { return app_test::ReadText(mScratch / "stderr.txt"); }
    const Lines& Out() const { return mLines; }

private:
    fs::path mScratch;
    pid_t mPid = -1;
    bool mWaited = false;
    std::FILE* mOut = nullptr;
    Lines mLines;
};

QJsonObject ReadJson(const fs::path& path) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(app_test::ReadText(path)), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path << ": " << error.errorString().toStdString();
    return document.object();
}

Lines ReadLines(const fs::path& path) {
    Lines lines;
    std::istringstream in(app_test::ReadText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The last line of a block measured whole.
constexpr const char* BlockEndLine = "mCudaKernelExecutionTimeInMilliseconds: ";

// A 256 MiB device whose launches each take a while: 48 blocks of 4 MiB,
// too many to be measured before a signal sent after the third lands.
Environment SlowDevice(const std::string& delayMilliseconds = "100") {
    return {{"VELORIA_SOFTGPU_MEMORY_SIZE", "256M"}, {"VELORIA_SOFTGPU_KERNEL_DELAY_MS", delayMilliseconds}};
}

Lines RunArguments(const fs::path& output) {
    return {"--headless", "--driver",   VELORIA_SOFTGPU_PATH, "--block-size", "4194304",      "--rounds",
            "1",          "--estimate", "16777216",           "--output",     output.string()};
}

class InterruptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ProgramPath())) << "the program is built with the tests: " << ProgramPath();
    }
    app_test::ScratchDirectory scratch;
    fs::path Output() const { return scratch.Path() / "results"; }
};

// A stop keeps what was measured: complete files that say the run was
// stopped, and the shell's status for the signal.
TEST_F(InterruptionTest, ASignalStopsTheRunAndKeepsTheBlocksMeasured) {
    struct Case {
        int signal;
        int status;
        const char* name;
    };
    for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}, Case{SIGHUP, 143, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        Child child(RunArguments(Output()), SlowDevice(), scratch.Path());
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.ReadUntil("Memory Block Number: 3")) << child.Err();
        child.Signal(c.signal);
        EXPECT_EQ(child.Wait(), c.status) << child.Err();
        EXPECT_NE(child.Err().find(std::string("stopped by ") + c.name), std::string::npos) << child.Err();

        const QJsonObject json = ReadJson(Output() / JsonFileName);
        const QJsonObject run = json["run"].toObject();
        EXPECT_EQ(run["outcome"].toString(), QStringLiteral("stopped"));
        EXPECT_FALSE(run["completed"].toBool());
        EXPECT_EQ(run["memory_blocks"].toInt(), 48);
        const QJsonArray blocks = json["blocks"].toArray();
        ASSERT_GE(blocks.size(), 3);
        ASSERT_LT(blocks.size(), 48);
        // Every block up to the stop was measured whole; the stop names the
        // next one.
        for (qsizetype i = 0; i + 1 < blocks.size(); ++i) {
            EXPECT_TRUE(blocks[i].toObject()["bandwidth_bytes_per_second"].isDouble()) << i;
        }
        const int at = run["stopped_at_block"].toInt();
        EXPECT_TRUE(at == blocks.size() || at == blocks.size() + 1) << at;
        const Lines csv = ReadLines(Output() / CsvFileName);
        EXPECT_EQ(csv.size(), static_cast<std::size_t>(blocks.size()) + 1);
        const Lines log = ReadLines(Output() / LogFileName);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Run stopped at memory block " + std::to_string(at) + " of 48");
    }
}

// The first signal waits for the launch in flight; a second ends the
// program at once.
TEST_F(InterruptionTest, ASecondSignalEndsTheProgramAtOnce) {
    // Freeing the blocks never returns: the stop waits seconds for it.
    Environment device = SlowDevice();
    device["VELORIA_SOFTGPU_HANG"] = "cuMemFree:1";
    Child child(RunArguments(Output()), device, scratch.Path());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil("Memory Block Number: 1")) << child.Err();
    child.Signal(SIGTERM);
    // The stop is under way, and stuck.
    ASSERT_TRUE(child.ReadUntil("Run stopped at memory block ", true)) << child.Err();
    child.Signal(SIGINT);
    const int status = child.Wait();
    // Seconds after the stop, a call that has not returned is given up as
    // hung, and the first signal's status stands; a second signal before
    // that ends the program at once with its own.
    if (child.Err().find(" of the stop; the device is not answering") != std::string::npos) {
        EXPECT_EQ(status, 128 + SIGTERM) << child.Err();
    } else {
        EXPECT_EQ(status, 130) << child.Err();
    }
}

// A closed standard output (| head) does not end the run.
TEST_F(InterruptionTest, AClosedOutputLetsTheRunFinish) {
    Child child(RunArguments(Output()), SlowDevice("1"), scratch.Path());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil("Memory Block Number: 1")) << child.Err();
    child.CloseOutput();
    EXPECT_EQ(child.Wait(), 0) << child.Err();
    const QJsonObject json = ReadJson(Output() / JsonFileName);
    EXPECT_EQ(json["run"].toObject()["outcome"].toString(), QStringLiteral("completed"));
    EXPECT_EQ(json["blocks"].toArray().size(), 48);
}

// A killed run leaves its log up to its last whole block, and the previous
// run's other files whole.
TEST_F(InterruptionTest, AKilledRunLeavesFilesThatParse) {
    Child first(RunArguments(Output()), SlowDevice("1"), scratch.Path());
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(first.Wait(), 0) << first.Err();
    const std::string previous = app_test::ReadText(Output() / JsonFileName);

    Child second(RunArguments(Output()), SlowDevice(), scratch.Path());
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(second.ReadUntil("Memory Block Number: 3")) << second.Err();
    second.Signal(SIGKILL);
    EXPECT_EQ(second.Wait(), 128 + SIGKILL);
    EXPECT_EQ(app_test::ReadText(Output() / JsonFileName), previous);
    ReadJson(Output() / JsonFileName);
    // Block 2 had ended, its lines written, before block 3's were shown.
    const Lines log = ReadLines(Output() / LogFileName);
    const auto blockTwo = std::find(log.begin(), log.end(), "Memory Block Number: 2");
    ASSERT_NE(blockTwo, log.end());
    EXPECT_NE(
        std::find_if(blockTwo, log.end(), [](const std::string& line) { return line.rfind(BlockEndLine, 0) == 0; }),
        log.end());
    for (const auto& entry : fs::directory_iterator(Output())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find(".json") == std::string::npos || name == JsonFileName) << name << " left behind";
    }
}

// A run waiting in a call that does not return has its lines written within
// a moment: killed then, its log holds the transcript that a whole run of the
// same device gives up to that call (the last whole block, and the next one's
// lines up to its launch), and nothing else.
TEST_F(InterruptionTest, ARunKilledInACallThatDoesNotReturnKeepsItsLogUpToTheCall) {
    Environment device = SlowDevice("1");
    device["VELORIA_SOFTGPU_CLOCK"] = "model";
    Child whole(RunArguments(scratch.Path() / "whole"), device, scratch.Path());
    ASSERT_TRUE(whole.Started());
    ASSERT_EQ(whole.Wait(), 0) << whole.Err();
    const Lines transcript = ReadLines(scratch.Path() / "whole" / LogFileName);
    const auto blockEnd = [](const std::string& line) { return line.rfind(BlockEndLine, 0) == 0; };
    const auto firstEnd = std::find_if(transcript.begin(), transcript.end(), blockEnd);
    ASSERT_NE(firstEnd, transcript.end());
    const auto secondEnd = std::find_if(std::next(firstEnd), transcript.end(), blockEnd);
    ASSERT_NE(secondEnd, transcript.end());
    const Lines expected(transcript.begin(), secondEnd);

    // The second block's timed launch never finishes, and is not given up.
    device["VELORIA_SOFTGPU_HANG"] = "cuEventSynchronize:4";
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--timeout", "600"});
    Child killed(arguments, device, scratch.Path());
    ASSERT_TRUE(killed.Started());
    Lines log;
    for (int look = 0; look < 1200 && log.size() < expected.size(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = ReadLines(Output() / LogFileName);
    }
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
    EXPECT_EQ(ReadLines(Output() / LogFileName), expected);
}

// One run at a time writes into a folder: a second is refused, naming it.
TEST_F(InterruptionTest, ASecondRunIntoTheSameFolderIsRefused) {
    Child first(RunArguments(Output()), SlowDevice("600000"), scratch.Path());
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.ReadUntil("Memory Block Number: 1")) << first.Err();
    fs::create_directory(scratch.Path() / "second");
    Child second(RunArguments(Output()), SlowDevice("1"), scratch.Path() / "second");
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().find("another run is writing into " + Output().string()), std::string::npos) << second.Err();
    first.Signal(SIGKILL);
}

// A folder that cannot be written fails before the run, with the reason.
TEST_F(InterruptionTest, AnUnwritableFolderFailsBeforeTheRun) {
    std::ofstream(scratch.Path() / "file") << "x";
    Child child(RunArguments(scratch.Path() / "file" / "results"), SlowDevice("1"), scratch.Path());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Err().find("Not a directory"), std::string::npos) << child.Err();
    EXPECT_TRUE(child.Out().empty()) << "nothing was run";
}

}  // namespace

namespace {

// A device that stops answering: the run is reported as hung, its files are
// written, and the program ends without waiting for the driver.
TEST_F(InterruptionTest, AHungLaunchIsReportedAndTheProgramEnds) {
    Environment device = SlowDevice("1");
    // The second block's timed launch never finishes.
    device["VELORIA_SOFTGPU_HANG"] = "cuEventSynchronize:4";
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--timeout", "2"});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1) << child.Err();
    const std::string reason = "mCudaStopEvent.WaitFor did not return within 2 s";
    EXPECT_NE(child.Err().find(reason), std::string::npos) << child.Err();
    const QJsonObject json = ReadJson(Output() / JsonFileName);
    const QJsonObject run = json["run"].toObject();
    EXPECT_EQ(run["outcome"].toString(), QStringLiteral("hung"));
    EXPECT_EQ(run["stopped_at_block"].toInt(), 2);
    const QJsonArray blocks = json["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_TRUE(blocks[0].toObject()["bandwidth_bytes_per_second"].isDouble());
    EXPECT_TRUE(blocks[1].toObject()["failure"].toString().contains(QString::fromStdString(reason)));
    const Lines log = ReadLines(Output() / LogFileName);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("Error: " + reason, 0), 0u) << log.back();
}

// A device that stops answering anywhere: in the set-up, in a block, at
// the run's end, or in the tear-down after the files are written. Each run
// ends, with whole files, status 1 and the call named.
struct HangCase {
    const char* hang;     // VELORIA_SOFTGPU_HANG
    const char* call;     // as the hang names it
    const char* outcome;  // the JSON's run.outcome
    int measured;         // blocks with a bandwidth
    int failed;           // blocks whose failure is the hang
};

// The cases by their hang, in test lists and messages.
void PrintTo(const HangCase& c, std::ostream* out) { *out << c.hang; }

// "cuMemFree_1" for the hang "cuMemFree:1".
template <typename Case>
std::string HangCaseName(const ::testing::TestParamInfo<Case>& tested) {
    std::string name = tested.param.hang;
    name[name.find(':')] = '_';
    return name;
}

class HangTest : public InterruptionTest, public ::testing::WithParamInterface<HangCase> {};

// The JSON and CSV parse and agree; the blocks with a bandwidth and those
// failed by the hang are counted.
void ExpectWholeFiles(const fs::path& folder, const std::string& reason, const char* outcome, int measured,
                      int failed) {
    const QJsonObject json = ReadJson(folder / JsonFileName);
    EXPECT_EQ(json["run"].toObject()["outcome"].toString().toStdString(), outcome);
    const QJsonArray blocks = json["blocks"].toArray();
    int withBandwidth = 0;
    int withHang = 0;
    for (const auto& block : blocks) {
        withBandwidth += block.toObject()["bandwidth_bytes_per_second"].isDouble() ? 1 : 0;
        withHang += block.toObject()["failure"].toString().contains(QString::fromStdString(reason)) ? 1 : 0;
    }
    EXPECT_EQ(withBandwidth, measured);
    EXPECT_EQ(withHang, failed);
    EXPECT_EQ(ReadLines(folder / CsvFileName).size(), static_cast<std::size_t>(blocks.size()) + 1);
    const Lines log = ReadLines(folder / LogFileName);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("Error: " + reason, 0), 0u) << log.back();
}

TEST_P(HangTest, TheRunEndsWithItsFilesAndNamesTheCall) {
    const HangCase& c = GetParam();
    Environment device = SlowDevice("1");
    device["VELORIA_SOFTGPU_HANG"] = c.hang;
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--timeout", "2"});
    if (std::string(c.hang).rfind("nvml", 0) == 0)
        arguments.insert(arguments.end(), {"--nvml", VELORIA_SOFTGPU_NVML_PATH});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1) << child.Err();
    const std::string reason = std::string(c.call) + " did not return within 2 s; the device is not answering";
    EXPECT_NE(child.Err().find(reason), std::string::npos) << child.Err();
    ExpectWholeFiles(Output(), reason, c.outcome, c.measured, c.failed);
}

// The device has 48 blocks; the run's clock makes two events and frees them
// at the run's end, before the blocks.
INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, HangTest,
                         ::testing::Values(HangCase{"cuInit:1", "cuInit", "hung", 0, 0},
                                           HangCase{"cuCtxCreate:1", "cuCtxCreate", "hung", 0, 0},
                                           HangCase{"cuModuleLoad:1", "cuModuleLoad", "hung", 0, 0},
                                           HangCase{"cuEventCreate:2", "cuEventCreate", "hung", 0, 0},
                                           HangCase{"cuStreamCreate:1", "cuStreamCreate", "hung", 0, 0},
                                           HangCase{"cuMemGetInfo:1", "cuMemGetInfo", "hung", 0, 0},
                                           HangCase{"cuMemGetInfo:3", "cuMemGetInfo", "hung", 1, 1},
                                           HangCase{"cuMemAlloc:3", "cuMemAlloc", "hung", 2, 1},
                                           HangCase{"cuEventDestroy:1", "cuEventDestroy", "hung", 48, 0},
                                           HangCase{"cuMemFree:1", "cuMemFree", "hung", 48, 0},
                                           HangCase{"cuStreamDestroy:1", "cuStreamDestroy", "completed", 48, 0},
                                           HangCase{"cuEventDestroy:3", "cuEventDestroy", "completed", 48, 0},
                                           HangCase{"cuModuleUnload:1", "cuModuleUnload", "completed", 48, 0},
                                           HangCase{"cuCtxDestroy:1", "cuCtxDestroy", "completed", 48, 0},
                                           // The management library's, on the engine's thread.
                                           HangCase{"nvmlInit_v2:1", "nvmlInit_v2", "hung", 0, 0},
                                           HangCase{"nvmlDeviceGetHandleByUUID:1", "nvmlDeviceGetHandleByUUID", "hung",
                                                    0, 0},
                                           HangCase{"nvmlShutdown:1", "nvmlShutdown", "completed", 48, 0}),
                         HangCaseName<HangCase>);

// A reading of the GPU sampler's own thread, taken while a block's launch
// runs, that does not return: the first reading of the block is the
// engine's, the second the sampler's (a tenth of a second into a launch of a
// second), unless the launch ended first, when it is the engine's again.
// Either way the run ends in that block, hung, with the call named.
TEST_F(InterruptionTest, AHungReadingOfTheSamplerEndsTheRun) {
    Environment device = SlowDevice("1000");
    device["VELORIA_SOFTGPU_HANG"] = "nvmlDeviceGetTemperature:2";
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--timeout", "3", "--nvml", VELORIA_SOFTGPU_NVML_PATH});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1) << child.Err();
    const std::string reason = "nvmlDeviceGetTemperature did not return within 3 s; the device is not answering";
    EXPECT_NE(child.Err().find(reason), std::string::npos) << child.Err();
    const QJsonObject json = ReadJson(Output() / JsonFileName);
    EXPECT_EQ(json["run"].toObject()["stopped_at_block"].toInt(), 1);
    ExpectWholeFiles(Output(), reason, "hung", 0, 1);
}

// A signal while a call does not return: the stop gives up on the call,
// the files are written and the status is the signal's. The hang is
// reached once the line before its call is out, as nothing between them
// looks at the stop; a stop before the call counts as one during it.
struct SignalledHangCase {
    const char* hang;
    const char* lineBefore;  // standard output's, which starts with it
    int signal;
    int status;
    const char* call;
    const char* outcome;
    int measured;
    int failed;
};

void PrintTo(const SignalledHangCase& c, std::ostream* out) { *out << c.hang; }

class SignalledHangTest : public InterruptionTest, public ::testing::WithParamInterface<SignalledHangCase> {};

TEST_P(SignalledHangTest, TheSignalEndsTheWaitWithTheFilesWritten) {
    const SignalledHangCase& c = GetParam();
    Environment device = SlowDevice("1");
    device["VELORIA_SOFTGPU_HANG"] = c.hang;
    Lines arguments = RunArguments(Output());
    // Longer than any test's bound: only the signal ends the wait.
    arguments.insert(arguments.end(), {"--timeout", "100000"});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil(c.lineBefore, true)) << child.Err();
    child.Signal(c.signal);
    EXPECT_EQ(child.Wait(), c.status) << child.Err();
    const std::string reason = std::string(c.call) + " did not return within 5 s of the stop";
    EXPECT_NE(child.Err().find(reason), std::string::npos) << child.Err();
    ExpectWholeFiles(Output(), reason, c.outcome, c.measured, c.failed);
}

INSTANTIATE_TEST_SUITE_P(InABlockAndInTheTearDown, SignalledHangTest,
                         ::testing::Values(SignalledHangCase{"cuMemAlloc:3", "Memory Block Number: 3", SIGINT, 130,
                                                             "cuMemAlloc", "hung", 2, 1},
                                           SignalledHangCase{"cuCtxDestroy:1", "Results: ", SIGTERM, 143,
                                                             "cuCtxDestroy", "completed", 48, 0}),
                         HangCaseName<SignalledHangCase>);

}  // namespace

namespace {

// A stop ends a run over every device: the summary lists what was measured
// and marks the devices not reached.
TEST_F(InterruptionTest, AStopEndsTheSequenceOfDevices) {
    Environment device = SlowDevice();
    device["VELORIA_SOFTGPU_DEVICE_COUNT"] = "2";
    Lines arguments = RunArguments(Output());
    const fs::path metrics = scratch.Path() / "veloria.prom";
    arguments.insert(arguments.end(), {"--device", "all", "--prometheus", metrics.string()});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil("Memory Block Number: 3")) << child.Err();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 130) << child.Err();
    const QJsonObject summary = ReadJson(Output() / SummaryFileName);
    EXPECT_EQ(summary["exit_status"].toInt(), 130);
    const QJsonArray devices = summary["devices"].toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].toObject()["outcome"].toString(), QStringLiteral("stopped"));
    EXPECT_GE(devices[0].toObject()["measured_blocks"].toInt(), 2);
    EXPECT_EQ(devices[1].toObject()["outcome"].toString(), QStringLiteral("not run"));
    EXPECT_FALSE(fs::exists(Output() / "device-1" / JsonFileName));
    // The metrics say the same.
    const std::string text = app_test::ReadText(metrics);
    const auto flagged = [&](const std::string& flag) {
        const Lines lines = ReadLines(metrics);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("veloria_flagged{", 0) == 0 && line.find(",device=\"1\",") != std::string::npos &&
                   line.ends_with(",flag=\"" + flag + "\"} 1");
        });
    };
    EXPECT_TRUE(flagged("not_run")) << text;
    EXPECT_FALSE(flagged("no_result_file")) << text;
}

// A tear-down that hangs after the first device's files: the summary names
// the call for that device, whose run completed, and the devices after it
// are not run.
TEST_F(InterruptionTest, TheSummaryNamesAHangInTheTearDown) {
    Environment device = SlowDevice("1");
    device["VELORIA_SOFTGPU_DEVICE_COUNT"] = "2";
    device["VELORIA_SOFTGPU_HANG"] = "cuCtxDestroy:1";
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--device", "all", "--timeout", "2"});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1) << child.Err();
    const QJsonObject summary = ReadJson(Output() / SummaryFileName);
    EXPECT_EQ(summary["exit_status"].toInt(), 1);
    const QJsonArray devices = summary["devices"].toArray();
    ASSERT_EQ(devices.size(), 2);
    const QJsonObject first = devices[0].toObject();
    EXPECT_EQ(first["outcome"].toString(), QStringLiteral("completed"));
    EXPECT_EQ(first["exit_status"].toInt(), 1);
    EXPECT_EQ(first["hang"].toString(),
              QStringLiteral("cuCtxDestroy did not return within 2 s; the device is not answering"));
    EXPECT_EQ(devices[1].toObject()["outcome"].toString(), QStringLiteral("not run"));
    EXPECT_TRUE(devices[1].toObject()["hang"].isNull());
}

// A node's folder measured first over three devices, then stopped in the
// first of two: the report judges only the latest run. Its first device
// is flagged where it stopped, with the blocks it never reached; the second,
// which the stop came before, is not run; the first run's results of
// devices 1 and 2 are named and left out.
TEST_F(InterruptionTest, TheReportJudgesOnlyTheLatestRunOfANode) {
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--device", "all"});
    {
        const Environment three = {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                   {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                   {"VELORIA_SOFTGPU_DEVICE_COUNT", "3"}};
        Child child(arguments, three, scratch.Path());
        ASSERT_TRUE(child.Started());
        ASSERT_EQ(child.Wait(), 0) << child.Err();
        ASSERT_TRUE(fs::exists(Output() / "device-2" / JsonFileName));
    }
    Environment two = SlowDevice();
    two["VELORIA_SOFTGPU_DEVICE_COUNT"] = "2";
    // Which blocks are slow must not depend on the host's load.
    two["VELORIA_SOFTGPU_CLOCK"] = "model";
    Child child(arguments, two, scratch.Path());
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntil("Memory Block Number: 3")) << child.Err();
    child.Signal(SIGINT);
    ASSERT_EQ(child.Wait(), 130) << child.Err();
    const QJsonObject run = ReadJson(Output() / "device-0" / JsonFileName)["run"].toObject();
    const std::string at = std::to_string(run["stopped_at_block"].toInt());
    const std::string stopped = "stopped: at block " + at + " of 48, blocks " + at + "-48 not measured";

    const fs::path metrics = scratch.Path() / "veloria.prom";
    Child report({"report", Output().string(), "--output", (scratch.Path() / "report").string(), "--prometheus",
                  metrics.string()},
                 {}, scratch.Path());
    ASSERT_TRUE(report.Started());
    EXPECT_EQ(report.Wait(), 1) << report.Err();
    const QJsonObject fleet = ReadJson(scratch.Path() / "report" / "fleet.json");
    std::map<int, std::vector<std::string>> flags;
    for (const QJsonValue row : fleet["rows"].toArray()) {
        for (const QJsonValue flag : row["flags"].toArray())
            flags[row["device"].toInt(-1)].push_back(flag.toString().toStdString());
    }
    const std::map<int, std::vector<std::string>> expected = {{0, {stopped}}, {1, {"not run"}}};
    EXPECT_EQ(flags, expected);
    const std::vector<std::string> warnings = {
        "device-1/bandwidth.json is left out, as a result of an earlier run: summary.json, of the node's latest run, "
        "lists device-1 as not run",
        "device-2/bandwidth.json is left out, as a result of an earlier run: summary.json, of the node's latest run, "
        "does not list device-2"};
    std::vector<std::string> written;
    for (const QJsonValue warning : fleet["warnings"].toArray()) written.push_back(warning.toString().toStdString());
    EXPECT_EQ(written, warnings);
    for (const std::string& warning : warnings)
        EXPECT_NE(report.Err().find("veloria report: warning: " + warning + "\n"), std::string::npos) << report.Err();
    // The table, the CSV and the metrics tell the same.
    std::string table;
    for (const std::string& line : report.Out()) table += line + "\n";
    EXPECT_NE(table.find("  " + stopped + "\n"), std::string::npos) << table;
    EXPECT_NE(table.find("  not run  not run\n"), std::string::npos) << table;
    const std::string csv = app_test::ReadText(scratch.Path() / "report" / "fleet.csv");
    EXPECT_NE(csv.find(",\"" + stopped + "\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",not run,"), std::string::npos) << csv;
    std::set<std::string> raised;  // "<device> <flag>"
    for (const std::string& line : ReadLines(metrics)) {
        const std::size_t device = line.find(",device=\""), flag = line.find(",flag=\"");
        if (line.rfind("veloria_flagged{", 0) != 0 || device == std::string::npos || !line.ends_with("\"} 1")) continue;
        raised.insert(line.substr(device + 9, line.find('"', device + 9) - device - 9) + " " +
                      line.substr(flag + 7, line.size() - flag - 11));
    }
    EXPECT_EQ(raised, (std::set<std::string>{"0 stopped", "1 not_run"}));
    app_test::ExpectPromtoolAccepts(metrics);
}

// Input that cannot make a run is refused before it, naming the cause.
TEST_F(InterruptionTest, ImpossibleRunsAreRefusedNamingTheCause) {
    struct Case {
        const char* what;
        Lines extra;
        Environment settings;
        const char* said;  // on standard error or in the log
    };
    const Case cases[] = {
        {"a device beyond the driver's",
         {"--device", "7"},
         {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"}},
         "there is no device 7; the driver offers 2 (0 to 1)"},
        {"an estimate that would hold each launch for hours",
         {"--estimate", "9000000000000000"},
         {},
         "times the device's peak of 20000000000 bytes / sec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines arguments = RunArguments(Output());
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        Environment settings = SlowDevice("1");
        settings.insert(c.settings.begin(), c.settings.end());
        Child child(arguments, settings, scratch.Path());
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 1);
        const std::string log = app_test::ReadText(Output() / LogFileName);
        EXPECT_TRUE(child.Err().find(c.said) != std::string::npos || log.find(c.said) != std::string::npos)
            << child.Err() << log;
        EXPECT_EQ(ReadJson(Output() / JsonFileName)["blocks"].toArray().size(), 0);
    }
}

}  // namespace

namespace {

// Of several devices, the one whose set-up fails is named on standard error.
TEST_F(InterruptionTest, ADeviceWhoseSetUpFailsIsNamed) {
    Environment device = SlowDevice("1");
    device["VELORIA_SOFTGPU_DEVICE_COUNT"] = "2";
    // The second device's context cannot be made.
    device["VELORIA_SOFTGPU_FAIL"] = "cuCtxCreate:2:999";
    Lines arguments = RunArguments(Output());
    arguments.insert(arguments.end(), {"--device", "all"});
    Child child(arguments, device, scratch.Path());
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 1);
    const std::string named = "the set-up of device 1 failed; see " + (Output() / "device-1" / LogFileName).string();
    EXPECT_NE(child.Err().find(named), std::string::npos) << child.Err();
    EXPECT_EQ(child.Err().find("device 0"), std::string::npos) << child.Err();
}

}  // namespace
