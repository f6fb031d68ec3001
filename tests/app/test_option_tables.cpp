// Each command's one table of options against what is made from it and
// written about it: the help, the messages for wrong values, and the option
// tables of the documentation.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"
#include "command_line.h"
#include "node_record.h"
#include "report_command.h"
#include "run_constants.h"
#include "size_text.h"
#include "status_command.h"

namespace {

namespace fs = std::filesystem;

// An option as a table row shows it: its name and its value's placeholder
// (empty for a switch).
using DocumentedOption = std::pair<std::string, std::string>;

// A row of the checks below. It holds the rows by reference, so the option table behind them has
// to outlive the Command.
struct Command {
    // The same text has to open the command's help, as "Usage: <name> [options]".
    const char* name;  // as the documentation's marker names it
    const std::vector<OptionRow>& rows;
    std::string help;
};

std::vector<Command> Commands() {
    return {
        {"veloria", CommandLineOptions().Rows(), HelpText("veloria")},
        {"veloria report", ReportOptions().Rows(), ReportHelpText("veloria")},
        {"veloria node-record", NodeRecordOptions().Rows(), NodeRecordHelpText("veloria")},
        {"veloria status", StatusOptions().Rows(), StatusHelpText("veloria")},
    };
}

// Sorted by name and then by value, because the documentation may list the options in another
// order. A switch's null valueName becomes "", which is also what the search below stores when a
// cell shows no value.
std::vector<DocumentedOption> TableOptions(const std::vector<OptionRow>& rows) {
    std::vector<DocumentedOption> options;
    for (const OptionRow& row : rows) options.emplace_back(row.name, row.valueName != nullptr ? row.valueName : "");
    std::sort(options.begin(), options.end());
    return options;
}

// A command marked twice leaves two places and the options of both tables pooled, so the places
// have to be checked before the options mean anything.
struct FoundTable {
    std::vector<std::string> places;  // a file for each marker found
    std::vector<DocumentedOption> options;
};

// The Markdown table after the line "<!-- options: <command> -->": the option
// in each row's first cell, as "`--name <value>`" (a "\|" in it is a "|").
FoundTable FindOptionTable(const fs::path& root, const std::string& command) {
    const std::string marker = "<!-- options: " + command + " -->";
    // Not anchored, so the backticks and spaces around an option don't matter and the first long
    // name in the cell is the one taken. "`--exit-status <status>`" gives "exit-status" and
    // "status"; "`--help`, `-h`" gives "help" and an empty value.
    const QRegularExpression option(QStringLiteral("--([a-z0-9-]+)(?: <([^>]*)>)?"));
    FoundTable found;
    for (const fs::path& file : app_test::DocumentationFiles(root)) {
        std::ifstream in(file);
        // Reset for each file, so a table at the end of one file can't run on into the next.
        bool inTable = false;
        int rowsSeen = 0;
        for (std::string line; std::getline(in, line);) {
            // The whole line has to be the marker: indented, or with a space after it, it is not
            // found.
            if (line == marker) {
                found.places.push_back(file.filename().string());
                inTable = true;
                rowsSeen = 0;
                continue;
            }
            if (!inTable) continue;
            // Blank lines are passed over between the marker and the heading. Once a row has been
            // seen, a blank line ends the table through the check below.
            if (line.empty() && rowsSeen == 0) continue;
            // True when the line does not start with "|". Other text between the marker and the
            // table therefore ends the search before any row is read.
            if (line.rfind('|', 0) != 0) {
                inTable = false;
                continue;
            }
            // The heading and the line under it name no option.
            if (++rowsSeen <= 2) continue;
            // The second argument is a length, not an end: with " |" found at 10, characters 1 to
            // 10 are kept, the trailing space included. An escaped "\|" doesn't end the cell, as
            // its bar follows a backslash and not a space.
            QString cell = QString::fromStdString(line.substr(1, line.find(" |", 1)));
            // Only after the cut, or a value written "a \| b" would end at its own bar.
            cell.replace(QStringLiteral("\\|"), QStringLiteral("|"));
            const QRegularExpressionMatch match = option.match(cell);
            // A row in which no option is found is kept as a pair of empty strings, so it shows up
            // as a difference instead of vanishing.
            found.options.emplace_back(match.captured(1).toStdString(), match.captured(2).toStdString());
        }
    }
    std::sort(found.options.begin(), found.options.end());
    return found;
}

// The documentation's table of each command lists exactly the options of
// the command's own table, each with its value's placeholder.
TEST(OptionTables, TheDocumentationListsExactlyEachCommandsOptions) {
    for (const Command& command : Commands()) {
        SCOPED_TRACE(command.name);
        const FoundTable found = FindOptionTable(VELORIA_SOURCE_DIR, command.name);
        ASSERT_EQ(found.places.size(), 1u)
            << "one table marked \"<!-- options: " << command.name << " -->\" in README.md or docs/*.md, not "
            << ::testing::PrintToString(found.places);
        // Sorted lists compared whole: order is free, but a missing, extra or repeated option
        // fails, as does another placeholder.
        EXPECT_EQ(found.options, TableOptions(command.rows));
    }
}

// A table moved from the README into docs/ is found there.
TEST(OptionTables, ATableIsFoundInTheDocsFolderToo) {
    app_test::ScratchDirectory scratch;
    fs::create_directories(scratch.Path() / "docs");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the search reads it.
    std::ofstream(scratch.Path() / "README.md") << "# Veloria\n\nSee docs/options.md.\n";
    // Holds a blank line after the marker, a row with a short name, and a second table after other
    // text whose option must not be picked up.
    std::ofstream(scratch.Path() / "docs" / "options.md")
        << "## Node records\n\n<!-- options: veloria node-record -->\n\n| Option | Meaning |\n|---|---|\n"
           "| `--exit-status <status>` | the run's status |\n| `--help`, `-h` | the help |\n\nAfter.\n"
           "| `--not-an-option` | a table further on |\n";
    const FoundTable found = FindOptionTable(scratch.Path(), "veloria node-record");
    EXPECT_EQ(found.places, std::vector<std::string>{"options.md"});
    EXPECT_EQ(found.options, TableOptions(NodeRecordOptions().Rows()));
}

// The help of each command names every option of its table with its value,
// its default and what it takes.
TEST(OptionTables, EachHelpTellsEveryOptionWithItsValueAndDefault) {
    // Wrapping aside.
    const auto flat = [](const std::string& text) { return QString::fromStdString(text).simplified().toStdString(); };
    for (const Command& command : Commands()) {
        SCOPED_TRACE(command.name);
        const std::string help = flat(command.help);
        EXPECT_EQ(help.rfind("Usage: " + std::string(command.name) + " [options]", 0), 0u) << help.substr(0, 80);
        for (const OptionRow& row : command.rows) {
            // Built up as the help prints it: long name, then short name, then value.
            std::string name = std::string("--") + row.name;
            if (row.shortName != nullptr) name += std::string(", -") + row.shortName;
            if (row.valueName != nullptr) name += std::string(" <") + row.valueName + ">";
            // The space on either side makes the entry match whole: "--prometheus-blocks" can't
            // stand in for "--prometheus".
            EXPECT_NE(help.find(" " + name + " "), std::string::npos) << name;
            if (!row.defaultText.empty()) {
                EXPECT_NE(help.find("Default: " + flat(row.defaultText) + "."), std::string::npos) << name;
            }
        }
    }
    // The limits come with the value, from the table.
    const std::string help = flat(HelpText("veloria"));
    for (const char* text :
         {"--rounds <n> kernel launches per block; all but the last warm up, the last is "
          "measured. A whole number from 1 to 2147483647. Default: 2.",
          "A number of seconds greater than 0 and up to 1000000000, for example 0.5 or 30. Default: 20 "
          "times a launch's expected time, and at least 30 seconds.",
          "A time greater than 0 and up to 366 days, for example 30m, 2h, 1h30m or 90 (seconds).",
          "A whole number from 16 bytes per second (one 16-byte element per second) to "
          "9223372036854775807.",
          "--output, --html, --prometheus, --prometheus-blocks and --quiet are for --headless."}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    EXPECT_NE(flat(ReportHelpText("veloria")).find("A fraction from 0 to 1. Default: 0.95."), std::string::npos);
    EXPECT_NE(flat(NodeRecordHelpText("veloria")).find("A status from 0 to 255."), std::string::npos);
}

// The node record's command line: what is wrong is named, with exit status 2.
TEST(OptionTables, WrongNodeRecordCommandLinesExitWithTwo) {
    app_test::ScratchDirectory scratch;
    const std::string folder = scratch.Path().string();
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{}, "give one folder"},
        {{folder, folder}, "give one folder"},
        {{"--exit-status", "256", folder}, "--exit-status takes a status from 0 to 255, not \"256\""},
        {{"--exit-status=x", folder}, "--exit-status takes a status from 0 to 255, not \"x\""},
        {{"--exit-status", "-1", folder}, "--exit-status takes a status from 0 to 255, not \"-1\""},
        {{"--exit-status"}, "Missing value after '--exit-status'."},
        {{"--frobnicate", folder}, "Unknown option 'frobnicate'."},
    };
    for (const auto& c : cases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        EXPECT_EQ(RunNodeRecord(c.arguments, "veloria", out, err), ExitUsage) << c.message;
        // The stream stands at the end of what was written, and C requires a repositioning between
        // writing to a stream and reading from it.
        std::rewind(err);
        std::string said;
        // An int, so that EOF stays distinct from every byte value.
        for (int ch; (ch = std::fgetc(err)) != EOF;) said += static_cast<char>(ch);
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(said, "veloria node-record: " + std::string(c.message) + "\nTry 'veloria node-record --help'.\n");
        // The refusal has to come before anything is written, even where a usable folder was
        // given.
        EXPECT_FALSE(fs::exists(scratch.Path() / NodeRecordFileName));
    }
}

}  // namespace

