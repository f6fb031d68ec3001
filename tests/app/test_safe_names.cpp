// Hostile names, from folders, result files and the environment, on their
// way to a spreadsheet, a terminal and Prometheus; and paths the program
// could not use exactly as given, refused before anything is written.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "fleet_report.h"
#include "node_record.h"
#include "program_run.h"
#include "report_command.h"
#include "result_files.h"
#include "safe_text.h"

namespace {

namespace fs = std::filesystem;
using app_test::ScratchDirectory;

// The stream is a temporary, closed at the end of its statement, so the text is on disk before a
// caller runs a command over it. Binary mode keeps the bytes exactly as given.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One device of the name, its blocks all alike.
RunRecord NamedDevice(const std::string& name, const std::string& uuid) {
    // Tests rely on these figures: equal blocks make the median bandwidth 1e11, and the one error
    // gives the flag "memory errors: 1 in blocks 2" and the status ReportFlagged. The block count
    // set here has to match the number of blocks the loop adds.
    RunRecord record;
    record.setupSucceeded = true;
    record.device = DeviceRecord{0, name, 1ull << 30, 8, 6, uuid, std::nullopt};
    record.memoryBlockCount = 3;
    for (int number = 1; number <= 3; ++number) {
        BlockRecord& block = record.blocks.emplace_back();
        block.number = number;
        block.bandwidth = 1e11;
        block.errors = number == 2 ? 1 : 0;  // flagged, so that every output names it
    }
    return record;
}

using test_support::Outcome;
using test_support::RunCommand;

// Nothing a terminal would act on: UTF-8 text without control characters
// (C0, DEL, C1) but the line ends. Judged by Qt, apart from the code.
bool SafeOnATerminal(const std::string& text) {
    // Decoding turns each malformed sequence into U+FFFD, so encoding back gives other bytes than
    // the input: "gpu\xff" fails here, while a U+FFFD already in the text passes.
    const QString decoded = QString::fromUtf8(text);
    if (decoded.toUtf8().toStdString() != text) return false;
    for (const QChar c : decoded) {
        // Judged on decoded characters, not bytes: the pair c2 9b is the one control character
        // U+009B and fails, while c3 a9 is a letter and passes. A tab fails too, since only the
        // newline is excepted.
        if (c != QLatin1Char('\n') && c.category() == QChar::Other_Control) return false;
    }
    return true;
}

// A CSV file's records and cells, quoted cells unquoted.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
    // There is one record with one empty cell from the start, so back().back() is valid at every
    // step, even for empty text.
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // This has to come before the plain quote case: inside quotes a doubled quote is one
        // literal quote, and taking it as a closing quote would let a following comma split the
        // cell. For example "a""b" in the file reads as a"b.
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            records.back().back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            records.back().emplace_back();
        } else if (!quoted && c == '\n') {
            records.emplace_back(1);
        } else {
            // Commas and line ends inside quotes land here as well and stay part of the cell, as
            // does a carriage return anywhere.
            records.back().back() += c;
        }
    }
    // A final line end has already opened a new record of one empty cell; it is dropped so that
    // the count is that of the lines written. Empty text therefore gives no records.
    if (records.back() == std::vector<std::string>(1)) records.pop_back();
    return records;
}

