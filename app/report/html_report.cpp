/*
 * Builds one HTML page out of a fleet report. PageJson turns the report into a JSON object, with
 * RowJson making each row out of the smaller helpers, and FormatFleetHtml writes that object
 * compactly, passes it through ScriptSafeJson and sets it between the fixed style, body and script
 * parts. Data flows one way, from report to text, and the functions keep no state between calls.
 * The names given to Fields are the contract with whatever reads the page's data, so renaming one
 * here changes that contract.
 */
#include "html_report.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "findings.h"
#include "html_page_parts.h"
#include "record_values.h"
#include "result_files.h"
#include "result_keys.h"

namespace {

// A row's status by its gravest finding, in Severity's order, and "ok"
// without one; the page sorts by the rank, the gravest first.
constexpr const char* SeverityNames[] = {"notice", "degraded", "incomplete", "failure", "fault"};
constexpr int SeverityCount = static_cast<int>(std::size(SeverityNames));
// Ties the table to the enum: a severity added before Fault without a name here stops the build,
// where it would otherwise shift the names or read past the end. It relies on Fault being the
// enum's last value, and it checks the count alone, not that each name stands in the right place.
static_assert(SeverityCount == static_cast<int>(Severity::Fault) + 1);

// Reads the bytes as UTF-8. An empty text stays an empty string here; null is kept for values that
// are missing.
QJsonValue Text(const std::string& text) { return QString::fromStdString(text); }

QJsonArray Numbers(const std::vector<int>& numbers) {
    QJsonArray list;
    for (const int number : numbers) list.append(number);
    return list;
}

QJsonArray Texts(const std::vector<std::string>& texts) {
    QJsonArray list;
    for (const std::string& text : texts) list.append(Text(text));
    return list;
}

// Names must be Latin-1 text. A name given twice keeps the later value, as insert replaces, and
// QJsonObject holds its keys sorted, so the order of the list does not reach the page.
QJsonObject Fields(std::initializer_list<std::pair<const char*, QJsonValue>> fields) {
    QJsonObject json;
    for (const auto& [name, value] : fields) json.insert(QLatin1String(name), value);
    return json;
}

// Each block as [number, bandwidth, errors, throttled], null where missing:
// a device has thousands of blocks, and keys would be most of the page.
QJsonArray Blocks(const std::vector<FleetBlock>& blocks) {
    QJsonArray list;
    // Position alone tells these four values apart, so a change to their order or number must be
    // made together with the code that reads them.
    for (const FleetBlock& block : blocks)
        list.append(QJsonArray{block.number, Json(block.bandwidth), Json(block.errors), Json(block.throttled)});
    return list;
}

QJsonValue Readings(const BlockReadings& readings) {
    return Fields({
        {"memory_clock_lowest_mhz", Json(readings.memoryClockLowest)},
        {"memory_clock_highest_mhz", Json(readings.memoryClockHighest)},
        {"sm_clock_lowest_mhz", Json(readings.smClockLowest)},
        {"sm_clock_highest_mhz", Json(readings.smClockHighest)},
        {"temperature_highest_celsius", Json(readings.temperatureHighest)},
        {"power_highest_watts", Json(readings.powerHighest)},
    });
}

QJsonValue GpuFiguresJson(const FleetRow& row) {
    const GpuFigures& gpu = row.gpuFigures;
    return Fields({
        {key::PeakBandwidth, Json(gpu.peakBandwidth)},
        {key::MedianPeakShare, Json(row.peakShare)},
        {key::EccErrorsDuringRun, Json(row.eccErrors)},
        {key::EccCorrected, Json(gpu.eccCorrected)},
        {key::EccUncorrected, Json(gpu.eccUncorrected)},
        {key::RowRemappingPending, Json(gpu.rowRemappingPending)},
        {key::RowRemappingFailed, Json(gpu.rowRemappingFailed)},
    });
}

// As the result files name provenance, with the node's job and exit status.
QJsonValue ProvenanceJson(const FleetRow& row) {
    const FleetProvenance& provenance = row.provenance;
    // Without a writer a default-constructed record stands in, so the fields below can be read
    // without a test for each.
    const WriterRecord writer = provenance.writer.value_or(WriterRecord{});
    // The file and its hash are missing independently: the path is there whenever a kernel file is
    // recorded, while the hash may be absent even then.
    const std::optional<KernelFileRecord>& kernel = provenance.kernelFile;
    return Fields({
        {key::Version, Json(writer.version)},
        {key::Commit, Json(writer.commit)},
        {key::Host, Json(writer.host)},
        {key::KernelFile, Json(kernel ? std::optional(kernel->path) : std::nullopt)},
        {key::KernelSha256, Json(kernel ? kernel->sha256 : std::nullopt)},
        {key::DriverVersion,
         Json(provenance.driverVersion ? std::optional(DriverVersionText(*provenance.driverVersion)) : std::nullopt)},
        {key::NvmlVersion, Json(row.gpu ? row.gpu->nvmlVersion : std::nullopt)},
        {key::RunStarted, Json(row.runStarted)},
        {key::RunEnded, Json(row.runEnded)},
        {key::Job, Json(row.job)},
        {key::ExitStatus, Json(row.exitStatus)},
    });
}

QJsonValue BaselineJson(const FleetRow& row) {
    // The lists of new slow blocks and new blocks with errors are the row's own members, but they
    // mean something only against a baseline, so they are left out together with it.
    if (!row.baseline) return QJsonValue();
    const BaselineRow& baseline = *row.baseline;
    return Fields({
        {key::Node, Text(baseline.node)},
        {key::Median, Json(baseline.median)},
        {key::Errors, Json(baseline.errors)},
        {"new_slow_blocks", Numbers(row.newSlowBlocks)},
        {"new_blocks_with_errors", Numbers(row.newBlocksWithErrors)},
    });
}

QJsonObject RowJson(const FleetRow& row) {
    // Ranks run against the enum: 0 is the gravest and 5, one past the last severity, means no
    // finding. Fault has the value 4 and gives 5 - 1 - 4 = 0; a severity of value 1 gives 3.
    // Taking the minimum over the findings therefore keeps the gravest, whatever their order.
    int rank = SeverityCount;  // ok
    for (const Finding& finding : row.findings)
        rank = std::min(rank, SeverityCount - 1 - static_cast<int>(InfoOf(finding.kind).severity));
    // The status undoes the rank's sum to find the name: rank 0 reads SeverityNames[4], "fault",
    // and rank 3 reads SeverityNames[1], "degraded". Rank 5 has to be tested first, as it would
    // index -1. The findings go in twice, in full and with the number of named blocks limited. The
    // peak share and ECC errors also stand under "gpu_figures", taken from the same members, so
    // the two places agree.
    return Fields({
        {key::Node, Text(row.node)},
        {key::File, Text(row.file)},
        {key::Device, Json(row.device)},
        {key::Name, Json(row.name)},
        {key::Uuid, Json(row.uuid)},
        {key::PciBusId, Json(row.pciBusId)},
        {key::SetupSucceeded, row.setupSucceeded},
        {"summary_only", row.summaryOnly},
        {"not_run", row.notRun},
        {"disappeared", row.disappeared},
        {"status",
         rank == SeverityCount ? QLatin1String("ok") : QLatin1String(SeverityNames[SeverityCount - 1 - rank])},
        {"rank", rank},
        {key::Median, Json(row.gpuFigures.median)},
        {key::Lowest, Json(row.lowest)},
        {key::SlowestBlock, Json(row.slowestBlock)},
        {key::NameMedian, Json(row.nameMedian)},
        {key::MedianPeakShare, Json(row.peakShare)},
        {key::Errors, Json(row.errors)},
        {key::EccErrorsDuringRun, Json(row.eccErrors)},
        {"findings", Texts(FindingTexts(row.findings))},
        {"findings_short", Texts(FindingTexts(row.findings, NamedBlocksOnTerminal))},
        {key::SlowBlocks, Numbers(row.slowBlocks)},
        {key::BlocksWithErrors, Numbers(row.blocksWithErrors)},
        {key::ThrottledBlocks, Numbers(row.gpuFigures.throttledBlocks)},
        {key::BlocksWithEccErrors, Numbers(row.gpuFigures.blocksWithEccErrors)},
        {key::Blocks, Blocks(row.blocks)},
        {key::Gpu, row.gpu ? QJsonValue(GpuJson(row.gpu)) : QJsonValue()},
        {"gpu_figures", GpuFiguresJson(row)},
        {"block_readings", Readings(row.readings)},
        {key::Provenance, ProvenanceJson(row)},
        {key::Baseline, BaselineJson(row)},
    });
}

QJsonObject PageJson(const FleetReport& report, HtmlPageKind kind) {
    QJsonArray rows, skipped;
    // Rows keep the report's order; their rank is only stored, not used for sorting here.
    for (const FleetRow& row : report.rows) rows.append(RowJson(row));
    for (const SkippedFile& file : report.skipped)
        skipped.append(Fields({{"file", Text(file.file)}, {"reason", Text(file.reason)}}));
    const FleetThresholds& thresholds = report.thresholds;
    // A missing baseline file gives null for the whole "baseline" object, so the time it was
    // written appears only beside a file name.
    return Fields({
        {"kind", kind == HtmlPageKind::Fleet ? QLatin1String("fleet") : QLatin1String("run")},
        {"folder", Text(report.folder.string())},
        {key::Provenance, WrittenProvenanceJson()},
        {"thresholds", Fields({{"device", thresholds.device},
                               {"block", thresholds.block},
                               {"peak", thresholds.peak},
                               {"variation", thresholds.variation},
                               {"regression", thresholds.regression}})},
        {key::Rows, rows},
        {"skipped", skipped},
        {"warnings", Texts(report.warnings)},
        {"baseline", report.baselineFile ? QJsonValue(Fields({{"file", Text(*report.baselineFile)},
                                                              {"written", Json(report.baselineWritten)}}))
                                         : QJsonValue()},
    });
}

// The parts of the page around its title and data.
constexpr std::string_view PageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<link rel="icon" href="data:,">
<title>)";

}  // namespace