// A block size as people write it; the limits are the bytes', whatever the unit.
TEST(OptionTables, BlockSizesTakeUnits) {
    // K, M and G, alone or with "iB", count in 1024s, while "kB" and "MB" count in 1000s: 1536K is
    // 1536 * 1024 = 1572864, and 64kB is 64000. 2G is 2147483648, one more than a 32-bit int
    // holds, so it is refused. Zero can mark a refusal here because 0M is itself refused.
    const struct {
        const char* text;
        int bytes;  // 0: refused
    } cases[] = {
        {"134217728", 134217728},
        {"128M", 134217728},
        {"128MiB", 134217728},
        {"64KiB", 65536},
        {"1536K", 1572864},
        {"1G", 1073741824},
        {"1GiB", 1073741824},
        {"100MB", 100000000},
        {"64kB", 64000},
        {"2G", 0},
        {"8T", 0},
        {"0M", 0},
        {"+2K", 2048},
        {"-1M", 0},
        {"1.5G", 0},
        {"128 M", 0},
        {"M", 0},
        {"128m", 0},
        {"128Mb", 0},
        {"99999999999999999999K", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedCommandLine parsed = ParseCommandLine({"--headless", "--block-size", c.text});
        if (c.bytes == 0) {
            EXPECT_FALSE(parsed.commandLine);
            // Malformed, zero and too large sizes are all answered with the same examples.
            EXPECT_NE(parsed.error.find("for example 134217728, 128M"), std::string::npos) << parsed.error;
        } else {
            // Has to stop the test on failure, as the next line dereferences the result.
            ASSERT_TRUE(parsed.commandLine) << parsed.error;
            EXPECT_EQ(parsed.commandLine->run.memoryBlockSize, c.bytes);
        }
    }
    // Well formed but too small, so the message names the minimum.
    EXPECT_EQ(ParseCommandLine({"--headless", "--block-size", "8"}).error,
              "--block-size must be at least 16 bytes (one 16-byte element)");
}

TEST(SizeText, ShowsTheLargestUnitReached) {
    // The unit is chosen before rounding: 1073741823 is one byte short of a GiB, so it stays in
    // MiB and rounds to 1024. The last value is shifted as a 64-bit number because 1 << 42 doesn't
    // fit an int.
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},         {1, "1 byte"},           {1023, "1023 bytes"},     {1024, "1 KiB"},
        {134217728, "128 MiB"}, {1610612736, "1.5 GiB"}, {1073741823, "1024 MiB"}, {std::int64_t{1} << 42, "4 TiB"}};
    for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
    // Bandwidths go by powers of 1000, unlike sizes: 1048576 is 1.048576 MB/s, shown as 1.05.
    EXPECT_EQ(BandwidthText(1.25e9), "1.25 GB/s");
    EXPECT_EQ(BandwidthText(936e9), "936 GB/s");
    EXPECT_EQ(BandwidthText(1048576), "1.05 MB/s");
    EXPECT_EQ(BandwidthText(16), "16 B/s");
}
