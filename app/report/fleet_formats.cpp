// The fleet report written: a table for a terminal, CSV and fleet.json.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "fleet_report.h"
#include "record_values.h"
#include "result_files.h"
#include "result_keys.h"
#include "safe_text.h"

namespace {

// A relative change, signed: "-20%", "+3%", "0%".
std::string Change(double fraction) {
    // Rounds to a whole number before the sign is chosen, so -0.004 gives "0%" and not "-0%",
    // while 0.034 gives "+3%". The minus sign comes from to_string.
    const long percent = std::lround(fraction * 100);
    return (percent > 0 ? "+" : "") + std::to_string(percent) + "%";
}

// For shares rather than changes, so no plus sign is added: 0.876 gives "88%".
std::string Percent(double fraction) { return std::to_string(std::lround(fraction * 100)) + "%"; }

// Today's median against the baseline's, as a fraction: -0.2 for 20% lower.
std::optional<double> MedianChange(const FleetRow& row) {
    // No change is given when either median is missing or the earlier one is not above zero, which
    // also keeps the division below valid. Medians of 80 now and 100 before give 80 / 100 - 1 =
    // -0.2.
    if (!row.gpuFigures.median || !row.baseline || !row.baseline->median || *row.baseline->median <= 0)
        return std::nullopt;
    return *row.gpuFigures.median / *row.baseline->median - 1;
}

// The table keeps the dash for a missing text, while the CSV passes an empty string to leave the
// field blank.
std::string Text(const std::optional<std::string>& text, const char* missing = "-") { return text ? *text : missing; }

// Decimal gigabytes, 1e9 bytes each: 1234567890 becomes "1.23". A missing value is a dash, which
// tells it apart from a measured "0.00".
std::string GigabytesPerSecond(const std::optional<double>& bytesPerSecond) {
    if (!bytesPerSecond) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", *bytesPerSecond / 1e9);
    return text;
}

// The findings in words, each block list naming at most `named` blocks.
std::string Flags(const FleetRow& row, const char* separator, std::size_t named = AllBlocks) {
    // The separator goes in front of each flag but the first. The table passes a limit on named
    // blocks to keep its lines short; the CSV takes the default.
    std::string text;
    for (const std::string& flag : FindingTexts(row.findings, named)) text += (text.empty() ? "" : separator) + flag;
    return text;
}

std::string CsvField(const std::string& text) {
    // Quotes are added just where a comma, a quote or a line break would otherwise split the field
    // or the record.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    // A quote inside a quoted field is doubled, so a"b is written as "a""b".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Keeps the order of the numbers. An empty list is written as [], not null.
QJsonArray JsonList(const std::vector<int>& numbers) {
    QJsonArray list;
    for (int number : numbers) list.append(number);
    return list;
}

// The GPU's row in the baseline; null where none was given or it is new.
QJsonValue BaselineJson(const FleetRow& row) {
    // A default QJsonValue is null, not undefined, so the row keeps its baseline key; Qt would
    // drop a key whose value is undefined.
    if (!row.baseline) return QJsonValue();
    const BaselineRow& before = *row.baseline;
    return QJsonObject{
        {key::Node, QString::fromStdString(before.node)},
        {key::Device, Json(before.device)},
        {key::Median, Json(before.median)},
        {key::Errors, Json(before.errors)},
        {key::SlowBlocks, JsonList(before.slowBlocks)},
        {key::BlocksWithErrors, JsonList(before.blocksWithErrors)},
    };
}

// Spaces keep a block list within one CSV field without quotes: blocks 3 and 7 become "3 7", and
// no blocks an empty field.
std::string Spaced(const std::vector<int>& numbers) {
    std::string text;
    for (int number : numbers) text += (text.empty() ? "" : " ") + std::to_string(number);
    return text;
}

// The table's column titles; with a baseline, its median and the change
// after the lowest.
std::vector<std::string> TableHeader(bool baseline) {
    std::vector<std::string> header = {"NODE",   "DEVICE", "NAME",      "UUID", "MEDIAN GB/s", "LOWEST GB/s", "SLOWEST",
                                       "ERRORS", "PEAK",   "THROTTLED", "ECC",  "SET-UP",      "FLAGS"};
    // Index 5 lies between "MEDIAN GB/s" and "LOWEST GB/s". TableCells inserts its two cells at
    // the same index, and the two must change together.
    if (baseline) header.insert(header.begin() + 5, {"EARLIER GB/s", "CHANGE"});
    return header;
}

// A row's cells, block lists cut short for a terminal.
std::vector<std::string> TableCells(const FleetRow& row, bool baseline) {
    // A row read from no result file, such as a GPU found only in the baseline, has no set-up
    // outcome and shows a dash for it.
    const bool device = !row.file.empty();
    const GpuFigures& gpu = row.gpuFigures;
    // The cells follow the order of TableHeader's titles, one for one. A column added here needs
    // its title at the same place there.
    std::vector<std::string> cells = {
        row.node,
        row.device ? std::to_string(*row.device) : "-",
        Text(row.name),
        Text(row.uuid),
        GigabytesPerSecond(gpu.median),
        GigabytesPerSecond(row.lowest),
        row.slowestBlock ? std::to_string(*row.slowestBlock) : "-",
        row.errors ? std::to_string(*row.errors) : "-",
        row.peakShare ? Percent(*row.peakShare) : "-",
        gpu.throttledBlocks.empty() ? "-" : BlockList(gpu.throttledBlocks, NamedBlocksOnTerminal),
        row.eccErrors ? std::to_string(*row.eccErrors) : "-",
        !device              ? "-"
        : row.notRun         ? "not run"
        : row.setupSucceeded ? "ok"
                             : "failed",
        row.findings.empty() ? "-" : Flags(row, "; ", NamedBlocksOnTerminal),
    };
    // Today's median beside the same GPU's in the baseline.
    if (baseline) {
        const auto& before = row.baseline;
        // Held to the same conditions as MedianChange: both medians present and the earlier one
        // above zero. Otherwise the cell is a dash.
        const std::string change = before && before->median && *before->median > 0 && gpu.median
                                       ? Change(*gpu.median / *before->median - 1)
                                       : "-";
        // A disappeared row also carries a baseline, so it is tested first; otherwise its earlier
        // median would be shown instead of "gone". A row without a baseline is "new".
        cells.insert(cells.begin() + 5, {row.disappeared ? "gone"
                                         : !before       ? "new"
                                                         : GigabytesPerSecond(before->median),
                                         change});
    }
    return cells;
}

// Each line's cells in columns two spaces apart, as wide as their widest.
std::string AlignedColumns(const std::vector<std::vector<std::string>>& cells) {
    // Takes the column count from the first line, so there must be at least one line and none may
    // have more cells than the first. FormatFleetTable meets this by putting the header first.
    std::vector<std::size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    std::string table;
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            // Pads to the column's width plus two: a cell of 2 in a column of 6 gets 6 spaces. The
            // last cell gets none, so no line ends in padding.
            if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
        }
        table += text + "\n";
    }
    return table;
}

