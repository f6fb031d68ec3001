// The fleet report's figures as Prometheus metrics: the exact text for a
// small fleet, the label values escaped, a missing figure left out, and
// Prometheus's own checker taking the file.
#include <string>
#include <vector>

#include "app_test_support.h"
#include "device_flags.h"
#include "fleet_report.h"
#include "prometheus.h"
#include "result_files.h"

namespace {

namespace fs = std::filesystem;

BlockRecord Block(int number, std::optional<double> bandwidth, std::optional<std::int64_t> errors) {
    BlockRecord block;
    block.number = number;
    block.bandwidth = bandwidth;
    block.errors = errors;
    return block;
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
    full.setupSucceeded = true;
    full.blocks = {Block(1, 1e11, 0), Block(2, 5.5e10, 7), Block(3, std::nullopt, std::nullopt)};
    full.median = 1e11;
    full.lowest = 5.5e10;
    full.peakShare = 0.5;
    full.errors = 7;
    full.eccErrors = 2;
    full.throttledBlocks = {4};
    full.runEnded = "2026-12-17T10:30:00.123Z";
    full.exitStatus = 3;
    full.flags = {"memory errors: 7 in blocks 2", "throttled blocks: 4", "slow blocks: 2 (slowest at 55%)"};
    FleetRow bare;
    bare.node = "gpu02";
    bare.file = "gpu02/device-1/bandwidth.json";
    bare.device = 1;
    bare.name = "G";
    bare.setupSucceeded = true;
    bare.blocks = {Block(1, 1e9, std::nullopt)};
    bare.median = 1e9;
    bare.lowest = 1e9;
    FleetRow node;
    node.node = "gpu03";
    node.exitStatus = 2;
    node.flags = {"no results (exit status 2)"};
    report.rows = {full, bare, node};
    return report;
}

const std::string FullLabels = R"({node="gpu01",device="0",uuid="GPU-a",name="Odd \"quoted\" \\ GPU\nline")";
const std::string BareLabels = R"({node="gpu02",device="1",name="G")";
const std::string NodeLabels = R"({node="gpu03")";

// Every kind's gauge of a row, 1 for the kinds given.
std::string FlagLines(const std::string& labels, const std::vector<std::string>& flagged) {
    std::string lines;
    for (const FlagKind& kind : FlagKinds) {
        const bool set = std::find(flagged.begin(), flagged.end(), kind.label) != flagged.end();
        lines += "veloria_flagged" + labels + ",flag=\"" + std::string(kind.label) + "\"} " + (set ? "1" : "0") + "\n";
    }
    return lines;
}

const std::string DeviceMetrics =
    "# HELP veloria_bandwidth_median_bytes_per_second Median bandwidth of the device's memory blocks.\n"
    "# TYPE veloria_bandwidth_median_bytes_per_second gauge\n"
    "veloria_bandwidth_median_bytes_per_second" + FullLabels + "} 1e+11\n"
    "veloria_bandwidth_median_bytes_per_second" + BareLabels + "} 1e+09\n"
    "# HELP veloria_bandwidth_lowest_bytes_per_second Lowest bandwidth of the device's memory blocks.\n"
    "# TYPE veloria_bandwidth_lowest_bytes_per_second gauge\n"
    "veloria_bandwidth_lowest_bytes_per_second" + FullLabels + "} 5.5e+10\n"
    "veloria_bandwidth_lowest_bytes_per_second" + BareLabels + "} 1e+09\n"
    "# HELP veloria_bandwidth_peak_ratio Median block bandwidth over the GPU's theoretical peak.\n"
    "# TYPE veloria_bandwidth_peak_ratio gauge\n"
    "veloria_bandwidth_peak_ratio" + FullLabels + "} 0.5\n"
    "# HELP veloria_memory_errors Differing element reads the memory check found; only when it was checked.\n"
    "# TYPE veloria_memory_errors gauge\n"
    "veloria_memory_errors" + FullLabels + "} 7\n"
    "# HELP veloria_ecc_errors ECC errors, corrected and uncorrected, the GPU counted during the run.\n"
    "# TYPE veloria_ecc_errors gauge\n"
    "veloria_ecc_errors" + FullLabels + "} 2\n"
    "# HELP veloria_throttled_blocks Memory blocks the GPU held its clocks down for.\n"
    "# TYPE veloria_throttled_blocks gauge\n"
    "veloria_throttled_blocks" + FullLabels + "} 1\n"
    "# HELP veloria_run_end_timestamp_seconds When the run ended, in seconds since the epoch.\n"
    "# TYPE veloria_run_end_timestamp_seconds gauge\n"
    "veloria_run_end_timestamp_seconds" + FullLabels + "} 1797503400.123\n"
    "# HELP veloria_run_exit_status The run's exit status: 0 measured, 1 failed, 3 memory or ECC errors.\n"
    "# TYPE veloria_run_exit_status gauge\n"
    "veloria_run_exit_status" + FullLabels + "} 3\n"
    "veloria_run_exit_status" + NodeLabels + "} 2\n"
    "# HELP veloria_flagged 1 when the device or node is flagged for the kind of flag, else 0.\n"
    "# TYPE veloria_flagged gauge\n" +
    FlagLines(FullLabels, {"memory_errors", "throttled_blocks", "slow_blocks"}) + FlagLines(BareLabels, {}) +
    FlagLines(NodeLabels, {"no_results"});

const std::string BlockMetrics =
    "# HELP veloria_block_bandwidth_bytes_per_second Bandwidth of a memory block.\n"
    "# TYPE veloria_block_bandwidth_bytes_per_second gauge\n"
    "veloria_block_bandwidth_bytes_per_second" + FullLabels + ",block=\"1\"} 1e+11\n"
    "veloria_block_bandwidth_bytes_per_second" + FullLabels + ",block=\"2\"} 5.5e+10\n"
    "veloria_block_bandwidth_bytes_per_second" + BareLabels + ",block=\"1\"} 1e+09\n"
    "# HELP veloria_block_memory_errors Differing element reads the memory check found in a memory block.\n"
    "# TYPE veloria_block_memory_errors gauge\n"
    "veloria_block_memory_errors" + FullLabels + ",block=\"1\"} 0\n"
    "veloria_block_memory_errors" + FullLabels + ",block=\"2\"} 7\n";

TEST(Prometheus, TheSmallFleetsExactText) {
    EXPECT_EQ(FormatPrometheus(SmallFleet(), {}), DeviceMetrics);
    EXPECT_EQ(FormatPrometheus(SmallFleet(), {true}), DeviceMetrics + BlockMetrics);
    EXPECT_EQ(FormatPrometheus(FleetReport{}, {true}), "");
}

TEST(Prometheus, LabelValuesEscapeBackslashQuoteAndNewline) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\there, caf\xc3\xa9", "tab\there, caf\xc3\xa9"},
    };
    for (const auto& [value, escaped] : cases) EXPECT_EQ(PrometheusLabelValue(value), escaped) << value;
}

TEST(Prometheus, PrometheusOwnCheckerTakesTheFile) {
    app_test::ScratchDirectory scratch;
    const fs::path file = scratch.Path() / "veloria.prom";
    std::string error;
    ASSERT_TRUE(WriteTextFile(file, FormatPrometheus(SmallFleet(), {true}), error)) << error;
    app_test::ExpectPromtoolAccepts(file);
}

}  // namespace
