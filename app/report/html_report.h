// The fleet report, or one run's devices, as one page for a browser: its
// styles, script and data inside it, nothing loaded from anywhere, so that
// it reads the same opened from a file.
#pragma once

#include <string>

#include "fleet_report.h"

// What the page shows, in its title and heading.
enum class HtmlPageKind { Fleet, Run };

// The page: a summary of the fleet, a table of its rows that sorts by any
// column and filters to the flagged ones, and for the row chosen its
// findings, a chart of its blocks, its slowest blocks, what its GPU told and
// where its result came from. Every name and text of the results reaches
// the page as data, shown as text and never read as markup.
std::string FormatFleetHtml(const FleetReport& report, HtmlPageKind kind);

// The text of a JSON document made safe inside a <script> element: every
// '<', '>' and '&' written as a \u escape, which JSON reads as the same
// character.
std::string ScriptSafeJson(const std::string& json);
