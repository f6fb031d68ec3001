/*
 * Turns a report's rows and an exit status into the closing lines of a run. The status comes from
 * the caller and is only looked up in a table, never worked out from the findings here, so
 * headline and findings agree only if the caller passes a matching pair.
 */
#include "verdict.h"

#include <iterator>

#include "run_constants.h"

namespace {

struct StatusMeaning {
    int status;
    const char* meaning;
};

constexpr StatusMeaning StatusMeanings[] = {
    {ExitSuccess, "passed"},
    {ExitFailure, "failed"},
    {ExitUsage, "wrong command line"},
    {ExitMemoryErrors, "memory errors"},
    {ExitIncompleteCoverage, "incomplete coverage"},
    {ExitInterrupted, "stopped by SIGINT"},
    {ExitTerminated, "stopped by SIGTERM or SIGHUP"},
};

}  // namespace

std::string ExitStatusMeaning(int status) {
    for (const StatusMeaning& row : StatusMeanings)
        if (row.status == status) return row.meaning;
    // Any status outside the table ends here.
    return "unknown";
}

std::vector<std::string> VerdictLines(const FleetReport& report, int status, bool namesDevices) {
    std::vector<std::string> lines{"Verdict: " + ExitStatusMeaning(status) + " (exit status " + std::to_string(status) +
                                   ")"};
    // Tells whether a row had findings. The closing "no findings" also needs a status of
    // ExitSuccess and a run that does not name devices, as named devices get that line row by row.
    bool any = false;
    for (const FleetRow& row : report.rows) {
        const std::string device =
            namesDevices && row.device ? "device " + std::to_string(*row.device) + ": " : std::string();
        if (row.findings.empty()) {
            if (namesDevices && row.device) lines.push_back("  " + device + "no findings");
            continue;
        }
        any = true;
        for (const std::string& text : FindingTexts(row.findings, NamedBlocksOnTerminal))
            lines.push_back("  " + device + text);
    }
    // A failure without findings was said on standard error as it came.
    if (!any && !namesDevices && status == ExitSuccess) lines.push_back("  no findings");
    return lines;
}
