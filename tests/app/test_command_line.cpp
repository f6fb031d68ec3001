// The program's command line end to end, run as a separate process on the
// software device: the exit statuses, what it prints, the CSV and JSON
// files, the log file and the chart images. Small blocks, a small device and
// a small estimate keep every run short.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "UnitMain.h"
#include "app_test_support.h"
#include "command_line.h"
#include "cuda_driver_types_extra.h"
#include "driver_choice.h"
#include "fleet_report.h"
#include "headless_run.h"
#include "program_run.h"
#include "provenance.h"
#include "report_command.h"
#include "result_files.h"
#include "run_time.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// Kept as text because it goes straight into argument lists; the value is 64 × 1048576. The JSON
// assertions repeat it as the number 67108864.0, and the count of three blocks follows from 192
// MiB / 64 MiB, so a change here has to be carried to both.
constexpr const char* BlockSize64M = "67108864";
// 16 MiB per launch: a few milliseconds on the software device.
constexpr const char* SmallEstimate = "16777216";

// Depends on the last entry of the list being the folder that holds the built program; the
// fixture's SetUp fails the test when nothing is there. Other tests take the parent of this path
// to find the software device library and the installed kernel file, so those must lie beside the
// program.
fs::path ProgramPath() { return DefaultKernelModuleDirectories().back() / "veloria"; }

// Blank lines inside the text are kept, while a final newline adds no empty line at the end:
// "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all. The tests that count log
// lines, blank ones included, rely on this.
Lines SplitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using test_support::Outcome;

// Runs the program with the arguments and the software device's settings,
// in the scratch folder, its output caught in files there.
// Standard error goes to errorPath when given (a terminal, say), else to a file.
Outcome RunProgram(const Lines& arguments, const Environment& settings, const fs::path& scratch,
                   const std::string& errorPath = "") {
    return test_support::RunProgram(ProgramPath(), arguments, settings, scratch, errorPath);
}

// A terminal for the program's standard error, read while the program
// writes to it, so that a long run's progress never fills it up.
class Terminal {
public:
    // Makes a pseudo-terminal pair in the order POSIX asks for: open the master, grant and unlock
    // the other side, then take its name and open it. A failure in one of the first three calls
    // returns with the path still empty, and the tests assert on the path before they start the
    // program.
    Terminal() {
        // O_NOCTTY, here and on the other side, keeps the terminal from becoming the controlling
        // terminal of the test process, which would let it deliver signals there.
        mMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        // ptsname returns a pointer to storage that a later call may overwrite, so the name is
        // copied into the string at once.
        mPath = ptsname(mMaster);
        // Held open, so that the terminal stays up before the program opens
        // it and after it has closed it.
        mSecondary = open(mPath.c_str(), O_RDWR | O_NOCTTY);
        // Started last, when the descriptor it polls and the buffer it fills are ready. Without
        // the second side open no reader is started, which is why Shown tests joinable before it
        // joins.
        if (mSecondary >= 0) mReader = std::thread([this] { Read(); });
    }
    // Stops the reader before closing the descriptors it polls; the other order could have it poll
    // a closed or reused number. Destroying a thread that is still joinable would also end the
    // whole test process.
    ~Terminal() {
        Shown();
        if (mSecondary >= 0) close(mSecondary);
        if (mMaster >= 0) close(mMaster);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Empty when no terminal could be made.
    const std::string& Path() const { return mPath; }
    // Everything shown, once the program has ended.
    const std::string& Shown() {
        // The flag has to be set before the join, since the reader leaves its loop only when it
        // sees it. Call this after the program has ended: the reader stops at the first quiet
        // moment after the flag, so later output would be lost. A second call, such as the
        // destructor's, finds nothing to join and returns the same text.
        mDone = true;
        if (mReader.joinable()) mReader.join();
        return mShown;
    }

private:
    // Runs on the reader's own thread and alone touches mShown until the join. After a successful
    // read it goes straight back to poll, so the flag is looked at only when a poll brought no
    // data. Text written before the flag was set is therefore drained first, however many reads of
    // up to 4096 bytes it takes.
    void Read() {
        char buffer[4096];
        for (;;) {
            pollfd ready{mMaster, POLLIN, 0};
            // The 50 ms limit is what lets the loop notice the flag when the program is silent;
            // with no limit, poll could wait for good and Shown would hang in its join.
            if (poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN) != 0) {
                const ssize_t n = read(mMaster, buffer, sizeof buffer);
                if (n > 0) {
                    mShown.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
            }
            // Nothing more to read, and nothing more will come.
            if (mDone) return;
        }
    }

    // -1 stands for a descriptor that was not opened, and the destructor closes only those that
    // are 0 or more.
    int mMaster = -1;
    int mSecondary = -1;
    std::string mPath;
    std::string mShown;  // the reader's until it has ended
    // Atomic because the test's thread sets it while the reader's thread reads it.
    std::atomic<bool> mDone{false};
    std::thread mReader;
};

// Device 0 of the software device as this process sees it: the program, on
// the same host, must name it alike.
struct SoftwareDeviceIdentity {
    // Both texts stay empty when the library cannot be loaded or one of its calls fails, so a test
    // should check that uuid is filled before it compares anything with it.
    QString uuid;
    QString pciBusId;
};
// Loads the software device's library into the test process and asks it directly, which gives an
// expected identity that did not pass through the program under test.
SoftwareDeviceIdentity IdentityOfDeviceZero() {
    SoftwareDeviceIdentity identity;
    // RTLD_LOCAL keeps the library's cu... symbols out of later symbol lookups in this process;
    // they are reached through dlsym on this handle alone.
    void* library = dlopen(VELORIA_SOFTGPU_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return identity;
    const auto init = reinterpret_cast<CUresult (*)(unsigned)>(dlsym(library, "cuInit"));
    const auto getUuid = reinterpret_cast<CUresult (*)(CUuuid*, CUdevice)>(dlsym(library, "cuDeviceGetUuid"));
    const auto getBusId = reinterpret_cast<CUresult (*)(char*, int, CUdevice)>(dlsym(library, "cuDeviceGetPCIBusId"));
    CUuuid uuid{};
    char busId[32] = {};
    // The order matters: cuInit has to succeed before other driver calls are allowed, and && stops
    // at the first failure. The texts are filled only when all three calls succeeded, so the
    // identity is never half complete.
    if (init(0) == CUDA_SUCCESS && getUuid(&uuid, 0) == CUDA_SUCCESS &&
        getBusId(busId, sizeof busId, 0) == CUDA_SUCCESS) {
        // The length is passed explicitly, so a zero byte within the UUID does not cut it short.
        // Sixteen bytes become 32 hex digits.
        const QByteArray hex = QByteArray(uuid.bytes, sizeof uuid.bytes).toHex();
        // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, which start at 0, 8, 12, 16 and 20,
        // and puts "GPU-" in front. The result has the form the JSON's uuid is matched against.
        identity.uuid = QStringLiteral("GPU-%1-%2-%3-%4-%5")
                            .arg(QString::fromLatin1(hex.mid(0, 8)), QString::fromLatin1(hex.mid(8, 4)),
                                 QString::fromLatin1(hex.mid(12, 4)), QString::fromLatin1(hex.mid(16, 4)),
                                 QString::fromLatin1(hex.mid(20)));
        identity.pciBusId = QString::fromLatin1(busId);
    }
    // Left loaded: a driver keeps its state for the whole process.
    return identity;
}

// A 256 MiB device: 192 MiB free beside its context, three 64 MiB blocks.
Environment SmallDevice() { return {{"VELORIA_SOFTGPU_MEMORY_SIZE", "256M"}}; }

// The place of the driver's value matters: the tests of the automatic choice overwrite element 2
// of this list, so new options belong after it. Two rounds per block is also what the tests count
// on, for instance six execution times in the log for three blocks.
Lines SmallRun(const fs::path& output) {
    return {"--headless", "--driver",   VELORIA_SOFTGPU_PATH, "--block-size", BlockSize64M,   "--rounds",
            "2",          "--estimate", SmallEstimate,        "--output",     output.string()};
}

// The values the log gives after a prefix, in order.
Lines LogValues(const Lines& log, const std::string& prefix) {
    // A line counts only when it starts with the prefix; the search is pinned to position 0, so
    // the same words further along a line are ignored. What follows is returned untouched: "Memory
    // Blocks:3" with the prefix "Memory Blocks:" gives "3". No match gives an empty list, which
    // several tests use to show that a line is absent.
    Lines values;
    for (const std::string& line : log) {
        if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    }
    return values;
}

// True when the lines of part occur in whole in the same order, with other lines allowed between
// them. For {a, b} the list {x, a, y, b} passes and {b, a} fails. An empty part passes, so a
// caller should make sure separately that it holds something.
bool IsSubsequence(const Lines& part, const Lines& whole) {
    auto at = whole.begin();
    for (const std::string& line : part) {
        at = std::find(at, whole.end(), line);
        if (at == whole.end()) return false;
        // Steps past the line just matched, so a line that occurs twice in part needs two
        // occurrences in whole.
        ++at;
    }
    return true;
}

// Every column a bandwidth.csv holds, in order: the block, today's three
// values, then what the GPU itself reported.
constexpr const char* CsvColumns =
    "block,bandwidth_bytes_per_second,overhead_bytes,errors,peak_share,memory_clock_lowest_mhz,"
    "memory_clock_highest_mhz,sm_clock_lowest_mhz,sm_clock_highest_mhz,temperature_highest_celsius,"
    "power_highest_watts,clock_event_reasons,power_violation_nanoseconds,thermal_violation_nanoseconds,"
    "ecc_corrected_errors,ecc_uncorrected_errors,gpu_samples,errors_stuck,errors_transient,"
    "error_offset_lowest_bytes,error_offset_highest_bytes,error_bits,passes,bandwidth_lowest_bytes_per_second,"
    "bandwidth_median_bytes_per_second,bandwidth_highest_bytes_per_second,bandwidth_variation,first_error_pass,"
    "errors_address,errors_moving_inversions,errors_walking_ones,errors_random";
// The columns of the GPU's own readings: empty where it gave none.
constexpr std::size_t FirstGpuColumn = 4;
// Counts the cells from peak_share to gpu_samples, which are columns 4 to 16. The check's findings
// start at 17 with errors_stuck and run to column 31, so a row has 32 cells. A new column inside
// the GPU's group changes this number and the comma counts in the ResultFiles tests.
constexpr std::size_t GpuColumns = 13;

// Keeps empty cells, one after the last comma included: "1,," gives "1", "" and "". This is what
// makes a row's cell count comparable with the header's. It splits at each comma and knows nothing
// of quoting, which suits a file of numbers.
Lines SplitCells(const std::string& line) {
    Lines cells;
    std::size_t at = 0;
    for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1) {
        cells.push_back(line.substr(at, comma - at));
    }
    cells.push_back(line.substr(at));
    return cells;
}

// The first four cells are also held by name, as text. An empty cell, meaning no value, thereby
// stays distinct from "0".
struct CsvRow {
    std::string block, bandwidth, overhead, errors;
    Lines cells;  // every cell, in the header's order
};

// The header is handed back through the parameter, which is left alone when the file is empty.
// Callers that compare it with CsvColumns therefore also learn that the file was written. Data
// starts at the second line.
std::vector<CsvRow> ReadCsv(const fs::path& path, std::string& header) {
    const Lines lines = SplitLines(app_test::ReadText(path));
    std::vector<CsvRow> rows;
    if (lines.empty()) return rows;
    header = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        CsvRow row;
        row.cells = SplitCells(lines[i]);
        // Lengthens a short row to four cells so that the indexing below is valid for a malformed
        // line. A longer row keeps its length, because the larger of the two sizes is taken.
        row.cells.resize(std::max<std::size_t>(row.cells.size(), FirstGpuColumn));
        row.block = row.cells[0];
        row.bandwidth = row.cells[1];
        row.overhead = row.cells[2];
        row.errors = row.cells[3];
        rows.push_back(row);
    }
    return rows;
}

// The error text is set on a parse failure and otherwise left as it was, so a reused string must
// still be empty before the call. A failed parse yields an empty object, in which lookups give
// undefined values. QJsonValue::isNull is false for those, so a test for null below also shows
// that the key was written.
QJsonObject ReadJson(const fs::path& path, std::string& error) {
    const std::string text = app_test::ReadText(path);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parseError);
    if (parseError.error != QJsonParseError::NoError) error = parseError.errorString().toStdString();
    return document.object();
}

// The report over a results folder of one device: its exit status and that
// device's flags.
struct ReportedFlags {
    // The two come from one run of the report: the outcome from the process, the flags from the
    // JSON file it wrote into the results folder.
    Outcome outcome;
    Lines flags;
};
// The report runs without software device settings, because it works on files alone. It reads the
// folder above the run's own, and must find exactly one device there.
ReportedFlags ReportOneDevice(const fs::path& results, const fs::path& scratch) {
    ReportedFlags reported{RunProgram({"report", results.string()}, {}, scratch), {}};
    std::string error;
    const QJsonArray rows = ReadJson(results / FleetJsonFileName, error)["rows"].toArray();
    // EXPECT with a return of its own, since the ASSERT macros leave through a bare return and
    // cannot be used in a function that returns a value. An early return leaves the flags empty.
    EXPECT_EQ(rows.size(), 1) << error;
    if (rows.size() != 1) return reported;
    for (const auto& flag : rows[0].toObject()["flags"].toArray())
        reported.flags.push_back(flag.toString().toStdString());
    return reported;
}

// A CSV cell against a JSON value: both missing, or the same double.
void ExpectSameValue(const std::string& cell, const QJsonValue& value, const std::string& what) {
    // An empty cell has to match a null, not a 0. Numbers are compared without tolerance, which
    // works because the file's text reads back to the same double. The ASSERT ends this helper
    // only and lets the calling test go on.
    if (cell.empty()) {
        EXPECT_TRUE(value.isNull()) << what;
    } else {
        ASSERT_TRUE(value.isDouble()) << what;
        EXPECT_EQ(std::strtod(cell.c_str(), nullptr), value.toDouble()) << what;
    }
}

// GoogleTest builds a new fixture for each test, so each starts with a scratch folder of its own.
// Files from one test cannot satisfy the checks of another; within a test, repeated runs share the
// folder.
class CommandLineTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test's body from running, so a missing program is reported
    // once instead of as a string of failed checks.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ProgramPath())) << "the program is built with the tests: " << ProgramPath();
    }
    app_test::ScratchDirectory scratch;
    // Two levels below the scratch folder on purpose. The report is pointed at the parent,
    // "results", and takes the node's name from the folder in it, which is why tests expect a node
    // called "run". Nothing here creates the folders; the program has to.
    fs::path Output() const { return scratch.Path() / "results" / "run"; }
};

// Follows one run through all its outputs and checks them against each other: the console holds
// the log's lines, the CSV repeats the log's overheads, and the JSON repeats the CSV's numbers. A
// value changed in one writer alone fails here.
TEST_F(CommandLineTest, RunWritesTheLogCsvJsonAndCharts) {
    const Outcome outcome = RunProgram(SmallRun(Output()), SmallDevice(), scratch.Path());
    ASSERT_EQ(outcome.status, ExitSuccess) << outcome.out << outcome.err;

    const Lines out = SplitLines(outcome.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), std::string("Driver: ") + VELORIA_SOFTGPU_PATH);
    const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
    // The console prints lines of its own as well, such as the driver's name at the top. The log
    // therefore has to be contained in it in order, and need not equal it.
    EXPECT_TRUE(IsSubsequence(log, out)) << outcome.out;
    EXPECT_EQ(LogValues(log, "Memory Blocks:"), Lines{"3"});
    // A plain run's lines and nothing else: the run's three, the first
    // block's account right after them, and twenty-two lines for each block
    // (an empty one, its number, three of memory, fifteen of the shape, two
    // times).
    EXPECT_EQ(log.size(), 3u + 3 * 22) << app_test::ReadText(Output() / LogFileName);
    // The size check above does not stop the test, so this guards the iterators against a log that
    // is too short.
    if (log.size() >= 5) {
        EXPECT_EQ(Lines(log.begin() + 2, log.begin() + 5), (Lines{"Memory Blocks:3", "", "Memory Block Number: 1"}));
    }
    const Lines overheads = LogValues(log, "Overhead: ");
    EXPECT_EQ(overheads, Lines({"0", "0", "0"}));
    // Both rounds of every block logged their time.
    EXPECT_EQ(LogValues(log, "mCudaKernelExecutionTimeInMilliseconds: ").size(), 6u);

    std::string header;
    const std::vector<CsvRow> rows = ReadCsv(Output() / CsvFileName, header);
    EXPECT_EQ(header, CsvColumns);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Blocks are numbered from 1 while the rows are indexed from 0; the same shift applies to
        // the JSON's blocks below.
        EXPECT_EQ(rows[i].block, std::to_string(i + 1));
        // A cell for every column; the software device has no management
        // library here, so the GPU's own columns stay empty.
        ASSERT_EQ(rows[i].cells.size(), SplitCells(CsvColumns).size());
        for (std::size_t column = FirstGpuColumn; column < FirstGpuColumn + GpuColumns; ++column) {
            EXPECT_EQ(rows[i].cells[column], "") << SplitCells(CsvColumns)[column];
        }
        EXPECT_EQ(rows[i].overhead, overheads[i]);
        const double bandwidth = std::strtod(rows[i].bandwidth.c_str(), nullptr);
        EXPECT_TRUE(std::isfinite(bandwidth) && bandwidth > 0) << rows[i].bandwidth;
    }

    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(json["setup_succeeded"].toBool());
    EXPECT_EQ(json["device"]["name"].toString().toStdString(), "Veloria Software Device");
    EXPECT_EQ(json["device"]["memory_size_bytes"].toDouble(), 268435456.0);
    EXPECT_TRUE(json["device"]["compute_capability"].isString());
    // What matches the results to a physical GPU.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^GPU-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))
                    .match(json["device"]["uuid"].toString())
                    .hasMatch())
        << json["device"]["uuid"].toString().toStdString();
    // The pattern above proves the form alone. This proves that the program named the same device
    // as a direct question to the library does, with letter case ignored in the hex digits.
    const SoftwareDeviceIdentity device = IdentityOfDeviceZero();
    ASSERT_FALSE(device.uuid.isEmpty());
    EXPECT_EQ(json["device"]["uuid"].toString().compare(device.uuid, Qt::CaseInsensitive), 0)
        << device.uuid.toStdString();
    EXPECT_EQ(json["device"]["pci_bus_id"].toString(), device.pciBusId);
    EXPECT_EQ(json["driver"]["library"].toString().toStdString(), VELORIA_SOFTGPU_PATH);
    // The driver's number holds the major version in thousands and the minor in tens: 12040 is 12
    // × 1000 + 4 × 10, shown as "12.4".
    EXPECT_EQ(json["driver"]["version"].toInt(), 12040);
    EXPECT_EQ(json["driver"]["version_text"].toString().toStdString(), "12.4");
    EXPECT_EQ(json["run"]["memory_block_size_bytes"].toDouble(), 67108864.0);
    EXPECT_EQ(json["run"]["rounds"].toInt(), 2);
    EXPECT_EQ(json["run"]["estimated_bandwidth_bytes_per_second"].toDouble(), 16777216.0);
    EXPECT_EQ(json["run"]["memory_blocks"].toInt(), 3);
    // Compared with a JSON false and not through toBool, which would also give false for a missing
    // key or a null.
    EXPECT_EQ(json["gpu"]["available"], QJsonValue(false));
    EXPECT_TRUE(json["gpu"]["peak_bandwidth_bytes_per_second"].isNull());
    EXPECT_TRUE(json["gpu"]["before"].isNull());
    const QJsonArray blocks = json["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i]["block"].toInt(), i + 1);
        EXPECT_TRUE(blocks[i]["peak_share"].isNull());
        EXPECT_TRUE(blocks[i]["throttled"].isNull());
        EXPECT_TRUE(blocks[i]["clock_event_reason_names"].isNull());
        // The CSV and the JSON are written by separate code, so their agreement per block is
        // checked value by value, with the exact comparison of ExpectSameValue.
        ExpectSameValue(rows[i].bandwidth, blocks[i]["bandwidth_bytes_per_second"], "bandwidth " + rows[i].block);
        ExpectSameValue(rows[i].overhead, blocks[i]["overhead_bytes"], "overhead " + rows[i].block);
        // Both rounds' times, the last one the measured one.
        const QJsonArray rounds = blocks[i]["round_milliseconds"].toArray();
        ASSERT_EQ(rounds.size(), 2);
        EXPECT_TRUE(rounds[0].isDouble() && rounds[1].isDouble());
    }

    for (const char* name : {BitmapFileName, BandwidthPngFileName, OverheadPngFileName}) {
        const QImage image(QString::fromStdString((Output() / name).string()));
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_GT(image.width(), 100) << name;
    }
    const app_test::Wmf wmf = app_test::ParseWmf(app_test::ReadFile(Output() / MetafileFileName));
    EXPECT_EQ(wmf.error, "");
    ASSERT_FALSE(wmf.placeable.empty());
    EXPECT_EQ(wmf.Long(wmf.placeable, 0), 0x9AC6CDD7u);
    // The files went to the output folder, not the current directory.
    EXPECT_FALSE(fs::exists(scratch.Path() / BitmapFileName));
}