// Each row holds a raw name, what a CSV cell and a terminal should show for it, and whether it is
// UTF-8. An apostrophe is expected only where the first character could start a formula, so "a=b"
// stays as it is. Malformed bytes become one U+FFFD each in the CSV, so "cut\xe2\x82" ends in two,
// but \xHH on the terminal, which keeps their values readable.
TEST(SafeText, EachReaderGetsTheNameItCanTake) {
    const struct {
        std::string text;
        std::string csv;
        std::string terminal;
        bool utf8;
    } cases[] = {
        {"plain GPU", "plain GPU", "plain GPU", true},
        {"=1+2", "'=1+2", "=1+2", true},
        {"+1", "'+1", "+1", true},
        {"-1", "'-1", "-1", true},
        {"@SUM(A1)", "'@SUM(A1)", "@SUM(A1)", true},
        {"\tx", "'\tx", "\\x09x", true},
        {"\rx", "'\rx", "\\x0dx", true},
        {"a=b", "a=b", "a=b", true},
        {"\x1b[2J\x1b]0;t\x07", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07", true},
        {"del\x7f", "del\x7f", "del\\x7f", true},
        {"c1\xc2\x9b", "c1\xc2\x9b", "c1\\xc2\\x9b", true},
        {"nbsp\xc2\xa0\xc3\xa9", "nbsp\xc2\xa0\xc3\xa9", "nbsp\xc2\xa0\xc3\xa9", true},
        {"gpu\xff"
         "02",
         "gpu\xef\xbf\xbd"
         "02",
         "gpu\\xff02", false},
        {"lone\x9b", "lone\xef\xbf\xbd", "lone\\x9b", false},
        {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd", "cut\\xe2\\x82", false},
        {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd", "overlong\\xc0\\xaf", false},
        {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "surrogate\\xed\\xa0\\x80", false},
    };
    for (const auto& c : cases) {
        // The trace goes to a terminal too, so the raw name is escaped before it is printed with a
        // failure.
        SCOPED_TRACE(TerminalText(c.text));
        EXPECT_EQ(IsUtf8(c.text), c.utf8);
        EXPECT_EQ(CsvTextCell(c.text), c.csv);
        EXPECT_EQ(TerminalText(c.text), c.terminal);
        EXPECT_TRUE(SafeOnATerminal(TerminalText(c.text)));
        // Replaced as Qt replaces it: JSON and the metrics give the same name.
        EXPECT_EQ(ValidUtf8(c.text), QString::fromUtf8(c.text).toUtf8().toStdString());
    }
    // Line ends survive here while the escape byte becomes the four characters \x1b, so a message
    // of several lines keeps its layout.
    EXPECT_EQ(TerminalLines("a\x1b\nb\n"), "a\\x1b\nb\n");
}

// Nodes named by their folders and devices by their results, each hostile in
// its way, through the report: the CSV neutralises formulas, the terminal
// shows control characters as \xHH, and the metrics stay valid UTF-8 with
// the replaced name warned of.
TEST(HostileNames, ReachTheSpreadsheetTheTerminalAndPrometheusMadeSafe) {
    // A row's index becomes its device's uuid, "GPU-" and the index, by which the checks below
    // find it again. The baseline relies on row 0 and the metrics check on row 8, so new rows
    // belong at the end. A node must also be usable as one folder name, hence without a slash.
    // Literals are split after \xff because a hex escape would otherwise swallow the digits 02.
    const struct {
        std::string node;  // its folder
        std::string name;  // its device's
        std::string csvNode, csvName;
        std::string terminalNode, terminalName;
    } cases[] = {
        {"=cmd|\" -C calc\"!A0", "=SUM(1+1)", "'=cmd|\" -C calc\"!A0", "'=SUM(1+1)", "=cmd|\" -C calc\"!A0",
         "=SUM(1+1)"},
        {"+1", "+GPU", "'+1", "'+GPU", "+1", "+GPU"},
        {"-2+3", "-GPU", "'-2+3", "'-GPU", "-2+3", "-GPU"},
        {"@node", "@SUM(A1)", "'@node", "'@SUM(A1)", "@node", "@SUM(A1)"},
        {"\tnode", "\tGPU", "'\tnode", "'\tGPU", "\\x09node", "\\x09GPU"},
        {"\rnode", "\rGPU", "'\rnode", "'\rGPU", "\\x0dnode", "\\x0dGPU"},
        {"esc\x1b[2J", "GPU\x1b]0;owned\x07", "esc\x1b[2J", "GPU\x1b]0;owned\x07", "esc\\x1b[2J",
         "GPU\\x1b]0;owned\\x07"},
        {"c1\xc2\x9b"
         "31m",
         "del\x7f",
         "c1\xc2\x9b"
         "31m",
         "del\x7f", "c1\\xc2\\x9b31m", "del\\x7f"},
        {"gpu\xff"
         "02",
         "GPU",
         "gpu\xef\xbf\xbd"
         "02",
         "GPU", "gpu\\xff02", "GPU"},
    };
    ScratchDirectory scratch;
    const fs::path results = scratch.Path() / "results";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Write(results / cases[i].node / "device-0" / JsonFileName,
              FormatJson(NamedDevice(cases[i].name, "GPU-" + std::to_string(i))));
    }
    // The first GPU was twice as fast before: its change is a negative number.
    const fs::path earlier = scratch.Path() / "earlier.json";
    // Only the uuid ties this row to the first device: its node is "n", and the device number 0 is
    // shared by all the devices. The change comes to (1e11 - 2e11) / 2e11 = -0.5.
    Write(earlier,
          R"({"rows": [{"node": "n", "device": 0, "uuid": "GPU-0", "median_bandwidth_bytes_per_second": 2e11}]})");
    const fs::path output = scratch.Path() / "report";
    const fs::path metrics = scratch.Path() / "veloria.prom";
    const Outcome outcome =
        RunCommand(RunReport, {results.string(), "--output", output.string(), "--prometheus", metrics.string(),
                               "--drain-list", (output / "drain.txt").string(), "--baseline", earlier.string()});
    ASSERT_EQ(outcome.status, ReportFlagged) << outcome.err;
    EXPECT_TRUE(SafeOnATerminal(outcome.out)) << outcome.out;
    EXPECT_TRUE(SafeOnATerminal(outcome.err)) << outcome.err;
    // The warning shows the name both ways: the raw byte as \xff, and the label with the U+FFFD
    // that stands in its place.
    EXPECT_NE(outcome.err.find("the node \"gpu\\xff02\" is not UTF-8 text: its metrics label reads \"gpu\xef\xbf\xbd"
                               "02\""),
              std::string::npos)
        << outcome.err;
    app_test::ExpectPromtoolAccepts(metrics);
    EXPECT_NE(app_test::ReadText(metrics).find("{node=\"gpu\xef\xbf\xbd"
                                               "02\",device=\"0\",uuid=\"GPU-8\""),
              std::string::npos);

    const std::vector<std::vector<std::string>> csv = ReadCsv(app_test::ReadText(output / FleetCsvFileName));
    // One header and one record for each device. A quote or carriage return in a name that was not
    // quoted properly would break the records apart and change this count.
    ASSERT_EQ(csv.size(), std::size(cases) + 1);
    // Columns are looked up by header and rows by uuid, so the test depends on neither the order
    // of the columns nor that of the devices. The uuids hold nothing hostile, so they come through
    // unchanged as keys.
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < csv[0].size(); ++i) column[csv[0][i]] = i;
    std::map<std::string, std::vector<std::string>> byUuid;
    for (std::size_t i = 1; i < csv.size(); ++i) byUuid[csv[i].at(column.at("uuid"))] = csv[i];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.terminalNode);
        const std::vector<std::string>& cells = byUuid.at("GPU-" + std::to_string(i));
        EXPECT_EQ(cells.at(column.at("node")), c.csvNode);
        EXPECT_EQ(cells.at(column.at("name")), c.csvName);
        // Numbers stay numbers.
        EXPECT_EQ(cells.at(column.at("median_bandwidth_bytes_per_second")), "1e+11");
        // A minus sign starts this cell as it does the name "-GPU", yet no apostrophe may be
        // added, or a spreadsheet would read the number as text. The other devices have no row in
        // the baseline, so their cells are empty.
        EXPECT_EQ(cells.at(column.at("median_change")), i == 0 ? "-0.5" : "");
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves room for further text in the cell.
        EXPECT_EQ(cells.at(column.at("flags")).rfind("memory errors: 1 in blocks 2", 0), 0u);
        // The table's line of the device: its node first, then its number and name.
        const std::size_t uuid = outcome.out.find("  GPU-" + std::to_string(i) + "  ");
        ASSERT_NE(uuid, std::string::npos) << outcome.out;
        // Steps back from the uuid to the start of its line. On the very first line rfind gives
        // npos, and adding 1 wraps it to 0, which is the right start.
        const std::size_t start = outcome.out.rfind('\n', uuid) + 1;
        const std::string line = outcome.out.substr(start, uuid - start);
        EXPECT_EQ(line.rfind(c.terminalNode + "  ", 0), 0u) << line;
        EXPECT_NE(line.find("  0       " + c.terminalName), std::string::npos) << line;
    }
    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromStdString(app_test::ReadText(output / FleetJsonFileName))).object();
    std::set<QString> nodes;
    for (const QJsonValue row : json["rows"].toArray()) nodes.insert(row["node"].toString());
    EXPECT_TRUE(
        nodes.contains(QString::fromUtf8("gpu\xef\xbf\xbd"
                                         "02")));
    // As many distinct names as rows: replacing bytes has not made two nodes into one.
    EXPECT_EQ(nodes.size(), std::size(cases));
}

