// The fleet report's figures as Prometheus metrics: the exact text for a
// small fleet, the label values escaped, a missing figure left out, and
// Prometheus's own checker taking the file.
#include <string>
#include <vector>

#include "app_test_support.h"
#include "findings.h"
#include "fleet_report.h"
#include "prometheus.h"
#include "result_files.h"
#include "whole_file.h"

namespace {

namespace fs = std::filesystem;

// The second member stays empty for every block built here, so a test gives just the number, the
// bandwidth and the error count.
FleetBlock Block(int number, std::optional<double> bandwidth, std::optional<std::int64_t> errors) {
    return {number, std::nullopt, bandwidth, errors};
}

// Two devices of two nodes and a node without results: the first with every
// figure and a name to escape, the second with a median only (unchecked, no
// GPU readings, no node record).
FleetReport SmallFleet() {
    FleetReport report;
    FleetRow full;
    full.node = "gpu01";
    full.file = "gpu01/device-0/bandwidth.json";
    full.device = 0;
    full.uuid = "GPU-a";
    full.name = "Odd \"quoted\" \\ GPU\nline";
    full.pciBusId = "0000:3b:00.0";
    full.setupSucceeded = true;
    // Block 1's error count of 0 is a figure and gets a line of its own, while block 3 has neither
    // figure and must appear nowhere in BlockMetrics.
    full.blocks = {Block(1, 1e11, 0), Block(2, 5.5e10, 7), Block(3, std::nullopt, std::nullopt)};
    full.gpuFigures.median = 1e11;
    full.lowest = 5.5e10;
    full.peakShare = 0.5;
    full.errors = 7;
    full.eccErrors = 2;
    // The metric counts the list's entries, so this one entry gives 1 and not the block's number
    // 4.
    full.gpuFigures.throttledBlocks = {4};
    // Expected as 1797503400.123: 1797465600 for the start of the day in UTC, 37800 for 10:30, and
    // the milliseconds kept.
    full.runEnded = "2026-12-17T10:30:00.123Z";
    full.exitStatus = 3;
    full.findings = {Finding(FindingKind::MemoryErrors, {2}).With(&Finding::errors, 7),
                     Finding(FindingKind::ThrottledBlocks, {4}),
                     Finding(FindingKind::SlowBlocks, {2}).With(&Finding::ratio, 0.55)};
    FleetRow bare;
    bare.node = "gpu02";
    bare.file = "gpu02/device-1/bandwidth.json";
    bare.device = 1;
    // With no uuid and no bus id, the labels uuid, UUID and pci_bus_id are left out altogether
    // instead of being written empty.
    bare.name = "G";
    bare.setupSucceeded = true;
    bare.blocks = {Block(1, 1e9, std::nullopt)};
    bare.gpuFigures.median = 1e9;
    bare.lowest = 1e9;
    FleetRow node;
    // No device number is set, so the row's labels shrink to node and Hostname, and it has lines
    // just for exit status, health and flags.
    node.node = "gpu03";
    node.exitStatus = 2;
    node.findings = {Finding(FindingKind::NoResults).With(&Finding::exitStatus, 2)};
    report.rows = {full, bare, node};
    return report;
}

// The labels of the three rows, for {full}, {bare} and {node} in the texts below.
const std::pair<std::string, std::string> Labels[] = {
    {"{full}", R"({node="gpu01",device="0",uuid="GPU-a",name="Odd \"quoted\" \\ GPU\nline",gpu="0",UUID="GPU-a",)"
               R"(pci_bus_id="00000000:3B:00.0",modelName="Odd \"quoted\" \\ GPU\nline",Hostname="gpu01")"},
    {"{bare}", R"({node="gpu02",device="1",name="G",gpu="1",modelName="G",Hostname="gpu02")"},
    {"{node}", R"({node="gpu03",Hostname="gpu03")"},
};

// Each label text opens its brace and leaves it open, so {bare},block="1"} can add a label before
// the closing brace, and {bare}} closes it at once.
std::string WithLabels(std::string text) {
    for (const auto& [name, labels] : Labels) {
        // Every search starts again at the front, and the loop ends because no label text holds a
        // placeholder itself.
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), labels);
    }
    return text;
}