// The files skipped, the warnings, and how many rows are flagged.
std::string TableFooter(const FleetReport& report) {
    // Skipped files and warnings come before the count, so the summary is the last line on the
    // terminal.
    std::string footer;
    for (const SkippedFile& file : report.skipped) footer += "Skipped " + file.file + ": it " + file.reason + "\n";
    for (const std::string& warning : report.warnings) footer += "Warning: " + warning + "\n";
    const auto flagged = std::count_if(report.rows.begin(), report.rows.end(),
                                       [](const FleetRow& row) { return !row.findings.empty(); });
    // The report's own Flagged() chooses the wording, not the count of flagged rows above, which
    // just fills in the number.
    footer += report.Flagged() ? std::to_string(flagged) + " of " + std::to_string(report.rows.size()) +
                                     " rows flagged, " + std::to_string(report.skipped.size()) + " files skipped\n"
                               : "No device flagged\n";
    return footer;
}

// Texts as a JSON list.
QJsonArray TextList(const std::vector<std::string>& texts) {
    QJsonArray list;
    for (const std::string& text : texts) list.append(QString::fromStdString(text));
    return list;
}

// A row with its figures, its flags in words and its chart (null for none).
QJsonObject RowJson(const FleetRow& row, const QJsonValue& chart) {
    const GpuFigures& gpu = row.gpuFigures;
    // A block can be listed without a bandwidth, so the measured blocks are counted apart from the
    // listed ones. Their difference tells a reader how many were not measured.
    const auto measured = std::count_if(row.blocks.begin(), row.blocks.end(),
                                        [](const FleetBlock& block) { return block.bandwidth.has_value(); });
    // Each row has the same keys whatever is known of it. The set-up result is null, not false,
    // for a row without a file or a device that was not run, so false is left to mean a failed
    // set-up.
    return QJsonObject{
        {key::Node, QString::fromStdString(row.node)},
        {key::Job, Json(row.job)},
        {key::File, row.file.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(row.file))},
        {key::Device, Json(row.device)},
        {key::Name, Json(row.name)},
        {key::Uuid, Json(row.uuid)},
        {key::PciBusId, Json(row.pciBusId)},
        {key::SetupSucceeded, row.file.empty() || row.notRun ? QJsonValue() : QJsonValue(row.setupSucceeded)},
        {key::MemoryBlocks, static_cast<qint64>(row.blocks.size())},
        {key::MeasuredBlocks, static_cast<qint64>(measured)},
        {key::Median, Json(gpu.median)},
        {key::Lowest, Json(row.lowest)},
        {key::SlowestBlock, Json(row.slowestBlock)},
        {key::NameMedian, Json(row.nameMedian)},
        {key::Errors, Json(row.errors)},
        {key::BlocksWithErrors, JsonList(row.blocksWithErrors)},
        {key::SlowBlocks, JsonList(row.slowBlocks)},
        {key::PeakBandwidth, Json(gpu.peakBandwidth)},
        {key::MedianPeakShare, Json(row.peakShare)},
        {key::EccErrorsDuringRun, Json(row.eccErrors)},
        {key::ThrottledBlocks, JsonList(gpu.throttledBlocks)},
        {key::BlocksWithEccErrors, JsonList(gpu.blocksWithEccErrors)},
        {key::EccCorrected, Json(gpu.eccCorrected)},
        {key::EccUncorrected, Json(gpu.eccUncorrected)},
        {key::RowRemappingPending, Json(gpu.rowRemappingPending)},
        {key::RowRemappingFailed, Json(gpu.rowRemappingFailed)},
        {key::Baseline, BaselineJson(row)},
        {"median_change", Json(MedianChange(row))},
        {"new_slow_blocks", JsonList(row.newSlowBlocks)},
        {"new_blocks_with_errors", JsonList(row.newBlocksWithErrors)},
        {"disappeared", row.disappeared},
        {key::Flags, TextList(FindingTexts(row.findings))},
        {key::Flagged, !row.findings.empty()},
        {"chart", chart},
    };
}