// The same run is made twice, first with standard error going to a file and then to a terminal.
// The first must leave the file empty and the second must show the progress, so it is the kind of
// output that decides.
TEST_F(CommandLineTest, ProgressShowsOnlyOnATerminal) {
    const Outcome toFile = RunProgram(SmallRun(Output()), SmallDevice(), scratch.Path());
    ASSERT_EQ(toFile.status, ExitSuccess);
    // Nothing else either: no toolkit warnings.
    EXPECT_EQ(toFile.err, "");

    Terminal terminal;
    ASSERT_FALSE(terminal.Path().empty());
    const Outcome toTerminal = RunProgram(SmallRun(Output()), SmallDevice(), scratch.Path(), terminal.Path());
    EXPECT_EQ(toTerminal.status, ExitSuccess);
    // The program has ended by now, so the reader may be told to stop. The error text of the
    // outcome is of no use here, because standard error went to the terminal.
    const std::string& shown = terminal.Shown();
    for (const char* text : {"Measuring memory block 1 of 3", "Measuring memory block 3 of 3"}) {
        EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
    }
    // With the run's estimate as the first block corrected it, which the
    // record keeps and the log does not say.
    std::string error;
    // The estimate depends on how fast this host ran the first block, so the expected text is made
    // from the run's own record. That holds from block 2 on; for block 1 only the wording is
    // checked, because its estimate was shown before the correction.
    const QJsonObject run = ReadJson(Output() / JsonFileName, error)["run"].toObject();
    ASSERT_TRUE(run["estimated_seconds"].isDouble()) << error;
    const std::string estimate = "estimated run time " + DurationText(run["estimated_seconds"].toDouble());
    EXPECT_NE(shown.find("Measuring memory block 2 of 3, " + estimate + ", "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Measuring memory block 1 of 3, estimated run time "), std::string::npos) << shown;
    EXPECT_EQ(toTerminal.out.find("Estimated Run Time"), std::string::npos) << toTerminal.out;
    // The line is taken away when the run ends.
    EXPECT_NE(shown.rfind("\r\033[K"), std::string::npos);
    // The sequence returns to the start of the line and erases it. Comparing last positions shows
    // that the final erase comes after the final progress text. The check before it is needed,
    // because a sequence that was not found gives npos, which is greater than any position.
    EXPECT_GT(shown.rfind("\r\033[K"), shown.rfind("Measuring"));
}

TEST_F(CommandLineTest, BlocksWithoutPointsLeaveEmptyCellsAndNulls) {
    // Each allocation costs 2 MiB more: two blocks fit, the third does not.
    Environment settings = SmallDevice();
    // Worked through: 192 MiB are free and three blocks are planned. Two allocations take 2 × 66 =
    // 132 MiB, which leaves 60 MiB, less than the third block's 64. The overhead reads -2097152,
    // minus the extra 2 MiB.
    settings["VELORIA_SOFTGPU_ALLOCATION_EXTRA"] = "2M";
    const Outcome outcome = RunProgram(SmallRun(Output()), settings, scratch.Path());
    ASSERT_EQ(outcome.status, ExitSuccess) << outcome.out << outcome.err;
    const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
    // Two values for three blocks: the block that got no memory logs an allocation error in place
    // of an overhead. The exit status is still success, since the last block running out of memory
    // is where the device's memory ends.
    EXPECT_EQ(LogValues(log, "Overhead: "), Lines({"-2097152", "-2097152"}));
    EXPECT_EQ(LogValues(log, "Error: Memory Block Allocation Failed: ").size(), 1u);

    std::string header;
    const std::vector<CsvRow> rows = ReadCsv(Output() / CsvFileName, header);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].overhead, "-2097152");
    EXPECT_FALSE(rows[1].bandwidth.empty());
    EXPECT_EQ(rows[2].block, "3");
    // Empty, not "0": a zero would read as a measured bandwidth or a measured absence of overhead.
    // The JSON below says the same with null.
    EXPECT_EQ(rows[2].bandwidth, "");
    EXPECT_EQ(rows[2].overhead, "");

    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    const QJsonArray blocks = json["blocks"].toArray();
    ASSERT_EQ(error, "");
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0]["overhead_bytes"].toDouble(), -2097152.0);
    EXPECT_TRUE(blocks[2]["bandwidth_bytes_per_second"].isNull());
    EXPECT_TRUE(blocks[2]["overhead_bytes"].isNull());
}

// The name holds a quote, a backslash, a tab and a control character, each of which JSON must
// escape. Getting the same bytes back after parsing shows that escaping neither lost nor doubled
// anything.
TEST_F(CommandLineTest, DeviceNameIsEscapedInTheJson) {
    const std::string name = "Quote \" back\\slash \t tab \x01 end";
    Environment settings = SmallDevice();
    settings["VELORIA_SOFTGPU_DEVICE_NAME"] = name;
    const Outcome outcome = RunProgram(SmallRun(Output()), settings, scratch.Path());
    ASSERT_EQ(outcome.status, ExitSuccess) << outcome.err;
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(json["device"]["name"].toString().toStdString(), name);
}

// Nothing a terminal would act on: no escape, no bell, no byte that is not
// UTF-8 text.
void ExpectSafeOnATerminal(const std::string& text) {
    // fromUtf8 puts a replacement character where the bytes are not valid UTF-8, so converting
    // back gives the same text only when it was valid to begin with.
    EXPECT_EQ(QString::fromUtf8(text).toUtf8().toStdString(), text) << text;
    // Escape, bell, carriage return and delete must not occur as raw bytes. Line feeds are
    // allowed, as the output has several lines.
    for (const char c : {'\x1b', '\x07', '\r', '\x7f'}) EXPECT_EQ(text.find(c), std::string::npos) << text;
}

// A device's name from the driver and the node's name from Slurm, both
// hostile: the console shows their control characters as \xHH, the metrics
// stay valid UTF-8 with what was replaced said, the result file keeps the
// driver's words as they came, and the report neutralises the formula in
// its CSV.
TEST_F(CommandLineTest, HostileNamesOfTheDeviceAndTheNodeAreMadeSafe) {
    // Starts with "=", which a spreadsheet would take for a formula, and holds two terminal
    // sequences, one to set a title and one to clear the screen. Each output below has to treat it
    // in its own way.
    const std::string name = "=GPU\x1b]0;owned\x07\x1b[2J";
    Environment settings = SmallDevice();
    settings["VELORIA_SOFTGPU_DEVICE_NAME"] = name;
    // The literal is split because a hex escape takes in all the hex digits that follow it;
    // "\xff02" in one piece would be one escape that is out of range. The node's name is the bytes
    // "gpu", 0xff and "02".
    settings["SLURMD_NODENAME"] =
        "gpu\xff"
        "02";
    const fs::path metrics = scratch.Path() / "veloria.prom";
    Lines run = SmallRun(Output());
    run.insert(run.end(), {"--prometheus", metrics.string()});
    const Outcome outcome = RunProgram(run, settings, scratch.Path());
    ASSERT_EQ(outcome.status, ExitSuccess) << outcome.err;
    ExpectSafeOnATerminal(outcome.out);
    ExpectSafeOnATerminal(outcome.err);
    // The doubled backslashes are C++ escaping: the console shows a backslash, an x and two hex
    // digits as four plain characters in place of each control byte.
    EXPECT_NE(outcome.out.find("=GPU\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << outcome.out;
    // Two renderings of one bad byte in a single message: the warning itself shows it as \xff, and
    // the label it quotes holds the bytes ef bf bd, the UTF-8 form of the replacement character
    // U+FFFD.
    EXPECT_NE(outcome.err.find("veloria: warning: the node \"gpu\\xff02\" is not UTF-8 text: its metrics label reads "
                               "\"gpu\xef\xbf\xbd"
                               "02\"\n"),
              std::string::npos)
        << outcome.err;
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    EXPECT_EQ(json["device"].toObject()["name"].toString().toStdString(), name) << error;
    app_test::ExpectPromtoolAccepts(metrics);

    // Flagged or not as the host's load made the blocks.
    const Outcome report = RunProgram({"report", Output().parent_path().string()}, {}, scratch.Path());
    // Both a clean and a flagged report will do here, because block speeds on a loaded host may
    // differ enough to raise a flag. Only a report that could not be made is a failure.
    EXPECT_NE(report.status, ReportNotMade) << report.err;
    ExpectSafeOnATerminal(report.out);
    const std::string csv = app_test::ReadText(Output().parent_path() / FleetCsvFileName);
    // The apostrophe before the name is what keeps a spreadsheet from evaluating it. The commas
    // around it show that the apostrophe opens the cell.
    EXPECT_NE(csv.find(",'" + name + ","), std::string::npos) << csv;
}

// An output folder that is not UTF-8 text would be written as another one:
// it is refused before the run, named, and nothing is written anywhere.
TEST_F(CommandLineTest, AnOutputPathThatIsNotUtf8IsRefused) {
    // The byte 0xff occurs nowhere in valid UTF-8, yet a Linux file name may hold it, so the
    // folder itself would have been possible.
    Lines run = SmallRun(scratch.Path() / "out\xff");
    const Outcome outcome = RunProgram(run, SmallDevice(), scratch.Path());
    EXPECT_EQ(outcome.status, ExitUsage);
    EXPECT_NE(outcome.err.find("--output \"" + scratch.Path().string() + "/out\\xff\" is not UTF-8 text"),
              std::string::npos)
        << outcome.err;
    ExpectSafeOnATerminal(outcome.err);
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(scratch.Path())) files.insert(entry.path());
    // The two files are the ones RunProgram catches the output in. Anything else in the scratch
    // folder, even an empty directory, would show that the program began writing before it
    // refused.
    EXPECT_EQ(files, (std::set<fs::path>{scratch.Path() / "stdout.txt", scratch.Path() / "stderr.txt"}));
}

// A 32 MiB device whose contexts take nothing: the check's result buffer
// takes the first 2 MiB, then three 8 MiB blocks at 2, 10 and 18 MiB.
TEST_F(CommandLineTest, VerifyFindsExactlyTheBlocksOverFaultyMemory) {
    const Lines run = {"--headless", "--driver",   VELORIA_SOFTGPU_PATH, "--block-size", "8388608",  "--rounds",
                       "1",          "--estimate", SmallEstimate,        "--verify",     "--output", Output().string()};
    Environment settings = {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"}, {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"}};
    // The region starts at 12 MiB and block 2 at 10 MiB, so the first offset within the block is 2
    // MiB, or 2097152. The following ones are 16 bytes apart, one per element. Of the 4096 wrong
    // elements the log lists the first eight, each once although it was wrong in both passes. The
    // empty region is the run without a fault, and logs no offsets at all.
    const struct {
        const char* badRegion;
        int status;
        Lines errors;
        Lines offsets;
    } cases[] = {
        {"", ExitSuccess, {"0", "0", "0"}, {}},
        // 64 KiB from 2 MiB into the second block: 4096 elements, wrong in
        // both passes.
        {"12M:64K:0x1",
         ExitMemoryErrors,
         {"0", "8192", "0"},
         {"2097152, 2097168, 2097184, 2097200, 2097216, 2097232, 2097248, 2097264"}},
    };
    // Both runs write to the same folder, so the second case passes only if a run replaces the
    // earlier log, CSV and JSON instead of adding to them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.badRegion);
        settings["VELORIA_SOFTGPU_BAD_REGION"] = c.badRegion;
        const Outcome outcome = RunProgram(run, settings, scratch.Path());
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
        EXPECT_EQ(LogValues(log, "Memory Block Errors: "), c.errors);
        EXPECT_EQ(LogValues(log, "Memory Block Error Offsets: "), c.offsets);
        std::string error;
        const QJsonArray blocks = ReadJson(Output() / JsonFileName, error)["blocks"].toArray();
        ASSERT_EQ(blocks.size(), 3) << error;
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(QString::number(blocks[i].toObject()["errors"].toInteger()).toStdString(),
                      c.errors[static_cast<std::size_t>(i)]);
            // Every block was still measured.
            EXPECT_TRUE(blocks[i].toObject()["bandwidth_bytes_per_second"].isDouble());
        }
        std::string header;
        const std::vector<CsvRow> rows = ReadCsv(Output() / CsvFileName, header);
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].errors, c.errors[i]) << i;
    }
}