// Every kind's gauge of a row, 1 for the kinds given.
std::string FlagLines(const std::string& row, const std::vector<std::string>& flagged) {
    std::string lines;
    // Walks the program's own table, so the expected lines follow its kinds and their order; a
    // kind that is not flagged still gets a line with 0.
    for (const FindingKindInfo& kind : FindingKinds) {
        const bool set = std::find(flagged.begin(), flagged.end(), kind.label) != flagged.end();
        lines += "veloria_flagged" + row + ",flag=\"" + std::string(kind.label) + "\"} " + (set ? "1" : "0") + "\n";
    }
    return WithLabels(lines);
}

// Built when the program starts, from Labels above. Objects in one file are initialised in the
// order they are defined, so Labels has to stay ahead of the texts that use it.
const std::string DeviceMetrics =
    WithLabels(R"(# HELP veloria_bandwidth_median_bytes_per_second Median bandwidth of the device's memory blocks.
# TYPE veloria_bandwidth_median_bytes_per_second gauge
veloria_bandwidth_median_bytes_per_second{full}} 1e+11
veloria_bandwidth_median_bytes_per_second{bare}} 1e+09
# HELP veloria_bandwidth_lowest_bytes_per_second Lowest bandwidth of the device's memory blocks.
# TYPE veloria_bandwidth_lowest_bytes_per_second gauge
veloria_bandwidth_lowest_bytes_per_second{full}} 5.5e+10
veloria_bandwidth_lowest_bytes_per_second{bare}} 1e+09
# HELP veloria_bandwidth_peak_ratio Median block bandwidth over the GPU's theoretical peak.
# TYPE veloria_bandwidth_peak_ratio gauge
veloria_bandwidth_peak_ratio{full}} 0.5
# HELP veloria_memory_errors Differing element reads the memory check found; only when it was checked.
# TYPE veloria_memory_errors gauge
veloria_memory_errors{full}} 7
# HELP veloria_ecc_errors ECC errors, corrected and uncorrected, the GPU counted during the run.
# TYPE veloria_ecc_errors gauge
veloria_ecc_errors{full}} 2
# HELP veloria_throttled_blocks Memory blocks the GPU held its clocks down for.
# TYPE veloria_throttled_blocks gauge
veloria_throttled_blocks{full}} 1
# HELP veloria_run_end_timestamp_seconds When the run ended, in seconds since the epoch.
# TYPE veloria_run_end_timestamp_seconds gauge
veloria_run_end_timestamp_seconds{full}} 1797503400.123
# HELP veloria_run_exit_status The run's exit status: 0 measured, 1 failed, 3 memory or ECC errors.
# TYPE veloria_run_exit_status gauge
veloria_run_exit_status{full}} 3
veloria_run_exit_status{node}} 2
# HELP veloria_gpu_health The device's health by its gravest finding: 0 healthy, 1 warning, 2 failed.
# TYPE veloria_gpu_health gauge
veloria_gpu_health{full}} 2
veloria_gpu_health{bare}} 0
veloria_gpu_health{node}} 2
# HELP veloria_flagged 1 when the device or node is flagged for the kind of flag, else 0.
# TYPE veloria_flagged gauge
)") +
    FlagLines("{full}", {"memory_errors", "throttled_blocks", "slow_blocks"}) + FlagLines("{bare}", {}) +
    FlagLines("{node}", {"no_results"});

// The error count has no line for {bare}, whose single block was not checked; an absent figure is
// not a 0.
const std::string BlockMetrics =
    WithLabels(R"(# HELP veloria_block_bandwidth_bytes_per_second Bandwidth of a memory block.
# TYPE veloria_block_bandwidth_bytes_per_second gauge
veloria_block_bandwidth_bytes_per_second{full},block="1"} 1e+11
veloria_block_bandwidth_bytes_per_second{full},block="2"} 5.5e+10
veloria_block_bandwidth_bytes_per_second{bare},block="1"} 1e+09
# HELP veloria_block_memory_errors Differing element reads the memory check found in a memory block.
# TYPE veloria_block_memory_errors gauge
veloria_block_memory_errors{full},block="1"} 0
veloria_block_memory_errors{full},block="2"} 7
)");

