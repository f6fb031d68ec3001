// The fleet report over results folders laid out as the Slurm batch script
// and the headless run write them: what it flags, how it names nodes and
// skips files it cannot read, its files and its command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QChart>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "app_test_support.h"
#include "chart_files.h"
#include "chart_look.h"
#include "command_line.h"
#include "findings.h"
#include "fleet_charts.h"
#include "fleet_report.h"
#include "html_report.h"
#include "kubernetes_objects.h"
#include "node_record.h"
#include "program_run.h"
#include "prometheus.h"
#include "provenance.h"
#include "report_command.h"
#include "result_files.h"
#include "status_command.h"
#include "verdict.h"

namespace {

namespace fs = std::filesystem;
using app_test::ScratchDirectory;

// The tests lay out small results folders in a scratch directory, build a fleet report over them,
// and compare its rows, findings, warnings and skipped files with figures worked out by hand. The
// report then goes through the table, CSV, JSON, chart, metrics and HTML writers, which have to
// agree on it. Others run the commands and check exit status and output. The base fixture writes
// its fleet anew for each test, so a test may overwrite or delete node folders. Files have to be
// in place before the report is made, and environment variables a test sets are the whole
// process's, so it puts them back.
constexpr double GB = 1e9;

// A device's record with the given block bandwidths (missing: no point) and,
// when given, each block's memory errors.
RunRecord DeviceRun(int number, const std::string& name, const std::vector<std::optional<double>>& bandwidths,
                    const std::vector<std::int64_t>& errors = {}) {
    RunRecord record;
    record.setupSucceeded = true;
    // The uuid is built from the name's first letter and the number alone: device 1 named "Big
    // GPU" is GPU-B-1 on whichever node it is written. Several nodes of the fixture therefore
    // share uuids, which the report warns of, so a test that expects no warnings, or an exact list
    // of them, lays out its own folders.
    record.device = DeviceRecord{
        number, name, 1ull << 30, 8, 6, "GPU-" + name.substr(0, 1) + "-" + std::to_string(number), std::nullopt};
    // The count is fixed here, from the full list of bandwidths. A test that shortens
    // record.blocks afterwards keeps the old count, and that is how a stopped run shows that
    // blocks are left which it never reached.
    record.memoryBlockCount = static_cast<std::int32_t>(bandwidths.size());
    for (std::size_t i = 0; i < bandwidths.size(); ++i) {
        BlockRecord block;
        block.number = static_cast<int>(i + 1);
        // A missing bandwidth still makes an entry for its block, so the block counts as tried but
        // not measured. That differs from a block with no entry at all, as after a stop.
        block.bandwidth = bandwidths[i];
        // An empty list leaves the errors unset, which means not checked, while a list of zeros
        // means checked and found good. at() throws when the list is shorter than the bandwidths
        // instead of reading past its end.
        if (!errors.empty()) block.errors = errors.at(i);
        record.blocks.push_back(block);
    }
    return record;
}

// The parent folders are made first, as an ofstream does not create them. An existing file is
// replaced whole, which the tests rely on to change a device's result, and the temporary stream
// closes at the end of the statement, so the text is on file before the next step reads it.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Puts the record where the run would, in device-<number> under the node's folder. A record
// without a device goes to device-0, so a failed set-up of another device has to be written with
// Write and its folder named by hand, or it would land on device 0's result.
void WriteDevice(const fs::path& nodeFolder, const RunRecord& record) {
    Write(nodeFolder / ("device-" + std::to_string(record.device ? record.device->number : 0)) / JsonFileName,
          FormatJson(record));
}

// As the batch script writes it; exitStatus "null" while the run goes on.
// An array task has a job id of its own beside its array's.
void WriteNodeRecord(const fs::path& folder, const std::string& node, const std::string& job,
                     const std::string& exitStatus, const std::string& arrayTask = "") {
    // For job "55" and task "4" the task's own id becomes "5541", while the array's id stays "55".
    // The two differ so that a report which used the wrong one would show it.
    const std::string jobId = arrayTask.empty() ? job : job + arrayTask + "1";
    // The quotes are part of the value here, so that null can stand bare in the JSON. The same
    // holds for the exit status, which is pasted in as it is: "3" gives a number and "null" a
    // null.
    const std::string arrayJob = arrayTask.empty() ? "null" : "\"" + job + "\"";
    // The text is joined without escaping. A node name with a quote or a backslash in it would
    // give a file that is not valid JSON, and the report would skip it instead of reading the
    // name.
    Write(folder / NodeRecordFileName,
          "{\n  \"node\": \"" + node + "\",\n  \"hostname\": \"" + node + ".example\",\n  \"job_id\": \"" + jobId +
              "\",\n  \"array_job_id\": " + arrayJob +
              ",\n  \"array_task_id\": " + (arrayTask.empty() ? "null" : "\"" + arrayTask + "\"") +
              ",\n  \"started\": \"2026-12-16T10:00:00Z\",\n  \"finished\": null,\n  \"exit_status\": " + exitStatus +
              "\n}\n");
}

// Finds one row, or null when there is none. The pointer leads into report.rows and is good only
// while that report lives unchanged, so the report has to be kept in a variable of the test's own.
const FleetRow* Row(const FleetReport& report, const std::string& node, std::optional<int> device) {
    for (const FleetRow& row : report.rows) {
        // Without a device number the search is for the node's own row, which has no file. The
        // last condition keeps a device's result whose number is unknown from being taken for it.
        if (row.node == node && row.device == device && (device || row.file.empty())) return &row;
    }
    return nullptr;
}

// Each row's flags, by "node/device" ("node/-" for a node's own row).
std::map<std::string, std::vector<std::string>> FlagsByRow(const FleetReport& report) {
    std::map<std::string, std::vector<std::string>> flags;
    // Rows that come to the same key overwrite one another, so the map shows the flags of a row
    // but not how many rows there were. A device known only from a summary still has a file, the
    // summary, and so is found under its number and not under "-". A result without a number would
    // stand under -1.
    for (const FleetRow& row : report.rows) {
        flags[row.node + "/" + (row.file.empty() ? "-" : std::to_string(row.device.value_or(-1)))] =
            FindingTexts(row.findings);
    }
    return flags;
}

// The round brackets matter: they choose the constructor that takes a count and a value. With
// braces, the count and the bandwidth would become two elements of the list.
std::vector<std::optional<double>> Even(double bandwidth, int blocks = 6) {
    return std::vector<std::optional<double>>(static_cast<std::size_t>(blocks), bandwidth);
}

// Three nodes of two devices: one slow device, one device with two slow
// blocks, one with memory errors, and a device of another name alone.
class FleetTest : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture object. The Big GPU medians come to 100, 98, 60,
    // 99.5 and 102 GB/s, so their name's median is 99.5; many expected texts below rest on these
    // figures. Changing a bandwidth here means working those out again.
    void SetUp() override {
        const fs::path root = Root();
        // The exit status of 0 here and of 3 for the next two nodes adds no row of its own to the
        // report: a node's row appears when its status tells of something the device rows do not.
        WriteNodeRecord(root / "gpu01", "gpu01", "100", "0");
        WriteDevice(root / "gpu01", DeviceRun(0, "Big GPU", Even(100 * GB), std::vector<std::int64_t>(6, 0)));
        WriteDevice(root / "gpu01", DeviceRun(1, "Big GPU", Even(98 * GB), std::vector<std::int64_t>(6, 0)));
        WriteNodeRecord(root / "gpu02", "gpu02", "100", "3");
        // 60 of the name's 99.5 GB/s is 60.3%, under the default device threshold of 0.9. Its
        // blocks are all alike, so none of them is slow against the device's own median of 60.
        WriteDevice(root / "gpu02", DeviceRun(0, "Big GPU", Even(60 * GB), std::vector<std::int64_t>(6, 0)));
        // Sorted, these are 29, 30, 99, 100, 100 and 101, so the median is 99.5 GB/s. Blocks 3 and
        // 4 are at 30.2% and 29.1% of it, while the device as a whole sits right at its name's
        // median and is not slow.
        WriteDevice(root / "gpu02", DeviceRun(1, "Big GPU", {101 * GB, 100 * GB, 30 * GB, 29 * GB, 99 * GB, 100 * GB},
                                              std::vector<std::int64_t>(6, 0)));
        WriteNodeRecord(root / "gpu03", "gpu03", "100", "3");
        // Seven errors in block 3 and one in block 5 give the 8 that the report counts for this
        // device. Its bandwidth is the highest of the name, so errors alone flag it.
        WriteDevice(root / "gpu03", DeviceRun(0, "Big GPU", Even(102 * GB), {0, 0, 7, 0, 1, 0}));
        // The sole device of its name is compared with itself and comes out at 100%. At 20 GB/s it
        // would be far below the threshold if names were not kept apart.
        WriteDevice(root / "gpu03", DeviceRun(1, "Small GPU", Even(20 * GB), std::vector<std::int64_t>(6, 0)));
    }
    // The results stand one level below the scratch folder. That leaves room beside them for
    // reports, baselines and stub programs which the walk over the results does not meet.
    fs::path Root() const { return scratch.Path() / "results"; }
    // One scratch folder for each fixture object, so the tests share no files and can run in any
    // order.
    ScratchDirectory scratch;
};

// The whole map is compared, so an extra row or flag fails the test as surely as a missing one.
// That gpu02 and gpu03 have no "/-" entry shows that exit status 3 beside readable results is not
// flagged a second time on the node.
TEST_F(FleetTest, FlagsExactlyTheSlowDevicesSlowBlocksAndErrors) {
    const FleetReport report = MakeFleetReport(Root(), {});
    const std::map<std::string, std::vector<std::string>> expected = {
        {"gpu01/0", {}},
        {"gpu01/1", {}},
        {"gpu02/0", {"slow device: median 60% of its name's median"}},
        {"gpu02/1", {"slow blocks: 3-4 (slowest at 29%)"}},
        {"gpu03/0", {"memory errors: 8 in blocks 3, 5"}},
        {"gpu03/1", {}},  // alone of its name: its own median
    };
    EXPECT_EQ(FlagsByRow(report), expected);
    EXPECT_TRUE(report.Flagged());
    EXPECT_TRUE(report.skipped.empty());

    // A slow block is judged against its own device's median and a slow device against the median
    // of its name. Both are 99.5 GB/s here, by the two separate ways worked out in the fixture.
    const FleetRow* slow = Row(report, "gpu02", 1);
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->gpuFigures.median, 99.5 * GB);
    EXPECT_EQ(slow->lowest, 29 * GB);
    EXPECT_EQ(slow->slowestBlock, 4);
    EXPECT_EQ(slow->slowBlocks, (std::vector<int>{3, 4}));
    EXPECT_EQ(slow->job, "100");
    EXPECT_EQ(slow->file, "gpu02/device-1/bandwidth.json");
    // The median of the five Big GPU devices' medians.
    EXPECT_EQ(slow->nameMedian, 99.5 * GB);
    EXPECT_EQ(Row(report, "gpu03", 0)->errors, 8);
}