// A Slurm node name of bytes that are not UTF-8 text: the record gives it
// replaced and says so, and the report's metrics over it are valid.
TEST(HostileNames, ANodeNameThatIsNotUtf8IsRecordedReplacedAndWarnedOf) {
    ScratchDirectory scratch;
    const fs::path folder = scratch.Path() / "results" / "gpu02";
    fs::create_directories(folder);
    // The value carries both kinds of trouble, a byte that is not UTF-8 and a valid escape
    // sequence, because the two are treated differently below.
    setenv("SLURMD_NODENAME",
           "gpu\xff"
           "02\x1b[1m",
           1);
    const Outcome recorded = RunCommand(RunNodeRecord, {"--exit-status", "0", folder.string()});
    // Removed as soon as the command has run, so that neither the report below nor a later test in
    // this process picks the name up.
    unsetenv("SLURMD_NODENAME");
    EXPECT_EQ(recorded.status, ExitSuccess) << recorded.err;
    EXPECT_EQ(recorded.err,
              "veloria node-record: warning: the node's name \"gpu\\xff02\\x1b[1m\" is not UTF-8 text: the record "
              "gives it as \"gpu\xef\xbf\xbd"
              "02\\x1b[1m\"\n");
    const QJsonObject record =
        QJsonDocument::fromJson(QByteArray::fromStdString(app_test::ReadText(folder / NodeRecordFileName))).object();
    // Only the malformed byte is replaced in the record. The escape character stays as itself in
    // the data and is escaped where it is shown, as in the warning above.
    EXPECT_EQ(record["node"].toString(), QString::fromUtf8("gpu\xef\xbf\xbd"
                                                           "02\x1b[1m"));

    // Placed beside the node record, so the report finds both in one folder. It is then expected
    // to show the recorded name, not the folder's name gpu02.
    Write(folder / "device-0" / JsonFileName, FormatJson(NamedDevice("G", "GPU-0")));
    const fs::path metrics = scratch.Path() / "veloria.prom";
    const Outcome report =
        RunCommand(RunReport, {(scratch.Path() / "results").string(), "--prometheus", metrics.string()});
    EXPECT_EQ(report.status, ReportFlagged) << report.err;
    EXPECT_TRUE(SafeOnATerminal(report.out)) << report.out;
    // The U+FFFD is printed as it stands, being valid text by now, while the escape character
    // still has to appear as \x1b.
    EXPECT_NE(report.out.find("gpu\xef\xbf\xbd"
                              "02\\x1b[1m  0 "),
              std::string::npos)
        << report.out;
    app_test::ExpectPromtoolAccepts(metrics);
}

