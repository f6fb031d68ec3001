// The fleet report against an earlier one: each GPU, by UUID, against its
// row in that report's fleet.json.
#include <QJsonArray>
#include <algorithm>
#include <map>

#include "fleet_parts.h"
#include "report_command.h"
#include "result_keys.h"
#include "result_reading.h"

namespace fs = std::filesystem;

namespace {

// The blocks of the first list that the second does not hold.
std::vector<int> NotIn(const std::vector<int>& blocks, const std::vector<int>& earlier) {
    std::vector<int> added;
    for (int block : blocks) {
        if (std::find(earlier.begin(), earlier.end(), block) == earlier.end()) added.push_back(block);
    }
    return added;
}

// A row of an earlier report; false when it is not what a report writes.
bool ReadBaselineRow(const QJsonObject& json, BaselineRow& row, std::optional<std::string>& uuid) {
    std::optional<std::string> node;
    const bool read = ReadText(json, key::Node, node) && node && ReadText(json, key::Uuid, uuid) &&
                      ReadInteger(json, key::Device, row.device) && ReadText(json, key::Name, row.name) &&
                      ReadNumber(json, key::Median, row.median) && ReadInteger(json, key::Errors, row.errors) &&
                      ReadBlockList(json, key::SlowBlocks, row.slowBlocks) &&
                      ReadBlockList(json, key::BlocksWithErrors, row.blocksWithErrors);
    if (read) row.node = *node;
    return read;
}

// The earlier report's rows with a UUID, in order, and when it was written;
// the reason when it is not a report.
std::string ReadBaseline(const fs::path& baseline, std::vector<std::pair<std::string, BaselineRow>>& earlier,
                         std::optional<std::string>& written) {
    const JsonFile file = ReadJsonObject(baseline);
    std::string reason = file.reason.empty() ? VersionProblem(file.object) : file.reason;
    const QJsonValue rows = file.object.value(QLatin1String(key::Rows));
    if (reason.empty() && !rows.isArray())
        reason = "is not a report's " + std::string(FleetJsonFileName) + ": no " + Quoted(key::Rows);
    const QJsonArray list = rows.toArray();
    for (qsizetype i = 0; reason.empty() && i < list.size(); ++i) {
        BaselineRow row;
        std::optional<std::string> uuid;
        if (!list[i].isObject() || !ReadBaselineRow(list[i].toObject(), row, uuid)) {
            reason = "is not a report's " + std::string(FleetJsonFileName) + ": row " + std::to_string(i + 1) +
                     " is not what a report writes";
        } else if (uuid && !uuid->empty()) {
            earlier.emplace_back(*uuid, row);
        }
    }
    const QJsonValue provenance = file.object.value(QLatin1String(key::Provenance));
    if (reason.empty() && provenance.isObject()) ReadText(provenance.toObject(), key::Written, written);
    return reason;
}

// A GPU against its earlier row: a median below the regression threshold
// of the earlier one, and blocks slow or with errors now that were not then.
void CompareRow(FleetRow& row, const BaselineRow& before, double regression) {
    row.baseline = before;
    const std::optional<double>& median = row.gpuFigures.median;
    if (median && before.median && *before.median > 0 && *median < regression * *before.median) {
        AddFinding(row, Finding(FindingKind::Regressed)
                            .With(&Finding::ratio, *median / *before.median)
                            .With(&Finding::reference, *before.median));
    }
    row.newSlowBlocks = NotIn(row.slowBlocks, before.slowBlocks);
    row.newBlocksWithErrors = NotIn(row.blocksWithErrors, before.blocksWithErrors);
    if (!row.newSlowBlocks.empty()) AddFinding(row, Finding(FindingKind::NewSlowBlocks, row.newSlowBlocks));
}

// A GPU only in the baseline, as a flagged row of its earlier figures.
FleetRow DisappearedRow(const std::string& uuid, const BaselineRow& before) {
    FleetRow row;
    row.node = before.node;
    row.device = before.device;
    row.name = before.name;
    row.uuid = uuid;
    row.baseline = before;
    row.disappeared = true;
    AddFinding(row, Finding(FindingKind::Disappeared).With(&Finding::node, before.node));
    return row;
}

}  // namespace

bool CompareWithBaseline(FleetReport& report, const fs::path& baseline, std::string& error) {
    std::vector<std::pair<std::string, BaselineRow>> earlier;
    std::optional<std::string> written;
    if (const std::string reason = ReadBaseline(baseline, earlier, written); !reason.empty()) {
        error = "the baseline " + baseline.string() + " " + reason;
        return false;
    }
    report.baselineFile = baseline.string();
    report.baselineWritten = written;

    // A GPU is its UUID; where a UUID stands on several nodes (results of
    // devices that do not tell themselves apart), its node too.
    std::map<std::string, int> rowsOfUuid;
    for (const auto& [uuid, row] : earlier) ++rowsOfUuid[uuid];
    std::vector<bool> matched(earlier.size(), false);
    for (FleetRow& row : report.rows) {
        if (row.file.empty() || !row.uuid) continue;
        const auto found = std::find_if(earlier.begin(), earlier.end(), [&](const auto& entry) {
            return entry.first == *row.uuid && (rowsOfUuid[entry.first] == 1 || entry.second.node == row.node);
        });
        if (found == earlier.end()) continue;
        matched[static_cast<std::size_t>(found - earlier.begin())] = true;
        CompareRow(row, found->second, report.thresholds.regression);
    }
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (!matched[i]) report.rows.push_back(DisappearedRow(earlier[i].first, earlier[i].second));
    }
    SortRows(report.rows);
    return true;
}