// Each pair is the device threshold, then the block threshold, and the peak threshold keeps its
// default. A figure is flagged when it is below the threshold, not when it equals it: at 1 and 1,
// gpu02's device 1 is exactly at its name's median and gpu03's device 1 exactly at its own. The
// first of them is listed for its blocks alone, and gpu01's device 1 for its 98 of 99.5 GB/s.
TEST_F(FleetTest, ThresholdsDecideWhatIsFlagged) {
    struct Case {
        FleetThresholds thresholds;
        std::vector<std::string> flagged;
    };
    // With 0.3 the block at 29.1% is still slow and the one at 30.2% no longer is, so the device
    // stays flagged. With 0.29 both pass, as 29.1% is not below 29%.
    const Case cases[] = {
        // 60% of the name's median: flagged from a threshold above 0.603.
        {{0.61, 0.8}, {"gpu02/0", "gpu02/1", "gpu03/0"}},
        {{0.6, 0.8}, {"gpu02/1", "gpu03/0"}},
        // Blocks at 30.2% and 29.1% of their device's median.
        {{0.5, 0.3}, {"gpu02/1", "gpu03/0"}},
        {{0.5, 0.29}, {"gpu03/0"}},
        // Zero turns both off; errors are flagged whatever the thresholds.
        {{0, 0}, {"gpu03/0"}},
        {{1, 1}, {"gpu01/1", "gpu02/0", "gpu02/1", "gpu03/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.thresholds.device) + " " + std::to_string(c.thresholds.block));
        std::vector<std::string> flagged;
        // The map hands its rows over in the order of their keys, which is why the expected lists
        // are sorted by node and device.
        for (const auto& [row, flags] : FlagsByRow(MakeFleetReport(Root(), c.thresholds))) {
            if (!flags.empty()) flagged.push_back(row);
        }
        EXPECT_EQ(flagged, c.flagged);
    }
}

// With two devices left, at 100 and 98 GB/s, the name's median is 99. The slower one is at 99% of
// it, well over the default of 0.9, so taking nodes away moves the median without flagging what
// remains.
TEST_F(FleetTest, ACleanFleetIsNotFlagged) {
    fs::remove_all(Root() / "gpu02");
    fs::remove_all(Root() / "gpu03");
    const FleetReport report = MakeFleetReport(Root(), {});
    EXPECT_EQ(report.rows.size(), 2u);
    EXPECT_FALSE(report.Flagged());
    EXPECT_NE(FormatFleetTable(report).find("No device flagged"), std::string::npos);
}

// Set-up failures, blocks without points, and nodes whose job went wrong.
TEST_F(FleetTest, FailuresAndNodesWithoutResultsAreFlagged) {
    RunRecord failed;  // set-up failed before the device was read
    // Written with Write and not WriteDevice: the record holds no device, so WriteDevice would put
    // it in device-0, where the next line's result would replace it.
    Write(Root() / "gpu04" / "device-1" / JsonFileName, FormatJson(failed));
    // Blocks 2 and 4 have entries without a bandwidth. The median comes from the two that were
    // measured, so the device is flagged for its gaps and not as slow.
    WriteDevice(Root() / "gpu04", DeviceRun(0, "Big GPU", {100 * GB, std::nullopt, 99 * GB, std::nullopt}));
    WriteNodeRecord(Root() / "gpu04", "gpu04", "101", "1");
    // No block has a figure at all. The expected flag says so once for the device and does not
    // list the blocks one by one.
    WriteDevice(Root() / "gpu05", DeviceRun(0, "Big GPU", {std::nullopt, std::nullopt}));
    WriteNodeRecord(Root() / "gpu05", "gpu05", "101", "null");  // still running, or killed
    // A node record with no device folder beside it. The node's row then says "no results" and
    // gives the exit status, or for gpu07's null the unfinished run, as the reason.
    WriteNodeRecord(Root() / "gpu06", "gpu06", "101", "2");     // nothing written
    WriteNodeRecord(Root() / "gpu07", "gpu07", "101", "null");

    const std::map<std::string, std::vector<std::string>> flags = FlagsByRow(MakeFleetReport(Root(), {}));
    const std::map<std::string, std::vector<std::string>> expected = {
        {"gpu04/-", {"exit status 1"}},
        {"gpu04/0", {"blocks not measured: 2, 4"}},
        {"gpu04/1", {"set-up failed"}},
        {"gpu05/-", {"the run did not finish"}},
        {"gpu05/0", {"no block measured"}},
        {"gpu06/-", {"no results (exit status 2)"}},
        {"gpu07/-", {"no results (the run did not finish)"}},
    };
    // Only the rows added by this test are compared, since the fixture's own are in the report
    // too. at() throws on a missing row, so a row that is not there fails the test and is not read
    // as having no flags.
    for (const auto& [row, rowFlags] : expected) EXPECT_EQ(flags.at(row), rowFlags) << row;
    // The failed device's number comes from its folder.
    const FleetReport report = MakeFleetReport(Root(), {});
    const FleetRow* setup = Row(report, "gpu04", 1);
    ASSERT_NE(setup, nullptr);
    EXPECT_FALSE(setup->setupSucceeded);
    EXPECT_FALSE(setup->name.has_value());
}

TEST_F(FleetTest, BadAndPartialFilesAreNamedAndSkipped) {
    const std::string whole = FormatJson(DeviceRun(0, "Big GPU", Even(100 * GB)));
    // The folder and file together are the key by which a skipped file is looked up below, so each
    // case needs a path of its own. The reason is matched as a part of the message, which leaves
    // room for the parser's own words after it.
    const struct {
        const char* folder;
        std::string text;
        const char* reason;
        const char* file = JsonFileName;
    } cases[] = {
        {"cut/device-0", whole.substr(0, whole.size() / 2), "is not valid JSON ("},
        {"empty/device-0", "", "is empty"},
        {"list/device-0", "[1, 2]", "is not a JSON object"},
        {"nosetup/device-0", "{\"blocks\": []}", "no \"setup_succeeded\""},
        {"noblocks/device-0", "{\"setup_succeeded\": true, \"device\": null}", "no \"blocks\" list"},
        {"textpoint/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1, \"bandwidth_bytes_per_second\": \"fast\"}]}",
         "block entry 1 has \"bandwidth_bytes_per_second\" of the wrong type"},
        {"nopoint/device-0", "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1}]}",
         "block entry 1 has no \"bandwidth_bytes_per_second\""},
        {"badblock/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1.5, \"bandwidth_bytes_per_second\": 1}]}",
         "block entry 1 has no \"block\" number from 1"},
        {"baddevice/device-0", "{\"setup_succeeded\": true, \"device\": {\"name\": 7}, \"blocks\": []}",
         "the device's entries"},
        {"textclock/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1, \"bandwidth_bytes_per_second\": 1, "
         "\"memory_clock_lowest_mhz\": \"low\"}]}",
         "block entry 1 has \"memory_clock_lowest_mhz\" of the wrong type"},
        {"bitsnumber/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1, \"bandwidth_bytes_per_second\": 1, "
         "\"error_bits\": 256}]}",
         "block entry 1 has \"error_bits\" of the wrong type"},
        {"bitsnothex/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1, \"bandwidth_bytes_per_second\": 1, "
         "\"error_bits\": \"0x10000000000000000\"}]}",
         "block entry 1 has \"error_bits\" of the wrong type"},
        {"badgpu/device-0", "{\"setup_succeeded\": true, \"blocks\": [], \"gpu\": {\"before\": 3}}",
         "\"gpu\" is not what a result holds"},
        {"badgpuhealth/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [], \"gpu\": {\"after\": {\"row_remapping_failed\": 1}}}",
         "\"gpu\" is not what a result holds"},
        {"summary3", "{\"devices\": [{\"folder\": \"device-0\", \"setup_succeeded\": true, \"throttled_blocks\": 2}]}",
         "device entry 1 is not what a summary holds", SummaryFileName},
        {"nodeless", "{\"job_id\": \"5\"}", "is not a node record", NodeRecordFileName},
        {"summary", "{\"devices\": 5}", "is not a complete summary: no \"devices\" list", SummaryFileName},
        {"summary2", "{\"devices\": [{\"number\": 0, \"setup_succeeded\": true}]}",
         "device entry 1 is not what a summary holds", SummaryFileName},
        // Values no run writes, and layouts this program does not know.
        {"negative/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1, \"bandwidth_bytes_per_second\": -1}]}",
         "block 1 has a negative \"bandwidth_bytes_per_second\""},
        {"negativeerrors/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 2, \"bandwidth_bytes_per_second\": 1, "
         "\"errors\": -3}]}",
         "block 2 has a negative \"errors\""},
        {"twice/device-0",
         "{\"setup_succeeded\": true, \"blocks\": [{\"block\": 1, \"bandwidth_bytes_per_second\": 1}, "
         "{\"block\": 1, \"bandwidth_bytes_per_second\": 2}]}",
         "block 1 stands in it twice"},
        {"negativesummary",
         "{\"devices\": [{\"folder\": \"device-0\", \"setup_succeeded\": true, "
         "\"median_bandwidth_bytes_per_second\": -5}]}",
         "device entry 1 has a negative figure", SummaryFileName},
        {"newer/device-0", "{\"schema_version\": \"2.0\", \"setup_succeeded\": true, \"blocks\": []}",
         "has schema version 2.0, newer than this program reads (1.x)"},
        {"newersummary", "{\"schema_version\": \"12.3\", \"devices\": []}", "has schema version 12.3", SummaryFileName},
        {"newernode", "{\"schema_version\": \"2.1\", \"node\": \"n\"}", "has schema version 2.1", NodeRecordFileName},
        {"noversion/device-0", "{\"schema_version\": 1, \"setup_succeeded\": true, \"blocks\": []}",
         "\"schema_version\" is not \"<major>.<minor>\""},
    };
    // The cases are written beside the good fixture nodes, so the test also shows that one bad
    // file does not keep the others from being read. For "cut", half of a real result is kept,
    // which leaves its JSON unclosed.
    for (const auto& c : cases) Write(Root() / c.folder / c.file, c.text);
    // A newer minor version only adds keys, and is read.
    QJsonObject newerMinor = QJsonDocument::fromJson(QByteArray::fromStdString(whole)).object();
    // The text is parsed and changed as an object, so the result stays valid JSON with every key a
    // run writes. Only the version and one unknown key set it apart from a plain result.
    newerMinor["schema_version"] = "1.7";
    newerMinor["a_later_key"] = 1;
    Write(Root() / "minor" / "device-0" / JsonFileName, QJsonDocument(newerMinor).toJson().toStdString());
    // Files of other names are not results.
    Write(Root() / "gpu01" / "notes.json", "not json");

    const FleetReport report = MakeFleetReport(Root(), {});
    // The count and the search below work together: each case has to be found by its own path, and
    // with as many entries as cases there is no room for a file skipped by mistake, such as
    // notes.json.
    ASSERT_EQ(report.skipped.size(), std::size(cases));
    for (const auto& c : cases) {
        const std::string file = std::string(c.folder) + "/" + c.file;
        const auto found = std::find_if(report.skipped.begin(), report.skipped.end(),
                                        [&file](const SkippedFile& skipped) { return skipped.file == file; });
        ASSERT_NE(found, report.skipped.end()) << file;
        EXPECT_NE(found->reason.find(c.reason), std::string::npos) << file << ": " << found->reason;
    }
    // The readable results are all there, and the report is flagged.
    EXPECT_EQ(report.rows.size(), 7u);
    EXPECT_NE(Row(report, "minor", 0), nullptr);
    EXPECT_TRUE(report.Flagged());
    EXPECT_NE(FormatFleetTable(report).find("Skipped cut/device-0/bandwidth.json: it is not valid JSON"),
              std::string::npos);
}

// A run over several devices lists them in its summary; one whose result
// file is missing stands in the report with the summary's figures.
TEST_F(FleetTest, ADeviceOnlyInASummaryIsFlagged) {
    std::vector<DeviceResult> devices;
    for (int number = 0; number < 2; ++number) {
        // Both devices have three errors in block 4, so the row taken from the summary has to
        // carry the same error flag as the row taken from a result file.
        DeviceResult device{"device-" + std::to_string(number),
                            DeviceRun(number, "Big GPU", Even(100 * GB), {0, 0, 0, 3, 0, 0}), ExitMemoryErrors};
        WriteDevice(Root() / "gpu09", device.record);
        devices.push_back(device);
    }
    // The summary is made from both records while device 1's file is taken away only afterwards,
    // as if it had been lost after the run. Without this summary nothing in the folder would tell
    // of device 1.
    Write(Root() / "gpu09" / SummaryFileName, FormatSummaryJson(devices, ExitMemoryErrors, DefaultPeakThreshold));
    fs::remove(Root() / "gpu09" / "device-1" / JsonFileName);

    const FleetReport report = MakeFleetReport(Root(), {});
    const std::map<std::string, std::vector<std::string>> flags = FlagsByRow(report);
    EXPECT_EQ(flags.at("gpu09/0"), std::vector<std::string>{"memory errors: 3 in blocks 4"});
    // The missing file is told first, then what the summary knows of the device. The list of
    // blocks with errors comes through the summary as well as their number.
    EXPECT_EQ(flags.at("gpu09/1"), (std::vector<std::string>{"no result file (only in gpu09/summary.json)",
                                                             "memory errors: 3 in blocks 4"}));
    const FleetRow* listed = Row(report, "gpu09", 1);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->gpuFigures.median, 100 * GB);
    // The name, number and uuid come from the summary too, so such a row can still be matched and
    // grouped with others.
    EXPECT_EQ(listed->uuid, "GPU-B-1");
    // The fixture's six and these two: the listed device is a row of its own and is not counted
    // twice for being in both the summary and a file.
    EXPECT_EQ(report.rows.size(), 8u);
}

// Beside a run's summary only that run's device results count: each case is
// a node whose last run over its devices left an earlier run's result in
// one folder. The earlier result is named in the warnings and left out; the
// summary's own account of the device stands instead.
TEST(FleetLatestRun, AnEarlierRunsDeviceResultIsNamedAndLeftOut) {
    const struct {
        const char* what;
        int listed;                      // devices the latest run lists
        bool notRun;                     // its last device listed as not run (a stop came before it)
        bool startedBefore;              // the earlier result's device is listed, but its file started before the run
        std::vector<std::string> flags;  // of device 1 in the report; none: no row
        std::string warning;
    } cases[] = {
        {"a device the latest run does not list",
         1,
         false,
         false,
         {},
         "n/device-1/bandwidth.json is left out, as a result of an earlier run: n/summary.json, of the node's latest "
         "run, does not list device-1"},
        {"a device the stop came before",
         2,
         true,
         false,
         {"not run"},
         "n/device-1/bandwidth.json is left out, as a result of an earlier run: n/summary.json, of the node's latest "
         "run, lists device-1 as not run"},
        {"a result the latest run did not write",
         2,
         false,
         true,
         {"no result file (only in n/summary.json)"},
         "n/device-1/bandwidth.json is left out, as a result of an earlier run: it started before the run of "
         "n/summary.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        // The earlier run, over two devices; device 1 with memory errors.
        RunRecord earlier = DeviceRun(1, "G", Even(GB), {0, 4, 0, 0, 0, 0});
        // Sixteen days before the latest run's start below. For a device the summary lists as run,
        // the start time is what tells the two runs' files apart, since both would be in the same
        // folder.
        earlier.started = "2026-12-01T10:00:00Z";
        // Written first, so that device-1 holds the earlier run's file when the latest run's files
        // are laid over the node. The four errors in block 2 would show in the flags if that file
        // were read.
        WriteDevice(scratch.Path() / "n", earlier);
        // The latest run.
        std::vector<DeviceResult> devices;
        for (int number = 0; number < c.listed; ++number) {
            DeviceResult device{"device-" + std::to_string(number), DeviceRun(number, "G", Even(GB)), ExitSuccess};
            device.record.started = "2026-12-17T10:00:00.250Z";
            // A device that was never started has an empty record: no name, number or blocks. Its
            // row is still found as device 1, the number in its folder's name.
            if (number == 1 && c.notRun) {
                device.record = RunRecord{};
                device.notRun = true;
                device.exitStatus = ExitInterrupted;
            }
            devices.push_back(device);
        }
        WriteDevice(scratch.Path() / "n", devices[0].record);
        // The summary is what makes the earlier file stand out: it lists the latest run's devices,
        // and a result in a folder it does not account for is left out with a warning.
        Write(scratch.Path() / "n" / SummaryFileName, FormatSummaryJson(devices, ExitSuccess, DefaultPeakThreshold));
        if (!c.startedBefore && c.listed == 2 && !c.notRun) WriteDevice(scratch.Path() / "n", devices[1].record);

        const FleetReport report = MakeFleetReport(scratch.Path(), {});
        // The whole list is compared, so one stale file gives one warning. The node has no second
        // node beside it, so the warning of shared uuids cannot mix in.
        EXPECT_EQ(report.warnings, std::vector<std::string>{c.warning});
        EXPECT_NE(FormatFleetTable(report).find("Warning: " + c.warning + "\n"), std::string::npos);
        const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatFleetJson(report))).object();
        EXPECT_EQ(json["warnings"].toArray(), QJsonArray{QString::fromStdString(c.warning)});
        ASSERT_NE(Row(report, "n", 0), nullptr);
        EXPECT_TRUE(Row(report, "n", 0)->findings.empty());
        const FleetRow* device1 = Row(report, "n", 1);
        // A device that the latest run does not list gets no row at all, while a listed one gets
        // its row from the summary. After the first kind there is nothing more to check, hence the
        // continue.
        ASSERT_EQ(device1 != nullptr, !c.flags.empty());
        if (device1 == nullptr) continue;
        // Never the earlier run's memory errors.
        EXPECT_EQ(FindingTexts(device1->findings), c.flags);
        if (c.notRun) {
            // The words stand twice: in place of the figures and again as the flag. In the JSON
            // the set-up is null, which says neither that it succeeded nor that it failed.
            EXPECT_NE(FormatFleetTable(report).find("  not run  not run\n"), std::string::npos)
                << FormatFleetTable(report);
            EXPECT_EQ(json["rows"].toArray()[1].toObject()["setup_succeeded"], QJsonValue());
        }
    }
}

// The same folders without a summary beside them are all one run's: none is
// left out.
TEST(FleetLatestRun, WithoutASummaryEveryDeviceFolderCounts) {
    ScratchDirectory scratch;
    // Without a summary there is no list to hold the folders against, so three results give three
    // rows. Their uuids differ by number, which keeps the warnings empty.
    for (int number = 0; number < 3; ++number) WriteDevice(scratch.Path() / "n", DeviceRun(number, "G", Even(GB)));
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    EXPECT_EQ(report.rows.size(), 3u);
    EXPECT_TRUE(report.warnings.empty());
}