// A throttled block, a block over memory with corrected ECC errors and a slow
// block, on a device whose management library the run reads: the run, its
// files and the report tell the three apart, and --verify finds the data of
// the second intact. Five 8 MiB blocks from 2 MiB on (the check's result
// takes the first granule), under the modelled clock.
TEST_F(CommandLineTest, TellsAThrottledBlockFromEccErrorsAndFromSlowMemory) {
    // The regions match the blocks exactly: blocks start at 2, 10, 18, 26 and 34 MiB and the
    // regions at 2, 10 and 18, each 8 MiB long. Blocks 4 and 5 stay undisturbed and give the
    // report ordinary blocks to compare with. A sixth would end at 50 MiB, past the device's 48.
    const Environment settings = {
        {"VELORIA_SOFTGPU_MEMORY_SIZE", "48M"},     {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
        {"VELORIA_SOFTGPU_CLOCK", "model"},         {"VELORIA_SOFTGPU_THROTTLE_REGION", "2M:8M:0x4"},
        {"VELORIA_SOFTGPU_ECC_REGION", "10M:8M:5"}, {"VELORIA_SOFTGPU_SLOW_REGION", "18M:8M:4"}};
    const Lines run = {"--headless",  "--driver", VELORIA_SOFTGPU_PATH, "--nvml",         VELORIA_SOFTGPU_NVML_PATH,
                       "--rounds",    "2",        "--block-size",       "8388608",        "--estimate",
                       SmallEstimate, "--verify", "--output",           Output().string()};
    const Outcome outcome = RunProgram(run, settings, scratch.Path());
    // The GPU counted errors that the check could not see.
    EXPECT_EQ(outcome.status, ExitMemoryErrors) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find("ECC errors during the run"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find(std::string("GPU readings: ") + VELORIA_SOFTGPU_NVML_PATH + ", device found by uuid"),
              std::string::npos)
        << outcome.out;

    const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
    // Five entries of "0", one per block: the parentheses pick the constructor that takes a count
    // and a value.
    EXPECT_EQ(LogValues(log, "Memory Block Errors: "), Lines(5, "0"));
    EXPECT_EQ(LogValues(log, "Memory Block Throttled: ").size(), 1u);
    const Lines ecc = LogValues(log, "Memory Block ECC Errors: ");
    ASSERT_EQ(ecc.size(), 1u);

    // Every block has the GPU's readings in both files; only the first was
    // throttled, only the second counted ECC errors.
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(json["gpu"]["available"].toBool(), true);
    EXPECT_EQ(json["gpu"]["peak_bandwidth_bytes_per_second"].toDouble(), 20e9);
    EXPECT_TRUE(json["gpu"]["before"]["ecc_corrected_volatile"].isDouble());
    const QJsonArray blocks = json["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 5);
    const std::int64_t corrected = blocks[1].toObject()["ecc_corrected_errors"].toInteger();
    EXPECT_GT(corrected, 0);
    EXPECT_EQ(ecc.front(), std::to_string(corrected) + " corrected, 0 uncorrected");
    // The difference between the device's counters before and after the run has to equal the count
    // of block 2, the one block over the ECC region. No error is lost between the blocks and none
    // is counted twice.
    EXPECT_EQ(json["gpu"]["after"]["ecc_corrected_volatile"].toInteger() -
                  json["gpu"]["before"]["ecc_corrected_volatile"].toInteger(),
              corrected);
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const QJsonObject block = blocks[i].toObject();
        // Each condition is compared with the block's index, so the line fails both when the
        // marked block lacks the sign and when another block has it.
        EXPECT_EQ(block["throttled"].toBool(), i == 0);
        EXPECT_EQ(block["power_violation_nanoseconds"].toInteger() > 0, i == 0);
        EXPECT_EQ(block["ecc_corrected_errors"].toInteger() > 0, i == 1);
        for (const char* key : {"memory_clock_lowest_mhz", "sm_clock_highest_mhz", "temperature_highest_celsius",
                                "power_highest_watts", "peak_share"}) {
            EXPECT_TRUE(block[key].isDouble()) << key;
        }
    }
    const Lines csv = SplitLines(app_test::ReadText(Output() / CsvFileName));
    ASSERT_EQ(csv.size(), 6u);
    // Unlike SplitCells this drops an empty cell at the end of a line. That does no harm here,
    // because the column looked up lies well before the end, and at() throws if a row should be
    // too short.
    const auto cells = [](const std::string& line) {
        Lines split;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) split.push_back(cell);
        return split;
    };
    const Lines header = cells(csv[0]);
    // When the name is missing, find returns the end and the difference is the header's size. The
    // assertion on the next line catches that before it is used as an index.
    const auto column = std::find(header.begin(), header.end(), "ecc_corrected_errors") - header.begin();
    ASSERT_LT(static_cast<std::size_t>(column), header.size());
    for (std::size_t row = 1; row < csv.size(); ++row) {
        // Row 0 is the header, so row 2 is block 2. The other rows must say "0" and not be empty,
        // because the GPU was read for them too.
        EXPECT_EQ(cells(csv[row]).at(static_cast<std::size_t>(column)), row == 2 ? std::to_string(corrected) : "0");
    }

    // The report names the first as throttled and not as slow memory, the
    // second for its ECC errors, the third as slow.
    const auto [report, flags] = ReportOneDevice(Output().parent_path(), scratch.Path());
    EXPECT_EQ(report.status, ReportFlagged) << report.out << report.err;
    // Counts flags by how they begin, so an expected 1 also rules out a second flag of the same
    // kind, and an expected 0 shows that the kind is absent.
    const auto flagged = [&flags](const std::string& start) {
        return std::count_if(flags.begin(), flags.end(),
                             [&start](const std::string& flag) { return flag.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(flagged("throttled blocks: 1"), 1) << ::testing::PrintToString(flags);
    EXPECT_EQ(flagged("ECC errors in blocks: 2 (" + std::to_string(corrected) + " corrected, 0 uncorrected)"), 1)
        << ::testing::PrintToString(flags);
    // The space after the 3 is part of the check: a list such as "3, 4" or a number such as 31
    // would not match.
    EXPECT_EQ(flagged("slow blocks: 3 "), 1) << ::testing::PrintToString(flags);
    EXPECT_EQ(flagged("memory errors"), 0) << ::testing::PrintToString(flags);
}

// Without the management library the run is as before and says so once.
TEST_F(CommandLineTest, WithoutTheManagementLibraryTheRunSaysSoOnce) {
    // Two ways to have no management library: one path that cannot be loaded and the word "none",
    // which asks for none. Both must leave the run successful, with the same single line on the
    // console.
    for (const char* nvml : {"/nonexistent/libnvidia-ml.so.1", "none"}) {
        SCOPED_TRACE(nvml);
        Lines run = SmallRun(Output());
        run.insert(run.end(), {"--nvml", nvml});
        const Outcome outcome = RunProgram(run, SmallDevice(), scratch.Path());
        EXPECT_EQ(outcome.status, ExitSuccess) << outcome.out << outcome.err;
        const Lines out = SplitLines(outcome.out);
        EXPECT_EQ(
            std::count_if(out.begin(), out.end(),
                          [](const std::string& line) { return line.rfind("GPU readings: not available (", 0) == 0; }),
            1)
            << outcome.out;
        std::string error;
        const QJsonObject json = ReadJson(Output() / JsonFileName, error);
        EXPECT_EQ(json["gpu"]["available"].toBool(), false);
        EXPECT_TRUE(json["blocks"].toArray()[0].toObject()["memory_clock_lowest_mhz"].isNull());
        // Removes the first case's files, so the second cannot pass by reading results that the
        // first left behind.
        fs::remove_all(Output());
    }
}

// Three small devices: device 1 reads a block slowly, device 2 has faulty
// bits in a block; with --device all each device gets its folder and the
// summary names exactly those.
TEST_F(CommandLineTest, EveryDeviceInTurnWithASummary) {
    // A number and "@" before a value bind it to that device: devices 0 and 2 are "Bench GPU" and
    // device 1 is "Other GPU". The blocks start at 2, 10 and 18 MiB. Device 1 is thus slow over
    // the whole of block 2, and device 2's fault at 19 MiB lies 1 MiB into block 3.
    const Environment settings = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "3"},
                                  {"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                  {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                  {"VELORIA_SOFTGPU_DEVICE_NAME", "Bench GPU,1@Other GPU"},
                                  {"VELORIA_SOFTGPU_SLOW_REGION", "1@10M:8M:8"},
                                  {"VELORIA_SOFTGPU_BAD_REGION", "2@19M:64K:0x1"},
                                  // Which block is slow must not depend on the host's load.
                                  {"VELORIA_SOFTGPU_CLOCK", "model"}};
    const Lines run = {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size",   "8388608",
                       "--rounds",   "2",        "--estimate",         SmallEstimate,    "--verify",
                       "--device",   "all",      "--output",           Output().string()};
    const Outcome outcome = RunProgram(run, settings, scratch.Path());
    EXPECT_EQ(outcome.status, ExitMemoryErrors) << outcome.out << outcome.err;
    std::string error;
    const QJsonObject summary = ReadJson(Output() / SummaryFileName, error);
    ASSERT_EQ(error, "");
    // The summary's own status is that of the whole run and equals the process's exit status. One
    // device with memory errors decides it, though the other two ended well.
    EXPECT_EQ(summary["exit_status"].toInt(), ExitMemoryErrors);
    const QJsonObject provenance = summary["provenance"].toObject();
    EXPECT_EQ(provenance["version"].toString().toStdString(), ProgramVersion());
    EXPECT_EQ(provenance["host"].toString(), QSysInfo::machineHostName());
    EXPECT_TRUE(provenance["written"].toString().endsWith(QLatin1Char('Z')));
    const QJsonArray devices = summary["devices"].toArray();
    ASSERT_EQ(devices.size(), 3);
    // A slowest value of 0 marks a device whose blocks should all be alike. The error count is the
    // region's 65536 bytes / 16 bytes per element × 2 passes = 8192, found in block 3.
    const struct {
        const char* name;
        int slowest;
        qint64 errors;
        QJsonArray faulty;
        int status;
    } expected[] = {
        {"Bench GPU", 0, 0, {}, ExitSuccess},
        {"Other GPU", 2, 0, {}, ExitSuccess},
        {"Bench GPU", 0, 2 * 65536 / 16, {3}, ExitMemoryErrors},
    };
    for (qsizetype i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject device = devices[i].toObject();
        const auto& e = expected[i];
        EXPECT_EQ(device["number"].toInt(), i);
        EXPECT_EQ(device["name"].toString().toStdString(), e.name);
        EXPECT_EQ(device["folder"].toString().toStdString(), "device-" + std::to_string(i));
        EXPECT_EQ(device["measured_blocks"].toInt(), 3);
        EXPECT_EQ(device["errors"].toInteger(), e.errors);
        EXPECT_EQ(device["blocks_with_errors"].toArray(), e.faulty);
        EXPECT_EQ(device["exit_status"].toInt(), e.status);
        const double median = device["median_bandwidth_bytes_per_second"].toDouble();
        const double lowest = device["lowest_bandwidth_bytes_per_second"].toDouble();
        if (e.slowest > 0) {
            // Eight times the reading time, beside a launch latency of 5 us
            // in a millisecond's reading.
            EXPECT_EQ(device["slowest_block"].toInt(), e.slowest);
            // The launch latency is why this is not exact. With a reading of 1 ms and 5 us of
            // latency, the normal block takes 1.005 ms and the slow one 8.005 ms, so the quotient
            // is 8 × 1.005 / 8.005, about 1.004, inside the tolerance of 0.01.
            EXPECT_NEAR(lowest * 8 / median, 1.0, 1e-2) << outcome.out;
        } else {
            // Exact equality is possible because the modelled clock, not the host's, times the
            // launches.
            EXPECT_EQ(lowest, median) << "every block alike";
        }
        EXPECT_FALSE(device["uuid"].toString().isEmpty());
        // Each device's own files, naming it.
        const fs::path folder = Output() / ("device-" + std::to_string(i));
        const QJsonObject json = ReadJson(folder / JsonFileName, error);
        EXPECT_EQ(json["device"]["number"].toInt(), i);
        // Ties the summary's entry to the results in that device's folder: a mix-up of folders and
        // devices would show as two different UUIDs.
        EXPECT_EQ(json["device"]["uuid"], device["uuid"]);
        EXPECT_TRUE(fs::exists(folder / CsvFileName) && fs::exists(folder / BitmapFileName));
    }
    // Devices 0 and 2 carry the same name, so the UUID is what tells them apart.
    EXPECT_NE(devices[0].toObject()["uuid"], devices[2].toObject()["uuid"]);

    // The report reads the run's files as one node's, and flags the same two.
    const fs::path results = Output().parent_path();
    // Both thresholds are set to one half. Device 1's slow block runs at about an eighth of its
    // median and falls below that, while its median is untouched, as two of its three blocks are
    // normal.
    const Outcome report = RunProgram(
        {"report", "--device-threshold", "0.5", "--block-threshold", "0.5", results.string()}, {}, scratch.Path());
    EXPECT_EQ(report.status, ReportFlagged) << report.out << report.err;
    const QJsonArray rows = ReadJson(results / FleetJsonFileName, error)["rows"].toArray();
    ASSERT_EQ(rows.size(), 3) << error;
    const char* const flags[] = {"", "slow blocks: 2 (slowest at ", "memory errors: 8192 in blocks 3"};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows[i].toObject();
        EXPECT_EQ(row["node"].toString(), "run");
        EXPECT_EQ(row["device"].toInt(), i);
        const QJsonArray rowFlags = row["flags"].toArray();
        const std::string text = rowFlags.isEmpty() ? "" : rowFlags.first().toString().toStdString();
        // Compares only as many characters as the expected start has, because the rest of the slow
        // block's flag holds a measured figure.
        EXPECT_EQ(text.substr(0, std::string(flags[i]).size()), flags[i]) << text;
        EXPECT_LE(rowFlags.size(), 1);
    }
}

TEST_F(CommandLineTest, OneChosenDevice) {
    const Environment settings = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                  {"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                  {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"}};
    // Runs of this helper share one output folder, so each outcome has to be examined before the
    // next call overwrites its files.
    const auto runOn = [&](const char* device) {
        return RunProgram({"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size", "8388608", "--rounds", "1",
                           "--estimate", SmallEstimate, "--device", device, "--output", Output().string()},
                          settings, scratch.Path());
    };
    const Outcome second = runOn("1");
    ASSERT_EQ(second.status, ExitSuccess) << second.out << second.err;
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    EXPECT_EQ(json["device"]["number"].toInt(), 1);
    // A summary belongs to runs over all devices. One chosen device writes its files directly into
    // the output folder, with no device folder between.
    EXPECT_FALSE(fs::exists(Output() / SummaryFileName));
    // Device 1 sits on the bus after device 0's, on the same domain.
    const SoftwareDeviceIdentity first = IdentityOfDeviceZero();
    const QString busId = json["device"]["pci_bus_id"].toString();
    // The id has the form "0000:3b:00.0", twelve characters. The first five are the domain and its
    // colon, and the two after them are the bus in hexadecimal, hence the base of 16 in the
    // comparison below.
    ASSERT_EQ(busId.size(), 12) << busId.toStdString();
    EXPECT_EQ(busId.left(5), first.pciBusId.left(5));
    EXPECT_EQ(busId.mid(5, 2).toInt(nullptr, 16), first.pciBusId.mid(5, 2).toInt(nullptr, 16) + 1);
    EXPECT_NE(json["device"]["uuid"].toString().compare(first.uuid, Qt::CaseInsensitive), 0);
    // A device the driver lacks fails the set-up at its handle.
    const Outcome missing = runOn("2");
    EXPECT_EQ(missing.status, ExitFailure);
    const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
    // The log names the call that failed along with the number asked for, so the failure is shown
    // to come from device 2 and not from an earlier step.
    EXPECT_NE(std::find(log.begin(), log.end(), "mCudaDevice.GetHandle( 2 )"), log.end());
    // A word in place of a number is refused while the command line is read, with the usage
    // status. A number that no device has can be known only once the driver is asked, and gives
    // the failure status above.
    const Outcome wrong = runOn("first");
    EXPECT_EQ(wrong.status, ExitUsage);
    EXPECT_NE(wrong.err.find("--device takes a device number or \"all\", not \"first\""), std::string::npos)
        << wrong.err;
}

// Two failures at opposite ends of a run: a driver that never loads, and one that works until the
// launches. In the second, three blocks with one round each make three launches, and the fault
// list fails the first, second and third call.
TEST_F(CommandLineTest, FailuresExitWithOne) {
    struct Case {
        const char* what;
        Lines arguments;
        Environment settings;
        std::string logLine;  // a line the log must hold
    };
    const Case cases[] = {
        {"missing driver library",
         {"--headless", "--driver", "/nonexistent/libcuda.so.1", "--output", Output().string()},
         {},
         "mCudaLibrary.Initialize"},
        {"every launch fails",
         {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size", BlockSize64M, "--rounds", "1", "--estimate",
          SmallEstimate, "--output", Output().string()},
         {{"VELORIA_SOFTGPU_MEMORY_SIZE", "256M"},
          {"VELORIA_SOFTGPU_FAIL", "cuLaunchKernel:1:719,cuLaunchKernel:2:719,cuLaunchKernel:3:719"}},
         "Error: ExecuteKernel( mCudaKernelBandwidth ) failed"},
    };
    // With no driver there are no blocks, so the CSV is the header alone; with failed launches it
    // has rows whose bandwidth is empty. The loop over the rows covers both, and the header is
    // checked after it, once ReadCsv has filled it in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = RunProgram(c.arguments, c.settings, scratch.Path());
        EXPECT_EQ(outcome.status, ExitFailure) << outcome.out << outcome.err;
        const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
        EXPECT_NE(std::find(log.begin(), log.end(), c.logLine), log.end()) << outcome.out;
        std::string header;
        for (const CsvRow& row : ReadCsv(Output() / CsvFileName, header)) EXPECT_EQ(row.bandwidth, "");
        EXPECT_EQ(header, CsvColumns);
        EXPECT_TRUE(fs::exists(Output() / BitmapFileName));
    }
}