// Every file the tree holds, and what each holds.
std::map<fs::path, std::string> Tree(const fs::path& folder) {
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are listed too, so a command that only creates an empty folder is also noticed.
        files[entry.path()] = entry.is_regular_file() ? app_test::ReadText(entry.path()) : "<folder>";
    }
    return files;
}

// A path that is not UTF-8 text would be written as another path: every
// path a command takes is refused so, named, with exit status 2, and
// nothing is written anywhere.
TEST(UnrepresentablePaths, AreRefusedNamedAndNothingIsWritten) {
    ScratchDirectory scratch;
    const fs::path results = scratch.Path() / "results";
    Write(results / "n" / "device-0" / JsonFileName, FormatJson(NamedDevice("G", "GPU-0")));
    // The byte ff never occurs in UTF-8. The path lies inside the scratch folder, so a file
    // written there under this name or a replaced one would show up in the tree.
    const std::string bad = (scratch.Path() / "out\xff").string();
    const std::string named = TerminalText(bad);
    using Command = int (*)(const std::vector<std::string>&, const std::string&, std::FILE*, std::FILE*);
    // The same bad path in each place a command takes one. Both spellings, "--output X" and
    // "--output=X", must lead to the same words, and a path given without an option is named
    // alone.
    const struct {
        Command command;
        std::vector<std::string> arguments;
        std::string words;
    } cases[] = {
        {RunReport, {bad}, "\"" + named + "\" is not UTF-8 text"},
        {RunReport, {results.string(), "--output", bad}, "--output \"" + named + "\" is not UTF-8 text"},
        {RunReport, {results.string(), "--output=" + bad}, "--output \"" + named + "\" is not UTF-8 text"},
        {RunReport, {results.string(), "--prometheus", bad}, "--prometheus \"" + named + "\" is not UTF-8 text"},
        {RunReport, {results.string(), "--drain-list", bad}, "--drain-list \"" + named + "\" is not UTF-8 text"},
        {RunReport, {results.string(), "--baseline", bad}, "--baseline \"" + named + "\" is not UTF-8 text"},
        {RunNodeRecord, {bad}, "\"" + named + "\" is not UTF-8 text"},
    };
    // Taken after the valid results are in place and before any command runs.
    const std::map<fs::path, std::string> before = Tree(scratch.Path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const Outcome outcome = RunCommand(c.command, c.arguments);
        EXPECT_EQ(outcome.status, ExitUsage);
        EXPECT_NE(outcome.err.find(c.words), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("give it in UTF-8"), std::string::npos) << outcome.err;
        EXPECT_TRUE(SafeOnATerminal(outcome.err));
        // Compared after each command, not once at the end, so that the trace names the case that
        // wrote something.
        EXPECT_EQ(Tree(scratch.Path()), before);
    }
}

}  // namespace
