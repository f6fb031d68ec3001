// The nodes a report takes out of service, and why.
#include <algorithm>
#include <map>

#include "fleet_report.h"

// Merges a node's flagged rows into one entry, since a node is drained as a whole. The map sorts
// entries by node name.
std::vector<DrainEntry> DrainList(const FleetReport& report, std::vector<std::string>& warnings) {
    // Kept short, as Slurm shows a reason in one column of sinfo -R.
    constexpr std::size_t LongestReason = 120;
    std::map<std::string, std::string> reasons;
    for (const FleetRow& row : report.rows) {
        // A row without a file counts only when its GPU disappeared.
        if (row.findings.empty() || (row.file.empty() && !row.disappeared)) continue;
        std::vector<std::string> headlines;
        std::string kinds;
        for (const Finding& finding : row.findings) {
            std::string headline = FindingHeadline(finding);
            // Compares headlines, so two findings with the same headline are named once per row.
            if (std::find(headlines.begin(), headlines.end(), headline) != headlines.end()) continue;
            kinds += (kinds.empty() ? "" : ", ") + headline;
            headlines.push_back(std::move(headline));
        }
        std::string& reason = reasons[row.node];
        // The node's first row adds the prefix and later rows join with "; ", as in "device 0 A,
        // B; device 3 A" after it.
        reason += (reason.empty() ? "veloria: " : "; ") +
                  (row.device ? "device " + std::to_string(*row.device) + " " : std::string()) + kinds;
    }
    std::vector<DrainEntry> entries;
    for (auto& [node, reason] : reasons) {
        // all_of is true for an empty range, so the empty name needs its own test.
        const bool plain = !node.empty() && std::all_of(node.begin(), node.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == '_';
        });
        std::string upper = node;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
        // Slurm reads ALL as every node, so a node of that name, in any case, must not become an
        // entry.
        if (!plain || upper == "ALL") {
            warnings.push_back("node \"" + node + "\" is not drained: not a plain host name");
            continue;
        }
        // Printable text without quotes, which the operator's command line
        // puts in quotes of its own.
        for (char& c : reason) {
            if (c < ' ' || c > '~' || c == '"' || c == '\\' || c == '\'') c = ' ';
        }
        // 117 characters and three dots make exactly 120. The text is plain ASCII by now, so the
        // cut splits no character.
        if (reason.size() > LongestReason) reason = reason.substr(0, LongestReason - 3) + "...";
        entries.push_back({node, reason});
    }
    return entries;
}

// A plain name holds no space, so the first space on a line ends the node.
std::string FormatDrainList(const std::vector<DrainEntry>& entries) {
    std::string text;
    for (const DrainEntry& entry : entries) text += entry.node + " " + entry.reason + "\n";
    return text;
}