// Needs JSON as its input: there these three characters can occur only inside strings, where an
// escape is allowed. A folder name holding a closing script tag would otherwise end the element
// early and spill the rest into the page. Going byte by byte is fine for UTF-8, as the bytes of a
// longer character are all above the ASCII range.
std::string ScriptSafeJson(const std::string& json) {
    std::string safe;
    // A lower bound only: each character escaped grows from one byte to six.
    safe.reserve(json.size());
    for (const char c : json) {
        switch (c) {
            case '<':
                safe += "\\u003c";
                break;
            case '>':
                safe += "\\u003e";
                break;
            case '&':
                safe += "\\u0026";
                break;
            default:
                safe += c;
        }
    }
    return safe;
}

std::string FormatFleetHtml(const FleetReport& report, HtmlPageKind kind) {
    // The title is markup, unlike the data, so the folder's name gets HTML escapes here and not
    // the JSON ones.
    const std::string title = (kind == HtmlPageKind::Fleet ? "Veloria fleet report: " : "Veloria run: ") +
                              QString::fromStdString(report.folder.string()).toHtmlEscaped().toStdString();
    // The escaping has to come after serialising: done on the values before it, the backslashes
    // would themselves be escaped and the page would show the escape's text.
    const std::string data =
        ScriptSafeJson(QJsonDocument(PageJson(report, kind)).toJson(QJsonDocument::Compact).toStdString());
    std::string page;
    // The 1024 is room for the head, the title and the tags between the parts. It is an estimate:
    // a longer title costs a reallocation and nothing else.
    page.reserve(data.size() + html_page::Style.size() + html_page::Body.size() + html_page::Script.size() + 1024);
    page.append(PageHead)
        .append(title)
        .append("</title>\n<style>")
        .append(html_page::Style)
        .append("</style>\n</head>\n");
    page.append(html_page::Body);
    // The data element comes before the script, so it is already in the document when the script
    // runs. Its JSON type keeps the browser from running it as code.
    page.append("<script type=\"application/json\" id=\"veloria-data\">").append(data).append("</script>\n");
    // The body and html elements are closed here, after the script, so the Body part must leave
    // them open.
    page.append("<script>").append(html_page::Script).append("</script>\n</body>\n</html>\n");
    return page;
}