// A stopped run tells where it stopped and the blocks it never reached, in
// every output of the report, and its node counts as covered in part.
TEST(FleetLatestRun, AStoppedRunIsFlaggedInEveryOutput) {
    ScratchDirectory scratch;
    // All 14 blocks are made first, so that the record's block count is 14, and the list is then
    // cut to 7. Starting with seven would make the stop look like the end of a smaller device.
    RunRecord stopped = DeviceRun(0, "G", Even(GB, 14));
    stopped.blocks.resize(7);
    // The seventh block was begun but not measured. It belongs to the gap with the seven that have
    // no entry, which is why the flag says blocks 7-14 and not 8-14.
    stopped.blocks[6].bandwidth.reset();
    stopped.blocks[6].failure = "stopped";
    stopped.end = RunEnd{RunOutcome::Stopped, "stopped at memory block 7 of 14", 7, 1, 1.0};
    WriteDevice(scratch.Path() / "n", stopped);
    WriteNodeRecord(scratch.Path() / "n", "n", "100", std::to_string(ExitInterrupted));
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    const std::string flag = "stopped: at block 7 of 14, blocks 7-14 not measured";
    const std::map<std::string, std::vector<std::string>> expected = {
        {"n/-", {"incomplete coverage (exit status 130)"}},
        {"n/0", {flag}},
    };
    EXPECT_EQ(FlagsByRow(report), expected);
    EXPECT_NE(FormatFleetTable(report).find("  " + flag + "\n"), std::string::npos) << FormatFleetTable(report);
    // The flag has a comma in it, so the CSV puts it in quotes; the search includes them to show
    // that it stays one field.
    EXPECT_NE(FormatFleetCsv(report).find(",\"" + flag + "\","), std::string::npos) << FormatFleetCsv(report);
    // The metrics use a short label for the kind of flag, not the sentence with its block numbers.
    // The node's own row has no device labels, only its name.
    const std::string metrics = FormatPrometheus(report, {});
    EXPECT_NE(metrics.find("veloria_flagged{node=\"n\",device=\"0\",uuid=\"GPU-G-0\",name=\"G\",gpu=\"0\",UUID=\"GPU-G-"
                           "0\",modelName=\"G\",Hostname=\"n\",flag=\"stopped\"} 1\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("veloria_flagged{node=\"n\",Hostname=\"n\",flag=\"incomplete_coverage\"} 1\n"),
              std::string::npos);
    EXPECT_TRUE(report.Flagged());
}

// A device whose GPU told of it: a peak of 200 GB/s, so a median of 100 GB/s
// is half of it; block 4 the slowest but throttled, block 3 slow memory;
// ECC errors in block 5; its row remapping failed by the end of the run.
RunRecord GpuDeviceRun(int number) {
    RunRecord record = DeviceRun(number, "Big GPU", {100 * GB, 100 * GB, 30 * GB, 29 * GB, 100 * GB, 100 * GB});
    GpuRecord gpu;
    gpu.available = true;
    gpu.peakBandwidth = 200 * GB;
    // Only the figures set here are known. The row remapping that may be pending is left unset,
    // and has to come back as unknown and not as false.
    gpu.before = GpuHealth{};
    gpu.before->rowRemappingFailed = false;
    gpu.before->eccCorrectedVolatile = 10;
    // The copy is taken once the starting figures are in place, so the two accounts differ only in
    // what the next two lines change: a remapping that failed during the run, and a counter that
    // went from 10 to 12, two corrected errors. Block 5 below is given the same two.
    gpu.after = gpu.before;
    gpu.after->rowRemappingFailed = true;
    gpu.after->eccCorrectedVolatile = 12;
    record.gpu = gpu;
    // Zero says that the block was watched and nothing held it back, which is not the same as
    // leaving the reasons unset. The bandwidth is read without a test, so each block of this
    // record needs one.
    for (BlockRecord& block : record.blocks) {
        block.clockEventReasons = 0;
        block.peakShare = *block.bandwidth / (200 * GB);
    }
    // One reason on block 4, the slowest, is enough to take it out of the slow blocks: the run's
    // own figures explain why it was slow. Block 3, at 30 GB/s with no reason, is still counted as
    // slow.
    record.blocks[3].clockEventReasons = 0x40;
    record.blocks[4].eccCorrected = 2;
    record.blocks[4].eccUncorrected = 0;
    return record;
}

// The order is the one the report gives. The flag about the peak stands last so that a case with a
// lower threshold can leave it out by dropping the last element.
const std::vector<std::string> GpuDeviceFlags = {"throttled blocks: 4",
                                                 "ECC errors in blocks: 5 (2 corrected, 0 uncorrected)",
                                                 "row remapping failed", "below 70% of peak: median 50% of 200.0 GB/s"};

// What the GPU told reads back from the files the run writes, a result's
// and a summary's alike: a throttled block is flagged as throttled, not as
// slow memory, and the peak threshold is the report's own.
TEST(FleetGpu, TheGpusAccountReadsBackAndFlagsThrottledBlocksApartFromSlowOnes) {
    ScratchDirectory scratch;
    const fs::path node = scratch.Path() / "gpu07";
    std::vector<DeviceResult> devices;
    for (int number = 0; number < 2; ++number) {
        // The record is moved through both formats: as a result file for each device and inside
        // the summary. The two devices are alike but for their number, so their rows can be held
        // to the same figures.
        devices.push_back({"device-" + std::to_string(number), GpuDeviceRun(number), ExitSuccess});
        WriteDevice(node, devices.back().record);
    }
    // The summary is written with a peak threshold of 0.9, by which both devices would be below
    // their peak. With the report's own 0.5 the flag has to vanish all the same, so the summary's
    // judgement does not carry over.
    Write(node / SummaryFileName, FormatSummaryJson(devices, ExitSuccess, 0.9));
    // From here device 1 is known from the summary alone, and one report reads both forms side by
    // side.
    fs::remove(node / "device-1" / JsonFileName);

    const struct {
        double threshold;
        std::vector<std::string> gpuFlags;
    } cases[] = {
        {DefaultPeakThreshold, GpuDeviceFlags},
        {0.5, {GpuDeviceFlags.begin(), GpuDeviceFlags.end() - 1}},  // half is not below half
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        FleetThresholds thresholds;
        thresholds.peak = c.threshold;
        const FleetReport report = MakeFleetReport(scratch.Path(), thresholds);
        ASSERT_EQ(report.rows.size(), 2u);
        ASSERT_TRUE(report.skipped.empty()) << report.skipped.front().reason;
        std::vector<std::string> resultFlags = c.gpuFlags;
        // Block 3 is at 30 of the device's median of 100 GB/s. Block 4 is slower still, at 29, but
        // throttled, so it is neither in the list nor named as the slowest. The summary's row has
        // no such flag.
        resultFlags.push_back("slow blocks: 3 (slowest at 30%)");
        EXPECT_EQ(FlagsByRow(report).at("gpu07/0"), resultFlags);
        std::vector<std::string> summaryFlags = {"no result file (only in gpu07/summary.json)"};
        summaryFlags.insert(summaryFlags.end(), c.gpuFlags.begin(), c.gpuFlags.end());
        EXPECT_EQ(FlagsByRow(report).at("gpu07/1"), summaryFlags);
        // These hold for both rows, whatever file they came from. The peak share is the median
        // over the peak, 100 of 200 GB/s, and the ECC errors are the two corrected and none
        // uncorrected.
        for (const FleetRow& row : report.rows) {
            SCOPED_TRACE(row.file);
            EXPECT_EQ(row.gpuFigures.peakBandwidth, 200 * GB);
            EXPECT_EQ(row.peakShare, 0.5);
            EXPECT_EQ(row.eccErrors, 2);
            EXPECT_EQ(row.gpuFigures.throttledBlocks, std::vector<int>{4});
            EXPECT_EQ(row.gpuFigures.blocksWithEccErrors, std::vector<int>{5});
            EXPECT_EQ(row.gpuFigures.eccCorrected, 2);
            EXPECT_EQ(row.gpuFigures.eccUncorrected, 0);
            EXPECT_EQ(row.gpuFigures.rowRemappingPending, std::nullopt);
            EXPECT_EQ(row.gpuFigures.rowRemappingFailed, true);
        }
        EXPECT_EQ(report.rows[0].slowBlocks, std::vector<int>{3});
    }

    // The table, the CSV and the JSON show the same.
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    const std::string table = FormatFleetTable(report);
    // The header and the row are matched with their spaces, so a column that moves or changes its
    // width fails here and not only one whose value is wrong.
    EXPECT_NE(table.find("  PEAK  THROTTLED  ECC  "), std::string::npos) << table;
    EXPECT_NE(table.find("  50%   4          2    "), std::string::npos) << table;
    const std::string csv = FormatFleetCsv(report);
    EXPECT_NE(csv.find(",slow_blocks,peak_bandwidth_bytes_per_second,median_peak_share,throttled_blocks,"
                       "ecc_errors_during_run,blocks_with_ecc_errors,row_remapping_pending,row_remapping_failed,"
                       "flags,file,"),
              std::string::npos)
        << csv;
    // The two commas with nothing between them are the pending remapping that nobody told of;
    // false would have been written out. A single block in a list needs no quotes.
    EXPECT_NE(csv.find(",3," + FormatNumber(200 * GB) + ",0.5,4,2,5,,true,"), std::string::npos) << csv;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(FormatFleetJson(report))).object();
    EXPECT_EQ(json["thresholds"]["peak"].toDouble(), DefaultPeakThreshold);
    const QJsonObject row = json["rows"][0].toObject();
    EXPECT_EQ(row["peak_bandwidth_bytes_per_second"].toDouble(), 200 * GB);
    EXPECT_EQ(row["median_peak_share"].toDouble(), 0.5);
    EXPECT_EQ(row["ecc_errors_during_run"].toInteger(), 2);
    EXPECT_EQ(row["throttled_blocks"].toArray(), QJsonArray{4});
    EXPECT_EQ(row["blocks_with_ecc_errors"].toArray(), QJsonArray{5});
    EXPECT_EQ(row["ecc_corrected_errors"].toInteger(), 2);
    // What is unknown is null here, as it is an empty field in the CSV. The failed remapping
    // beside it is a real true.
    EXPECT_TRUE(row["row_remapping_pending"].isNull());
    EXPECT_EQ(row["row_remapping_failed"], QJsonValue(true));
    EXPECT_EQ(row["slow_blocks"].toArray(), QJsonArray{3});

    // The fleet chart marks the throttled block as the window's chart does.
    std::vector<fs::path> written;
    std::string error;
    ASSERT_TRUE(SaveFleetCharts(report, scratch.Path(), written, error)) << error;
    // Charts are drawn per name and both devices share one, so one file is written for them.
    ASSERT_EQ(written.size(), 1u);
    const QImage image(QString::fromStdString(written[0].string()));
    bool marked = false;
    for (int y = 0; y < image.height() && !marked; ++y) {
        for (int x = 0; x < image.width() && !marked; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // One pixel near the mark's colour is enough, and both loops end at the first. Each
            // channel may be up to 23 off: red 0x9C is 156, so 133 to 179 passes. A change of that
            // colour in the charts has to be made here too.
            marked = std::abs(qRed(pixel) - 0x9C) < 24 && std::abs(qGreen(pixel) - 0x27) < 24 &&
                     std::abs(qBlue(pixel) - 0xB0) < 24;
        }
    }
    EXPECT_TRUE(marked);
}

// Results from before the GPU was read have none of its figures: nothing
// of it is shown or flagged.
TEST(FleetGpu, ResultsWithoutTheGpusAccountShowNone) {
    ScratchDirectory scratch;
    // Written by hand, since a result from the program's own formatter could carry the newer keys.
    // The device is null, so the row takes its number from the folder and has no name.
    Write(scratch.Path() / "n1" / "device-0" / JsonFileName,
          "{\"setup_succeeded\": true, \"device\": null, \"blocks\": ["
          "{\"block\": 1, \"bandwidth_bytes_per_second\": 100, \"errors\": 0}]}");
    Write(scratch.Path() / "n2" / SummaryFileName,
          "{\"devices\": [{\"folder\": \"device-0\", \"number\": 0, \"setup_succeeded\": true, "
          "\"median_bandwidth_bytes_per_second\": 100, \"errors\": 0}]}");
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    ASSERT_EQ(report.rows.size(), 2u);
    ASSERT_TRUE(report.skipped.empty()) << report.skipped.front().reason;
    EXPECT_TRUE(FindingTexts(report.rows[0].findings).empty());
    // The only flag is the one for the missing result file. None comes from figures that are
    // absent, so a missing peak or health account is not read as a fault.
    EXPECT_EQ(FindingTexts(report.rows[1].findings),
              std::vector<std::string>{"no result file (only in n2/summary.json)"});
    for (const FleetRow& row : report.rows) {
        // Unset is not zero: a count of no ECC errors would say that the GPU was asked.
        EXPECT_EQ(row.peakShare, std::nullopt);
        EXPECT_EQ(row.eccErrors, std::nullopt);
        EXPECT_TRUE(row.gpuFigures.throttledBlocks.empty());
        EXPECT_EQ(row.gpuFigures.rowRemappingFailed, std::nullopt);
    }
    // Three dashes, under the peak, throttled and ECC columns.
    EXPECT_NE(FormatFleetTable(report).find("  -     -          -    "), std::string::npos) << FormatFleetTable(report);
}

// Every flag the report raises is of a kind the metrics know, and every kind
// is raised by one of these fleets: the fixture's three nodes, failures,
// nodes whose jobs went wrong, the GPU's own account, a soak, a stopped run
// and a device only in a summary.
TEST_F(FleetTest, EveryFlagTheReportRaisesIsOfAKnownKind) {
    RunRecord failed;
    Write(Root() / "gpu04" / "device-1" / JsonFileName, FormatJson(failed));
    WriteDevice(Root() / "gpu04", DeviceRun(0, "Big GPU", {100 * GB, std::nullopt, 99 * GB}));
    WriteNodeRecord(Root() / "gpu04", "gpu04", "101", "1");
    WriteDevice(Root() / "gpu05", DeviceRun(0, "Big GPU", {std::nullopt, std::nullopt}));
    WriteNodeRecord(Root() / "gpu05", "gpu05", "101", "null");
    WriteNodeRecord(Root() / "gpu06", "gpu06", "101", "2");
    WriteDevice(Root() / "gpu07", GpuDeviceRun(0));
    // The second device has both flags of the remapping, failed and pending, as it starts from the
    // same record. A kind is only counted once however many devices raise it.
    RunRecord pending = GpuDeviceRun(1);
    pending.gpu->after->rowRemappingPending = true;
    WriteDevice(Root() / "gpu07", pending);
    // The soak raises kinds that need several passes. Block 2 varies by 0.5 between its passes
    // where the others vary by 0.01, and block 3's errors first came in its second pass.
    RunRecord soak = DeviceRun(0, "Big GPU", Even(100 * GB, 3), {0, 0, 4});
    for (BlockRecord& block : soak.blocks) {
        block.passCount = 3;
        block.bandwidthVariation = block.number == 2 ? 0.5 : 0.01;
    }
    soak.blocks[2].firstErrorPass = 2;
    WriteDevice(Root() / "gpu08", soak);
    std::vector<DeviceResult> devices;
    for (int number = 0; number < 2; ++number) {
        devices.push_back(
            {"device-" + std::to_string(number), DeviceRun(number, "Big GPU", Even(100 * GB)), ExitSuccess});
    }
    // Only the first device's result is written, while the summary lists both; that raises the
    // flag of a device only in a summary.
    WriteDevice(Root() / "gpu09", devices[0].record);
    Write(Root() / "gpu09" / SummaryFileName, FormatSummaryJson(devices, ExitSuccess, DefaultPeakThreshold));

    RunRecord unchecked = DeviceRun(0, "Big GPU", Even(100 * GB, 3), {0, 0, 0});
    // The plan says that the memory was to be checked and block 2 has no count of errors, which
    // makes it unchecked. The node's exit status then tells of the incomplete coverage on the
    // node's own row.
    unchecked.plan = RunPlan{};
    unchecked.plan->verify = true;
    unchecked.blocks[1].errors.reset();
    WriteDevice(Root() / "gpu10", unchecked);
    WriteNodeRecord(Root() / "gpu10", "gpu10", "101", std::to_string(ExitIncompleteCoverage));
    // Stopped in its second block of three.
    RunRecord stopped = DeviceRun(0, "Big GPU", Even(100 * GB, 3));
    stopped.blocks.resize(2);
    stopped.blocks[1].bandwidth.reset();
    stopped.blocks[1].failure = "stopped";
    stopped.end = RunEnd{RunOutcome::Stopped, "stopped at memory block 2 of 3", 2, 1, 1.0};
    WriteDevice(Root() / "gpu12", stopped);
    // A run over two devices stopped in its first: its second never started.
    const std::vector<DeviceResult> cut = {{"device-0", stopped, ExitInterrupted},
                                           {"device-1", RunRecord{}, ExitInterrupted, true}};
    // The first device's file goes in beside the summary, so the node has one readable result and
    // one device that is listed only.
    WriteDevice(Root() / "gpu13", stopped);
    Write(Root() / "gpu13" / SummaryFileName, FormatSummaryJson(cut, ExitInterrupted, DefaultPeakThreshold));
    // An earlier report in which gpu01's device 0 was faster, gpu02's device 1
    // had no slow blocks, and a GPU was that is gone now.
    Write(Root().parent_path() / "earlier.json",
          R"({"rows": [{"node": "gpu01", "device": 0, "uuid": "GPU-B-0", "median_bandwidth_bytes_per_second": 2e11},
                       {"node": "gpu02", "device": 1, "uuid": "GPU-B-1", "slow_blocks": []},
                       {"node": "gpu11", "device": 0, "uuid": "GPU-gone"}]})");
    // The earlier report is outside the results folder, so this walk does not come across it. In
    // it gpu01's device 0 stood at 200 GB/s against 100 now, half as much, and its gpu11 is in
    // none of today's folders.
    FleetReport report = MakeFleetReport(Root(), {});
    std::string error;
    // The comparison adds findings to the rows, and a row for the GPU that is gone. It has to come
    // before the labels are gathered, or the kinds that only a baseline raises would be missing
    // from the set.
    ASSERT_TRUE(CompareWithBaseline(report, Root().parent_path() / "earlier.json", error)) << error;

    std::set<std::string_view> raised;
    for (const FleetRow& row : report.rows) {
        // The labels are compared and not the sentences, as these carry numbers. The sets hold
        // views of the labels, which are equal when their text is.
        for (const Finding& finding : row.findings) raised.insert(InfoOf(finding.kind).label);
    }
    std::set<std::string_view> known;
    for (const FindingKindInfo& kind : FindingKinds) known.insert(kind.label);
    // This fails in both directions: when a new kind is added without a folder here that raises
    // it, and when the report raises a label that the table of kinds does not have.
    EXPECT_EQ(raised, known) << "a kind no fleet here raises";
}