// Stored with the rows so that a reader can tell which limits their flags came from. The
// regression value is a fraction of the earlier median: at 0.9, a median below 90% of it is
// flagged.
QJsonObject ThresholdsJson(const FleetThresholds& thresholds) {
    return {{"device", thresholds.device},
            {"block", thresholds.block},
            {"peak", thresholds.peak},
            {"variation", thresholds.variation},
            {"regression", thresholds.regression}};
}

QJsonArray SkippedJson(const std::vector<SkippedFile>& files) {
    QJsonArray skipped;
    for (const SkippedFile& file : files) {
        skipped.append(
            QJsonObject{{"file", QString::fromStdString(file.file)}, {"reason", QString::fromStdString(file.reason)}});
    }
    return skipped;
}

}  // namespace

std::string FormatFleetTable(const FleetReport& report) {
    // The header and the rows are given the same baseline condition, so both gain the two extra
    // columns or neither does.
    std::vector<std::vector<std::string>> cells = {TableHeader(report.baselineFile.has_value())};
    for (const FleetRow& row : report.rows) {
        // Names come from files and folders: none may move the cursor.
        std::vector<std::string> line = TableCells(row, report.baselineFile.has_value());
        // Cleaned before AlignedColumns measures the cells, since cleaning may change a text's
        // length and the columns would no longer line up.
        for (std::string& cell : line) cell = TerminalText(cell);
        cells.push_back(std::move(line));
    }
    // The footer is already split into lines, so it goes through the function for whole lines and
    // stays out of the column widths.
    return AlignedColumns(cells) + TerminalLines(TableFooter(report));
}

std::string FormatFleetCsv(const FleetReport& report) {
    // These titles and the fields below pair up by position, and nothing checks that they agree. A
    // new column must go in at the same place in both.
    std::string csv =
        "node,job,device,name,uuid,pci_bus_id,setup_succeeded,median_bandwidth_bytes_per_second,"
        "lowest_bandwidth_bytes_per_second,slowest_block,name_median_bandwidth_bytes_per_second,errors,"
        "blocks_with_errors,slow_blocks,peak_bandwidth_bytes_per_second,median_peak_share,throttled_blocks,"
        "ecc_errors_during_run,blocks_with_ecc_errors,row_remapping_pending,row_remapping_failed,flags,file,"
        "baseline_median_bandwidth_bytes_per_second,median_change,new_slow_blocks,new_blocks_with_errors\n";
    for (const FleetRow& row : report.rows) {
        // Texts that a spreadsheet would run as formulas are neutralised;
        // numbers are left as they are.
        const std::vector<std::string> fields = {
            CsvTextCell(row.node),
            CsvTextCell(Text(row.job, "")),
            CsvCell(row.device),
            CsvTextCell(Text(row.name, "")),
            CsvTextCell(Text(row.uuid, "")),
            CsvTextCell(Text(row.pciBusId, "")),
            row.file.empty() || row.notRun ? ""
            : row.setupSucceeded           ? "true"
                                           : "false",
            CsvCell(row.gpuFigures.median),
            CsvCell(row.lowest),
            CsvCell(row.slowestBlock),
            CsvCell(row.nameMedian),
            CsvCell(row.errors),
            Spaced(row.blocksWithErrors),
            Spaced(row.slowBlocks),
            CsvCell(row.gpuFigures.peakBandwidth),
            CsvCell(row.peakShare),
            Spaced(row.gpuFigures.throttledBlocks),
            CsvCell(row.eccErrors),
            Spaced(row.gpuFigures.blocksWithEccErrors),
            CsvCell(row.gpuFigures.rowRemappingPending),
            CsvCell(row.gpuFigures.rowRemappingFailed),
            CsvTextCell(Flags(row, "; ")),
            CsvTextCell(row.file),
            CsvCell(row.baseline ? row.baseline->median : std::nullopt),
            CsvCell(MedianChange(row)),
            Spaced(row.newSlowBlocks),
            Spaced(row.newBlocksWithErrors),
        };
        // Quoting comes last, over the finished cell, so it also covers characters that the
        // earlier steps put there, such as a comma within the flags.
        for (std::size_t i = 0; i < fields.size(); ++i) csv += (i ? "," : "") + CsvField(fields[i]);
        csv += "\n";
    }
    return csv;
}