TEST(Prometheus, TheSmallFleetsExactText) {
    EXPECT_EQ(FormatPrometheus(SmallFleet(), {}), DeviceMetrics);
    EXPECT_EQ(FormatPrometheus(SmallFleet(), {true}), DeviceMetrics + BlockMetrics);
    // With no rows even the HELP and TYPE lines are left out.
    EXPECT_EQ(FormatPrometheus(FleetReport{}, {true}), "");
}

// The gravest finding sets the health: throttling alone is healthy, a slow or
// partly measured device a warning, a fault or a failed run failed.
TEST(Prometheus, HealthIsTheGravestFindingsSeverity) {
    const std::pair<std::vector<FindingKind>, std::string> cases[] = {
        {{}, "0"},
        {{FindingKind::ThrottledBlocks}, "0"},
        {{FindingKind::ThrottledBlocks, FindingKind::SlowBlocks}, "1"},
        {{FindingKind::BlocksNotChecked}, "1"},
        {{FindingKind::Regressed, FindingKind::EccErrors}, "2"},
        {{FindingKind::MemoryErrors, FindingKind::SlowDevice}, "2"},
        {{FindingKind::RunFailed}, "2"},
    };
    // The pairs put the graver finding first in one case and second in others, so the health
    // cannot depend on the order of the findings.
    for (const auto& [kinds, health] : cases) {
        FleetReport report;
        FleetRow row;
        row.node = "n1";
        for (const FindingKind kind : kinds) row.findings.emplace_back(kind);
        report.rows = {row};
        const std::string text = FormatPrometheus(report, {});
        // The newlines at both ends pin a whole line, so a value that merely begins with the
        // expected digit does not pass.
        EXPECT_NE(text.find("\nveloria_gpu_health{node=\"n1\",Hostname=\"n1\"} " + health + "\n"), std::string::npos)
            << text;
    }
}

// The driver's PCI bus id as the management library writes it; another form as it is.
TEST(Prometheus, PciBusIdInTheManagementLibrarysForm) {
    // The domain is padded to eight digits and the hex letters raised to upper case, so
    // 0000:3b:00.0 becomes 00000000:3B:00.0. 3b:00.0 has no domain and stays as it is, lower case
    // included.
    const std::pair<std::string, std::string> cases[] = {
        {"0000:3b:00.0", "00000000:3B:00.0"},     {"7902:4a:1f.0", "00007902:4A:1F.0"},
        {"00000000:3B:00.0", "00000000:3B:00.0"}, {"3b:00.0", "3b:00.0"},
        {"not a bus id", "not a bus id"},
    };
    for (const auto& [busId, label] : cases) {
        FleetReport report;
        FleetRow row;
        row.node = "n1";
        row.pciBusId = busId;
        report.rows = {row};
        // The quotes and the commas around the label make the whole value match, so a longer
        // domain would not pass by its ending.
        EXPECT_NE(FormatPrometheus(report, {}).find(",pci_bus_id=\"" + label + "\","), std::string::npos) << busId;
    }
}

TEST(Prometheus, LabelValuesEscapeBackslashQuoteAndNewline) {
    // The three special characters in a row, backslash, quote and newline, become six; the tab and
    // the two UTF-8 bytes of the accented letter go through untouched.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"}, {"a\"b", "a\\\"b"},        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},  {"\\\"\n", "\\\\\\\"\\n"}, {"tab\there, caf\xc3\xa9", "tab\there, caf\xc3\xa9"},
    };
    for (const auto& [value, escaped] : cases) EXPECT_EQ(PrometheusLabelValue(value), escaped) << value;
}

TEST(Prometheus, PrometheusOwnCheckerTakesTheFile) {
    app_test::ScratchDirectory scratch;
    const fs::path file = scratch.Path() / "veloria.prom";
    std::string error;
    // The assert ends the test when the write fails, so the checker is not run on a file that is
    // not there.
    ASSERT_TRUE(WriteWholeFile(file, FormatPrometheus(SmallFleet(), {true}), error)) << error;
    app_test::ExpectPromtoolAccepts(file);
}

}  // namespace
