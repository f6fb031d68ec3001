#include "prometheus.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "findings.h"
#include "result_files.h"
#include "run_record.h"
#include "safe_text.h"

namespace {

// The throttled blocks counted only where the GPU told of its clocks: an
// empty list is then none, not unknown.
std::optional<double> ThrottledBlockCount(const FleetRow& row) {
    const bool told = !row.gpuFigures.throttledBlocks.empty() || row.eccErrors.has_value() ||
                      std::any_of(row.blocks.begin(), row.blocks.end(),
                                  [](const FleetBlock& block) { return block.throttled.has_value(); });
    if (!told) return std::nullopt;
    return static_cast<double>(row.gpuFigures.throttledBlocks.size());
}

// Seconds since the epoch of an ISO 8601 time.
std::optional<double> UnixSeconds(const std::optional<std::string>& time) {
    const std::optional<qint64> milliseconds = IsoMilliseconds(time);
    if (!milliseconds) return std::nullopt;
    return static_cast<double>(*milliseconds) / 1000;
}

// A row's health: the gravest of its findings' severities as 0 healthy,
// 1 warning, 2 failed. Throttling alone is healthy: the GPU guarding its
// power or heat says nothing of its memory, and has an alert of its own.
constexpr std::pair<Severity, int> HealthOfSeverity[] = {
    {Severity::Notice, 0},  {Severity::Degraded, 1}, {Severity::Incomplete, 1},
    {Severity::Failure, 2}, {Severity::Fault, 2},
};

std::optional<double> Health(const FleetRow& row) {
    int health = 0;
    for (const Finding& finding : row.findings) {
        for (const auto& [severity, value] : HealthOfSeverity) {
            if (severity == InfoOf(finding.kind).severity) health = std::max(health, value);
        }
    }
    return health;
}

template <typename Number>
std::optional<double> Value(const std::optional<Number>& number) {
    if (!number) return std::nullopt;
    return static_cast<double>(*number);
}

// A gauge of each row, in the order written.
struct RowMetric {
    const char* name;
    const char* help;
    std::function<std::optional<double>(const FleetRow&)> value;
};

const std::vector<RowMetric>& RowMetrics() {
    static const std::vector<RowMetric> metrics = {
        {"veloria_bandwidth_median_bytes_per_second", "Median bandwidth of the device's memory blocks.",
         [](const FleetRow& row) { return row.gpuFigures.median; }},
        {"veloria_bandwidth_lowest_bytes_per_second", "Lowest bandwidth of the device's memory blocks.",
         [](const FleetRow& row) { return row.lowest; }},
        {"veloria_bandwidth_peak_ratio", "Median block bandwidth over the GPU's theoretical peak.",
         [](const FleetRow& row) { return row.peakShare; }},
        {"veloria_memory_errors", "Differing element reads the memory check found; only when it was checked.",
         [](const FleetRow& row) { return Value(row.errors); }},
        {"veloria_ecc_errors", "ECC errors, corrected and uncorrected, the GPU counted during the run.",
         [](const FleetRow& row) { return Value(row.eccErrors); }},
        {"veloria_throttled_blocks", "Memory blocks the GPU held its clocks down for.", ThrottledBlockCount},
        {"veloria_run_end_timestamp_seconds", "When the run ended, in seconds since the epoch.",
         [](const FleetRow& row) { return UnixSeconds(row.runEnded); }},
        {"veloria_run_exit_status", "The run's exit status: 0 measured, 1 failed, 3 memory or ECC errors.",
         [](const FleetRow& row) { return Value(row.exitStatus); }},
        {"veloria_gpu_health", "The device's health by its gravest finding: 0 healthy, 1 warning, 2 failed.", Health},
    };
    return metrics;
}

// A gauge of each block, with its number as a label.
struct BlockMetric {
    const char* name;
    const char* help;
    std::function<std::optional<double>(const FleetBlock&)> value;
};

const std::vector<BlockMetric>& BlockMetrics() {
    static const std::vector<BlockMetric> metrics = {
        {"veloria_block_bandwidth_bytes_per_second", "Bandwidth of a memory block.",
         [](const FleetBlock& block) { return block.bandwidth; }},
        {"veloria_block_memory_errors", "Differing element reads the memory check found in a memory block.",
         [](const FleetBlock& block) { return Value(block.errors); }},
    };
    return metrics;
}

constexpr const char* FlagMetric = "veloria_flagged";
constexpr const char* FlagHelp = "1 when the device or node is flagged for the kind of flag, else 0.";

// A label's value; one that is not UTF-8 text, which would make the whole
// file invalid, with its bytes replaced and named in the warnings.
std::string LabelValue(const char* label, const std::string& value, std::set<std::string>& warnings) {
    const std::string escaped = PrometheusLabelValue(value);
    if (!IsUtf8(value)) {
        warnings.insert(std::string("the ") + label + " \"" + TerminalText(value) +
                        "\" is not UTF-8 text: its metrics label reads \"" + TerminalText(ValidUtf8(value)) + "\"");
    }
    return escaped;
}

// The exporter of NVIDIA's data-center GPU manager writes the PCI bus id as
// its management library does, the domain of 8 upper-case hex digits
// ("00000000:3B:00.0"); the driver's is of 4 in lower case. An id of another
// form is written as it is.
std::string ManagementBusId(const std::string& busId) {
    static const QRegularExpression form(
        QStringLiteral("^([0-9a-fA-F]{1,8}):([0-9a-fA-F]{2}):([0-9a-fA-F]{2})\\.([0-7])$"));
    const QRegularExpressionMatch match = form.match(QString::fromStdString(busId));
    if (!match.hasMatch()) return busId;
    return (match.captured(1).rightJustified(8, QLatin1Char('0')) + QLatin1Char(':') + match.captured(2) +
            QLatin1Char(':') + match.captured(3) + QLatin1Char('.') + match.captured(4))
        .toUpper()
        .toStdString();
}

// {node="n",device="0",uuid="...",name="...", then the same GPU's labels as
// that exporter writes them (gpu, UUID, pci_bus_id, modelName, Hostname) for
// a join on(UUID) without relabelling; without its closing brace, for a
// sample's own labels to follow. A label the row lacks is left out.
std::string Labels(const FleetRow& row, std::set<std::string>& warnings) {
    const std::string node = LabelValue("node", row.node, warnings);
    const std::optional<std::string> uuid =
        row.uuid ? std::optional(LabelValue("UUID", *row.uuid, warnings)) : std::nullopt;
    const std::optional<std::string> name =
        row.name ? std::optional(LabelValue("device name", *row.name, warnings)) : std::nullopt;
    std::string labels = "{node=\"" + node + "\"";
    if (row.device) labels += ",device=\"" + std::to_string(*row.device) + "\"";
    if (uuid) labels += ",uuid=\"" + *uuid + "\"";
    if (name) labels += ",name=\"" + *name + "\"";
    if (row.device) labels += ",gpu=\"" + std::to_string(*row.device) + "\"";
    if (uuid) labels += ",UUID=\"" + *uuid + "\"";
    if (row.pciBusId) {
        labels += ",pci_bus_id=\"" + LabelValue("PCI bus id", ManagementBusId(*row.pciBusId), warnings) + "\"";
    }
    if (name) labels += ",modelName=\"" + *name + "\"";
    return labels + ",Hostname=\"" + node + "\"";
}

std::string Header(const char* name, const char* help) {
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

}  // namespace

std::string PrometheusLabelValue(const std::string& value) {
    std::string escaped;
    for (const char c : ValidUtf8(value)) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string FormatPrometheus(const FleetReport& report, const PrometheusOptions& options,
                             std::vector<std::string>* warnings) {
    std::vector<std::string> labels;
    std::set<std::string> replaced;
    for (const FleetRow& row : report.rows) labels.push_back(Labels(row, replaced));
    if (warnings != nullptr) warnings->insert(warnings->end(), replaced.begin(), replaced.end());
    std::string text;
    // A family without a sample is left out whole.
    for (const RowMetric& metric : RowMetrics()) {
        std::string samples;
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            if (const std::optional<double> value = metric.value(report.rows[i])) {
                samples += metric.name + labels[i] + "} " + FormatNumber(*value) + "\n";
            }
        }
        if (!samples.empty()) text += Header(metric.name, metric.help) + samples;
    }
    if (!report.rows.empty()) {
        text += Header(FlagMetric, FlagHelp);
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            const FleetRow& row = report.rows[i];
            for (const FindingKindInfo& kind : FindingKinds) {
                const bool flagged = HasFinding(row.findings, kind.kind);
                text += FlagMetric + labels[i] + ",flag=\"" + std::string(kind.label) + "\"} " + (flagged ? "1" : "0") +
                        "\n";
            }
        }
    }
    if (!options.blocks) return text;
    for (const BlockMetric& metric : BlockMetrics()) {
        std::string samples;
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            for (const FleetBlock& block : report.rows[i].blocks) {
                if (const std::optional<double> value = metric.value(block)) {
                    samples += metric.name + labels[i] + ",block=\"" + std::to_string(block.number) + "\"} " +
                               FormatNumber(*value) + "\n";
                }
            }
        }
        if (!samples.empty()) text += Header(metric.name, metric.help) + samples;
    }
    return text;
}