// The lines of standard error that tell which blocks a run left out.
Lines CoverageLines(const std::string& err) {
    // Matches the text around the count, without "was" or "were", so one and several blocks are
    // both found. Other messages on standard error, such as the one on memory errors, are left
    // out.
    Lines lines;
    for (const std::string& line : SplitLines(err))
        if (line.find(" not measured: ") != std::string::npos || line.find(" not checked: ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// A 32 MiB device whose contexts take nothing: four 8 MiB blocks, or with
// --verify three from 2 MiB on (the check's result takes the first granule).
// A block the run could not measure, or check when asked to, makes the run
// incomplete; each cause is said once with its count.
TEST_F(CommandLineTest, BlocksLeftOutExitWithFour) {
    // A fault reads as function, number of the call, error code, and calls are counted over the
    // whole run. In the second case allocation 2 fails, so block 2 is never launched, and launches
    // 1, 2 and 3 belong to blocks 1, 3 and 4. Failing launches 1 and 3 loses blocks 1 and 4, which
    // gives the list 1, 2, 4. Out of memory on the last block alone is not a gap, but any other
    // error there is.
    const struct {
        const char* what;
        bool verify;
        const char* faults;
        const char* badRegion;
        int status;
        Lines lines;
        std::vector<int> unmeasured;  // blocks without a bandwidth in the JSON
    } cases[] = {
        {"a launch fails",
         false,
         "cuLaunchKernel:2:719",
         "",
         ExitIncompleteCoverage,
         {"veloria: 1 of 4 blocks was not measured: the launch failed (CUDA_ERROR_LAUNCH_FAILED)"},
         {2}},
        {"an allocation before the last block and a launch fail",
         false,
         "cuMemAlloc:2:2,cuLaunchKernel:1:719,cuLaunchKernel:3:719",
         "",
         ExitIncompleteCoverage,
         {"veloria: 1 of 4 blocks was not measured: the allocation failed (CUDA_ERROR_OUT_OF_MEMORY)",
          "veloria: 2 of 4 blocks were not measured: the launch failed (CUDA_ERROR_LAUNCH_FAILED)"},
         {1, 2, 4}},
        {"a copy of the check fails",
         true,
         "cuMemcpyDtoH:3:999",
         "",
         ExitIncompleteCoverage,
         {"veloria: 1 of 3 blocks was not checked: the memory check failed (CUDA_ERROR_UNKNOWN)"},
         {}},
        // Where the device's memory ends.
        {"the last block finds no memory left", false, "cuMemAlloc:4:2", "", ExitSuccess, {}, {4}},
        {"the last block's allocation fails otherwise",
         false,
         "cuMemAlloc:4:999",
         "",
         ExitIncompleteCoverage,
         {"veloria: 1 of 4 blocks was not measured: the allocation failed (CUDA_ERROR_UNKNOWN)"},
         {4}},
        // Errors in block 2 decide the status; block 3's check is still said.
        {"memory errors come first",
         true,
         "cuMemcpyDtoH:5:999",
         "12M:64K:0x1",
         ExitMemoryErrors,
         {"veloria: 1 of 3 blocks was not checked: the memory check failed (CUDA_ERROR_UNKNOWN)"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines run = {"--headless", "--driver",   VELORIA_SOFTGPU_PATH, "--block-size", "8388608",        "--rounds",
                     "1",          "--estimate", SmallEstimate,        "--output",     Output().string()};
        if (c.verify) run.push_back("--verify");
        const Environment settings = {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                      {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                      {"VELORIA_SOFTGPU_FAIL", c.faults},
                                      {"VELORIA_SOFTGPU_BAD_REGION", c.badRegion}};
        const Outcome outcome = RunProgram(run, settings, scratch.Path());
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        // Compared as a whole list: the causes must come in this order, each with its total, and
        // nothing more may be said. For the last block that finds no memory, that means silence.
        EXPECT_EQ(CoverageLines(outcome.err), c.lines) << outcome.err;
        if (c.status == ExitMemoryErrors) {
            EXPECT_NE(outcome.err.find("the memory check found errors"), std::string::npos) << outcome.err;
        }
        // The files hold what the run did measure.
        std::string error;
        const QJsonArray blocks = ReadJson(Output() / JsonFileName, error)["blocks"].toArray();
        ASSERT_EQ(error, "");
        // Gathers the block numbers from the JSON itself, so that the file and the messages are
        // shown to agree on which blocks are missing.
        std::vector<int> unmeasured;
        for (const auto& block : blocks) {
            if (block.toObject()["bandwidth_bytes_per_second"].isNull())
                unmeasured.push_back(block.toObject()["block"].toInt());
        }
        EXPECT_EQ(unmeasured, c.unmeasured);
        // The report of the run's own folder gives the same verdict.
        const FleetReport report = MakeFleetReport(Output(), {}, 0);
        ASSERT_EQ(report.rows.size(), 1u);
        EXPECT_EQ(ExitStatusOf(report.rows[0].findings), c.status)
            << ::testing::PrintToString(FindingTexts(report.rows[0].findings));
    }
}

// Blocks are planned by what their allocations take from the device: a
// block off the granularity costs whole granules, and running out of memory
// leaves no block unmeasured. A block size that gives no block, or more than
// a run makes, is a wrong command line.
TEST_F(CommandLineTest, BlockSizesArePlannedByWhatTheyCost) {
    // Worked through: 3145728 bytes is one and a half granules of 2 MiB and costs two, 4194304, so
    // 32 MiB hold eight. In the last case a 16-byte block costs 256 bytes, and 512 MiB / 256 is
    // 2097152 blocks. The advised 544 fits 512 MiB / 1000000 = 536.87 bytes, rounded up to a
    // multiple of 16.
    const struct {
        const char* what;
        const char* blockSize;
        Environment settings;
        int status;
        const char* logLine;  // a line of the log, or of standard error when the run is refused
        int blocks;           // planned, each measured
        const char* blocksLine;
    } cases[] = {
        {"a block of one and a half granules",
         "3145728",
         {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"}},
         ExitSuccess,
         "Memory Block Allocation: 4194304 bytes each",
         8,
         "Memory Blocks:8"},
        {"a block on the granularity",
         "4194304",
         {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"}},
         ExitSuccess,
         "",
         8,
         "Memory Blocks:8"},
        {"a block larger than the device",
         "67108864",
         {{"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"}},
         ExitUsage,
         "veloria: --block-size 67108864: the free memory, 33554432 bytes, holds no block of 67108864 bytes; "
         "choose a block size of at most 33554432 bytes",
         0,
         "Memory Blocks:0"},
        {"over a million blocks",
         "16",
         {{"VELORIA_SOFTGPU_MEMORY_SIZE", "512M"}, {"VELORIA_SOFTGPU_GRANULARITY", "256"}},
         ExitUsage,
         "veloria: --block-size 16: 2097152 blocks of 16 bytes are more than 1000000; choose a block size of at "
         "least 544 bytes",
         0,
         "Error: Memory Blocks:2097152 is more than 1000000; choose a MemoryBlockSize of at least 544 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Environment settings = c.settings;
        settings["VELORIA_SOFTGPU_CONTEXT_SHARE"] = "0";
        const Outcome outcome =
            RunProgram({"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size", c.blockSize, "--rounds", "1",
                        "--estimate", SmallEstimate, "--output", Output().string()},
                       settings, scratch.Path());
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        const std::string log = app_test::ReadText(Output() / LogFileName);
        // Three ways to read logLine. A refused run must have it on standard error, a successful
        // one must have it as a whole line of the log, and an empty one means that the log must
        // not speak of an allocation size, because the block costs just what was asked.
        if (c.status == ExitUsage) {
            EXPECT_NE(outcome.err.find(c.logLine), std::string::npos) << outcome.err;
        } else if (*c.logLine != '\0') {
            EXPECT_NE(log.find(std::string("\n") + c.logLine + "\n"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Memory Block Allocation:"), std::string::npos) << log;
        }
        EXPECT_NE(log.find(std::string(c.blocksLine) + "\n"), std::string::npos) << log;
        std::string error;
        const QJsonObject json = ReadJson(Output() / JsonFileName, error);
        ASSERT_EQ(error, "");
        const QJsonArray blocks = json["blocks"].toArray();
        EXPECT_EQ(blocks.size(), c.blocks);
        for (const auto& block : blocks) EXPECT_FALSE(block.toObject()["bandwidth_bytes_per_second"].isNull());
        // A refused run writes its files all the same.
        std::string header;
        EXPECT_EQ(ReadCsv(Output() / CsvFileName, header).size(), static_cast<std::size_t>(c.blocks));
        EXPECT_EQ(header, CsvColumns);
        EXPECT_TRUE(fs::exists(Output() / BitmapFileName));
        // A run that measured nothing did not complete, whatever the reason.
        EXPECT_EQ(json["run"].toObject()["completed"].toBool(), c.status == ExitSuccess);
    }
}

// A folder whose files' paths the system could not open is refused before
// the run, not after it, and nothing is made.
TEST_F(CommandLineTest, AnOutputPathTooLongForItsFilesIsRefusedFirst) {
    // Each turn adds a slash and 200 characters. A name of 200 stays within Linux's limit of 255
    // for one component, so it is the length of the whole path that is refused, not one name in
    // it.
    fs::path output = scratch.Path();
    while (output.native().size() < 4066) output /= std::string(200, 'a');
    const Outcome outcome = RunProgram({"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--output", output.string()},
                                       SmallDevice(), scratch.Path());
    EXPECT_EQ(outcome.status, ExitUsage) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("veloria: --output is too long: the files in it would have paths of up to ", 0), 0u)
        << outcome.err;
    // Looks for the first of the nested folders. If that does not exist, none below it can have
    // been made.
    EXPECT_FALSE(fs::exists(scratch.Path() / std::string(200, 'a')));
}

// Without a display the window cannot open: the program says so, and what
// to do, instead of the toolkit's abort.
TEST_F(CommandLineTest, AWindowWithoutADisplaySaysWhyAndExitsWithOne) {
    // Both display variables are emptied and Qt is told to use its X11 platform, so the window
    // cannot open even when the tests run on a desktop.
    const Outcome outcome =
        RunProgram({"--driver", VELORIA_SOFTGPU_PATH},
                   {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}, scratch.Path());
    EXPECT_EQ(outcome.status, ExitFailure) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("veloria: the window cannot open: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("--headless"), std::string::npos) << outcome.err;
    // "Reinstalling" is a word from the message Qt itself prints before it aborts. Its absence
    // shows that the program found the problem first.
    EXPECT_EQ(outcome.err.find("Reinstalling"), std::string::npos) << outcome.err;
}

// With --device all each device has its own status in the summary, and the
// run exits with the worst: memory errors, then a failed device, then one
// left incomplete. Per device (the faults count across them): with --verify
// the check's result and three blocks, four allocations; without it, four.
TEST_F(CommandLineTest, EveryDeviceInTurnTellsWhichWereIncomplete) {
    // Counting the allocations over both devices: in the first case device 0 takes calls 1 to 4,
    // so call 6 is block 2 of device 1. In the second, device 1's calls are 5 for the check's
    // result and 6 to 8 for its blocks, so call 7 is again block 2. A lost block 2 is a gap,
    // because it is not the last one.
    const struct {
        const char* what;
        bool verify;
        const char* faults;
        const char* badRegion;
        int status;
        std::vector<int> statuses;
    } cases[] = {
        {"the second device loses a block",
         false,
         "cuMemAlloc:6:2",
         "",
         ExitIncompleteCoverage,
         {ExitSuccess, ExitIncompleteCoverage}},
        {"the first device has errors, the second loses a block",
         true,
         "cuMemAlloc:7:2",
         "0@12M:64K:0x1",
         ExitMemoryErrors,
         {ExitMemoryErrors, ExitIncompleteCoverage}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines run = {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size", "8388608",
                     "--rounds",   "1",        "--estimate",         SmallEstimate,  "--device",
                     "all",        "--output", Output().string()};
        if (c.verify) run.push_back("--verify");
        const Environment settings = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                      {"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                      {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                      {"VELORIA_SOFTGPU_FAIL", c.faults},
                                      {"VELORIA_SOFTGPU_BAD_REGION", c.badRegion}};
        const Outcome outcome = RunProgram(run, settings, scratch.Path());
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        // One line in total, although two devices ran: the device that measured all its blocks
        // adds none.
        EXPECT_EQ(CoverageLines(outcome.err).size(), 1u) << outcome.err;
        std::string error;
        const QJsonObject summary = ReadJson(Output() / SummaryFileName, error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(summary["exit_status"].toInt(), c.status);
        const QJsonArray devices = summary["devices"].toArray();
        // Guards the loop below, which indexes the expected statuses with the device's position.
        ASSERT_EQ(static_cast<std::size_t>(devices.size()), c.statuses.size());
        for (qsizetype i = 0; i < devices.size(); ++i)
            EXPECT_EQ(devices[i].toObject()["exit_status"].toInt(), c.statuses[static_cast<std::size_t>(i)]) << i;
        fs::remove_all(Output());
    }
}

// The run ends with its verdict: the status and each finding with its
// blocks, in the report's words, the same for one device as for each of
// all; --quiet leaves nothing else on standard output. Blocks of 8 MiB from
// 2 MiB on: 1 throttled, 2 over ECC errors, 3 slow, 4 with a stuck bit
// (device 0's only), under the modelled clock.
TEST_F(CommandLineTest, EndsWithTheVerdict) {
    // Block 4 starts at 2 + 3 × 8 = 26 MiB, where the bad region begins. The "0@" binds that
    // region to device 0, while the other three have no device number and apply to both.
    const Environment settings = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                  {"VELORIA_SOFTGPU_MEMORY_SIZE", "48M"},
                                  {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                  {"VELORIA_SOFTGPU_CLOCK", "model"},
                                  {"VELORIA_SOFTGPU_THROTTLE_REGION", "2M:8M:0x4"},
                                  {"VELORIA_SOFTGPU_ECC_REGION", "10M:8M:5"},
                                  {"VELORIA_SOFTGPU_SLOW_REGION", "18M:8M:4"},
                                  {"VELORIA_SOFTGPU_BAD_REGION", "0@26M:64K:0x1"}};
    // The order is part of the test: memory errors, throttling, ECC errors, then slow blocks. The
    // figures follow from the settings: 65536 / 16 × 2 = 8192 errors, and a block slowed four
    // times runs at 25%.
    const Lines findings = {"memory errors: 8192 in blocks 4", "throttled blocks: 1",
                            "ECC errors in blocks: 2 (30 corrected, 0 uncorrected)", "slow blocks: 3 (slowest at 25%)"};
    const Lines device1 = {"throttled blocks: 1", "ECC errors in blocks: 2 (30 corrected, 0 uncorrected)",
                           "slow blocks: 3 (slowest at 25%)"};
    // With one device a finding is indented by two spaces. With all devices its number comes
    // first, and the findings of device 0 are all listed before those of device 1. The first line
    // is the same for both.
    Lines one = {"Verdict: memory errors (exit status 3)"};
    for (const std::string& line : findings) one.push_back("  " + line);
    Lines all = {"Verdict: memory errors (exit status 3)"};
    for (const std::string& line : findings) all.push_back("  device 0: " + line);
    for (const std::string& line : device1) all.push_back("  device 1: " + line);
    const struct {
        const char* what;
        Lines options;
        Lines verdict;
        bool onlyVerdict;
    } cases[] = {
        {"one device, quiet", {"--quiet"}, one, true},
        {"every device", {"--device", "all"}, all, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lines run = {"--headless",  "--driver", VELORIA_SOFTGPU_PATH, "--nvml",         VELORIA_SOFTGPU_NVML_PATH,
                     "--rounds",    "2",        "--block-size",       "8388608",        "--estimate",
                     SmallEstimate, "--verify", "--output",           Output().string()};
        run.insert(run.end(), c.options.begin(), c.options.end());
        const Outcome outcome = RunProgram(run, settings, scratch.Path());
        EXPECT_EQ(outcome.status, ExitMemoryErrors) << outcome.err;
        const Lines out = SplitLines(outcome.out);
        // Quiet output must equal the verdict and nothing more. Otherwise the verdict has to be
        // the last lines, so just that many are cut from the end; the size check before it keeps
        // the iterator inside the list.
        if (c.onlyVerdict) {
            EXPECT_EQ(out, c.verdict) << outcome.out;
        } else {
            ASSERT_GE(out.size(), c.verdict.size()) << outcome.out;
            EXPECT_EQ(Lines(out.end() - static_cast<std::ptrdiff_t>(c.verdict.size()), out.end()), c.verdict)
                << outcome.out;
        }
        // Quiet or not, the files are the same run's.
        std::string error;
        // The files lie in the output folder for one device and in "device-0" for all. Five blocks
        // in either place shows that --quiet changed what is printed, not what is measured.
        EXPECT_EQ(ReadJson((c.onlyVerdict ? Output() : Output() / "device-0") / JsonFileName, error)["blocks"]
                      .toArray()
                      .size(),
                  5)
            << error;
        fs::remove_all(Output());
    }
}

// Even with no driver the JSON is written and keeps the request, here the block size. What only a
// device could have told is null: the block count is null and not 0, unlike in a run whose set-up
// worked but found room for no block.
TEST_F(CommandLineTest, FailedSetUpStillRecordsWhatWasAsked) {
    const Outcome outcome = RunProgram({"--headless", "--driver", "/nonexistent/libcuda.so.1", "--block-size",
                                        "1048576", "--output", Output().string()},
                                       {}, scratch.Path());
    EXPECT_EQ(outcome.status, ExitFailure);
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    ASSERT_EQ(error, "");
    EXPECT_FALSE(json["setup_succeeded"].toBool());
    EXPECT_TRUE(json["device"]["name"].isNull());
    EXPECT_TRUE(json["driver"]["version"].isNull());
    EXPECT_EQ(json["run"]["memory_block_size_bytes"].toDouble(), 1048576.0);
    EXPECT_TRUE(json["run"]["memory_blocks"].isNull());
    EXPECT_NE(outcome.err.find("could not be loaded"), std::string::npos) << outcome.err;
}

// Several values sit just outside a limit: 15 is one below the smallest block, 2147483648 one
// above the largest 32-bit signed number, and 9223372036854775808 one above the largest 64-bit
// one. "--rounds 3" is a sound option, but it belongs to --headless. Empty standard output shows
// that no run was begun.
TEST_F(CommandLineTest, WrongCommandLinesExitWithTwo) {
    const Lines cases[] = {
        {"--headless", "--rounds", "0"},
        {"--headless", "--block-size", "abc"},
        {"--headless", "--block-size", "-5"},
        {"--headless", "--block-size", "2147483648"},
        {"--headless", "--estimate", "9223372036854775808"},
        {"--headless", "--estimate"},
        {"--headless", "--output"},
        {"--headless", "--driver"},
        {"--headless", "--unknown"},
        {"--rounds", "3"},
        {"--headless", "--block-size", "15"},
        {"--headless", "--timeout", "0"},
    };
    for (const Lines& arguments : cases) {
        const Outcome outcome = RunProgram(arguments, {}, scratch.Path());
        EXPECT_EQ(outcome.status, ExitUsage) << arguments.back();
        EXPECT_NE(outcome.err.find("--help"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

// Not "Unknown argument 'x'": the parser would have taken "--output" as the
// number of rounds.
TEST_F(CommandLineTest, AnOptionFollowedByAnotherIsMissingItsValue) {
    const Outcome outcome = RunProgram({"--headless", "--rounds", "--output", "x"}, {}, scratch.Path());
    EXPECT_EQ(outcome.status, ExitUsage);
    // The first line must be the message itself, with nothing such as a toolkit warning before it.
    EXPECT_EQ(SplitLines(outcome.err).front(), "veloria: --rounds needs a value") << outcome.err;
    // Had "--output" been taken as the number of rounds, "x" would have been left as a stray word;
    // had it been taken as the option, the folder would exist. Neither it nor a log in the working
    // folder may appear.
    EXPECT_FALSE(fs::exists(scratch.Path() / "x"));
    EXPECT_FALSE(fs::exists(scratch.Path() / LogFileName));
}

TEST_F(CommandLineTest, HelpExplainsEveryOptionAndFile) {
    const Outcome outcome = RunProgram({"--help"}, {}, scratch.Path());
    EXPECT_EQ(outcome.status, ExitSuccess);
    for (const char* text : {"--driver", "auto", "--headless", "--block-size", "--rounds", "--estimate", "--output",
                             LogFileName, CsvFileName, JsonFileName, BitmapFileName, MetafileFileName,
                             BandwidthPngFileName, OverheadPngFileName, "Exit status", "--timeout"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
}

TEST_F(CommandLineTest, AutoTakesTheSoftwareDeviceWithoutNvidiasDriver) {
    // Probes for the driver by loading it, then lets it go. Where it loads, the automatic choice
    // could rightly pick it, and the expectations below would not hold, so the test is skipped
    // there.
    if (void* nvidia = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(nvidia);
        GTEST_SKIP() << "this machine has NVIDIA's driver";
    }
    Lines arguments = SmallRun(Output());
    // Replaces the driver's path in the list from SmallRun, which stands right after "--driver".
    arguments[2] = AutoDriver;
    const Outcome outcome = RunProgram(arguments, SmallDevice(), scratch.Path());
    EXPECT_EQ(outcome.status, ExitSuccess) << outcome.err;
    // With no NVIDIA driver the choice falls on the software device beside the program. The
    // console names it as such with its path, and the JSON holds the path alone.
    const fs::path software = ProgramPath().parent_path() / SoftwareDeviceFileName;
    EXPECT_EQ(SplitLines(outcome.out).at(0), "Driver: software device (" + software.string() + ")");
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    EXPECT_EQ(json["driver"]["library"].toString().toStdString(), software.string());
}

// libcuda.so.1 found first on the library path is the software device posing
// as NVIDIA's driver: taken when it offers a device, left when it offers none.
TEST_F(CommandLineTest, AutoProbesLibcudaForADevice) {
    // The expected first line differs by case, because it says both which library was chosen and
    // what it is taken to be.
    struct Case {
        const char* deviceCount;
        std::string driverLine;
        int status;
    };
    const fs::path software = ProgramPath().parent_path() / SoftwareDeviceFileName;
    const Case cases[] = {
        {"1", "Driver: NVIDIA libcuda.so.1", ExitSuccess},
        // The software device then has no device either: the set-up fails.
        {"0", "Driver: software device (" + software.string() + ")", ExitFailure},
    };
    const fs::path libraries = scratch.Path() / "lib";
    fs::create_directories(libraries);
    // The link gives the software device the file name that NVIDIA's driver is looked up by. The
    // loader finds it there because the run sets LD_LIBRARY_PATH to this folder.
    fs::create_symlink(VELORIA_SOFTGPU_PATH, libraries / "libcuda.so.1");
    Lines arguments = SmallRun(Output());
    arguments[2] = AutoDriver;
    for (const Case& c : cases) {
        Environment settings = SmallDevice();
        settings["LD_LIBRARY_PATH"] = libraries.string();
        // The count reaches whichever library is loaded, as the link and the program's own
        // software device read the same setting. That is why a count of 0 rules out the first and
        // then fails the second.
        settings["VELORIA_SOFTGPU_DEVICE_COUNT"] = c.deviceCount;
        const Outcome outcome = RunProgram(arguments, settings, scratch.Path());
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        EXPECT_EQ(SplitLines(outcome.out).at(0), c.driverLine);
    }
}

// The estimate left alone is the one the set-up worked out from the device.
TEST_F(CommandLineTest, EstimateDefaultsToTheDevicesOwn) {
    // The block size is the whole 256 MiB of the device, more than is free, so the run stops after
    // the set-up. The estimate can then be read from the record without a measurement made at the
    // default load.
    const Outcome outcome = RunProgram(
        {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size", "268435456", "--output", Output().string()},
        SmallDevice(), scratch.Path());
    EXPECT_EQ(outcome.status, ExitUsage);  // no block fits
    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    EXPECT_EQ(json["run"]["estimated_bandwidth_bytes_per_second"].toDouble(),
              static_cast<double>(EstimateBandwidth(1250000, 64)));
    EXPECT_EQ(json["run"]["rounds"].toInt(), 2);
    // Zero, not null: the set-up worked and the plan came to no blocks.
    EXPECT_EQ(json["run"]["memory_blocks"].toInt(), 0);
    EXPECT_TRUE(json["blocks"].toArray().isEmpty());
}

// ---- the pieces, in this process ------------------------------------------

TEST(RunResults, NumbersReadBackExactly) {
    // Covers zero, a negative, a fraction without an exact binary form, many digits and the
    // largest double. The comparison is exact, since other tests compare CSV cells with JSON
    // numbers that way.
    for (const double value : {0.0, -65536.0, 1.0 / 3.0, 12345678901.234567, 2e10, 1.7976931348623157e308}) {
        EXPECT_EQ(std::strtod(FormatNumber(value).c_str(), nullptr), value) << FormatNumber(value);
    }
}

// A record of every kind of value, missing ones included.
RunRecord SampleRecord() {
    // The blocks differ on purpose. The first has a bandwidth, a negative overhead, and two rounds
    // of which the first failed. The second has an infinite bandwidth, which no file may show as a
    // number. The third has an overhead of 0 and twelve errors but no bandwidth. Zero and missing
    // can thus be told apart. Later tests build on these values, so a change here moves their
    // expectations too.
    RunRecord record;
    record.driver = {"libsample.so", GivenDriverKind, 12040};
    record.setupSucceeded = true;
    // The memory size exceeds 32 bits, so a narrowing on the way to a file would show. The missing
    // UUID stands for a driver that does not offer one.
    record.device = DeviceRecord{0, "Sample \"GPU\"", 25769803776u, 8, 6, std::nullopt, "0000:3b:00.0"};
    record.parameters = {134217728, 2, std::nullopt};
    record.memoryBlockCount = 3;
    record.blocks.resize(3);
    for (int i = 0; i < 3; ++i) record.blocks[static_cast<std::size_t>(i)].number = i + 1;
    record.blocks[0].bandwidth = 1.0 / 3.0;
    record.blocks[0].overhead = -2097152;
    record.blocks[1].bandwidth = std::numeric_limits<double>::infinity();
    record.blocks[2].overhead = 0;
    record.blocks[2].errors = 12;
    record.blocks[0].roundMilliseconds = {std::nullopt, 812.5};
    return record;
}

// The expected rows are written out by hand and compared whole, so a cell that is missing, extra
// or out of place fails even when its value is empty. A record without blocks still gives the
// header line.
TEST(ResultFiles, CsvHasARowPerBlockWithEmptyCellsForMissingValues) {
    // Without the GPU's own readings, their thirteen cells stay empty, and
    // so do the check's findings and the passes of a record never merged.
    const std::string noGpu(28, ',');
    // A row has 32 cells. The first four are written here, and the 28 commas each open one more
    // empty cell: 13 for the GPU and 15 for the check and the passes. The infinite bandwidth of
    // block 2 gives an empty cell, while the overhead of block 3 stays "0".
    EXPECT_EQ(FormatCsv(SampleRecord()), std::string(CsvColumns) + "\n1," + FormatNumber(1.0 / 3.0) + ",-2097152," +
                                             noGpu + "\n2,,," + noGpu + "\n3,,0,12" + noGpu + "\n");
    EXPECT_EQ(FormatCsv(RunRecord{}), std::string(CsvColumns) + "\n");
}

// Reads the text back with Qt's parser, so it pins keys and values, not spacing or the order of
// keys. The exact bytes are the business of the block-by-block test further down.
TEST(ResultFiles, JsonHoldsTheWholeRecord) {
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(SampleRecord())), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_TRUE(json["setup_succeeded"].toBool());
    EXPECT_EQ(json["device"]["name"].toString(), QStringLiteral("Sample \"GPU\""));
    // Read as a 64-bit integer, because toInt would give its default for a number this large.
    EXPECT_EQ(json["device"]["memory_size_bytes"].toInteger(), 25769803776);
    EXPECT_EQ(json["device"]["compute_capability"].toString(), QStringLiteral("8.6"));
    EXPECT_TRUE(json["device"]["uuid"].isNull()) << "not offered by the driver";
    EXPECT_EQ(json["device"]["pci_bus_id"].toString(), QStringLiteral("0000:3b:00.0"));
    EXPECT_EQ(json["driver"]["library"].toString(), QStringLiteral("libsample.so"));
    EXPECT_EQ(json["driver"]["kind"].toString(), QStringLiteral("given"));
    EXPECT_EQ(json["driver"]["version"].toInt(), 12040);
    EXPECT_EQ(json["driver"]["version_text"].toString(), QStringLiteral("12.4"));
    EXPECT_EQ(json["run"]["memory_block_size_bytes"].toInteger(), 134217728);
    EXPECT_EQ(json["run"]["rounds"].toInt(), 2);
    EXPECT_TRUE(json["run"]["estimated_bandwidth_bytes_per_second"].isNull());
    EXPECT_EQ(json["run"]["memory_blocks"].toInt(), 3);
    const QJsonArray blocks = json["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0]["block"].toInt(), 1);
    EXPECT_EQ(blocks[0]["bandwidth_bytes_per_second"].toDouble(), 1.0 / 3.0);
    EXPECT_EQ(blocks[0]["overhead_bytes"].toInteger(), -2097152);
    EXPECT_TRUE(blocks[1]["bandwidth_bytes_per_second"].isNull()) << "not finite";
    EXPECT_TRUE(blocks[1]["overhead_bytes"].isNull());
    EXPECT_EQ(blocks[2]["overhead_bytes"].toInteger(), 0);
    EXPECT_EQ(blocks[2]["errors"].toInteger(), 12);
    EXPECT_TRUE(blocks[0]["errors"].isNull()) << "not checked";
    // Every round, a failed one as null.
    const QJsonArray rounds = blocks[0]["round_milliseconds"].toArray();
    ASSERT_EQ(rounds.size(), 2);
    EXPECT_TRUE(rounds[0].isNull());
    EXPECT_EQ(rounds[1].toDouble(), 812.5);
}

// Device names are the driver's 8-bit text; bytes that are not UTF-8 still
// leave a file that JSON readers take.
TEST(ResultFiles, JsonStaysValidForANameThatIsNotUtf8) {
    // Neither 0xff nor 0xfe can occur in UTF-8. Only the text on both sides of them is compared,
    // which leaves open what the writer puts in their place.
    RunRecord record = SampleRecord();
    record.device->name = "Card \xff\xfe end";
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(record)), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_TRUE(json["device"]["name"].toString().startsWith(QStringLiteral("Card ")));
    EXPECT_TRUE(json["device"]["name"].toString().endsWith(QStringLiteral(" end")));
}

// A record that nothing was filled into still gives a document with all its parts: false for the
// set-up, nulls for the values and an empty list of blocks. Readers need not test whether a key
// exists.
TEST(ResultFiles, AnEmptyRecordIsAllNulls) {
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(RunRecord{})), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_FALSE(json["setup_succeeded"].toBool());
    for (const char* key : {"name", "memory_size_bytes", "compute_capability"}) {
        EXPECT_TRUE(json["device"][QString::fromUtf8(key)].isNull()) << key;
    }
    EXPECT_TRUE(json["driver"]["version"].isNull());
    EXPECT_TRUE(json["driver"]["version_text"].isNull());
    EXPECT_TRUE(json["run"]["memory_blocks"].isNull());
    EXPECT_TRUE(json["blocks"].toArray().isEmpty());
}

// Two transfers per clock × 1593 MHz × 5120 bits / 8 = 2.03904e12 bytes per second, which the
// flags print as 2039.0 GB/s. The steps stay whole numbers well below 2^53, so the comparison with
// PeakBandwidth can be exact.
constexpr double Peak = 2.0 * 1593e6 * 5120 / 8;

// The sample with what the management library told of its device: block 1
// held down by a power cap while idle too, block 2 read without a limit,
// block 3 without any reading; health readings with some values unknown.
RunRecord GpuSampleRecord() {
    RunRecord record = SampleRecord();
    GpuRecord gpu;
    gpu.available = true;
    gpu.library = "libnvidia-ml.so.1";
    gpu.matchedBy = "uuid";
    gpu.nvmlVersion = "12.550.54.14";
    gpu.driverVersion = "550.54.14";
    gpu.memoryBusWidthBits = 5120;
    gpu.maxMemoryClockMHz = 1593;
    gpu.peakBandwidth = PeakBandwidth(gpu.maxMemoryClockMHz, gpu.memoryBusWidthBits);
    GpuHealth before;
    before.eccEnabled = true;
    before.eccEnabledPending = true;
    before.eccCorrectedVolatile = 4;
    before.eccUncorrectedVolatile = 0;
    before.rowRemappingPending = false;
    before.rowRemappingFailed = false;
    // Starts as a copy of the readings before the run, so the two lines below are the only
    // differences: three more corrected errors and a row remapping that became pending. The rise
    // from 4 to 7 agrees with the three errors given to block 1.
    GpuHealth after = before;
    after.eccCorrectedVolatile = 7;
    after.rowRemappingPending = true;
    gpu.before = before;
    gpu.after = after;
    record.gpu = gpu;
    BlockRecord& held = record.blocks[0];
    held.peakShare = 0.25;
    held.memoryClockLowest = 1215;
    held.memoryClockHighest = 1593;
    held.smClockLowest = 1005;
    held.smClockHighest = 1410;
    held.temperatureHighest = 83;
    held.powerHighest = 299.5;
    // Two bits at once, 1 + 4 = 5 in the files. The JSON names them "GPU idle" and "SW power cap",
    // and the second makes the block count as throttled.
    held.clockEventReasons = 0x1 | 0x4;
    held.powerViolation = 2500000;
    held.thermalViolation = 0;
    held.eccCorrected = 3;
    held.eccUncorrected = 0;
    held.gpuSamples = 12;
    BlockRecord& free = record.blocks[1];
    // 0 means that the reasons were read and there were none, which the JSON shows as not
    // throttled with an empty list. Block 3 leaves the field unset, which must come out as null.
    free.clockEventReasons = 0;
    free.powerViolation = 0;
    free.gpuSamples = 1;
    return record;
}

TEST(ResultFiles, TheGpusReadingsInTheCsvAndJson) {
    EXPECT_EQ(PeakBandwidth(1593, 5120), Peak);
    const RunRecord record = GpuSampleRecord();
    const Lines csv = SplitLines(FormatCsv(record));
    ASSERT_EQ(csv.size(), 4u);
    // The check's and the passes' cells after the GPU's stay empty.
    const std::string rest(15, ',');
    EXPECT_EQ(csv[1], "1," + FormatNumber(1.0 / 3.0) +
                          ",-2097152,,0.25,1215,1593,1005,1410,83,299.5,5,2500000,0,3,0,12" + rest);
    // Counting the commas: eleven after the 2 lead to column 11, the clock event reasons, with the
    // power violation next to it, and four more lead to gpu_samples in column 16. The two zeros
    // are readings; the empty cells around them are values the GPU did not give.
    EXPECT_EQ(csv[2], "2,,,,,,,,,,,0,0,,,,1" + rest);
    EXPECT_EQ(csv[3], "3,,0,12" + std::string(13, ',') + rest);

    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(record)), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    const QJsonObject gpu = json["gpu"].toObject();
    EXPECT_EQ(gpu["available"], QJsonValue(true));
    EXPECT_TRUE(gpu["unavailable_reason"].isNull());
    EXPECT_EQ(gpu["library"].toString(), QStringLiteral("libnvidia-ml.so.1"));
    EXPECT_EQ(gpu["matched_by"].toString(), QStringLiteral("uuid"));
    EXPECT_EQ(gpu["nvml_version"].toString(), QStringLiteral("12.550.54.14"));
    EXPECT_EQ(gpu["driver_version"].toString(), QStringLiteral("550.54.14"));
    EXPECT_EQ(gpu["memory_bus_width_bits"].toInteger(), 5120);
    EXPECT_EQ(gpu["max_memory_clock_mhz"].toInteger(), 1593);
    EXPECT_EQ(gpu["peak_bandwidth_bytes_per_second"].toDouble(), Peak);
    // Every health value has its key; one the GPU did not tell is null, never 0.
    const QJsonObject before = gpu["before"].toObject();
    // QJsonObject returns its keys sorted, so the expected list has to be in alphabetical order. A
    // health value added to the record needs its key here as well.
    EXPECT_EQ(before.keys(),
              (QStringList{"ecc_corrected_aggregate", "ecc_corrected_volatile", "ecc_enabled", "ecc_enabled_pending",
                           "ecc_uncorrected_aggregate", "ecc_uncorrected_volatile", "remapped_rows_corrected",
                           "remapped_rows_uncorrected", "retired_pages_double_bit", "retired_pages_pending",
                           "retired_pages_single_bit", "row_remapping_failed", "row_remapping_pending"}));
    EXPECT_EQ(before["ecc_enabled"], QJsonValue(true));
    EXPECT_EQ(before["ecc_corrected_volatile"].toInteger(), 4);
    // Compared as a JSON value, because toInteger would also give 0 for a null and hide the
    // difference between none and unknown.
    EXPECT_EQ(before["ecc_uncorrected_volatile"], QJsonValue(0));
    for (const char* unknown :
         {"ecc_corrected_aggregate", "retired_pages_single_bit", "retired_pages_pending", "remapped_rows_corrected"}) {
        EXPECT_TRUE(before[QLatin1String(unknown)].isNull()) << unknown;
    }
    EXPECT_EQ(gpu["after"]["ecc_corrected_volatile"].toInteger(), 7);
    EXPECT_EQ(gpu["after"]["row_remapping_pending"], QJsonValue(true));

    const QJsonArray blocks = json["blocks"].toArray();
    ASSERT_EQ(blocks.size(), 3);
    const QJsonObject held = blocks[0].toObject();
    EXPECT_EQ(held["peak_share"].toDouble(), 0.25);
    EXPECT_EQ(held["memory_clock_lowest_mhz"].toInteger(), 1215);
    EXPECT_EQ(held["temperature_highest_celsius"].toInteger(), 83);
    EXPECT_EQ(held["power_highest_watts"].toDouble(), 299.5);
    EXPECT_EQ(held["clock_event_reasons"].toInteger(), 5);
    EXPECT_EQ(held["power_violation_nanoseconds"].toInteger(), 2500000);
    EXPECT_EQ(held["ecc_corrected_errors"].toInteger(), 3);
    EXPECT_EQ(held["gpu_samples"].toInteger(), 12);
    EXPECT_EQ(held["throttled"], QJsonValue(true));
    EXPECT_EQ(held["clock_event_reason_names"].toArray(), (QJsonArray{"GPU idle", "SW power cap"}));
    EXPECT_EQ(blocks[1]["throttled"], QJsonValue(false));
    EXPECT_EQ(blocks[1]["clock_event_reason_names"].toArray(), QJsonArray());
    // toArray gives an empty array for a null too, so the line above cannot tell them apart. This
    // one does: read without a limit is an empty list, not read is null.
    EXPECT_TRUE(blocks[1]["clock_event_reason_names"].isArray());
    EXPECT_TRUE(blocks[1]["temperature_highest_celsius"].isNull());
    EXPECT_TRUE(blocks[2]["throttled"].isNull());
    EXPECT_TRUE(blocks[2]["clock_event_reason_names"].isNull());
}

// A set-up that never looked, and a library that was not there: either way
// every reading is null and the reason is given where there is one.
TEST(ResultFiles, WithoutTheGpusAccountEveryReadingIsNull) {
    GpuRecord missing;
    missing.unavailableReason = "libnvidia-ml.so.1: cannot open shared object file";
    // A default QJsonValue is null, so the first case expects a null reason and the second the
    // loader's words.
    const struct {
        const char* what;
        std::optional<GpuRecord> gpu;
        QJsonValue reason;
    } cases[] = {
        {"not looked for", std::nullopt, QJsonValue()},
        {"not loaded", missing, QStringLiteral("libnvidia-ml.so.1: cannot open shared object file")},
    };
    for (const auto& c : cases) {
        RunRecord record = SampleRecord();
        record.gpu = c.gpu;
        const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(record))).object();
        const QJsonObject gpu = json["gpu"].toObject();
        EXPECT_EQ(gpu["available"], QJsonValue(false)) << c.what;
        EXPECT_EQ(gpu["unavailable_reason"], c.reason) << c.what;
        // Walks over whatever keys are there and expects null from all but the two that describe
        // availability, so a new reading is covered without a change here. The count of 11 after
        // the loop makes sure that no key was dropped instead of set to null.
        for (const QString& key : gpu.keys()) {
            if (key != QStringLiteral("available") && key != QStringLiteral("unavailable_reason")) {
                EXPECT_TRUE(gpu[key].isNull()) << c.what << ": " << key.toStdString();
            }
        }
        EXPECT_EQ(gpu.size(), 11) << c.what;
        for (const QJsonValue block : json["blocks"].toArray()) {
            EXPECT_TRUE(block["throttled"].isNull()) << c.what;
            EXPECT_TRUE(block["clock_event_reason_names"].isNull()) << c.what;
            EXPECT_TRUE(block["peak_share"].isNull()) << c.what;
        }
    }
}

// Made block by block, the file holds the very bytes Qt writes for the
// whole record as one document: every kind of value, nulls, numbers Qt
// writes as null, texts that need escaping, the extreme integers, a record
// without blocks, and one long enough to go out in several pieces.
TEST(ResultFiles, TheJsonMadeBlockByBlockIsTheWholeDocumentsText) {
    // The limits of the 64-bit integers, used to show that large values do not pass through a
    // double on their way to the file.
    constexpr auto Largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto Smallest = std::numeric_limits<std::int64_t>::min();
    RunRecord full = GpuSampleRecord();
    // Holds a tab, a bell, quotes and a backslash, then characters of two, three and four UTF-8
    // bytes, and finally delete. JSON needs escapes for the first group and lets the others stand.
    full.device->name = "tab\t bell\x07 nul-free \"quoted\" back\\slash \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \x7f";
    full.device->uuid = "GPU-\x01\x1f";
    full.parameters.estimatedBandwidth = Largest;
    full.blocks[0].failure = "line\nbreak\r and \xe2\x80\xa8";
    // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold. Rounded, it
    // would come back as 9007199254740992.
    full.blocks[0].errorOffsets = {0, 9007199254740993, Largest};
    full.blocks[0].errorOffsetHighest = Largest;
    full.blocks[1].overhead = Smallest;
    full.blocks[1].roundMilliseconds = {-std::numeric_limits<double>::infinity(), 1e-300, 123456789.125};
    full.blocks[2].bandwidth = std::numeric_limits<double>::quiet_NaN();
    full.blocks[2].errorBits = BitMask{0x8000000000000001u};
    full.blocks[2].gap = CoverageGap::Check;
    full.blocks[2].gapResult = "CUDA_ERROR_\xce\xbb";
    full.blocks[2].passes.resize(2);
    full.blocks[2].passes[0].pass = 1;
    full.blocks[2].passes[0].bandwidth = 2.5e11;
    full.blocks[2].passes[0].errors = 0;
    full.blocks[2].passes[1].pass = 2;
    full.blocks[2].passes[1].errors = 7;
    full.blocks[2].errorsByPattern[0] = 12;
    RunRecord many = SampleRecord();
    // Starts at 4, because the sample already has blocks 1 to 3. Dividing by the number gives
    // values with many digits, which makes the text long enough to be written in several pieces.
    for (int number = 4; number <= 3000; ++number) {
        BlockRecord& block = many.blocks.emplace_back();
        block.number = number;
        block.bandwidth = 1e9 / number;
        block.roundMilliseconds = {0.5, 1.0 / number};
    }
    const struct {
        const char* what;
        RunRecord record;
    } cases[] = {{"every kind of value", full}, {"no blocks", RunRecord{}}, {"3000 blocks", many}};
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        // The callback takes the text as it is made and returns true to ask for more. Each piece
        // is copied into a string, as a view does not own what it points to.
        ASSERT_TRUE(WriteJson(c.record, [&pieces](std::string_view piece) {
            pieces.emplace_back(piece);
            return true;
        }));
        std::string streamed;
        for (const std::string& piece : pieces) streamed += piece;
        QJsonParseError error;
        const QJsonDocument whole = QJsonDocument::fromJson(QByteArray::fromStdString(streamed), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << c.what << ": " << error.errorString().toStdString();
        // Parses the joined text and has Qt write it again in compact form. Equal bytes show that
        // the hand-made output has Qt's order of keys, escapes and number format, plus one newline
        // at the end.
        EXPECT_EQ(streamed, whole.toJson(QJsonDocument::Compact).toStdString() + "\n") << c.what;
        EXPECT_EQ(FormatJson(c.record), streamed) << c.what;
        EXPECT_EQ(whole["blocks"].toArray().size(), static_cast<qsizetype>(c.record.blocks.size())) << c.what;
    }
    // The integers stay exact, and the texts whole.
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(full))).object();
    EXPECT_EQ(json["blocks"][0]["error_offsets_bytes"][1].toInteger(), 9007199254740993);
    EXPECT_EQ(json["blocks"][1]["overhead_bytes"].toInteger(), Smallest);
    EXPECT_EQ(json["device"]["name"].toString().toStdString(), full.device->name);
    // A piece refused stops the rest.
    int asked = 0;
    // The callback accepts the first piece (1 < 2) and refuses the second. The writer must then
    // return false and must not call it a third time, which the count of 2 proves.
    EXPECT_FALSE(WriteJson(many, [&asked](std::string_view) { return ++asked < 2; }));
    EXPECT_EQ(asked, 2);
}

// Each device's GPU figures and flags, with the threshold the run was given.
TEST(ResultFiles, TheSummaryGivesEachDevicesGpuFiguresAndFlags) {
    RunRecord withGpu = GpuSampleRecord();
    // Replaces the sample's infinite bandwidth. Block 3 has none, so the median is that of two
    // values: (0.3 + 0.5) / 2 = 0.4 of the peak. It lies below the first threshold of 0.7 and is
    // not counted as below the second, which it equals.
    withGpu.blocks[1].bandwidth = 0.5 * Peak;
    withGpu.blocks[0].bandwidth = 0.3 * Peak;  // the median: 0.4 of the peak
    // The second device has no GPU readings at all, which gives nulls and empty lists below. Both
    // records hold the twelve memory errors of block 3, yet the flags expected here name only what
    // the GPU's readings show.
    const std::vector<DeviceResult> devices = {{"device-0", withGpu, ExitMemoryErrors},
                                               {"device-1", SampleRecord(), ExitMemoryErrors}};
    const struct {
        double threshold;
        QJsonArray flags;
    } cases[] = {
        {0.7,
         {"throttled blocks: 1", "ECC errors in blocks: 1 (3 corrected, 0 uncorrected)", "row remapping pending",
          "below 70% of peak: median 40% of 2039.0 GB/s"}},
        {0.4, {"throttled blocks: 1", "ECC errors in blocks: 1 (3 corrected, 0 uncorrected)", "row remapping pending"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        const QJsonObject summary = QJsonDocument::fromJson(QByteArray::fromStdString(FormatSummaryJson(
                                                                devices, ExitMemoryErrors, c.threshold)))
                                        .object();
        EXPECT_EQ(summary["peak_threshold"].toDouble(), c.threshold);
        const QJsonArray list = summary["devices"].toArray();
        ASSERT_EQ(list.size(), 2);
        const QJsonObject gpu = list[0].toObject();
        EXPECT_EQ(gpu["peak_bandwidth_bytes_per_second"].toDouble(), Peak);
        EXPECT_NEAR(gpu["median_peak_share"].toDouble(), 0.4, 1e-12);
        // From the volatile counters, 4 before and 7 after.
        EXPECT_EQ(gpu["ecc_errors_during_run"].toInteger(), 3);
        EXPECT_EQ(gpu["throttled_blocks"].toArray(), QJsonArray{1});
        EXPECT_EQ(gpu["blocks_with_ecc_errors"].toArray(), QJsonArray{1});
        EXPECT_EQ(gpu["ecc_corrected_errors"].toInteger(), 3);
        EXPECT_EQ(gpu["ecc_uncorrected_errors"].toInteger(), 0);
        EXPECT_EQ(gpu["row_remapping_pending"], QJsonValue(true));
        EXPECT_EQ(gpu["row_remapping_failed"], QJsonValue(false));
        EXPECT_EQ(gpu["flags"].toArray(), c.flags);

        const QJsonObject plain = list[1].toObject();
        // Single figures of a device without readings are null, while its lists of blocks and
        // flags are empty arrays that a reader can loop over without a test.
        for (const char* key :
             {"peak_bandwidth_bytes_per_second", "median_peak_share", "ecc_errors_during_run", "ecc_corrected_errors",
              "ecc_uncorrected_errors", "row_remapping_pending", "row_remapping_failed"}) {
            EXPECT_TRUE(plain[QLatin1String(key)].isNull()) << key;
        }
        EXPECT_EQ(plain["throttled_blocks"].toArray(), QJsonArray());
        EXPECT_EQ(plain["flags"].toArray(), QJsonArray());
    }
}

}  // namespace

namespace {

// Mixes the form with "=" and the form with a separate value. "+0064" is decimal 64, as the
// leading zeros do not make it octal, and the estimate is the largest 64-bit signed number. A
// space within the folder's name is kept, and the driver has its default because none was given.
TEST(CommandLineOptions, RunOptionsTakeBothFormsAndPlainNumbers) {
    const ParsedCommandLine parsed = ParseCommandLine(
        {"--headless", "--block-size=+0064", "--rounds", "3", "--estimate=9223372036854775807", "--output=out dir"});
    ASSERT_TRUE(parsed.commandLine) << parsed.error;
    EXPECT_EQ(parsed.commandLine->run.memoryBlockSize, 64);
    EXPECT_EQ(parsed.commandLine->run.rounds, 3);
    EXPECT_EQ(parsed.commandLine->run.estimatedBandwidth, 9223372036854775807);
    EXPECT_EQ(parsed.commandLine->output, "out dir");
    EXPECT_EQ(parsed.commandLine->driver, "libcuda.so.1");
    EXPECT_TRUE(parsed.commandLine->toolkitArguments.empty());
}

// The device is a number from the moment it is read, or every device.
TEST(CommandLineOptions, DeviceIsANumberOrAll) {
    const ParsedCommandLine unset = ParseCommandLine({"--headless"});
    ASSERT_TRUE(unset.commandLine) << unset.error;
    EXPECT_EQ(unset.commandLine->device, 0);
    EXPECT_FALSE(unset.commandLine->allDevices);
    EXPECT_EQ(unset.commandLine->run.memoryBlockSize, DefaultMemoryBlockSize);
    EXPECT_EQ(unset.commandLine->run.rounds, DefaultRounds);
    EXPECT_FALSE(unset.commandLine->run.estimatedBandwidth) << "the set-up's estimate";
    // The largest number taken has nine digits; one more, 1000000000, is refused below. With "all"
    // the device number stays at its default of 0.
    const struct {
        const char* text;
        int device;
        bool all;
    } taken[] = {{"3", 3, false}, {"all", 0, true}, {"999999999", 999999999, false}};
    for (const auto& c : taken) {
        const ParsedCommandLine parsed = ParseCommandLine({"--headless", "--device", c.text});
        ASSERT_TRUE(parsed.commandLine) << parsed.error;
        EXPECT_EQ(parsed.commandLine->device, c.device) << c.text;
        EXPECT_EQ(parsed.commandLine->allDevices, c.all) << c.text;
    }
    // The word is matched in lower case alone, so "ALL" is refused like any other text. Each
    // message must quote the text as it was given.
    for (const char* text : {"x", "-1", "1000000000", "ALL", "1.5"}) {
        const ParsedCommandLine parsed = ParseCommandLine({"--headless", "--device", text});
        EXPECT_FALSE(parsed.commandLine) << text;
        EXPECT_EQ(parsed.error, std::string("--device takes a device number or \"all\", not \"") + text + "\"");
    }
}

// The toolkit takes the options it knows from the whole command line and
// leaves ours alone; without a window it gets nothing.
TEST(CommandLineOptions, TheWindowLeavesTheCommandLineToTheToolkit) {
    // Mixes two options of Qt's with one of the program's own. The parsed result has to take the
    // driver from it and still pass on the whole list unchanged.
    const Lines arguments = {"-style", "fusion", "--driver", "auto", "--qwindowgeometry=640x480"};
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    ASSERT_TRUE(parsed.commandLine) << parsed.error;
    EXPECT_FALSE(parsed.commandLine->headless);
    EXPECT_EQ(parsed.commandLine->driver, AutoDriver);
    EXPECT_EQ(parsed.commandLine->toolkitArguments, arguments);

    const ParsedCommandLine headless = ParseCommandLine({"--headless", "--driver", "auto"});
    ASSERT_TRUE(headless.commandLine) << headless.error;
    EXPECT_TRUE(headless.commandLine->toolkitArguments.empty());
}

// Each wrong command line is refused with a message that names what is wrong.
TEST(CommandLineOptions, ErrorsNameTheWrongOption) {
    // The message need only contain the name, as its wording is checked elsewhere. The last case
    // is an option that exists but has no use without --headless.
    const struct {
        Lines arguments;
        const char* named;
    } cases[] = {
        {{"--headless", "--unknown"}, "unknown"},
        {{"--headless", "-style", "fusion"}, "style"},
        {{"--headless", "stray"}, "stray"},
        {{"--headless", "--rounds"}, "--rounds"},
        {{"-style", "fusion", "--driver"}, "--driver"},
        {{"--headless", "--output="}, "--output"},
        {{"--headless", "--block-size", "-5"}, "--block-size"},
        {{"--headless", "--estimate=1.5"}, "--estimate"},
        {{"--output", "x"}, "--output"},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_FALSE(parsed.commandLine) << ::testing::PrintToString(c.arguments);
        EXPECT_NE(parsed.error.find(c.named), std::string::npos) << parsed.error;
    }
}

// An option that takes a value and is followed by another option, or by
// nothing, has no value: the next option is not taken for it.
TEST(CommandLineOptions, AnOptionBeforeAnotherHasNoValue) {
    // Covers the single-dash form "-estimate", the short "-h" and the bare "--" as things that may
    // not be taken for a value. The last two cases show that an option known only to Qt ends the
    // search in the same way.
    const struct {
        Lines arguments;
        const char* error;
    } cases[] = {
        {{"--headless", "--rounds", "--output", "x"}, "--rounds needs a value"},
        {{"--headless", "--output", "--rounds", "3"}, "--output needs a value"},
        {{"--headless", "-estimate", "-h"}, "--estimate needs a value"},
        {{"--headless", "--timeout", "--verify"}, "--timeout needs a value"},
        {{"--headless", "--rounds"}, "--rounds needs a value"},
        {{"--headless", "--output", "--"}, "--output needs a value"},
        // The window's toolkit options count as options too.
        {{"--driver", "-style", "fusion"}, "--driver needs a value"},
        {{"-style", "fusion", "--driver", "--qwindowgeometry=640x480"}, "--driver needs a value"},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_FALSE(parsed.commandLine) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(parsed.error, c.error);
    }
    // A value that only starts with a dash, or is given with "=", is a value.
    const ParsedCommandLine dashes = ParseCommandLine({"--headless", "--output=-x", "--device", "all"});
    ASSERT_TRUE(dashes.commandLine) << dashes.error;
    EXPECT_EQ(dashes.commandLine->output, "-x");
    // "-1" is taken as a value here, so the message is about the range and not about a missing
    // value. Compare "--output --rounds" above, where the next word is an option.
    const ParsedCommandLine negative = ParseCommandLine({"--headless", "--rounds", "-1"});
    EXPECT_EQ(negative.error, "--rounds takes a whole number from 1 to 2147483647, not \"-1\"");
}

// Below one 16-byte element a launch has nothing to do, whatever its size.
TEST(CommandLineOptions, BlockSizeAndEstimateStartAtOneElement) {
    // Two kinds of refusal. 15 and 1 are read as sizes but hold less than one element, while 0 is
    // not accepted as a size and gets the longer message with the permitted forms.
    const struct {
        Lines arguments;
        const char* error;
    } refused[] = {
        {{"--headless", "--block-size", "15"}, "--block-size must be at least 16 bytes (one 16-byte element)"},
        {{"--headless", "--block-size=1"}, "--block-size must be at least 16 bytes (one 16-byte element)"},
        {{"--headless", "--estimate", "15"},
         "--estimate must be at least 16 bytes per second (one 16-byte element per second)"},
        {{"--headless", "--block-size", "0"},
         "--block-size takes a size from 16 to 2147483647 bytes, for example 134217728, 128M, 1536K or 64KiB (K, "
         "M, G: powers of 1024; kB, MB, GB: powers of 1000), not \"0\""},
    };
    for (const auto& c : refused) {
        const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_FALSE(parsed.commandLine) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(parsed.error, c.error);
    }
    // Exactly one element is accepted for both options, which fixes the limit from the other side.
    // The plus sign is permitted.
    const ParsedCommandLine smallest = ParseCommandLine({"--headless", "--block-size", "16", "--estimate", "+16"});
    ASSERT_TRUE(smallest.commandLine) << smallest.error;
    EXPECT_EQ(smallest.commandLine->run.memoryBlockSize, 16);
    EXPECT_EQ(smallest.commandLine->run.estimatedBandwidth, 16);
}

TEST(CommandLineOptions, TimeoutTakesPositiveSecondsWithDecimals) {
    // The upper limit itself, 1000000000, is accepted and 1e10 is refused. Exponents and a leading
    // plus are understood. Hexadecimal, a unit after the number, infinity and not-a-number are
    // refused even though strtod would read at least the start of them.
    const struct {
        const char* text;
        double seconds;
    } taken[] = {{"0.5", 0.5}, {"30", 30}, {"+2.25", 2.25}, {"1e3", 1000}, {"1000000000", 1e9}};
    for (const auto& c : taken) {
        const ParsedCommandLine parsed = ParseCommandLine({"--headless", "--timeout", c.text});
        ASSERT_TRUE(parsed.commandLine) << parsed.error;
        EXPECT_EQ(parsed.commandLine->run.timeoutSeconds, c.seconds) << c.text;
    }
    EXPECT_EQ(ParseCommandLine({"--headless"}).commandLine->run.timeoutSeconds, std::nullopt);

    for (const char* text : {"0", "-1", "0x10", "abc", "1s", "inf", "nan", "1e10", ""}) {
        // The value is joined with "=" so that each text, the empty one included, stays part of
        // the option's own argument and gets the message about numbers.
        const ParsedCommandLine parsed = ParseCommandLine({"--headless", std::string("--timeout=") + text});
        EXPECT_FALSE(parsed.commandLine) << text;
        EXPECT_EQ(parsed.error, std::string("--timeout takes a number of seconds greater than 0 and up to "
                                            "1000000000, for example 0.5 or 30, not \"") +
                                    text + "\"");
    }
    // The value is sound, so the refusal is due to the missing --headless alone.
    const ParsedCommandLine window = ParseCommandLine({"--timeout", "5"});
    EXPECT_FALSE(window.commandLine);
    EXPECT_NE(window.error.find("--timeout"), std::string::npos) << window.error;
    EXPECT_NE(window.error.find("are for --headless"), std::string::npos) << window.error;
}

TEST(CommandLineOptions, HelpListsEachOptionWithItsValueAndTheFiles) {
    // The pieces include the spaces and line breaks, so they also pin the columns: an option too
    // long for its column has its description start on the next line. A change of the layout has
    // to be followed here.
    const std::string help = HelpText("veloria");
    for (const char* line : {"  --driver <library>  the driver library to load:", "  --headless          run without",
                             "  --block-size <bytes>\n                      size of each memory block. A size "
                             "from 16 bytes (one\n",
                             "  --rounds <n>        kernel launches per block;", "  --output <folder>   where",
                             "  --help, -h          show this text.", "  --verify            before each block",
                             "  bandwidth.csv   block, bandwidth_bytes_per_second, overhead_bytes, errors,",
                             "ecc_uncorrected_errors, gpu_samples,",
                             "errors_walking_ones, errors_random:", "3 when --verify found a block",
                             "  --thorough          check each block in depth", "  --duration <time>   soak:"}) {
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
    for (const char* line : {"  --timeout <seconds>\n                      how long a kernel launch",
                             "130 when a run was stopped by SIGINT", "143 when by SIGTERM or SIGHUP",
                             "a stopped run still writes its files"}) {
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
    // Wrapped to fit a terminal.
    std::istringstream lines(help.substr(help.find("Options:")));
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
    EXPECT_TRUE(ParseCommandLine({"-h"}).commandLine->help);
}

TEST_F(CommandLineTest, ResultsNameTheProgramTheKernelFileTheHostAndTheTimes) {
    const std::string installed = (ProgramPath().parent_path() / KernelModuleFileName).string();
    // Works out the hash from the file's bytes in the test itself, so the program's figure is
    // compared with one it had no part in.
    const auto sha256 = [](const std::string& path) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QByteArray::fromStdString(app_test::ReadText(path)));
        return hash.result().toHex().toStdString();
    };
    // All fields have a fixed width and run from year to millisecond, in UTC. Times of this form
    // sort as text in the order they happened, which the comparison of start and end below uses.
    const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    // The installed kernel file, then a copy of it in the working folder,
    // which the run prefers.
    const std::string local = (scratch.Path() / KernelModuleFileName).string();
    for (const std::string& expected : {installed, local}) {
        // The local copy is written only when its turn comes; if it were there from the start, the
        // first run would already prefer it. The added line is a comment to the kernel's language
        // and gives the copy a hash of its own, which the last check of the test confirms.
        if (expected == local) std::ofstream(local) << app_test::ReadText(installed) << "// a copy of our own\n";
        const Outcome outcome = RunProgram(SmallRun(Output()), SmallDevice(), scratch.Path());
        ASSERT_EQ(outcome.status, ExitSuccess) << outcome.out << outcome.err;
        std::string error;
        const QJsonObject provenance = ReadJson(Output() / JsonFileName, error)["provenance"].toObject();
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_EQ(provenance["program"].toString(), "veloria");
        EXPECT_EQ(provenance["version"].toString().toStdString(), ProgramVersion());
        // Twelve hex digits, perhaps marked as modified, or "unknown", so the test also passes on
        // a build that could not tell its commit.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9a-f]{12}(-modified)?|unknown)$"))
                        .match(provenance["commit"].toString())
                        .hasMatch())
            << provenance["commit"].toString().toStdString();
        // Both paths are brought to their canonical form first, so that two spellings of one file,
        // through a link for instance, count as equal.
        EXPECT_EQ(fs::weakly_canonical(provenance["kernel_file"].toString().toStdString()),
                  fs::weakly_canonical(expected));
        EXPECT_EQ(provenance["kernel_sha256"].toString().toStdString(), sha256(expected));
        EXPECT_TRUE(provenance["driver_version"].isString());
        EXPECT_EQ(provenance["host"].toString(), QSysInfo::machineHostName());
        const QString started = provenance["run_started"].toString();
        const QString ended = provenance["run_ended"].toString();
        EXPECT_TRUE(utc.match(started).hasMatch()) << started.toStdString();
        EXPECT_TRUE(utc.match(ended).hasMatch()) << ended.toStdString();
        EXPECT_LE(started, ended);
    }
    EXPECT_NE(sha256(installed), sha256(local));
}

// A 16 MiB device with the check: its result takes the first 2 MiB, so the
// three 4 MiB blocks start at 2, 6 and 10 MiB.
constexpr const char* BlockSize4M = "4194304";
constexpr std::int64_t Mebibyte = 1048576;
// Indexed by block number, so entry 0 is only a filler: BlockStart[2] is 6 MiB, where block 2
// starts. These are addresses on the device, while the offsets in the results count from the start
// of the block.
constexpr std::int64_t BlockStart[] = {0, 2 * Mebibyte, 6 * Mebibyte, 10 * Mebibyte};

// Inserting into a map leaves existing keys alone, so a memory size or context share given by the
// caller wins over the two defaults. The 16 MiB less 2 MiB for the check's result leave 14, enough
// for three blocks of 4 MiB.
Environment CheckedDevice(Environment more) {
    more.insert({{"VELORIA_SOFTGPU_MEMORY_SIZE", "16M"}, {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"}});
    return more;
}

// The extra options come last, and a test may repeat one that is already in the list: the soak
// passes "--rounds 2" after the "--rounds 1" here and counts on the later one. The word "none"
// keeps GPU readings, which do not matter to these tests, out of the run.
Lines CheckedRun(const fs::path& output, Lines more) {
    Lines run = {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size", BlockSize4M, "--rounds",     "1",
                 "--nvml",     "none",     "--estimate",         SmallEstimate,  "--output",  output.string()};
    run.insert(run.end(), more.begin(), more.end());
    return run;
}

// What a block's findings come to, as the JSON gives them.
struct Findings {
    // The optional members are unset when the JSON holds null, because 0 is a valid offset. The
    // defaulted comparison covers all members, so two runs count as equal only if all of this
    // agrees.
    std::int64_t errors = 0, stuck = 0, transient = 0;
    std::vector<std::int64_t> offsets;
    std::optional<std::int64_t> lowest, highest;
    std::string bits;
    std::map<std::string, std::int64_t> byPattern;
    std::optional<std::int64_t> firstErrorPass;

    bool operator==(const Findings&) const = default;
};

std::vector<Findings> FindingsOf(const QJsonObject& json) {
    std::vector<Findings> all;
    for (const QJsonValue& value : json["blocks"].toArray()) {
        const QJsonObject block = value.toObject();
        Findings found;
        found.errors = block["errors"].toInteger();
        found.stuck = block["errors_stuck"].toInteger();
        found.transient = block["errors_transient"].toInteger();
        for (const QJsonValue& offset : block["error_offsets_bytes"].toArray())
            found.offsets.push_back(offset.toInteger());
        // Asked for its type first: toInteger would turn a null into 0, which reads as an error in
        // the very first element.
        if (block["error_offset_lowest_bytes"].isDouble())
            found.lowest = block["error_offset_lowest_bytes"].toInteger();
        if (block["error_offset_highest_bytes"].isDouble())
            found.highest = block["error_offset_highest_bytes"].toInteger();
        found.bits = block["error_bits"].toString().toStdString();
        const QJsonObject byPattern = block["errors_by_pattern"].toObject();
        // A pattern that was not run is null in the JSON and stays out of the map. One that ran
        // and found nothing is in it with 0. The tests use the difference: the quick check has
        // "address" as its only entry.
        for (auto at = byPattern.begin(); at != byPattern.end(); ++at)
            if (at.value().isDouble()) found.byPattern[at.key().toStdString()] = at.value().toInteger();
        if (block["first_error_pass"].isDouble()) found.firstErrorPass = block["first_error_pass"].toInteger();
        all.push_back(found);
    }
    return all;
}

TEST_F(CommandLineTest, AStuckFaultReadsTheSameOnEveryRun) {
    // Bit 0 of the second byte of every word in 256 bytes of block 2, from
    // 4 KiB into it: 16 elements.
    const Environment device =
        CheckedDevice({{"VELORIA_SOFTGPU_BAD_REGION", std::to_string(BlockStart[2] + 4096) + ":256:0x100"}});
    // Two quick runs and then two thorough ones with the same seed, kept in this order. Equal
    // pairs show that neither check depends on chance or on what the previous run left in the
    // shared output folder.
    std::vector<std::vector<Findings>> runs;
    for (const Lines& more : {Lines{"--verify"}, Lines{"--verify"}, Lines{"--thorough", "--seed", "42"},
                              Lines{"--thorough", "--seed", "42"}}) {
        const Outcome outcome = RunProgram(CheckedRun(Output(), more), device, scratch.Path());
        ASSERT_EQ(outcome.status, ExitMemoryErrors) << outcome.out << outcome.err;
        std::string error;
        runs.push_back(FindingsOf(ReadJson(Output() / JsonFileName, error)));
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(runs.back().size(), 3u);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[2], runs[3]);

    const Findings& quick = runs[0][1];
    // Each element is wrong in both passes of the address pattern, and reads
    // wrong again at once.
    EXPECT_EQ(quick.errors, 32);
    EXPECT_EQ(quick.stuck, 32);
    EXPECT_EQ(quick.transient, 0);
    // The log and the JSON list the first eight faulty elements, though the region has 256 / 16 =
    // 16. The highest offset is kept separately and shows how far it goes: the sixteenth element
    // lies at 4096 + 15 × 16 = 4336.
    EXPECT_EQ(quick.offsets, (std::vector<std::int64_t>{4096, 4112, 4128, 4144, 4160, 4176, 4192, 4208}));
    EXPECT_EQ(quick.lowest, 4096);
    EXPECT_EQ(quick.highest, 4096 + 240);
    EXPECT_EQ(quick.bits, "0x0000000000000100");
    EXPECT_EQ(quick.byPattern, (std::map<std::string, std::int64_t>{{"address", 32}}));
    // Indexes 0 and 2 are the blocks on either side of the faulty one; neither check may spread
    // the fault to them.
    for (const int other : {0, 2}) {
        EXPECT_EQ(runs[0][static_cast<std::size_t>(other)].errors, 0);
        EXPECT_EQ(runs[2][static_cast<std::size_t>(other)].errors, 0);
    }
    // The thorough check finds the same cells, by every pattern that sets the bit.
    const Findings& thorough = runs[2][1];
    EXPECT_EQ(thorough.lowest, 4096);
    EXPECT_EQ(thorough.highest, 4096 + 240);
    EXPECT_EQ(thorough.bits, "0x0000000000000100");
    EXPECT_EQ(thorough.stuck, thorough.errors);
    EXPECT_EQ(thorough.byPattern.at("address"), 32);
    EXPECT_GT(thorough.byPattern.at("moving_inversions"), 0);
    EXPECT_GT(thorough.byPattern.at("walking_ones"), 0);
    EXPECT_GT(thorough.byPattern.at("random"), 0);
    std::string error;
    // The output folder still holds the last of the four runs, the second thorough one, so the
    // seed and the log lines below are that run's.
    EXPECT_EQ(ReadJson(Output() / JsonFileName, error)["run"].toObject()["check_seed"].toInteger(), 42);
    const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
    EXPECT_EQ(LogValues(log, "Check Seed: "), Lines{"42"});
    EXPECT_EQ(LogValues(log, "Memory Block Error Highest Offset: "), Lines{"4336"});
    EXPECT_EQ(LogValues(log, "Memory Block Error Bits: "), Lines{"0x0000000000000100"});
}

TEST_F(CommandLineTest, TheThoroughCheckFindsCoupledCellsThatTheQuickOneMisses) {
    // Writing element 64 of block 1 inverts a bit of element 65, which the
    // same warp writes after it in an ascending pass.
    const std::int64_t aggressor = BlockStart[1] + 64 * 16;
    // The setting names the cell written, the cell disturbed and the bits inverted. They are 16
    // bytes apart, one element, so the disturbed cell is element 65 at 65 × 16 = 1040 bytes into
    // block 1.
    const Environment device = CheckedDevice(
        {{"VELORIA_SOFTGPU_COUPLED_CELLS", std::to_string(aggressor) + ":" + std::to_string(aggressor + 16) + ":0x1"}});
    const Outcome quick = RunProgram(CheckedRun(Output(), {"--verify"}), device, scratch.Path());
    // The quick check ends with success despite the fault. In ascending order element 65 gets its
    // own value right after element 64 has upset it, so the wrong bit is gone before the element
    // is read.
    EXPECT_EQ(quick.status, ExitSuccess) << quick.out << quick.err;
    std::string error;
    for (const Findings& block : FindingsOf(ReadJson(Output() / JsonFileName, error))) EXPECT_EQ(block.errors, 0);

    const Outcome thorough = RunProgram(CheckedRun(Output(), {"--thorough"}), device, scratch.Path());
    EXPECT_EQ(thorough.status, ExitMemoryErrors) << thorough.out << thorough.err;
    const std::vector<Findings> found = FindingsOf(ReadJson(Output() / JsonFileName, error));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[1].errors, 0);
    EXPECT_EQ(found[2].errors, 0);
    const Findings& coupled = found[0];
    EXPECT_GT(coupled.byPattern.at("moving_inversions"), 0);
    // The thorough check runs the address pattern too, and it still finds nothing. Its entry is 0
    // and not missing, and the errors come from the other patterns.
    EXPECT_EQ(coupled.byPattern.at("address"), 0);
    EXPECT_EQ(coupled.lowest, 65 * 16);
    EXPECT_EQ(coupled.highest, 65 * 16);
    EXPECT_EQ(coupled.bits, "0x0000000000000001");
    EXPECT_EQ(coupled.stuck, coupled.errors) << "the victim holds the wrong bit";
}

TEST_F(CommandLineTest, ASoakFlagsErrorsUnderLoadOnExactlyTheBlockWhoseFaultCameLate) {
    // The device's modelled clock at 16 MiB/s: a 16 MiB launch and the
    // quick check of a 4 MiB block take a second each, a pass 9 s, and block
    // 2 is checked 3 s into each; its fault shows from 25 s on (pass 4), in
    // about every other read.
    const Environment device = CheckedDevice({
        {"VELORIA_SOFTGPU_CLOCK", "model"},
        {"VELORIA_SOFTGPU_BANDWIDTH", SmallEstimate},
        {"VELORIA_SOFTGPU_BAD_REGION", std::to_string(BlockStart[2] + 8192) + ":1024:0x8000000000000000:25:0.5"},
    });
    // On a terminal, where the progress shows the run's estimate.
    Terminal terminal;
    ASSERT_FALSE(terminal.Path().empty());
    Outcome outcome = RunProgram(CheckedRun(Output(), {"--verify", "--rounds", "2", "--duration", "2m"}), device,
                                 scratch.Path(), terminal.Path());
    // Standard error went to the terminal and not to a file, so its text is put into the outcome
    // for the checks below to read as usual.
    outcome.err = terminal.Shown();
    EXPECT_EQ(outcome.status, ExitMemoryErrors) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find("veloria: errors under load: blocks 2 (first in pass 4)"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("unstable bandwidth"), std::string::npos) << outcome.err;

    std::string error;
    const QJsonObject json = ReadJson(Output() / JsonFileName, error);
    ASSERT_TRUE(error.empty()) << error;
    // 120 s of 9 s passes: 14, the last finished after the time was up.
    const QJsonObject run = json["run"].toObject();
    // Thirteen passes end at 117 s, before the 120 s are up, so a fourteenth is begun and ends at
    // 126 s. The progress line below shows the same 126 s as "2 min 06 s".
    EXPECT_EQ(run["passes"].toInteger(), 14);
    EXPECT_EQ(run["duration_seconds"].toDouble(), 120.0);
    const double estimated = run["estimated_seconds"].toDouble();
    const double taken = run["run_seconds"].toDouble();
    // A margin of a fifth, since the estimate is made from the pace of the first block and not
    // from the finished run.
    EXPECT_NEAR(estimated, taken, 0.2 * taken);
    const std::vector<Findings> found = FindingsOf(json);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].errors, 0);
    EXPECT_EQ(found[2].errors, 0);
    EXPECT_EQ(found[1].firstErrorPass, 4);
    EXPECT_GT(found[1].transient, 0) << "a read in the region is wrong only sometimes";
    const QJsonObject block = json["blocks"].toArray()[1].toObject();
    EXPECT_EQ(block["passes"].toInteger(), 14);
    const QJsonArray passes = block["pass_results"].toArray();
    ASSERT_EQ(passes.size(), 14);
    for (qsizetype i = 0; i < passes.size(); ++i) {
        EXPECT_EQ(passes[i].toObject()["pass"].toInteger(), i + 1);
        // Only the passes before the fault have a certain result. From pass 4 on a read goes wrong
        // about every other time, so their counts are left open.
        if (i < 3) {
            EXPECT_EQ(passes[i].toObject()["errors"].toInteger(), 0) << i;
        }
    }
    EXPECT_EQ(block["bandwidth_lowest_bytes_per_second"].toDouble(),
              block["bandwidth_highest_bytes_per_second"].toDouble())
        << "the modelled clock times every pass alike";
    const Lines log = SplitLines(app_test::ReadText(Output() / LogFileName));
    EXPECT_EQ(LogValues(log, "Pass: ").size(), 14u);
    EXPECT_NE(outcome.err.find("Measuring memory block 1 of 3, pass 1 of 14, estimated run time 2 min 06 s, "),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(LogValues(log, "Estimated Run Time: "), Lines{}) << "the log holds what was measured";

    // The report flags exactly that block.
    const auto [report, flags] = ReportOneDevice(Output().parent_path(), scratch.Path());
    EXPECT_EQ(report.status, ReportFlagged) << report.out << report.err;
    EXPECT_NE(std::find(flags.begin(), flags.end(), "errors under load: blocks 2 (first in pass 4)"), flags.end())
        << ::testing::PrintToString(flags);
}

TEST_F(CommandLineTest, TheTimeEstimateHoldsForTheCheckAndTheSoak) {
    // Under the modelled clock at the estimated bandwidth the run takes the
    // time its launches and the check's traffic take. On a device at half
    // that speed the estimate before the run is half the time: the first
    // block's pace corrects it, and a soak's count of passes with it.
    for (const char* bandwidth : {SmallEstimate, "8388608"}) {
        const Environment device =
            CheckedDevice({{"VELORIA_SOFTGPU_CLOCK", "model"}, {"VELORIA_SOFTGPU_BANDWIDTH", bandwidth}});
        for (const Lines& more :
             {Lines{}, Lines{"--verify"}, Lines{"--thorough"}, Lines{"--thorough", "--duration", "40"},
              Lines{"--rounds", "3", "--duration", "10s"}}) {
            SCOPED_TRACE(bandwidth + ::testing::PrintToString(more));
            Terminal terminal;
            ASSERT_FALSE(terminal.Path().empty());
            Outcome outcome = RunProgram(CheckedRun(Output(), more), device, scratch.Path(), terminal.Path());
            outcome.err = terminal.Shown();
            ASSERT_EQ(outcome.status, ExitSuccess) << outcome.out << outcome.err;
            std::string error;
            const QJsonObject run = ReadJson(Output() / JsonFileName, error)["run"].toObject();
            const double estimated = run["estimated_seconds"].toDouble();
            const double taken = run["run_seconds"].toDouble();
            // A record without the times would read as 0 for both figures and pass the comparison
            // below; this keeps that from happening.
            EXPECT_GT(taken, 0);
            EXPECT_NEAR(estimated, taken, 0.2 * taken);
            // Shown with the progress, not in the log or its echo.
            EXPECT_NE(outcome.err.find(", estimated run time " + DurationText(estimated) + ", "), std::string::npos)
                << outcome.err;
            EXPECT_EQ(LogValues(SplitLines(outcome.out), "Estimated Run Time: "), Lines{}) << outcome.out;
            EXPECT_EQ(LogValues(SplitLines(app_test::ReadText(Output() / LogFileName)), "Estimated Run Time: "),
                      Lines{});
        }
    }
}

// A run's metrics are the report's over its own folder, with the node it ran
// on (the Slurm node's name, escaped) and its exit status; written whole over
// an old file, with no temporary file left beside it.
TEST_F(CommandLineTest, TheRunsMetricsAreTheReportsFiguresWithItsNodeAndExitStatus) {
    // The node's name holds a quote and a backslash, which the metrics format wants escaped in
    // labels. Device 1's fault at 19 MiB lies in block 3, which starts at 18 MiB, and gives 8192
    // errors as in the other tests.
    const Environment settings = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                  {"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                  {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                  {"VELORIA_SOFTGPU_DEVICE_NAME", "Bench GPU"},
                                  {"VELORIA_SOFTGPU_BAD_REGION", "1@19M:64K:0x1"},
                                  {"VELORIA_SOFTGPU_CLOCK", "model"},
                                  {"SLURMD_NODENAME", "rack\"1\\node"}};
    const fs::path folder = scratch.Path() / "textfiles";
    const fs::path metrics = folder / "veloria.prom";
    fs::create_directories(folder);
    // An old file is put in place first, so the test also covers replacing one. The comparison
    // with the report's text at the end would fail if a line of it had survived.
    std::ofstream(metrics) << "old metrics\n";
    Lines run = {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size",   "8388608",
                 "--rounds",   "1",        "--estimate",         SmallEstimate,    "--verify",
                 "--device",   "all",      "--output",           Output().string()};
    run.insert(run.end(), {"--prometheus", metrics.string(), "--prometheus-blocks"});
    const Outcome outcome = RunProgram(run, settings, scratch.Path());
    ASSERT_EQ(outcome.status, ExitMemoryErrors) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Metrics: " + metrics.string() + "\n"), std::string::npos) << outcome.out;
    const std::string text = app_test::ReadText(metrics);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // The folder must hold the one file and nothing else. A temporary file left behind would be
    // picked up by whatever collects metrics from the folder.
    EXPECT_EQ(files, std::vector<fs::path>{metrics});
    app_test::ExpectPromtoolAccepts(metrics);

    for (int device = 0; device < 2; ++device) {
        SCOPED_TRACE(device);
        std::string error;
        const QJsonObject json = ReadJson(Output() / ("device-" + std::to_string(device)) / JsonFileName, error);
        ASSERT_EQ(error, "");
        const std::string uuid = json["device"]["uuid"].toString().toStdString();
        // The closing brace is left off, so that a line with no further label adds "}" while
        // others first add their flag or block. The order of the labels is part of the comparison.
        // The name of the node appears as rack\"1\\node once escaped.
        const std::string labels = "{node=\"rack\\\"1\\\\node\",device=\"" + std::to_string(device) + "\",uuid=\"" +
                                   uuid + "\",name=\"Bench GPU\",gpu=\"" + std::to_string(device) + "\",UUID=\"" +
                                   uuid + "\",pci_bus_id=\"0000" +  // the domain widened to 8 digits
                                   json["device"]["pci_bus_id"].toString().toUpper().toStdString() +
                                   "\",modelName=\"Bench GPU\",Hostname=\"rack\\\"1\\\\node\"";
        // The record's time is text with milliseconds, and the metric is in seconds: the count of
        // milliseconds since the epoch is divided by 1000, so the fraction is kept.
        const double ended =
            static_cast<double>(QDateTime::fromString(json["provenance"]["run_ended"].toString(), Qt::ISODateWithMs)
                                    .toMSecsSinceEpoch()) /
            1000;
        // The exit status is the run's and reads 3 for both devices, while errors and flags are
        // each device's own. That is why only some of the lines below depend on this.
        const bool faulty = device == 1;
        for (const std::string& line : {
                 "veloria_run_exit_status" + labels + "} 3\n",
                 "veloria_run_end_timestamp_seconds" + labels + "} " + FormatNumber(ended) + "\n",
                 "veloria_memory_errors" + labels + "} " + (faulty ? "8192" : "0") + "\n",
                 "veloria_flagged" + labels + ",flag=\"memory_errors\"} " + (faulty ? "1" : "0") + "\n",
                 "veloria_flagged" + labels + ",flag=\"setup_failed\"} 0\n",
                 "veloria_block_memory_errors" + labels + ",block=\"3\"} " + (faulty ? "8192" : "0") + "\n",
             }) {
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
        for (const char* block : {"1", "2", "3"}) {
            EXPECT_NE(text.find("veloria_block_bandwidth_bytes_per_second" + labels + ",block=\"" + block + "\"} "),
                      std::string::npos)
                << block;
        }
    }

    // The report over the same folder: the same text but for the node, a
    // folder's name here, and the exit status, which only a node record gives.
    const fs::path reportMetrics = scratch.Path() / "report.prom";
    const Outcome report = RunProgram(
        {"report", Output().parent_path().string(), "--prometheus", reportMetrics.string(), "--prometheus-blocks"}, {},
        scratch.Path());
    EXPECT_EQ(report.status, ReportFlagged) << report.out << report.err;
    // Builds the expected report from the run's own metrics, so the two are compared in full, not
    // by samples. Lines that mention the exit status are dropped, the metric's descriptive lines
    // among them, and the two labels with the node's name are changed to "run", the folder's name.
    std::string expected;
    for (std::string line : SplitLines(text)) {
        if (line.find("veloria_run_exit_status") != std::string::npos) continue;
        for (const std::string label : {"node", "Hostname"}) {
            const std::string node = label + "=\"rack\\\"1\\\\node\"";
            if (const std::size_t at = line.find(node); at != std::string::npos)
                line.replace(at, node.size(), label + "=\"run\"");
        }
        expected += line + "\n";
    }
    EXPECT_EQ(app_test::ReadText(reportMetrics), expected);
}

// A run's page holds its devices as the report's page over its folder does,
// with the node it ran on and this program as the writer of its files; the
// names of the device and the node stay text. A page that cannot be written
// fails the run as its other files do.
TEST_F(CommandLineTest, TheRunsPageIsTheReportsWithItsNode) {
    // Both names are markup that a browser would act on if they were written into the page as they
    // are. The device's name also holds a closing script tag, which would end an embedded block of
    // data early.
    const std::string node = "<img src=x onerror=alert(1)>";
    const std::string name = "</script><b>GPU</b>";
    const Environment settings = {{"VELORIA_SOFTGPU_DEVICE_COUNT", "2"},
                                  {"VELORIA_SOFTGPU_MEMORY_SIZE", "32M"},
                                  {"VELORIA_SOFTGPU_CONTEXT_SHARE", "0"},
                                  {"VELORIA_SOFTGPU_DEVICE_NAME", name},
                                  {"VELORIA_SOFTGPU_BAD_REGION", "1@19M:64K:0x1"},
                                  {"VELORIA_SOFTGPU_CLOCK", "model"},
                                  {"SLURMD_NODENAME", node}};
    const fs::path page = scratch.Path() / "run.html";
    const Lines run = {"--headless", "--driver", VELORIA_SOFTGPU_PATH, "--block-size",    "8388608",
                       "--rounds",   "1",        "--estimate",         SmallEstimate,     "--verify",
                       "--device",   "all",      "--output",           Output().string(), "--html",
                       page.string()};
    const Outcome outcome = RunProgram(run, settings, scratch.Path());
    ASSERT_EQ(outcome.status, ExitMemoryErrors) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Page: " + page.string() + "\n"), std::string::npos) << outcome.out;
    const std::string html = app_test::ReadText(page);
    // Neither name may appear as raw markup anywhere in the page. The rows checked below must
    // still give back the names in full, so they are escaped and not shortened.
    for (const char* markup : {"<img", "<b>"}) EXPECT_EQ(html.find(markup), std::string::npos) << markup;
    const QJsonObject data = app_test::PageData(html);
    EXPECT_EQ(data["kind"].toString(), QStringLiteral("run"));
    const QJsonArray rows = data["rows"].toArray();
    ASSERT_EQ(rows.size(), 2);

    const fs::path reportPage = scratch.Path() / "report.html";
    // Pointed at the run's own folder this time, not at its parent, so that the file paths in the
    // two pages can be compared as well.
    const Outcome report = RunProgram({"report", Output().string(), "--html", reportPage.string()}, {}, scratch.Path());
    EXPECT_EQ(report.status, ReportFlagged) << report.out << report.err;
    const QJsonArray reportRows = app_test::PageData(app_test::ReadText(reportPage))["rows"].toArray();
    ASSERT_EQ(reportRows.size(), 2);
    for (int device = 0; device < 2; ++device) {
        SCOPED_TRACE(device);
        const QJsonObject row = rows[device].toObject();
        EXPECT_EQ(row["node"].toString().toStdString(), node);
        EXPECT_EQ(row["name"].toString().toStdString(), name);
        EXPECT_EQ(row["device"].toInt(), device);
        EXPECT_EQ(row["status"].toString(), device == 1 ? QStringLiteral("fault") : QStringLiteral("ok"));
        EXPECT_EQ(row["blocks_with_errors"].toArray(), device == 1 ? QJsonArray{3} : QJsonArray{});
        EXPECT_EQ(row["provenance"]["version"].toString().toStdString(), ProgramVersion());
        // The status in the provenance is the whole run's, so device 0 carries it too although its
        // own row says "ok".
        EXPECT_EQ(row["provenance"]["exit_status"].toInt(), ExitMemoryErrors);
        const QJsonObject reportRow = reportRows[device].toObject();
        // Leaves out the node, which the two pages name differently, and compares the figures,
        // findings and file of each device.
        for (const char* key : {"blocks", "findings", "median_bandwidth_bytes_per_second", "gpu", "file"})
            EXPECT_EQ(row[key], reportRow[key]) << key;
    }

    // The folder "absent" does not exist and the program does not create it for the page. The run
    // fails for that reason alone, and the check at the end shows that its results had been
    // written.
    const fs::path absent = scratch.Path() / "absent" / "run.html";
    Lines unwritable = SmallRun(scratch.Path() / "second");
    unwritable.insert(unwritable.end(), {"--html", absent.string()});
    const Outcome failed = RunProgram(unwritable, SmallDevice(), scratch.Path());
    EXPECT_EQ(failed.status, ExitFailure);
    EXPECT_NE(failed.err.find("veloria: cannot write " + absent.string() + ": No such file or directory\n"),
              std::string::npos)
        << failed.err;
    EXPECT_TRUE(fs::exists(scratch.Path() / "second" / JsonFileName)) << "the results are written all the same";
}

// A run that measured nothing still tells its device, status and flags; a
// metrics file that cannot be written fails the run as its other files do.
TEST_F(CommandLineTest, MetricsOfAFailedRunAndMetricsThatCannotBeWritten) {
    // The driver cannot be loaded, so neither UUID, name nor bus id is known. The labels expected
    // below leave these out instead of giving them empty, while the device number is the one that
    // was asked for.
    const fs::path metrics = scratch.Path() / "veloria.prom";
    const Outcome failed = RunProgram({"--headless", "--driver", "/nonexistent/libcuda.so.1", "--device", "2",
                                       "--output", Output().string(), "--prometheus", metrics.string()},
                                      {{"SLURMD_NODENAME", "n1"}}, scratch.Path());
    EXPECT_EQ(failed.status, ExitFailure) << failed.err;
    const std::string text = app_test::ReadText(metrics);
    EXPECT_NE(text.find("veloria_run_exit_status{node=\"n1\",device=\"2\",gpu=\"2\",Hostname=\"n1\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("veloria_flagged{node=\"n1\",device=\"2\",gpu=\"2\",Hostname=\"n1\",flag=\"setup_failed\"} 1\n"),
        std::string::npos);
    EXPECT_EQ(text.find("veloria_bandwidth_"), std::string::npos) << "no figure without a block measured";
    app_test::ExpectPromtoolAccepts(metrics);

    // Unlike the output folder, the folder for the metrics is not made by the program, so writing
    // there fails although the measurement went well.
    const fs::path absent = scratch.Path() / "absent" / "veloria.prom";
    Lines run = SmallRun(Output());
    run.insert(run.end(), {"--prometheus", absent.string()});
    const Outcome unwritable = RunProgram(run, SmallDevice(), scratch.Path());
    EXPECT_EQ(unwritable.status, ExitFailure);
    EXPECT_NE(unwritable.err.find("veloria: cannot write " + absent.string() + ": No such file or directory\n"),
              std::string::npos)
        << unwritable.err;
    EXPECT_TRUE(fs::exists(Output() / JsonFileName)) << "the results are written all the same";
}

TEST(CommandLineOptions, PrometheusTakesAFileAndBlocksOnlyWithIt) {
    const ParsedCommandLine parsed = ParseCommandLine({"--headless", "--prometheus", "m.prom", "--prometheus-blocks"});
    ASSERT_TRUE(parsed.commandLine) << parsed.error;
    EXPECT_EQ(parsed.commandLine->prometheus, fs::path("m.prom"));
    EXPECT_TRUE(parsed.commandLine->prometheusBlocks);
    EXPECT_FALSE(ParseCommandLine({"--headless"}).commandLine->prometheus);
    // The last three are the different ways to give no file: nothing after the option, an empty
    // text after "=", and another option in its place. The first is an option that makes no sense
    // without the file.
    const struct {
        Lines arguments;
        const char* error;
    } refused[] = {
        {{"--headless", "--prometheus-blocks"}, "--prometheus-blocks needs --prometheus <file>"},
        {{"--headless", "--prometheus"}, "--prometheus needs a value"},
        {{"--headless", "--prometheus="}, "--prometheus needs a value"},
        {{"--headless", "--prometheus", "--verify"}, "--prometheus needs a value"},
    };
    for (const auto& c : refused) {
        const ParsedCommandLine wrong = ParseCommandLine(c.arguments);
        EXPECT_FALSE(wrong.commandLine) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(wrong.error, c.error);
    }
    const ParsedCommandLine window = ParseCommandLine({"--prometheus", "m.prom"});
    EXPECT_FALSE(window.commandLine);
    // In the window's case the message lists the options that belong to --headless together, so
    // the test looks for part of that list and then for the reason.
    EXPECT_NE(window.error.find("--prometheus, --prometheus-blocks and --quiet"), std::string::npos) << window.error;
    EXPECT_NE(window.error.find("are for --headless"), std::string::npos) << window.error;
    EXPECT_NE(HelpText("veloria").find("  --prometheus <file>\n                      also write the run's figures"),
              std::string::npos);
}

TEST(CommandLineOptions, ThoroughSeedAndDuration) {
    const ParsedCommandLine parsed =
        ParseCommandLine({"--headless", "--thorough", "--seed", "7", "--duration", "1h30m"});
    ASSERT_TRUE(parsed.commandLine) << parsed.error;
    EXPECT_TRUE(parsed.commandLine->run.thorough);
    EXPECT_TRUE(parsed.commandLine->run.verify) << "--thorough implies --verify";
    EXPECT_EQ(parsed.commandLine->run.seed, 7u);
    // 1 h 30 min is 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(parsed.commandLine->run.durationSeconds, 5400.0);
    // Zero is a valid seed and must come back as a value, not as if no seed had been given.
    EXPECT_EQ(ParseCommandLine({"--headless", "--seed", "0"}).commandLine->run.seed, 0u);
    EXPECT_EQ(ParseCommandLine({"--headless", "--variation-threshold", "0.25"}).commandLine->variationThreshold, 0.25);
    // Each list has the option at index 1 and its value at index 2, which the messages below rely
    // on. The seed refused here is 2^53, and the threshold of 2 lies above what the option
    // accepts.
    for (const Lines& wrong : {Lines{"--headless", "--duration", "soon"}, Lines{"--headless", "--duration", "0"},
                               Lines{"--headless", "--seed", "-1"}, Lines{"--headless", "--seed", "9007199254740992"},
                               Lines{"--headless", "--variation-threshold", "2"}}) {
        const ParsedCommandLine refused = ParseCommandLine(wrong);
        EXPECT_FALSE(refused.commandLine) << wrong[1] << " " << wrong[2];
        EXPECT_NE(refused.error.find(wrong[1]), std::string::npos) << refused.error;
    }
}

}  // namespace