// The report's --peak-threshold decides the below-peak flag.
TEST(FleetGpu, ThePeakThresholdOptionApplies) {
    ScratchDirectory scratch;
    RunRecord record = DeviceRun(0, "Big GPU", Even(100 * GB));
    // Just enough of the GPU's account to have a peak; there is no health and no block was watched
    // for throttling. So the median's share of the peak is the one thing that can flag this
    // device.
    record.gpu = GpuRecord{};
    record.gpu->available = true;
    record.gpu->peakBandwidth = 160 * GB;  // the median at 62.5% of it
    WriteDevice(scratch.Path() / "n1", record);
    const struct {
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {{}, ReportFlagged},
        {{"--peak-threshold", "0.625"}, ReportClean},
        {{"--peak-threshold=0.63"}, ReportFlagged},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.push_back(scratch.Path().string());
        arguments.insert(arguments.end(), {"--output", (scratch.Path() / "report").string()});
        // The command writes to the streams it is given. Temporary files take its output and are
        // deleted by the system when they are closed, which is done for each case.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        EXPECT_EQ(RunReport(arguments, "veloria", out, err), c.status) << ::testing::PrintToString(c.options);
        std::fclose(out);
        std::fclose(err);
    }
    // The command's report folder lies inside the folder it reads, and this later reading still
    // has the device as its first row: the report's own files are not taken for results.
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    EXPECT_EQ(FindingTexts(report.rows.at(0).findings),
              std::vector<std::string>{"below 70% of peak: median 62% of 160.0 GB/s"});
}

// A device whose result names no device is still judged against itself.
TEST(FleetBlocks, SlowBlocksOfANamelessDeviceAreFlagged) {
    ScratchDirectory scratch;
    // The device is null, so there is no name to group by and no fleet to compare with. The median
    // of 100, 10 and 100 is 100, which puts block 2 at 10% of its own device. The number 2 comes
    // from the folder.
    Write(scratch.Path() / "n1" / "device-2" / JsonFileName,
          "{\"setup_succeeded\": true, \"device\": null, \"blocks\": ["
          "{\"block\": 1, \"bandwidth_bytes_per_second\": 100},"
          "{\"block\": 2, \"bandwidth_bytes_per_second\": 10},"
          "{\"block\": 3, \"bandwidth_bytes_per_second\": 100}]}");
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].device, 2);
    EXPECT_EQ(FindingTexts(report.rows[0].findings), std::vector<std::string>{"slow blocks: 2 (slowest at 10%)"});
}

// A block whose check failed was measured, but its memory is not known good;
// without the check no block is flagged for it.
TEST(FleetBlocks, BlocksWhoseCheckFailedAreFlaggedAsNotChecked) {
    ScratchDirectory scratch;
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        // With the check on, the blocks start with a count of zero and one is then taken away.
        // With it off none has a count, and the plan is what tells the two apart.
        RunRecord record = DeviceRun(
            0, "G", Even(GB), verify ? std::vector<std::int64_t>{0, 0, 0, 0, 0, 0} : std::vector<std::int64_t>{});
        record.plan = RunPlan{};
        record.plan->verify = verify;
        if (verify) record.blocks[3].errors.reset();
        // The second pass overwrites the first one's file, so the report sees one device each
        // time.
        WriteDevice(scratch.Path() / "n1", record);
        const FleetReport report = MakeFleetReport(scratch.Path(), {});
        ASSERT_EQ(report.rows.size(), 1u);
        EXPECT_EQ(FindingTexts(report.rows[0].findings),
                  verify ? std::vector<std::string>{"blocks not checked: 4"} : std::vector<std::string>{});
    }
}

// The node's name comes from the closest node record above the result, then from the first folder
// below the one reported on, and last from the reported folder itself. The rows are expected in
// the order of these names.
TEST(FleetNodes, NamedByTheNearestRecordElseTheFirstFolder) {
    ScratchDirectory scratch;
    const fs::path root = scratch.Path() / "fleet";
    // Deeper folders under a node record belong to its node.
    WriteNodeRecord(root / "job-9" / "a", "node-a", "9", "0");
    WriteDevice(root / "job-9" / "a" / "more", DeviceRun(0, "G", Even(GB)));
    // No record: the first folder under the one reported on.
    WriteDevice(root / "rack2-b", DeviceRun(0, "G", Even(GB)));
    // A single run's own output, reported on directly: the folder's name.
    const fs::path single = scratch.Path() / "one-run";
    WriteDevice(single, DeviceRun(3, "G", Even(GB)));

    const FleetReport report = MakeFleetReport(root, {});
    ASSERT_EQ(report.rows.size(), 2u);
    EXPECT_EQ(report.rows[0].node, "node-a");
    EXPECT_EQ(report.rows[0].job, "9");
    EXPECT_EQ(report.rows[1].node, "rack2-b");
    EXPECT_FALSE(report.rows[1].job.has_value());
    // A path that ends in a slash has an empty last part, so the node's name cannot be read from
    // it directly. The slash is put on here to show that the name is still "one-run".
    const FleetReport direct = MakeFleetReport(single.string() + "/", {});
    ASSERT_EQ(direct.rows.size(), 1u);
    EXPECT_EQ(direct.rows[0].node, "one-run");
    EXPECT_EQ(direct.rows[0].device, 3);
}

// The job is written as Slurm users know an array's task, "55_4". The task's own id in this record
// is 5541, which does not appear in the row.
TEST(FleetNodes, AnArrayTaskIsItsArrayJobAndTask) {
    ScratchDirectory scratch;
    WriteNodeRecord(scratch.Path() / "n1", "n1", "55", "0", "4");
    WriteDevice(scratch.Path() / "n1", DeviceRun(0, "G", Even(GB)));
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].job, "55_4");
}

// The CSV and JSON hold the same rows, exact, and read back.
TEST_F(FleetTest, CsvAndJsonHoldTheRowsExactly) {
    // The name has a comma and quotes, which the CSV has to wrap in quotes and double. A third of
    // 1.25e11 has no short decimal form, so it shows a loss of digits if the files round it.
    WriteDevice(Root() / "gpu08", DeviceRun(0, "Odd, \"quoted\" GPU", Even(1.25e11 / 3)));
    const FleetReport report = MakeFleetReport(Root(), {});
    const std::string csv = FormatFleetCsv(report);
    // Splitting at line ends is enough here, as no field in these rows has a line break in it.
    // Each line after the header is then one row of the report.
    std::istringstream lines(csv);
    std::string header, line;
    std::getline(lines, header);
    EXPECT_EQ(header.substr(0, 24), "node,job,device,name,uui");
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), report.rows.size());
    // The empty second field is the job: gpu08 has no node record.
    EXPECT_NE(csv.find("gpu08,,0,\"Odd, \"\"quoted\"\" GPU\",GPU-O-0,,true," + FormatNumber(1.25e11 / 3)),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find(",\"memory errors: 8 in blocks 3, 5\","), std::string::npos);

    QJsonParseError error{};
    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatFleetJson(report)), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_TRUE(json["flagged"].toBool());
    EXPECT_EQ(json["thresholds"]["device"].toDouble(), 0.9);
    const QJsonArray jsonRows = json["rows"].toArray();
    ASSERT_EQ(static_cast<std::size_t>(jsonRows.size()), report.rows.size());
    for (qsizetype i = 0; i < jsonRows.size(); ++i) {
        const FleetRow& row = report.rows[static_cast<std::size_t>(i)];
        const QJsonObject object = jsonRows[i].toObject();
        EXPECT_EQ(object["node"].toString().toStdString(), row.node);
        // A row without a median is null in the JSON, which reads as 0, and value_or(0) gives the
        // same on the report's side, so one comparison covers both.
        EXPECT_EQ(object["median_bandwidth_bytes_per_second"].toDouble(), row.gpuFigures.median.value_or(0));
        EXPECT_EQ(object["flagged"].toBool(), !row.findings.empty());
        EXPECT_EQ(static_cast<std::size_t>(object["slow_blocks"].toArray().size()), row.slowBlocks.size());
    }
}

// Each line of a chart by its legend name.
std::map<std::string, QList<QPointF>> LinesByName(const QChart& chart) {
    std::map<std::string, QList<QPointF>> lines;
    // Series of other types, such as the marks, are passed over by the cast. Names are the keys,
    // so two lines of one name would leave only the later one here.
    for (QAbstractSeries* series : chart.series()) {
        if (const auto* line = qobject_cast<const QLineSeries*>(series))
            lines[line->name().toStdString()] = line->points();
    }
    return lines;
}

// The legend as drawn at the chart's saved size: its entries in order, and
// the room its items take.
struct DrawnLegend {
    std::vector<std::string> entries;
    QRectF items;
};
DrawnLegend DrawLegend(QChart& chart) {
    QGraphicsScene scene;
    // The scene takes the chart over as its own from this call on and would delete it with itself.
    // The caller holds it in a unique_ptr, so it has to be taken out again before this function
    // ends.
    scene.addItem(&chart);
    // The legend wraps by the room it has, so the chart first gets the size at which it is saved.
    // Activating the layout places the items now, without waiting for an event loop that the tests
    // do not run.
    chart.setGeometry(QRectF(QPointF(0, 0), FleetChartSize(chart)));
    chart.layout()->activate();
    DrawnLegend drawn;
    for (QLegendMarker* marker : chart.legend()->markers()) {
        if (marker->isVisible()) drawn.entries.push_back(marker->label().toStdString());
    }
    // A walk over the legend and the items below it, with the vector as its stack. An item that is
    // not visible is left out together with its children. The rectangles are joined in scene
    // coordinates, which start at the chart's corner and so compare directly with the image's
    // size.
    std::vector<const QGraphicsItem*> items = {chart.legend()};
    while (!items.empty()) {
        const QGraphicsItem* item = items.back();
        items.pop_back();
        if (!item->isVisible()) continue;
        drawn.items |= item->sceneBoundingRect();
        for (const QGraphicsItem* child : item->childItems()) items.push_back(child);
    }
    // Hands the chart back to the caller. Without it the scene's destructor and the caller's
    // unique_ptr would both delete the chart.
    scene.removeItem(&chart);
    return drawn;
}

// Five devices of a name: the chart draws each block's lowest, median and
// highest bandwidth over them, and the two flagged devices on their own.
TEST(FleetCharts, ANameIsChartedAsItsDevicesEnvelopeWithTheFlaggedOnIt) {
    ScratchDirectory scratch;
    // Block 1 over the five devices is 100, 102, 104, 101 and 97, so its envelope is 97, 101 and
    // 104. Block 4 has four values, 97, 99, 100 and 100, and a median between two of them, 99.5. A
    // block that was not measured is left out and not counted as zero.
    const std::vector<std::vector<std::optional<double>>> devices = {
        {100 * GB, 100 * GB, 100 * GB, 100 * GB},   {102 * GB, 98 * GB, 101 * GB, 99 * GB},
        {104 * GB, 96 * GB, 103 * GB, 97 * GB},     {101 * GB, 99 * GB, 40 * GB, 100 * GB},  // block 3 slow
        {97 * GB, 103 * GB, 98 * GB, std::nullopt},                                          // block 4 not measured
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        WriteDevice(scratch.Path() / ("n" + std::to_string(i + 1)), DeviceRun(0, "Mid GPU", devices[i]));
    }
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    const std::vector<NameGroup> groups = GroupByName(report);
    ASSERT_EQ(groups.size(), 1u);
    std::string error;
    // The chart's classes need an application object of Qt's, so this comes before the first
    // chart. It is asserted, as going on without one is no use.
    ASSERT_TRUE(charts::EnsureDrawingApplication(error)) << error;
    const std::unique_ptr<QChart> chart = MakeFleetChart(groups[0]);

    const auto points = [](const std::vector<std::pair<double, double>>& xy) {
        QList<QPointF> list;
        for (const auto& [x, y] : xy) list.append(QPointF(x, y * GB));
        return list;
    };
    // n4 dips to 40 GB/s in block 3 and pulls the lowest line down with it, while the median stays
    // at 100: the envelope takes in the flagged devices too. n5's own line has three points, as
    // its fourth block has no bandwidth to draw.
    const std::map<std::string, QList<QPointF>> expected = {
        {"Lowest", points({{1, 97}, {2, 96}, {3, 40}, {4, 97}})},
        {"Median", points({{1, 101}, {2, 99}, {3, 100}, {4, 99.5}})},
        {"Highest", points({{1, 104}, {2, 103}, {3, 103}, {4, 100}})},
        {"n4/0", points({{1, 101}, {2, 99}, {3, 40}, {4, 100}})},
        {"n5/0", points({{1, 97}, {2, 103}, {3, 98}})},
    };
    EXPECT_EQ(LinesByName(*chart), expected);
    EXPECT_EQ(DrawLegend(*chart).entries, (std::vector<std::string>{"Lowest", "Median", "Highest", "n4/0", "n5/0"}));
    // The slow block keeps its mark on the flagged device's line.
    EXPECT_EQ(charts::Markers(*chart, 3),
              (std::vector<charts::ChartMarker>{{charts::PointMark::Faulty, 3, 3}, {charts::PointMark::Slow, 3, 3}}));
    // Both the device with a slow block and the one with a gap count as flagged.
    EXPECT_EQ(charts::TitleLines(*chart), std::vector<std::string>{"Mid GPU: 5 devices, 2 flagged"});
}

