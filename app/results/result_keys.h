// The result files' layout: its version and the names of their keys, shared
// by the writers, the report that reads them, and the node record that the
// batch script has the program write. The block values' names stand in the
// declaration lists of run_record.h.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

// Files of a newer major version may have changed or dropped keys, and are
// not read; a newer minor version only adds keys. The schemas under
// schemas/ describe exactly this version.
inline constexpr int ResultSchemaMajor = 1;
inline constexpr int ResultSchemaMinor = 1;
inline constexpr const char* ResultSchemaVersion = "1.2";

// The major version of a "<major>.<minor>" text; nullopt for any other text.
inline std::optional<int> SchemaMajor(std::string_view version) {
    const auto digits = [](std::string_view part, int& number) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        return !part.empty() && error == std::errc() && end == part.data() + part.size() && number >= 0;
    };
    const std::size_t dot = version.find('.');
    int major = 0, minor = 0;
    if (dot == std::string_view::npos || !digits(version.substr(0, dot), major) ||
        !digits(version.substr(dot + 1), minor)) {
        return std::nullopt;
    }
    return major;
}

namespace key {

// Every file.
inline constexpr const char* SchemaVersion = "schema_version";
inline constexpr const char* Provenance = "provenance";
inline constexpr const char* Program = "program";
inline constexpr const char* Version = "version";
inline constexpr const char* Commit = "commit";
inline constexpr const char* Host = "host";
inline constexpr const char* Written = "written";
inline constexpr const char* RunStarted = "run_started";
inline constexpr const char* RunEnded = "run_ended";
inline constexpr const char* KernelFile = "kernel_file";
inline constexpr const char* KernelSha256 = "kernel_sha256";
inline constexpr const char* DriverVersion = "driver_version";
inline constexpr const char* NvmlVersion = "nvml_version";

// A device result (bandwidth.json), a summary's device entries, and the
// report's rows.
inline constexpr const char* SetupSucceeded = "setup_succeeded";
inline constexpr const char* Device = "device";
inline constexpr const char* Devices = "devices";
inline constexpr const char* Blocks = "blocks";
inline constexpr const char* Block = "block";
inline constexpr const char* Gpu = "gpu";
inline constexpr const char* Number = "number";
inline constexpr const char* Name = "name";
inline constexpr const char* Uuid = "uuid";
inline constexpr const char* PciBusId = "pci_bus_id";
inline constexpr const char* Folder = "folder";
inline constexpr const char* MemoryBlocks = "memory_blocks";
inline constexpr const char* MeasuredBlocks = "measured_blocks";
inline constexpr const char* Median = "median_bandwidth_bytes_per_second";
inline constexpr const char* Lowest = "lowest_bandwidth_bytes_per_second";
inline constexpr const char* SlowestBlock = "slowest_block";
inline constexpr const char* Errors = "errors";
inline constexpr const char* BlocksWithErrors = "blocks_with_errors";
inline constexpr const char* PeakBandwidth = "peak_bandwidth_bytes_per_second";
inline constexpr const char* MedianPeakShare = "median_peak_share";
inline constexpr const char* EccErrorsDuringRun = "ecc_errors_during_run";
inline constexpr const char* ThrottledBlocks = "throttled_blocks";
inline constexpr const char* BlocksWithEccErrors = "blocks_with_ecc_errors";
inline constexpr const char* EccCorrected = "ecc_corrected_errors";
inline constexpr const char* EccUncorrected = "ecc_uncorrected_errors";
inline constexpr const char* RowRemappingPending = "row_remapping_pending";
inline constexpr const char* RowRemappingFailed = "row_remapping_failed";
inline constexpr const char* Flags = "flags";
inline constexpr const char* ExitStatus = "exit_status";
inline constexpr const char* Outcome = "outcome";
inline constexpr const char* Hang = "hang";

// The node record (slurm.json).
inline constexpr const char* Node = "node";
inline constexpr const char* Hostname = "hostname";
inline constexpr const char* JobId = "job_id";
inline constexpr const char* ArrayJobId = "array_job_id";
inline constexpr const char* ArrayTaskId = "array_task_id";
inline constexpr const char* Started = "started";
inline constexpr const char* Finished = "finished";

// The report (fleet.json).
inline constexpr const char* Rows = "rows";
inline constexpr const char* Job = "job";
inline constexpr const char* File = "file";
inline constexpr const char* NameMedian = "name_median_bandwidth_bytes_per_second";
inline constexpr const char* SlowBlocks = "slow_blocks";
inline constexpr const char* Flagged = "flagged";
inline constexpr const char* Baseline = "baseline";

}  // namespace key