std::string FormatFleetJson(const FleetReport& report) {
    // The charts the report draws beside this file, and the one of each row.
    QJsonArray charts;
    // Keyed by the row's address. This works because the groups point into report.rows and the
    // loop below takes its rows by reference; a copied row would not be found.
    std::map<const FleetRow*, std::string> chartOfRow;
    // SaveFleetCharts takes its file names from the same function, so for an unchanged report the
    // names written here match the files it saves. Nothing is drawn here.
    for (const NameGroup& group : GroupByName(report)) {
        for (const FleetRow* row : group.rows) chartOfRow[row] = group.chartFile;
        charts.append(QJsonObject{{"name", QString::fromStdString(group.name)},
                                  {"file", QString::fromStdString(group.chartFile)}});
    }
    QJsonArray rows;
    for (const FleetRow& row : report.rows) {
        // A row without a name or a median belongs to no group and gets a null chart.
        const auto chart = chartOfRow.find(&row);
        rows.append(
            RowJson(row, chart == chartOfRow.end() ? QJsonValue() : QJsonValue(QString::fromStdString(chart->second))));
    }
    // Without a baseline the key is still written, with null, so a reader can tell that none was
    // given.
    const QJsonObject json{
        {key::SchemaVersion, QLatin1String(ResultSchemaVersion)},
        {key::Provenance, WrittenProvenanceJson()},
        {"folder", QString::fromStdString(report.folder.string())},
        {"thresholds", ThresholdsJson(report.thresholds)},
        {key::Rows, rows},
        {key::Baseline, report.baselineFile
                            ? QJsonValue(QJsonObject{{key::File, QString::fromStdString(*report.baselineFile)},
                                                     {key::Written, Json(report.baselineWritten)}})
                            : QJsonValue()},
        {"skipped_files", SkippedJson(report.skipped)},
        {"warnings", TextList(report.warnings)},
        {"charts", charts},
        {key::Flagged, report.Flagged()},
    };
    return JsonFileText(json);
}

// The groups hold pointers into report.rows, so they are valid only while the report lives and its
// rows are not added to, removed or sorted.
std::vector<NameGroup> GroupByName(const FleetReport& report) {
    std::map<std::string, NameGroup> groups;
    for (const FleetRow& row : report.rows) {
        // A disappeared GPU has a name but no median of its own, just the one in its baseline, so
        // it is left out of the charts.
        if (!row.name || !row.gpuFigures.median) continue;
        NameGroup& group = groups[*row.name];
        group.name = *row.name;
        group.rows.push_back(&row);
    }
    std::vector<NameGroup> list;
    std::set<std::string> taken;
    // The map gives the names in sorted order, so the numbers added to clashing file names do not
    // depend on the order of the rows.
    for (auto& [name, group] : groups) {
        const std::string base = "fleet-" + FileNamePart(name);
        std::string file = base;
        // Different names can give the same file name. "A B" and "A_B" both become "fleet-A_B":
        // the first keeps it and the second gets "fleet-A_B-2". Each candidate is checked against
        // the names taken, so a device really called "A_B-2" clashes with neither.
        for (int n = 2; !taken.insert(file).second; ++n) file = base + "-" + std::to_string(n);
        group.chartFile = file + ".png";
        list.push_back(std::move(group));
    }
    return list;
}

// Works byte by byte, so a character of several bytes in UTF-8 becomes as many underscores. "A
// 100/B" gives "A_100_B", which holds no path separator and stays within the folder.
std::string FileNamePart(const std::string& name) {
    std::string part;
    for (char c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        part += kept ? c : '_';
    }
    // Never a hidden file, nor "." or "..".
    if (part.empty() || part.front() == '.') part.insert(part.begin(), '_');
    return part;
}