// However many devices are flagged, the legend names a few and counts the
// rest, and the saved image has room for every entry it shows.
TEST(FleetCharts, TheLegendStaysWithinTheImage) {
    std::string error;
    ASSERT_TRUE(charts::EnsureDrawingApplication(error)) << error;
    // A lone device is drawn as its own line, without an envelope. Five flagged devices fill the
    // legend's places for names; with 120, four are named and the last place says how many are
    // left, 120 - 4 = 116.
    const struct {
        int devices;
        int flagged;
        std::vector<std::string> legend;
    } cases[] = {
        {1, 0, {"n01/0"}},
        {6, 2, {"Lowest", "Median", "Highest", "n01/0", "n02/0"}},
        {8, 5, {"Lowest", "Median", "Highest", "n01/0", "n02/0", "n03/0", "n04/0", "n05/0"}},
        {300, 120, {"Lowest", "Median", "Highest", "n01/0", "n02/0", "n03/0", "n04/0", "... and 116 more flagged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        // All rows are made at once, before the group takes pointers to them. Adding rows one by
        // one could move them in memory and leave those pointers hanging. The vector also has to
        // live as long as the group is used.
        std::vector<FleetRow> rows(static_cast<std::size_t>(c.devices));
        NameGroup group{"Many GPU", {}, "fleet-Many_GPU.png"};
        for (int i = 0; i < c.devices; ++i) {
            FleetRow& row = rows[static_cast<std::size_t>(i)];
            // The number is padded to two digits, "n01" to "n09" and then "n10", so the names keep
            // their order when sorted as text.
            row.node = (i < 9 ? "n0" : "n") + std::to_string(i + 1);
            row.device = 0;
            row.name = group.name;
            const double bandwidth = i < c.flagged ? 50 * GB : 100 * GB;
            // The finding is put in by hand, since no report judges these rows; having one is what
            // makes a row flagged for the chart.
            if (i < c.flagged) row.findings = {Finding(FindingKind::SlowDevice).With(&Finding::ratio, 0.5)};
            for (int block = 1; block <= 64; ++block) row.blocks.push_back({block, false, bandwidth, std::nullopt});
            row.gpuFigures.median = bandwidth;
            group.rows.push_back(&row);
        }
        const std::unique_ptr<QChart> chart = MakeFleetChart(group);
        // Every flagged device is drawn, named in the legend or not.
        EXPECT_EQ(charts::SeriesCount(*chart),
                  c.devices == 1 ? 1 : 3 + c.flagged + (c.flagged > int{MostFlaggedInLegend} ? 1 : 0));
        // For 300 devices the chart has the three lines of the envelope, 120 flagged ones and one
        // that carries the count in the legend: 124 series for eight entries.
        const DrawnLegend legend = DrawLegend(*chart);
        EXPECT_EQ(legend.entries, c.legend);
        const QSize size = FleetChartSize(*chart);
        // The image's height follows from the chart, so the room the legend takes is checked
        // against the size asked for again after the layout.
        EXPECT_TRUE(QRectF(0, 0, size.width(), size.height()).contains(legend.items))
            << legend.items.bottom() << " of " << size.height();
    }
}

// The table names a few blocks of a long list; the CSV and fleet.json keep
// every block, in the lists and in the flags' text.
TEST(FleetBlocks, TheTableCutsLongBlockListsShortAndTheFilesKeepThemWhole) {
    ScratchDirectory scratch;
    std::vector<std::optional<double>> bandwidths(200, 100 * GB);
    // Blocks 3, 17 and 22 and then each tenth from 30 to 200, 18 more: 21 blocks. No two of them
    // are neighbours, so the report cannot join them into ranges, and the expected list is a plain
    // one.
    std::vector<int> slow = {3, 17, 22};
    for (int block = 30; block <= 200; block += 10) slow.push_back(block);
    for (int block : slow) bandwidths[static_cast<std::size_t>(block - 1)] = 30 * GB;
    std::vector<std::int64_t> errors(200, 0);
    for (int block : {1, 2, 4, 6, 8}) errors[static_cast<std::size_t>(block - 1)] = 1;
    // The median stays at 100 GB/s, as 179 of the 200 blocks have it, so the slow ones are at 30%.
    // The three kinds of block are kept apart: no block with errors or a throttled one is also
    // slow.
    RunRecord run = DeviceRun(0, "Big GPU", bandwidths, errors);
    for (BlockRecord& block : run.blocks) block.clockEventReasons = 0;
    // Throttled in name but at full bandwidth, so these blocks appear in their own flag alone.
    for (int block : {5, 7, 9, 11, 13}) run.blocks[static_cast<std::size_t>(block - 1)].clockEventReasons = 0x40;
    WriteDevice(scratch.Path() / "n1", run);
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    ASSERT_EQ(report.rows.size(), 1u);

    std::string slowList;
    for (int block : slow) slowList += (slowList.empty() ? "" : ", ") + std::to_string(block);
    const std::vector<std::string> full = {"memory errors: 5 in blocks 1-2, 4, 6, 8",
                                           "throttled blocks: 5, 7, 9, 11, 13",
                                           "slow blocks: " + slowList + " (slowest at 30%)"};
    EXPECT_EQ(FindingTexts(report.rows[0].findings), full);

    const std::string table = FormatFleetTable(report);
    // The table shows three entries and counts the blocks after them. A range is one entry: of 1,
    // 2, 4, 6 and 8 it shows 1-2, 4 and 6, and one block is left. The last text is the throttled
    // column, between the spaces that part the columns.
    for (const std::string text :
         {"memory errors: 5 in blocks 1-2, 4, 6 and 1 more", "throttled blocks: 5, 7, 9 and 2 more",
          "slow blocks: 3, 17, 22 and 18 more (slowest at 30%)", "  5, 7, 9 and 2 more  "}) {
        EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
    }
    // The shortened flag alone would not prove that the full list is nowhere else in the table.
    EXPECT_EQ(table.find(slowList), std::string::npos) << table;

    const std::string csv = FormatFleetCsv(report);
    for (const std::string& flag : full) EXPECT_NE(csv.find(flag), std::string::npos) << flag << "\n" << csv;
    std::string spaced;
    // In the lists' own columns the numbers are parted by spaces, since commas part the fields.
    // Each block is written out there, without ranges.
    for (int block : slow) spaced += (spaced.empty() ? "" : " ") + std::to_string(block);
    EXPECT_NE(csv.find("," + spaced + ","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",5 7 9 11 13,"), std::string::npos) << csv;

    const QJsonObject row =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatFleetJson(report))).object()["rows"][0].toObject();
    QJsonArray flags, slowBlocks;
    for (const std::string& flag : full) flags.append(QString::fromStdString(flag));
    for (int block : slow) slowBlocks.append(block);
    EXPECT_EQ(row["flags"].toArray(), flags);
    EXPECT_EQ(row["slow_blocks"].toArray(), slowBlocks);
    EXPECT_EQ(row["throttled_blocks"].toArray(), (QJsonArray{5, 7, 9, 11, 13}));
    EXPECT_EQ(row["blocks_with_errors"].toArray(), (QJsonArray{1, 2, 4, 6, 8}));
}

TEST(FleetFiles, NamesBecomeSafeFileNames) {
    // Separators of paths become underscores, and a leading dot gets one in front so that the file
    // is not hidden. For "../../etc/passwd" both apply: the slashes turn to underscores and the
    // first dot has one before it. An empty name still gives a part that can stand in a file name.
    const std::pair<std::string, std::string> cases[] = {
        {"NVIDIA H100 80GB HBM3", "NVIDIA_H100_80GB_HBM3"},
        {"../../etc/passwd", "_.._.._etc_passwd"},
        {".hidden", "_.hidden"},
        {"", "_"},
        {"a/b\\c:d", "a_b_c_d"},
    };
    for (const auto& [name, part] : cases) EXPECT_EQ(FileNamePart(name), part) << name;
}

// The same fleet as above, read through the command line. What these tests see is the exit status
// and the two streams, and the files left behind.
class ReportCommandTest : public FleetTest {
protected:
    using Outcome = test_support::Outcome;
    static Outcome Run(const std::vector<std::string>& arguments) {
        // The command function is called within the test's process, so changes to the environment
        // in a test reach it directly.
        return test_support::RunCommand(RunReport, arguments);
    }
};

TEST_F(ReportCommandTest, WritesTheTableFilesAndAChartPerName) {
    const fs::path output = scratch.Path() / "report";
    // The arguments are what follows the command's own name: the folder and options, in either
    // order.
    const Outcome outcome = Run({Root().string(), "--output", output.string()});
    EXPECT_EQ(outcome.status, ReportFlagged) << outcome.err;
    EXPECT_NE(outcome.out.find("NODE   DEVICE  NAME"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("memory errors: 8 in blocks 3, 5"), std::string::npos);
    // The fixture's slow device, its device with slow blocks and its device with errors, out of
    // six devices. No node has a row of its own here.
    EXPECT_NE(outcome.out.find("3 of 6 rows flagged, 0 files skipped"), std::string::npos) << outcome.out;
    EXPECT_TRUE(fs::exists(output / FleetCsvFileName));
    EXPECT_TRUE(fs::exists(output / FleetJsonFileName));
    for (const char* chart : {"fleet-Big_GPU.png", "fleet-Small_GPU.png"}) {
        // Loading the image shows that the file is a whole picture and not merely there.
        const QImage image(QString::fromStdString((output / chart).string()));
        EXPECT_FALSE(image.isNull()) << chart;
        EXPECT_NE(outcome.out.find(chart), std::string::npos);
    }
    // The results folder itself is left as it was.
    EXPECT_FALSE(fs::exists(Root() / FleetCsvFileName));
}

// fleet.json names each chart the report wrote and the chart of each row, so
// that scripts need not know how names become file names.
TEST_F(ReportCommandTest, TheJsonNamesTheChartsItWrote) {
    // A name that makes the same file name as another.
    WriteDevice(Root() / "gpu04", DeviceRun(0, "Big_GPU", Even(50 * GB)));
    // A node with no device, so its row has no name, and there is no chart it could point to.
    WriteNodeRecord(Root() / "gpu05", "gpu05", "101", "null");
    const fs::path output = scratch.Path() / "report";
    const Outcome outcome = Run({Root().string(), "--output", output.string()});
    ASSERT_EQ(outcome.status, ReportFlagged) << outcome.err;
    std::ifstream file(output / FleetJsonFileName, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(text.str())).object();

    std::map<std::string, std::string> charts;  // by name
    for (const QJsonValue chart : json["charts"].toArray()) {
        charts[chart["name"].toString().toStdString()] = chart["file"].toString().toStdString();
    }
    const std::map<std::string, std::string> expected = {
        {"Big GPU", "fleet-Big_GPU.png"}, {"Big_GPU", "fleet-Big_GPU-2.png"}, {"Small GPU", "fleet-Small_GPU.png"}};
    EXPECT_EQ(charts, expected);
    for (const auto& [name, chart] : charts) {
        // The file names are relative to the report's folder, so they are joined to it before the
        // image is loaded.
        EXPECT_FALSE(QImage(QString::fromStdString((output / chart).string())).isNull()) << chart;
        EXPECT_NE(outcome.out.find((output / chart).string()), std::string::npos) << chart;
    }
    std::size_t charted = 0;
    for (const QJsonValue row : json["rows"].toArray()) {
        const std::string where =
            row["node"].toString().toStdString() + "/" + row["device"].toVariant().toString().toStdString();
        if (row["name"].isNull()) {
            EXPECT_TRUE(row["chart"].isNull()) << where;  // the node row of gpu05
            continue;
        }
        EXPECT_EQ(row["chart"].toString().toStdString(), charts.at(row["name"].toString().toStdString())) << where;
        ++charted;
    }
    // The six devices of the fixture and gpu04's. The count makes sure that the check above did
    // not pass by skipping the rows.
    EXPECT_EQ(charted, 7u);
}

TEST_F(ReportCommandTest, ExitStatusIsZeroForACleanFleet) {
    fs::remove_all(Root() / "gpu02");
    fs::remove_all(Root() / "gpu03");
    // Without --output the report goes into the results folder. The second run then finds
    // fleet.json and the charts among the results and has to leave them alone, or its count and
    // status would change.
    const Outcome outcome = Run({Root().string()});
    EXPECT_EQ(outcome.status, ReportClean) << outcome.err;
    // By default beside the results; a second report reads the same fleet.
    EXPECT_TRUE(fs::exists(Root() / FleetJsonFileName));
    EXPECT_EQ(Run({Root().string()}).status, ReportClean);
}

// At 0.5 the device with 60% of its name's median passes, and at 0.2 the blocks at 29% and 30% do.
// What is left is gpu03's memory errors, which no threshold lets pass, and with that node gone the
// report is clean.
TEST_F(ReportCommandTest, ThresholdOptionsApply) {
    EXPECT_EQ(Run({"--device-threshold", "0.5", "--block-threshold=0.2", Root().string()}).status, ReportFlagged);
    fs::remove_all(Root() / "gpu03");
    EXPECT_EQ(Run({"--device-threshold", "0.5", "--block-threshold=0.2", Root().string()}).status, ReportClean);
}

// Status 2 means that no report was made, apart from 1 for a report with flags, so a script can
// tell a wrong call from a sick fleet. Help asked for is a success and goes to the normal output.
TEST_F(ReportCommandTest, WrongCommandLinesAndMissingResultsExitWithTwo) {
    const fs::path empty = scratch.Path() / "empty";
    fs::create_directories(empty);
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{}, "which results folder?"},
        {{"a", "b"}, "one results folder, not 2"},
        {{"--device-threshold", "1.5", "x"}, "--device-threshold takes a fraction from 0 to 1, not \"1.5\""},
        {{"--block-threshold", "abc", "x"}, "--block-threshold takes a fraction from 0 to 1, not \"abc\""},
        {{"--block-threshold", "nan", "x"}, "not \"nan\""},
        {{"--peak-threshold", "2", "x"}, "--peak-threshold takes a fraction from 0 to 1, not \"2\""},
        {{"--frobnicate", "x"}, "Unknown option 'frobnicate'"},
        {{"--output"}, "Missing value after '--output'"},
        {{(scratch.Path() / "absent").string()}, "is not a folder"},
        {{empty.string()}, "no results under"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.status, ReportNotMade) << c.message;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, ReportClean);
    // Wrapping aside.
    const std::string flat = QString::fromStdString(help.out).simplified().toStdString();
    for (const char* text : {"--device-threshold <fraction>", "Default: 0.9.", "Default: 0.8.",
                             "--peak-threshold <fraction>", "Default: 0.7.", "Exit status: 0"}) {
        EXPECT_NE(flat.find(text), std::string::npos) << text;
    }
    // A command to copy keeps its layout.
    EXPECT_NE(help.out.find("    scontrol update nodename=\"$node\" state=drain reason=\"$reason\"\n"),
              std::string::npos)
        << help.out;
}

TEST_F(ReportCommandTest, AnOutputFolderThatCannotBeWrittenExitsWithTwo) {
    // A file stands where the folder should be made, which fails for root as well, unlike a folder
    // without write permission.
    Write(scratch.Path() / "file", "x");
    const Outcome outcome = Run({Root().string(), "--output", (scratch.Path() / "file").string()});
    EXPECT_EQ(outcome.status, ReportNotMade);
    EXPECT_NE(outcome.err.find("cannot create the output folder"), std::string::npos) << outcome.err;
}

// Each GPU against its own row in an earlier report: the one made slower in
// between, the block newly slow, the GPU gone and the one new since.
TEST_F(ReportCommandTest, ABaselineFlagsTheGpuThatFellTheBlockNewlySlowAndTheGpuGone) {
    const fs::path earlier = scratch.Path() / "earlier";
    // The first report goes into a folder of its own, because the second one would otherwise write
    // over the baseline it is to read.
    ASSERT_EQ(Run({Root().string(), "--output", earlier.string()}).status, ReportFlagged);

    // A fall from 100 to 92 GB/s. Against today's fleet, whose name median is 98.5, that is 93%
    // and no slow device, so only the comparison with the GPU's own past finds it.
    WriteDevice(Root() / "gpu01", DeviceRun(0, "Big GPU", Even(92 * GB), std::vector<std::int64_t>(6, 0)));
    // The median stays at 98 GB/s, so the device has not regressed. Block 6 at 40 is 41% of it,
    // and was not slow before: the one block gives both a slow and a newly slow flag.
    WriteDevice(Root() / "gpu01", DeviceRun(1, "Big GPU", {98 * GB, 98 * GB, 98 * GB, 98 * GB, 98 * GB, 40 * GB},
                                            std::vector<std::int64_t>(6, 0)));
    fs::remove_all(Root() / "gpu03" / "device-1");
    // Its uuid, GPU-B-0, is one that other nodes of the baseline have as well. The row must still
    // come out as new, so a uuid that is not unique is no match by itself.
    WriteDevice(Root() / "gpu04", DeviceRun(0, "Big GPU", Even(99 * GB), std::vector<std::int64_t>(6, 0)));
    const fs::path today = scratch.Path() / "today";
    const Outcome outcome =
        Run({Root().string(), "--output", today.string(), "--baseline", (earlier / FleetJsonFileName).string()});
    ASSERT_EQ(outcome.status, ReportFlagged) << outcome.err;

    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromStdString(app_test::ReadText(today / FleetJsonFileName))).object();
    EXPECT_EQ(json["baseline"].toObject()["file"].toString().toStdString(), (earlier / FleetJsonFileName).string());
    std::map<std::string, QJsonObject> rows;
    for (const auto& value : json["rows"].toArray()) {
        const QJsonObject row = value.toObject();
        rows[row["node"].toString().toStdString() + "/" + std::to_string(row["device"].toInt(-1))] = row;
    }
    const auto flags = [&rows](const std::string& row) {
        std::vector<std::string> texts;
        for (const auto& flag : rows.at(row)["flags"].toArray()) texts.push_back(flag.toString().toStdString());
        return texts;
    };
    EXPECT_EQ(flags("gpu01/0"), std::vector<std::string>{"regressed: median 92% of its earlier 100.00 GB/s"});
    // The change is a share of the earlier median and negative for a loss: 92 of 100 gives -0.08,
    // shown in the table as -8%.
    EXPECT_DOUBLE_EQ(rows.at("gpu01/0")["median_change"].toDouble(), 92.0 / 100 - 1);
    EXPECT_EQ(rows.at("gpu01/0")["baseline"].toObject()["median_bandwidth_bytes_per_second"].toDouble(), 100 * GB);
    EXPECT_EQ(flags("gpu01/1"), (std::vector<std::string>{"slow blocks: 6 (slowest at 41%)", "new slow blocks: 6"}));
    EXPECT_EQ(rows.at("gpu01/1")["new_slow_blocks"].toArray(), QJsonArray{6});
    // The slow blocks and errors found before are not new.
    EXPECT_EQ(flags("gpu02/1"), std::vector<std::string>{"slow blocks: 3-4 (slowest at 29%)"});
    EXPECT_EQ(rows.at("gpu03/0")["new_blocks_with_errors"].toArray(), QJsonArray());
    // The row for a GPU that is gone is made from the baseline, as today's results have nothing on
    // it. Its node's other device is still there, so the flag is on the device and not on the
    // node.
    EXPECT_EQ(flags("gpu03/1"),
              std::vector<std::string>{"disappeared: in the baseline on gpu03 as device 1, not in these results"});
    EXPECT_TRUE(rows.at("gpu03/1")["disappeared"].toBool());
    EXPECT_TRUE(rows.at("gpu04/0")["baseline"].isNull());
    EXPECT_EQ(flags("gpu04/0"), std::vector<std::string>{});
    // The table shows the earlier median beside today's.
    EXPECT_NE(outcome.out.find("MEDIAN GB/s  EARLIER GB/s  CHANGE"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("92.00        100.00        -8%"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("99.00        new"), std::string::npos) << outcome.out;

    // A lower threshold lets the smaller fall pass.
    const Outcome lenient = Run({Root().string(), "--output", today.string(), "--baseline",
                                 (earlier / FleetJsonFileName).string(), "--regression-threshold", "0.9"});
    EXPECT_EQ(lenient.status, ReportFlagged);
    EXPECT_EQ(lenient.out.find("regressed"), std::string::npos) << lenient.out;
}

TEST_F(ReportCommandTest, ABaselineThatCannotBeComparedWithIsNamed) {
    // The files stand beside the results folder and are named by --baseline alone. Each is valid
    // JSON and fails for a different reason: its version, its missing rows, and a median that is
    // text.
    Write(scratch.Path() / "newer.json", "{\"schema_version\": \"2.0\", \"rows\": []}");
    Write(scratch.Path() / "rowless.json", "{\"schema_version\": \"1.0\"}");
    Write(scratch.Path() / "badrow.json",
          "{\"rows\": [{\"node\": \"a\", \"median_bandwidth_bytes_per_second\": \"9\"}]}");
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"absent.json", "absent.json cannot be read"},
        {"newer.json", "newer.json has schema version 2.0, newer than this program reads"},
        {"rowless.json", "rowless.json is not a report's fleet.json: no \"rows\""},
        {"badrow.json", "badrow.json is not a report's fleet.json: row 1 is not what a report writes"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run({Root().string(), "--output", (scratch.Path() / "out").string(), "--baseline",
                                     (scratch.Path() / c.file).string()});
        // A baseline that cannot be used fails the whole command. A report without the comparison
        // that was asked for could pass for one in which nothing had changed.
        EXPECT_EQ(outcome.status, ReportNotMade) << c.file;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

// One line per node with a flagged device, and through --drain the same
// words to Slurm's scontrol, each argument as it is.
TEST_F(ReportCommandTest, TheDrainListNamesEachNodeWithAFlaggedDeviceOnce) {
    // Names Slurm reads as many nodes, or that a shell would split, are left out.
    const std::vector<std::int64_t> errors = {0, 0, 1, 0, 0, 0};
    WriteDevice(Root() / "n[1-9]", DeviceRun(0, "Small GPU", Even(20 * GB), errors));
    WriteNodeRecord(Root() / "all", "ALL", "100", "0");
    WriteDevice(Root() / "all", DeviceRun(0, "Small GPU", Even(20 * GB), errors));
    const fs::path list = scratch.Path() / "drain.txt";
    const fs::path bin = scratch.Path() / "bin";
    const fs::path calls = scratch.Path() / "scontrol-calls";
    Write(bin / "scontrol", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + calls.string() +
                                "'; done\necho >> '" + calls.string() + "'\n");
    fs::permissions(bin / "scontrol", fs::perms::owner_all);
    // Copied into a string before PATH is changed, as setting a variable can make the text that
    // getenv returned go away.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The stub's folder goes in front, so it is found before an installed scontrol. The rest of
    // the path stays, and the old value is set again right after the run, before any check can end
    // the test.
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const Outcome outcome =
        Run({Root().string(), "--output", (scratch.Path() / "out").string(), "--drain-list", list.string(), "--drain"});
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(outcome.status, ReportFlagged) << outcome.err;

    // One line for each node, its devices joined by semicolons, by the kinds of their flags
    // without block numbers. Those numbers would make a long reason and are in the report.
    const std::string expected =
        "gpu02 veloria: device 0 slow device; device 1 slow blocks\n"
        "gpu03 veloria: device 0 memory errors\n";
    EXPECT_EQ(app_test::ReadText(list), expected);
    EXPECT_EQ(app_test::ReadText(calls),
              "update|nodename=gpu02|state=drain|reason=veloria: device 0 slow device; device 1 slow blocks|\n"
              "update|nodename=gpu03|state=drain|reason=veloria: device 0 memory errors|\n");
    EXPECT_NE(outcome.out.find("Drained gpu03: veloria: device 0 memory errors"), std::string::npos) << outcome.out;
    for (const char* node : {"\"ALL\"", "\"n[1-9]\""}) {
        EXPECT_NE(outcome.err.find(std::string("node ") + node + " is not drained: not a plain host name"),
                  std::string::npos)
            << outcome.err;
    }

    // Without scontrol, --drain says so; a failing one is named.
    Write(bin / "scontrol", "#!/bin/sh\necho 'Invalid node name specified' >&2\nexit 1\n");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const Outcome refused = Run({Root().string(), "--output", (scratch.Path() / "out").string(), "--drain"});
    // The path now leads to a folder that does not exist, so nothing can be found on it. The
    // earlier path is kept in a variable and set again below.
    setenv("PATH", (scratch.Path() / "nowhere").c_str(), 1);
    const Outcome missing = Run({Root().string(), "--output", (scratch.Path() / "out").string(), "--drain"});
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(refused.status, ReportNotMade);
    EXPECT_NE(refused.err.find("scontrol did not drain gpu02: Invalid node name specified"), std::string::npos)
        << refused.err;
    EXPECT_EQ(missing.status, ReportNotMade);
    EXPECT_NE(missing.err.find("--drain needs Slurm's scontrol on the PATH"), std::string::npos) << missing.err;
}

TEST(FleetNodes, OneUuidOnTwoNodesIsWarnedOf) {
    ScratchDirectory scratch;
    WriteDevice(scratch.Path() / "n1", DeviceRun(0, "G", Even(GB)));
    WriteDevice(scratch.Path() / "n2", DeviceRun(0, "G", Even(GB)));
    // A second GPU on n2 with its own uuid, GPU-G-1, which is on one node only. The exact list of
    // one warning shows that it is not named.
    WriteDevice(scratch.Path() / "n2", DeviceRun(1, "G", Even(GB)));
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    EXPECT_EQ(report.warnings, std::vector<std::string>{"UUID GPU-G-0 is in the results of 2 nodes (n1, n2)"});
    EXPECT_NE(FormatFleetTable(report).find("Warning: UUID GPU-G-0 is in the results of 2 nodes (n1, n2)\n"),
              std::string::npos);
}

// A folder below the results that cannot be opened is named, not left out
// unsaid: one deeper than the system lets a path name, so that even root
// cannot read it.
TEST(FleetFiles, AFolderThatCannotBeReadIsNamed) {
    ScratchDirectory scratch;
    WriteDevice(scratch.Path() / "n1", DeviceRun(0, "G", Even(GB)));
    // Each level adds 201 characters with its slash, so 24 levels come to 4824, more than the 4096
    // that Linux allows a path. Each name by itself is within the limit of 255.
    const std::string part(200, 'd');
    std::vector<int> folders{open(scratch.Path().c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_GE(folders.back(), 0);
    // Made step by step from an open folder, as no call could take the whole path at once. Each
    // step needs the one before it, so a failure ends the test here.
    for (int depth = 0; depth < 24; ++depth) {
        ASSERT_EQ(mkdirat(folders.back(), part.c_str(), 0700), 0);
        folders.push_back(openat(folders.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(folders.back(), 0);
    }
    // Made while the deep folders are still there. The results of the check wait until these are
    // cleared away, as an ASSERT that failed earlier would return and leave them behind.
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    // The deep folders go before the scratch folder does, innermost first.
    for (std::size_t i = folders.size() - 1; i > 0; --i) {
        // Closes a folder and then removes it by its name in its parent, which is still open. A
        // folder has to be empty to be removed, hence the order from the inside out; the first
        // entry is the scratch folder itself and is only closed.
        close(folders[i]);
        EXPECT_EQ(unlinkat(folders[i - 1], part.c_str(), AT_REMOVEDIR), 0);
    }
    close(folders.front());

    ASSERT_EQ(report.rows.size(), 1u);
    ASSERT_EQ(report.skipped.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // path begins with the deep folder, relative to the results. How far down the walk came is
    // left open.
    EXPECT_EQ(report.skipped[0].file.rfind(part + "/", 0), 0u) << report.skipped[0].file;
    EXPECT_NE(report.skipped[0].reason.find("cannot be read: File name too long"), std::string::npos)
        << report.skipped[0].reason;
    // The one device is in order, so it is the skipped folder that flags the report: what could
    // not be read is not taken for good.
    EXPECT_TRUE(report.Flagged());
}

// The node record is the program's own, before the run and after it, and the
// report reads the job and the exit status from it.
TEST(NodeRecord, WrittenBeforeAndAfterTheRunAsTheReportReadsIt) {
    ScratchDirectory scratch;
    const fs::path folder = scratch.Path() / "vnode7";
    fs::create_directories(folder);
    // What Slurm sets for a task of a job array. The job's own id, 812, and the array's, 810,
    // differ, so the report's "810_2" shows which of them it used.
    setenv("SLURMD_NODENAME", "vnode7", 1);
    setenv("SLURM_JOB_ID", "812", 1);
    setenv("SLURM_ARRAY_JOB_ID", "810", 1);
    setenv("SLURM_ARRAY_TASK_ID", "2", 1);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Without an exit status the record is the one made before the run. Its content is read at
    // once, since the later call writes the same file again.
    EXPECT_EQ(RunNodeRecord({folder.string()}, "veloria", out, err), ExitSuccess);
    const QJsonObject before =
        QJsonDocument::fromJson(QByteArray::fromStdString(app_test::ReadText(folder / NodeRecordFileName))).object();
    WriteDevice(folder, DeviceRun(0, "G", Even(GB)));
    // The report is made here, between the two calls, and its checks come later. It is the state
    // of a node whose run is still going on.
    const FleetReport running = MakeFleetReport(scratch.Path(), {});
    EXPECT_EQ(RunNodeRecord({"--exit-status", "3", folder.string()}, "veloria", out, err), ExitSuccess);
    // An exit status goes up to 255, so 256 is refused, as is a call without a folder. Both come
    // after the call with 3, and the record read below still has to hold 3.
    EXPECT_EQ(RunNodeRecord({"--exit-status", "256", folder.string()}, "veloria", out, err), ExitUsage);
    EXPECT_EQ(RunNodeRecord({}, "veloria", out, err), ExitUsage);
    std::fclose(out);
    std::fclose(err);
    // The variables belong to the process and would otherwise name the node and job of later
    // tests.
    for (const char* name : {"SLURMD_NODENAME", "SLURM_JOB_ID", "SLURM_ARRAY_JOB_ID", "SLURM_ARRAY_TASK_ID"}) {
        unsetenv(name);
    }
    const QJsonObject after =
        QJsonDocument::fromJson(QByteArray::fromStdString(app_test::ReadText(folder / NodeRecordFileName))).object();

    EXPECT_EQ(before["node"].toString(), "vnode7");
    EXPECT_EQ(before["job_id"].toInteger(), 812);
    EXPECT_TRUE(before["exit_status"].isNull());
    EXPECT_TRUE(before["finished"].isNull());
    // The second call keeps the start time that the first one wrote, and adds the end and the
    // status to it.
    EXPECT_EQ(after["started"], before["started"]);
    EXPECT_TRUE(after["finished"].isString());
    EXPECT_EQ(after["exit_status"].toInt(), 3);
    EXPECT_EQ(after["provenance"].toObject()["program"].toString(), "veloria");
    // While it runs, the node is flagged as not finished; after, by its status.
    ASSERT_EQ(running.rows.size(), 2u);
    EXPECT_EQ(FindingTexts(running.rows[0].findings), std::vector<std::string>{"the run did not finish"});
    const FleetReport report = MakeFleetReport(scratch.Path(), {});
    // One row instead of two: with exit status 3 and a result there, the node's own row is gone.
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].job, "810_2");
}

// The validator the tests check every result file with refuses what no run
// writes: a negative bandwidth, a number as text, a key no schema names.
TEST(ResultSchemas, TheValidatorRefusesWhatNoRunWrites) {
    ScratchDirectory scratch;
    // A real result is the base, and each case changes one thing in it, so the validator's message
    // can only be about that change.
    const QJsonObject written =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatJson(DeviceRun(0, "G", Even(GB))))).object();
    EXPECT_EQ(written["schema_version"].toString(), ResultSchemaVersion);
    const struct {
        const char* change;
        std::function<void(QJsonObject&)> apply;
        const char* message;
    } cases[] = {
        {"negative bandwidth",
         [](QJsonObject& json) {
             QJsonArray blocks = json["blocks"].toArray();
             QJsonObject block = blocks[0].toObject();
             block["bandwidth_bytes_per_second"] = -1;
             blocks[0] = block;
             json["blocks"] = blocks;
         },
         "blocks/0/bandwidth_bytes_per_second: -1 is less than the minimum of 0"},
        {"a number as text",
         [](QJsonObject& json) {
             QJsonObject run = json["run"].toObject();
             run["rounds"] = "2";
             json["run"] = run;
         },
         "run/rounds: '2' is not of type"},
        {"an unknown key", [](QJsonObject& json) { json["extra"] = 1; }, "'extra' was unexpected"},
        {"a newer major version", [](QJsonObject& json) { json["schema_version"] = "2.0"; }, "schema_version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        QJsonObject changed = written;
        c.apply(changed);
        const fs::path file = scratch.Path() / "bandwidth.json";
        Write(file, QJsonDocument(changed).toJson().toStdString());
        // The error stream is joined to the output so that the validator's message can be read
        // from the pipe wherever it is written. The file's path is quoted for the shell that popen
        // starts.
        std::FILE* pipe = popen((std::string(VELORIA_SCHEMA_VALIDATOR) + " '" + file.string() + "' 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        // The character is held in an int because the end of the file has a value outside a char's
        // range. Everything is read before the pipe is closed, as closing is what gives the exit
        // status.
        for (int ch; (ch = std::fgetc(pipe)) != EOF;) output += static_cast<char>(ch);
        EXPECT_NE(pclose(pipe), 0) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        fs::remove(file);
    }
}

// --prometheus writes the fleet's metrics beside the other files: a node's
// exit status from its record, a run's end from its result file. The file is
// written whole over an old one, with no temporary file left beside it;
// --prometheus-blocks adds each block's series.
TEST_F(ReportCommandTest, WritesTheMetricsForPrometheus) {
    RunRecord ended = DeviceRun(0, "Small GPU", Even(20 * GB), std::vector<std::int64_t>(6, 0));
    // Half past ten on that day in UTC is 1797503400 seconds, and the fraction of .123 has to be
    // in the metric as well.
    ended.ended = "2026-12-17T10:30:00.123Z";
    WriteDevice(Root() / "gpu04", ended);
    WriteNodeRecord(Root() / "gpu04", "gpu04", "101", "0");
    const fs::path folder = scratch.Path() / "textfiles";
    const fs::path metrics = folder / "veloria.prom";
    // An older file is put in place, so the run has to replace and not extend it. The second pass
    // of the loop then replaces the first one's.
    Write(metrics, "old metrics\n");
    for (const bool blocks : {false, true}) {
        SCOPED_TRACE(blocks);
        std::vector<std::string> arguments = {Root().string(), "--output", (scratch.Path() / "report").string(),
                                              "--prometheus", metrics.string()};
        if (blocks) arguments.push_back("--prometheus-blocks");
        const Outcome outcome = Run(arguments);
        EXPECT_EQ(outcome.status, ReportFlagged) << outcome.err;
        EXPECT_NE(outcome.out.find("Report: " + metrics.string() + "\n"), std::string::npos) << outcome.out;
        const std::string text = app_test::ReadText(metrics);
        // The command writes just what the formatter gives for the same folder. The report itself
        // is written outside the results, so reading them again gives the same rows.
        EXPECT_EQ(text, FormatPrometheus(MakeFleetReport(Root(), {}), {blocks}));
        // The lines are matched from the metric's name to the line end. Three things come together
        // in them: the node record's exit status on each of its devices, the end of the run from
        // the result file, and the report's own flags and counts, such as 7 + 1 = 8 errors.
        for (const char* line : {
                 "veloria_run_exit_status{node=\"gpu02\",device=\"1\",uuid=\"GPU-B-1\",name=\"Big GPU\",gpu=\"1\","
                 "UUID=\"GPU-B-1\",modelName=\"Big GPU\",Hostname=\"gpu02\"} 3\n",
                 "veloria_run_end_timestamp_seconds{node=\"gpu04\",device=\"0\",uuid=\"GPU-S-0\",name=\"Small "
                 "GPU\",gpu=\"0\",UUID=\"GPU-S-0\",modelName=\"Small GPU\",Hostname=\"gpu04\"} 1797503400.123\n",
                 "veloria_flagged{node=\"gpu03\",device=\"0\",uuid=\"GPU-B-0\",name=\"Big "
                 "GPU\",gpu=\"0\",UUID=\"GPU-B-0\",modelName=\"Big GPU\",Hostname=\"gpu03\",flag=\"memory_errors\"} "
                 "1\n",
                 "veloria_memory_errors{node=\"gpu03\",device=\"0\",uuid=\"GPU-B-0\",name=\"Big GPU\",gpu=\"0\","
                 "UUID=\"GPU-B-0\",modelName=\"Big GPU\",Hostname=\"gpu03\"} 8\n",
                 "veloria_gpu_health{node=\"gpu03\",device=\"0\",uuid=\"GPU-B-0\",name=\"Big GPU\",gpu=\"0\","
                 "UUID=\"GPU-B-0\",modelName=\"Big GPU\",Hostname=\"gpu03\"} 2\n",
             }) {
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
        EXPECT_EQ(text.find("veloria_block_bandwidth_bytes_per_second{") != std::string::npos, blocks);
        std::vector<fs::path> files;
        // The metrics have a folder to themselves here, so a temporary file left over would be the
        // second entry.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
        EXPECT_EQ(files, std::vector<fs::path>{metrics});
        app_test::ExpectPromtoolAccepts(metrics);
    }
    EXPECT_NE(Run({"--help"}).out.find("--prometheus <file>"), std::string::npos);
}

// A metrics file that cannot be written fails the report as its other files
// do, naming the file and the system's reason; blocks alone are not metrics.
TEST_F(ReportCommandTest, MetricsThatCannotBeWrittenExitWithTwo) {
    // The parent folder does not exist. The last check sees that the command does not create it,
    // unlike the folder given to --output.
    const fs::path absent = scratch.Path() / "absent" / "veloria.prom";
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{Root().string(), "--prometheus", absent.string()},
         "veloria report: cannot write " + absent.string() + ": No such file or directory\n"},
        {{Root().string(), "--prometheus", scratch.Path().string()},
         "veloria report: cannot write " + scratch.Path().string() + ": "},
        {{Root().string(), "--prometheus-blocks"}, "veloria report: --prometheus-blocks needs --prometheus <file>\n"},
        {{Root().string(), "--prometheus"}, "Missing value after '--prometheus'"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.status, ReportNotMade) << c.message;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    EXPECT_FALSE(fs::exists(absent.parent_path()));
}

// The page of a report over results written by anyone: every name and text
// of the results reaches the browser as data only. A hostile node's name, a
// folder's and a file's are in the page escaped, never as markup, and read
// back whole from its data.
TEST_F(ReportCommandTest, TheHtmlPageHoldsHostileNamesOnlyEscaped) {
    // The name has a slash in it, so it could not be a folder's; it comes in through the node
    // record. It has no quote or backslash, which that record could not carry unescaped.
    const std::string node = "</script><img src=x onerror=alert(1)><!--";
    const std::string folder = "<svg onload=alert(2)>";
    WriteNodeRecord(Root() / "gpu09", node, "102", "0");
    WriteDevice(Root() / "gpu09", DeviceRun(0, "Small GPU", Even(20 * GB), std::vector<std::int64_t>(6, 0)));
    // An opened brace alone is not valid JSON, so this file is skipped and its path, with the
    // folder's markup, goes into the page's list of skipped files.
    Write(Root() / folder / "device-0" / JsonFileName, "{");
    const fs::path page = scratch.Path() / "report.html";
    const Outcome outcome =
        Run({Root().string(), "--output", (scratch.Path() / "report").string(), "--html", page.string()});
    EXPECT_EQ(outcome.status, ReportFlagged) << outcome.err;
    EXPECT_NE(outcome.out.find("Report: " + page.string() + "\n"), std::string::npos) << outcome.out;
    const std::string html = app_test::ReadText(page);

    // Only the page's own two scripts end, and no markup opens from a name:
    // the names stand in the data as text.
    std::size_t scriptEnds = 0;
    // Counts the places where a script's end tag stands. A browser ends a script at the first one
    // it meets, even inside a text in quotes, so one that came from a name would cut the page's
    // data short.
    for (std::size_t at = html.find("</script"); at != std::string::npos; at = html.find("</script", at + 1))
        ++scriptEnds;
    EXPECT_EQ(scriptEnds, 2u);
    for (const char* markup : {"<img", "<svg", "<!--"}) EXPECT_EQ(html.find(markup), std::string::npos) << markup;
    // In the page's data an angle bracket is written as a JSON escape. A browser's parser sees no
    // tag in it, and the script that reads the data gets the character itself back.
    EXPECT_NE(html.find("\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\\u003c!--"), std::string::npos);

    // Reading the data back shows the other half: escaping changed how the names are written, not
    // what they are.
    const QJsonObject data = app_test::PageData(html);
    std::set<std::string> nodes;
    for (const QJsonValue row : data["rows"].toArray()) nodes.insert(row["node"].toString().toStdString());
    EXPECT_TRUE(nodes.count(node)) << "the node's name reads back whole";
    const QJsonArray skipped = data["skipped"].toArray();
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_EQ(skipped[0]["file"].toString().toStdString(), folder + "/device-0/" + JsonFileName);
    EXPECT_NE(skipped[0]["reason"].toString().indexOf(QStringLiteral("not valid JSON")), -1);
}

// The results folder's name, shown in the page's title before its script
// runs, is escaped as markup text.
TEST(FleetHtml, TheFolderInTheTitleIsEscaped) {
    // A report with nothing but its folder is enough, as the title takes no more. The folder is
    // not read, so it does not have to exist.
    FleetReport report;
    report.folder = "/results/<b>&\"fleet\"";
    const std::string html = FormatFleetHtml(report, HtmlPageKind::Fleet);
    // Here the escapes are those of HTML, not of JSON as in the data, since the title is markup
    // text. The last check reads the folder from the data, where it has to be whole as well.
    EXPECT_NE(html.find("<title>Veloria fleet report: /results/&lt;b&gt;&amp;&quot;fleet&quot;</title>"),
              std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(app_test::PageData(html)["folder"].toString().toStdString(), report.folder.string());
}

// The page must read the same from a file on a machine without a network:
// nothing in it is fetched. The one address in it is the name of SVG's
// namespace, which the script gives the elements it draws.
TEST_F(FleetTest, TheHtmlPageLoadsNothingFromElsewhere) {
    const std::string html = FormatFleetHtml(MakeFleetReport(Root(), {}), HtmlPageKind::Fleet);
    const std::string svgNamespace = "http://www.w3.org/2000/svg";
    for (const char* scheme : {"http://", "https://"}) {
        // Goes through the addresses one at a time, each from the character after the last hit. At
        // each place the text has to go on as the namespace's name does, so no other address
        // passes by being near it.
        for (std::size_t at = html.find(scheme); at != std::string::npos; at = html.find(scheme, at + 1))
            EXPECT_EQ(html.compare(at, svgNamespace.size(), svgNamespace), 0) << html.substr(at, 60);
    }
    for (const char* fetch :
         {" src=", "url(", "@import", "//cdn", "fetch(", "XMLHttpRequest", "<link rel=\"stylesheet\""})
        EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;
    // The page also tells the browser to load nothing by default, so the rule holds even for what
    // the list of words above does not name.
    EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none';"), std::string::npos);
}

// The flagged devices' blocks as the page charts them: the planted slow
// blocks, blocks with errors, blocks not measured, throttled blocks and
// blocks with ECC errors, each block's exact bandwidth, and the same words
// as the report's findings.
TEST_F(FleetTest, TheHtmlPageHoldsTheFlaggedDevicesPlantedBlocks) {
    // Two nodes are added for the lists that the fixture's own devices leave empty: blocks not
    // measured, and what a GPU tells. The name's median is still 99.5 GB/s with them, so the
    // fixture's flags are the same.
    WriteDevice(Root() / "gpu04", DeviceRun(0, "Big GPU", {100 * GB, std::nullopt, 99 * GB, std::nullopt}));
    WriteDevice(Root() / "gpu05", GpuDeviceRun(0));
    const FleetReport report = MakeFleetReport(Root(), {});
    const QJsonObject data = app_test::PageData(FormatFleetHtml(report, HtmlPageKind::Fleet));
    EXPECT_EQ(data["kind"].toString(), QStringLiteral("fleet"));
    std::map<std::string, QJsonObject> rows;
    for (const QJsonValue row : data["rows"].toArray())
        rows[row["node"].toString().toStdString() + "/" + std::to_string(row["device"].toInt(-1))] = row.toObject();
    // Checked before the lookups below, as looking up a missing key in this map would add an empty
    // object and not fail. Rows that shared a key would also show in this count.
    ASSERT_EQ(rows.size(), report.rows.size());
    const auto numbers = [](const QJsonValue& list) {
        std::vector<int> values;
        for (const QJsonValue value : list.toArray()) values.push_back(value.toInt());
        return values;
    };
    const struct {
        std::string row;
        const char* list;
        std::vector<int> blocks;
        std::string status;
    } cases[] = {
        {"gpu02/1", "slow_blocks", {3, 4}, "degraded"}, {"gpu03/0", "blocks_with_errors", {3, 5}, "fault"},
        {"gpu05/0", "throttled_blocks", {4}, "fault"},  {"gpu05/0", "blocks_with_ecc_errors", {5}, "fault"},
        {"gpu05/0", "slow_blocks", {3}, "fault"},       {"gpu01/0", "slow_blocks", {}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row + " " + c.list);
        ASSERT_TRUE(rows.count(c.row));
        EXPECT_EQ(numbers(rows[c.row][c.list]), c.blocks);
        EXPECT_EQ(rows[c.row]["status"].toString().toStdString(), c.status);
    }
    for (const FleetRow& row : report.rows) {
        const QJsonObject& json = rows[row.node + "/" + std::to_string(row.device.value_or(-1))];
        std::vector<std::string> findings;
        for (const QJsonValue text : json["findings"].toArray()) findings.push_back(text.toString().toStdString());
        EXPECT_EQ(findings, FindingTexts(row.findings)) << row.node;
    }
    // [number, bandwidth, errors, throttled], exact; null where a block has none.
    const QJsonArray errorBlocks = rows["gpu03/0"]["blocks"].toArray();
    ASSERT_EQ(errorBlocks.size(), 6);
    // Block 3 of gpu03 with its 7 errors. The last place is null and not false, since this
    // device's blocks were never watched for throttling.
    EXPECT_EQ(errorBlocks[2].toArray(), (QJsonArray{3, 102 * GB, 7, QJsonValue()}));
    const QJsonArray unmeasured = rows["gpu04/0"]["blocks"].toArray();
    ASSERT_EQ(unmeasured.size(), 4);
    // The second block has a place in the list with a null bandwidth, so the block after it is
    // still the third, at 99 GB/s.
    EXPECT_TRUE(unmeasured[1].toArray()[1].isNull());
    EXPECT_EQ(unmeasured[2].toArray()[1].toDouble(), 99 * GB);
    EXPECT_EQ(rows["gpu03/0"]["median_bandwidth_bytes_per_second"].toDouble(), 102 * GB);
    // What the GPU told, and where the result came from.
    const QJsonObject gpu = rows["gpu05/0"]["gpu"].toObject();
    EXPECT_EQ(gpu["peak_bandwidth_bytes_per_second"].toDouble(), 200 * GB);
    EXPECT_EQ(gpu["after"]["row_remapping_failed"].toBool(), true);
    EXPECT_EQ(rows["gpu05/0"]["gpu_figures"].toObject()["ecc_errors_during_run"].toInt(), 2);
    // The version and host are this program's and this machine's, because the result was written
    // by the test itself. The job and the exit status are joined to them from the node record.
    const QJsonObject provenance = rows["gpu02/1"]["provenance"].toObject();
    EXPECT_EQ(provenance["version"].toString().toStdString(), ProgramVersion());
    EXPECT_EQ(provenance["host"].toString().toStdString(), HostName());
    EXPECT_EQ(provenance["job"].toString(), QStringLiteral("100"));
    EXPECT_EQ(provenance["exit_status"].toInt(), 3);
}

// An HTML file that cannot be written fails the report as its other files do.
TEST_F(ReportCommandTest, AnHtmlPageThatCannotBeWrittenExitsWithTwo) {
    // As with the metrics, the page's parent folder is missing and is not made, so the system's
    // own reason is in the message.
    const fs::path absent = scratch.Path() / "absent" / "fleet.html";
    const Outcome outcome =
        Run({Root().string(), "--output", (scratch.Path() / "report").string(), "--html", absent.string()});
    EXPECT_EQ(outcome.status, ReportNotMade);
    EXPECT_NE(outcome.err.find("veloria report: cannot write " + absent.string() + ": No such file or directory\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(Run({"--help"}).out.find("--html <file>"), std::string::npos);
}

}  // namespace

// The verdict joins a run's exit status with the findings of its rows. These rows are built by
// hand, so the wording can be checked without a results folder.
TEST(VerdictTest, NamesTheStatusAndEachFinding) {
    FleetRow clean;
    clean.device = 0;
    FleetRow faulty;
    faulty.device = 1;
    // Neighbouring blocks are joined: 2, 3, 4, 9 and 12 become "2-4, 9, 12". That makes three
    // entries, few enough for the terminal to show them all.
    faulty.findings = {Finding(FindingKind::MemoryErrors, {2, 3, 4, 9, 12}).With(&Finding::errors, 7),
                       Finding(FindingKind::ThrottledBlocks, {5, 6})};
    const auto report = [](std::vector<FleetRow> rows) {
        FleetReport made;
        made.rows = std::move(rows);
        return made;
    };
    const struct {
        const char* what;
        FleetReport report;
        int status;
        bool namesDevices;
        std::vector<std::string> lines;
    } cases[] = {
        {"a clean device", report({clean}), ExitSuccess, false, {"Verdict: passed (exit status 0)", "  no findings"}},
        {"a faulty device, its blocks named as on a terminal",
         report({faulty}),
         ExitMemoryErrors,
         false,
         {"Verdict: memory errors (exit status 3)", "  memory errors: 7 in blocks 2-4, 9, 12",
          "  throttled blocks: 5-6"}},
        {"every device",
         report({clean, faulty}),
         ExitMemoryErrors,
         true,
         {"Verdict: memory errors (exit status 3)", "  device 0: no findings",
          "  device 1: memory errors: 7 in blocks 2-4, 9, 12", "  device 1: throttled blocks: 5-6"}},
        {"a failure said elsewhere", report({FleetRow{}}), ExitFailure, false, {"Verdict: failed (exit status 1)"}},
        {"a stop", report({clean}), ExitInterrupted, false, {"Verdict: stopped by SIGINT (exit status 130)"}},
        {"a status of no meaning", report({}), 77, false, {"Verdict: unknown (exit status 77)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VerdictLines(c.report, c.status, c.namesDevices), c.lines);
    }
}

// One node's folder as a health check reads it: each case's devices, their
// runs' end times and errors; "now" fixed at 10:00.
TEST(NodeStatusTest, AnswersAsAHealthCheckPluginInALine) {
    const QDateTime now = QDateTime::fromString("2026-12-18T10:00:00Z", Qt::ISODate);
    // Without errors given, each of the six blocks gets a zero: checked and good. The run's end is
    // set after the record is made, as it is what the age is worked out from.
    const auto device = [](int number, const char* ended, std::vector<std::int64_t> errors = {}) {
        RunRecord record = DeviceRun(number, "Big GPU", Even(100 * GB),
                                     errors.empty() ? std::vector<std::int64_t>(6, 0) : std::move(errors));
        record.ended = ended;
        return record;
    };
    const struct {
        const char* what;
        std::vector<std::pair<const char*, RunRecord>> results;  // folder under the node's, record
        int exitStatus;
        const char* message;
    } cases[] = {
        {"healthy",
         {{"", device(0, "2026-12-18T08:00:00Z")}, {"", device(1, "2026-12-18T07:59:00Z")}},
         StatusHealthy,
         "ok: 2 GPUs, 2 h ago"},
        {"memory errors",
         {{"", device(0, "2026-12-18T09:59:30Z")}, {"", device(3, "2026-12-18T09:59:30Z", {0, 0, 5, 0, 2, 0})}},
         StatusProblem,
         "memory errors: GPU 3 blocks 3, 5"},
        {"stale", {{"", device(0, "2026-12-15T09:00:00Z")}}, StatusUnknown, "stale: last run 3 d ago"},
        {"stale even with errors",
         {{"", device(0, "2026-12-15T09:00:00Z", {1, 0, 0, 0, 0, 0})}},
         StatusUnknown,
         "stale: last run 3 d ago"},
        {"the latest run of a GPU counts, not an earlier one",
         {{"monday", device(0, "2026-12-14T08:00:00Z", {1, 0, 0, 0, 0, 0})},
          {"friday", device(0, "2026-12-18T09:00:00Z")}},
         StatusHealthy,
         "ok: 1 GPU, 1 h ago"},
        {"many faulty GPUs fill a line and count the rest",
         {{"", device(0, "2026-12-18T09:00:00Z", {1, 1, 1, 1, 1, 1})},
          {"", device(1, "2026-12-18T09:00:00Z", {1, 1, 1, 1, 1, 1})},
          {"", device(2, "2026-12-18T09:00:00Z", {1, 1, 1, 1, 1, 1})},
          {"", device(3, "2026-12-18T09:00:00Z", {1, 1, 1, 1, 1, 1})}},
         StatusProblem,
         "memory errors: GPU 0 blocks 1-6; memory errors: GPU 1 blocks 1-6; +2 more"},
        {"no results", {}, StatusUnknown, "no results"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        // An empty folder name leaves the path at the node itself, so the device folders are put
        // directly into it.
        for (const auto& [folder, record] : c.results) WriteDevice(scratch.Path() / folder, record);
        const NodeStatus status = JudgeNodeStatus(MakeFleetReport(scratch.Path(), {}), DefaultMaxAgeSeconds, now);
        EXPECT_EQ(status.exitStatus, c.exitStatus);
        EXPECT_EQ(status.message, c.message);
        EXPECT_LE(status.message.size(), StatusLineLimit);
    }
}

// The command: its exit status, the line or the object, a file it cannot
// read, and a wrong command line, which a plugin takes as unknown.
TEST(NodeStatusTest, TheCommandTellsItsVerdict) {
    ScratchDirectory scratch;
    // The command takes the time from the clock, so the result's end is set against the present
    // and not to a fixed date.
    const QString hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate);
    RunRecord faulty = DeviceRun(1, "Big GPU", Even(100 * GB), {0, 4, 0, 0, 0, 0});
    faulty.ended = hourAgo.toStdString();
    WriteDevice(scratch.Path() / "node", faulty);
    const auto run = [](const std::vector<std::string>& arguments) {
        const auto text = [](std::FILE* file) {
            // The command has just written the file, so the position is at its end and gives the
            // length. The text is read from the start and the file closed, which also deletes it;
            // so each stream can be read only once.
            std::string read(static_cast<std::size_t>(std::ftell(file)), '\0');
            std::rewind(file);
            read.resize(std::fread(read.data(), 1, read.size(), file));
            std::fclose(file);
            return read;
        };
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status = RunStatus(arguments, "veloria", out, err);
        return std::make_tuple(status, text(out), text(err));
    };
    auto [status, out, err] = run({(scratch.Path() / "node").string()});
    EXPECT_EQ(status, StatusProblem);
    EXPECT_EQ(out, "memory errors: GPU 1 block 2\n");
    // The three variables are used again for each call, so the checks always belong to the call
    // just above them.
    std::tie(status, out, err) = run({"--json", (scratch.Path() / "node").string()});
    EXPECT_EQ(status, StatusProblem);
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    EXPECT_EQ(json["status"].toInt(), StatusProblem);
    EXPECT_EQ(json["state"].toString(), "problem");
    EXPECT_EQ(json["gpus"].toInt(), 1);
    // A minute of room, for the time that passes between setting the end and reading the clock.
    EXPECT_NEAR(json["age_seconds"].toDouble(), 3600, 60);
    ASSERT_EQ(json["findings"].toArray().size(), 1);
    EXPECT_EQ(json["findings"][0]["kind"].toString(), "memory_errors");
    EXPECT_EQ(json["findings"][0]["device"].toInt(), 1);

    // A cut-off file and no other result. The answer is "unknown" and not "healthy", and the file
    // is named relative to the node's folder.
    Write(scratch.Path() / "broken" / "device-0" / JsonFileName, "{\"blocks\": [");
    std::tie(status, out, err) = run({(scratch.Path() / "broken").string()});
    EXPECT_EQ(status, StatusUnknown);
    EXPECT_EQ(out.rfind("unreadable: device-0/bandwidth.json: ", 0), 0u) << out;
    // The limit is for the message; the one character more is the line's end.
    EXPECT_LE(out.size(), StatusLineLimit + 1);

    std::tie(status, out, err) = run({(scratch.Path() / "missing").string()});
    EXPECT_EQ(status, StatusUnknown);
    EXPECT_EQ(out.rfind("no results", 0), 0u) << out;
    // A wrong command line has the status of an unknown state, which is what a caller that looks
    // at nothing but the status has to go by. The reason goes to the error stream.
    std::tie(status, out, err) = run({"--max-age", "0", (scratch.Path() / "node").string()});
    EXPECT_EQ(status, StatusUnknown);
    EXPECT_NE(err.find("--max-age takes a time greater than 0"), std::string::npos) << err;
    // The run is an hour old and 30 minutes are allowed, so the errors that gave a problem above
    // are now stale.
    std::tie(status, out, err) = run({"--max-age", "30m", (scratch.Path() / "node").string()});
    EXPECT_EQ(status, StatusUnknown);
    EXPECT_EQ(out, "stale: last run 1 h ago\n");
}

// Each node's verdict for Kubernetes: fail before stale before pass; a GPU
// taint only for a UUID of NVIDIA's form, and nothing for a node name that
// Kubernetes would not take or that could turn into YAML of its own.
TEST(KubernetesObjectsTest, LabelTaintAndGpuRulesByVerdict) {
    const QDateTime now = QDateTime::fromString("2026-12-18T10:00:00Z", Qt::ISODate);
    FleetReport report;
    // Puts one row into the report for each call, always as device 0. Only what the verdicts go by
    // is filled in: node, uuid, the end of the run and whether there is a finding.
    const auto row = [&report](const std::string& node, const std::string& uuid, const char* ended, bool faulty) {
        FleetRow made;
        made.node = node;
        made.device = 0;
        made.uuid = uuid;
        made.runEnded = ended;
        if (faulty) made.findings = {Finding(FindingKind::MemoryErrors, {2}).With(&Finding::errors, 1)};
        report.rows.push_back(made);
    };
    const std::string good = "GPU-12d890e6-09bb-4458-97aa-2cf77e92b1eb";
    row("gpu-a", good, "2026-12-18T09:00:00Z", false);
    row("gpu-b", good, "2026-12-18T09:00:00Z", true);
    // A second row for gpu-b, with a uuid that would end the text it is put into and add a
    // condition of its own. The node still fails, but this uuid gets no rule.
    row("gpu-b", "GPU-\\\" || true", "2026-12-18T09:00:00Z", true);
    // Ended 49 hours before "now", which is over the default age. gpu-d has the same age and a
    // fault as well, and is given as failed: here a known fault outlasts its age, while the health
    // check's line calls such a node stale.
    row("gpu-c", good, "2026-12-16T09:00:00Z", false);
    row("gpu-d", good, "2026-12-16T09:00:00Z", true);
    // A line break and quotes in the name. The node is left out of the verdicts altogether, which
    // is why four are expected from five names.
    row("Gpu\n\"e\": x", good, "2026-12-18T09:00:00Z", true);
    std::vector<std::string> warnings;
    const std::vector<NodeVerdict> verdicts = NodeVerdicts(report, DefaultMaxAgeSeconds, now, warnings);
    std::map<std::string, std::string> states;
    for (const NodeVerdict& verdict : verdicts) states[verdict.node] = verdict.state;
    EXPECT_EQ(states, (std::map<std::string, std::string>{
                          {"gpu-a", "pass"}, {"gpu-b", "fail"}, {"gpu-c", "stale"}, {"gpu-d", "fail"}}));
    ASSERT_EQ(verdicts.size(), 4u);
    // The verdicts are in the order of the nodes, so the second is gpu-b. Its well-formed uuid is
    // the only one passed on.
    EXPECT_EQ(verdicts[1].failedUuids, std::vector<std::string>{good});
    // One for the uuid that is not of the expected form and one for the node's name, so neither is
    // dropped without a word.
    EXPECT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    const std::string yaml = FormatKubernetesObjects(verdicts);
    EXPECT_EQ(yaml.find("|| true"), std::string::npos);
    EXPECT_NE(yaml.find("\"veloria.io/gpu-memory\": \"stale\""), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("\"kind\": \"DeviceTaintRule\""), std::string::npos) << yaml;
}
