/*
 * Turns a command line into checked values, and option rows into help text. ReadOptions works in
 * stages and returns at the first error: the arguments' encoding, missing values and toolkit
 * options where a toolkit shares the line, Qt's own parse, each given value against its row, and
 * last the options that depend on others. Values are held by row index, so the rows must keep
 * their order between reading and use. The wording of what a value may be is shared by the error
 * messages and the help, and Wrap does the line breaking for both the option columns and the
 * closing notes.
 */
#include "option_table.h"

#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "integer_text.h"
#include "run_time.h"
#include "safe_text.h"
#include "size_text.h"

namespace {

// The longest line Wrap builds out of words; with the text starting after HelpColumn's 22
// characters, 55 are left for it.
constexpr std::size_t HelpWidth = 77;
constexpr std::size_t HelpColumn = 22;
constexpr std::int64_t SecondsPerDay = 86400;

QString Text(const char* text) { return QString::fromUtf8(text); }

std::string Dashed(const char* name) { return std::string("--") + name; }

// A number with decimals, as "0.5", "+2" or "1e3"; nothing for anything else.
std::optional<double> RealNumber(std::string_view text) {
    // std::from_chars takes a minus but no plus, so one leading plus is dropped here. "+-2" keeps
    // its plus and so fails below, as does a "+" alone.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be the text's end, or "0.5x" would pass as 0.5. The finite check is needed
    // because from_chars also reads "inf" and "nan".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Both readings in ReadOptions declare their options here, so they agree on which names are known
// and which take a value.
void AddOptions(QCommandLineParser& parser, const std::vector<OptionRow>& rows, bool toolkit) {
    // "-style" is the toolkit's option "style", not five one-letter options.
    if (toolkit) parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionRow& row : rows) {
        QStringList names{Text(row.name)};
        // Either name then finds the same option, which lets ReadOptions ask by the long name
        // alone.
        if (row.shortName != nullptr) names.prepend(Text(row.shortName));
        parser.addOption(
            QCommandLineOption(names, QString(), row.valueName != nullptr ? Text(row.valueName) : QString()));
    }
}

// "style" for "-style", "--style" and "--style=x".
QString OptionName(const QString& argument) {
    QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
    // Without a "=" indexOf gives -1, and left returns the whole string for a negative length.
    return name.left(name.indexOf(QLatin1Char('=')));
}

// A dash must be followed by a letter, so that "-5" can still be a value, if only to be refused by
// its limits; a lone "-" is a value too, while anything from "--" on is not.
bool LooksLikeAnOption(const QString& text) {
    return text.startsWith(QStringLiteral("--")) ||
           (text.size() > 1 && text[0] == QLatin1Char('-') && text[1].isLetter());
}

// The pointer is into rows and lasts only as long as the vector is left unchanged; null when
// neither a long nor a short name matches.
const OptionRow* FindRow(const std::vector<OptionRow>& rows, const QString& name) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&name](const OptionRow& option) {
        return name == Text(option.name) || (option.shortName != nullptr && name == Text(option.shortName));
    });
    return row == rows.end() ? nullptr : &*row;
}

// The parser takes the word after an option as its value whatever it is,
// so "--rounds --output x" would set the rounds to "--output"; such an
// option, and one that ends the line, has no value.
std::string OptionWithoutItsValue(const std::vector<OptionRow>& rows, const QStringList& texts) {
    // Starts at 1 because ReadOptions puts a program name first.
    for (qsizetype i = 1; i < texts.size(); ++i) {
        const QString& text = texts[i];
        if (text == QStringLiteral("--")) break;
        // An option written with "=" carries its value in the same word, even an empty one, which
        // is left to CheckValue.
        if (!text.startsWith(QLatin1Char('-')) || text.contains(QLatin1Char('='))) continue;
        const OptionRow* row = FindRow(rows, OptionName(text));
        if (row == nullptr || row->valueName == nullptr) continue;
        if (i + 1 == texts.size() || LooksLikeAnOption(texts[i + 1])) return Dashed(row->name) + " needs a value";
        // Steps over the value, so that one such as "-5" is not looked up as an option in its
        // turn.
        ++i;
    }
    return "";
}

const char* Noun(const OptionRow& row) {
    if (row.noun != nullptr) return row.noun;
    switch (row.kind) {
        case OptionKind::WholeNumber:
            return "a whole number";
        case OptionKind::Number:
            return "a number";
        case OptionKind::Duration:
            return "a time";
        case OptionKind::Size:
            return "a size";
        case OptionKind::Text:
            break;
    }
    return "a value";
}

// "from 16 to 2147483647", "greater than 0 and up to 366 days"; the lowest
// with what it stands for when asked.
std::string Limits(const OptionRow& row, bool withMeaning) {
    std::string lowest = std::to_string(row.lowest);
    if (withMeaning && !row.lowestMeaning.empty()) lowest += " " + row.lowestMeaning;
    // Whole days by integer division: 31622400 seconds / 86400 is said as "366 days".
    const std::string highest = row.kind == OptionKind::Duration ? std::to_string(row.highest / SecondsPerDay) + " days"
                                                                 : std::to_string(row.highest);
    return row.aboveLowest ? "greater than " + lowest + " and up to " + highest : "from " + lowest + " to " + highest;
}

// "a whole number from 16 to 2147483647", "a device number or "all"".
std::string Accepted(const OptionRow& row, bool withMeaning) {
    std::string text = Noun(row);
    // A row with an orWord gets no limits in its text, so its noun has to say all there is, the
    // word included. The example below is added without a space and brings its own comma.
    if (row.orWord == nullptr) text += " " + Limits(row, withMeaning);
    if (row.example != nullptr) text += row.example;
    return text;
}

bool WithinLimits(const OptionRow& row, double value) {
    // The highest value is always allowed; only the lowest can be shut out. With lowest 0 and
    // aboveLowest set, 0 is refused and 0.1 taken.
    const auto lowest = static_cast<double>(row.lowest);
    return (row.aboveLowest ? value > lowest : value >= lowest) && value <= static_cast<double>(row.highest);
}

// Reads the value by the row's kind; the message that says what is wrong
// with it otherwise.
std::string CheckValue(const OptionRow& row, OptionValue& value) {
    const std::string& text = value.text;
    const auto wrong = [&row, &text] {
        return Dashed(row.name) + " takes " + Accepted(row, false) + ", not \"" + text + "\"";
    };
    switch (row.kind) {
        case OptionKind::Text:
            return text.empty() ? Dashed(row.name) + " needs a value" : "";
        case OptionKind::WholeNumber:
        case OptionKind::Size: {
            // The word leaves whole at 0, so whoever takes the value must look at its text to tell
            // "all" from the number 0.
            if (row.orWord != nullptr && text == row.orWord) return "";
            std::int64_t number = 0;
            if (row.kind == OptionKind::Size) {
                const std::optional<std::int64_t> bytes = ParseSize(text);
                if (!bytes) return wrong();
                number = *bytes;
            } else if (!ParseInteger(text, number)) {
                return wrong();
            }
            // Below 1 and above the highest the number makes no sense; between
            // them it is too small for what it stands for.
            if (number < std::min<std::int64_t>(row.lowest, 1) || number > row.highest) return wrong();
            // With a lowest of 16, 0 was refused above as wrong, while 8 gets here and is told the
            // minimum and its meaning. With a lowest of 1 or less nothing gets here, as the check
            // above has already caught it.
            if (number < row.lowest) {
                return Dashed(row.name) + " must be at least " + std::to_string(row.lowest) + " " + row.lowestMeaning;
            }
            value.whole = number;
            return "";
        }
        case OptionKind::Number: {
            const std::optional<double> number = RealNumber(text);
            if (!number || !WithinLimits(row, *number)) return wrong();
            value.number = *number;
            return "";
        }
        case OptionKind::Duration: {
            const std::optional<double> seconds = ParseDuration(text);
            if (!seconds || !WithinLimits(row, *seconds)) return wrong();
            value.number = *seconds;
            return "";
        }
    }
    return "";
}

// "--a, --b and --c".
std::string NameList(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first name is tested before the last, so a single name gets no " and " before it.
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// "--a, --b and --c are for --headless": every option of that switch.
std::string ForSwitch(const std::vector<OptionRow>& rows, const std::string& name) {
    std::vector<std::string> names;
    for (const OptionRow& row : rows) {
        // Compares the characters, not the pointers, as name is a std::string; the rows need not
        // share one literal.
        if (row.onlyWith != nullptr && row.onlyWith == name) names.push_back(Dashed(row.name));
    }
    return NameList(names) + (names.size() == 1 ? " is" : " are") + " for --" + name;
}

// Options given without the switch or the option they need.
std::string CheckNeeds(const std::vector<OptionRow>& rows, const OptionsRead& read) {
    // Looks a row up by its long name and tells whether that row has a value stored; a name that
    // no row bears counts as not given.
    const auto given = [&rows, &read](const char* name) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (std::string_view(rows[i].name) == name) return read.values[i].has_value();
        }
        return false;
    };
    // Goes through every row before the needs below, so a missing switch is reported ahead of a
    // missing option, wherever the two stand in the table.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (read.values[i] && rows[i].onlyWith != nullptr && !given(rows[i].onlyWith)) {
            return ForSwitch(rows, rows[i].onlyWith);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!read.values[i] || rows[i].needs == nullptr || given(rows[i].needs)) continue;
        const auto needed = std::find_if(rows.begin(), rows.end(), [&rows, i](const OptionRow& row) {
            return std::string_view(row.name) == rows[i].needs;
        });
        std::string error = Dashed(rows[i].name) + " needs " + Dashed(rows[i].needs);
        if (needed != rows.end() && needed->valueName != nullptr) error += std::string(" <") + needed->valueName + ">";
        return error;
    }
    return "";
}

// Adds text to the help from the column on, the current line begun in line.
void Wrap(const std::string& text, std::size_t column, std::string& line, std::string& help) {
    // Pads up to the column but never cuts: HelpColumns passes a line that already holds the
    // option's name, and a longer one must survive.
    line.resize(std::max(line.size(), column), ' ');
    bool empty = true;
    std::size_t at = 0;
    // The equals sign lets an empty text go round once, which writes out the line with the name
    // already in it. The loop ends by the returns inside.
    while (at <= text.size()) {
        const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
        if ((at == 0 || text[at - 1] == '\n') && at < lineEnd && text[at] == ' ') {
            // Kept as it is, as a command to copy.
            if (!empty) {
                help += line + "\n";
                line.assign(column, ' ');
            }
            // Not measured against HelpWidth: a command broken over two lines could not be copied
            // whole.
            help += line + text.substr(at, lineEnd - at) + "\n";
            line.assign(column, ' ');
            empty = true;
            if (lineEnd == text.size()) return;
            at = lineEnd + 1;
            continue;
        }
        // find_first_of gives npos when no separator is left, and the minimum turns that into the
        // text's end.
        const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
        const std::string word = text.substr(at, end - at);
        // Two spaces in a row give an empty word, which is skipped, so runs of spaces within a
        // wrapped line shrink to one.
        if (!word.empty()) {
            // The 1 is the space before the word. A word is never split: one wider than the room
            // gets a line to itself and runs past the width.
            if (!empty && line.size() + 1 + word.size() > HelpWidth) {
                help += line + "\n";
                line.assign(column, ' ');
                empty = true;
            }
            line += (empty ? "" : " ") + word;
            empty = false;
        }
        if (end == text.size() || text[end] == '\n') {
            help += line + "\n";
            line.assign(column, ' ');
            empty = true;
            if (end == text.size()) return;
        }
        at = end + 1;
    }
}

std::string Capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// The row's text with what its value may be and its default.
std::string RowHelp(const OptionRow& row) {
    std::string text = row.help;
    // A text option is left out, since Accepted would only add limits that mean nothing for it.
    if (row.valueName != nullptr && row.kind != OptionKind::Text) text += " " + Capitalised(Accepted(row, true)) + ".";
    if (!row.defaultText.empty()) text += " Default: " + row.defaultText + ".";
    return text;
}

// An argument that is not UTF-8 text would reach the program changed, a
// path naming another file than the one given: named with its option, it
// is refused before anything is read.
std::string NotUtf8(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (IsUtf8(argument)) continue;
        std::string named = "\"" + TerminalText(argument) + "\"";
        // Two ways to name the option: "--output=x" holds it before the "=", while for "--output
        // x" it is the argument before. TerminalText is applied to whatever is shown, as the bytes
        // themselves are not valid text.
        if (const std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            named = TerminalText(argument.substr(0, equals)) + " \"" + TerminalText(argument.substr(equals + 1)) + "\"";
        } else if (i > 0 && arguments[i - 1].starts_with("-") && IsUtf8(arguments[i - 1])) {
            named = TerminalText(arguments[i - 1]) + " " + named;
        }
        return named +
               " is not UTF-8 text: the program cannot use it exactly as given (a path would name another "
               "file), so it refuses it; give it in UTF-8";
    }
    return "";
}

}  // namespace

OptionRow HelpOption() { return {.name = HelpOptionName, .help = "show this text.", .shortName = "h"}; }

OptionsRead ReadOptions(const std::vector<OptionRow>& rows, const CommandSyntax& syntax,
                        const std::vector<std::string>& arguments) {
    OptionsRead read;
    // Sized before any return, so that there is one entry per row even when the reading fails.
    read.values.resize(rows.size());
    read.error = NotUtf8(arguments);
    if (!read.error.empty()) return read;
    // QCommandLineParser takes the first word for the program's name and skips it.
    QStringList texts{QStringLiteral("veloria")};
    for (const std::string& argument : arguments) texts << QString::fromStdString(argument);

    const bool toolkit = syntax.toolkitUnless != nullptr;
    if (toolkit) {
        read.error = OptionWithoutItsValue(rows, texts);
        if (!read.error.empty()) return read;
        // A first reading tells whether there is a window, which leaves the
        // options that are not ours to the toolkit.
        QCommandLineParser first;
        AddOptions(first, rows, toolkit);
        // The result is ignored on purpose: a toolkit option makes this parse fail, yet the names
        // it did not know are what is wanted.
        first.parse(texts);
        // With the switch given there is no toolkit to take the unknown options, so they stay in
        // and the second parse reports them as errors.
        if (!first.isSet(Text(syntax.toolkitUnless))) {
            const QStringList unknown = first.unknownOptionNames();
            texts.removeIf([&unknown](const QString& text) {
                return text.startsWith(QLatin1Char('-')) && unknown.contains(OptionName(text));
            });
        }
    }
    QCommandLineParser parser;
    AddOptions(parser, rows, toolkit);
    if (!parser.parse(texts)) {
        read.error = parser.errorText().toStdString();
        return read;
    }
    for (const QString& operand : parser.positionalArguments()) read.operands.push_back(operand.toStdString());
    // Asked before the values are checked, so "--rounds x --help" shows the help instead of
    // complaining of the rounds. The row comes from HelpOption, which OptionTable adds to its
    // tables.
    if (parser.isSet(Text(HelpOptionName))) {
        read.help = true;
        return read;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString name = Text(rows[i].name);
        if (!parser.isSet(name)) continue;
        OptionValue value;
        if (rows[i].valueName != nullptr) {
            // Of an option given more than once, value returns the last: "--rounds 20 --rounds 30"
            // gives 30, and the 20 is not checked.
            value.text = parser.value(name).toStdString();
            read.error = CheckValue(rows[i], value);
            if (!read.error.empty()) return read;
        }
        // A switch stores an empty OptionValue; that it is there at all is what says the switch
        // was given.
        read.values[i] = std::move(value);
    }
    // Has to wait until the loop is done, because an option may depend on one further down the
    // table.
    read.error = CheckNeeds(rows, read);
    return read;
}

std::string CommandForm(const std::string& program, const CommandSyntax& syntax) {
    std::string form = program;
    if (!syntax.command.empty()) form += " " + syntax.command;
    form += " [options]";
    if (!syntax.operands.empty()) form += " " + syntax.operands;
    return form;
}

std::string UsageLine(const std::string& program, const CommandSyntax& syntax) {
    return "Usage: " + CommandForm(program, syntax) + "\n";
}

std::string OptionsHelp(const std::vector<OptionRow>& rows) {
    std::vector<HelpRow> help;
    std::vector<std::string> switches;  // with options of their own
    for (const OptionRow& row : rows) {
        std::string name = Dashed(row.name);
        if (row.shortName != nullptr) name += std::string(", -") + row.shortName;
        if (row.valueName != nullptr) name += std::string(" <") + row.valueName + ">";
        help.emplace_back(name, RowHelp(row));
        // Keeps each switch once, in the order the rows first mention it, so each gets one closing
        // note that names all its options.
        if (row.onlyWith != nullptr && std::find(switches.begin(), switches.end(), row.onlyWith) == switches.end()) {
            switches.emplace_back(row.onlyWith);
        }
    }
    std::string text = HelpColumns(help, HelpColumn);
    for (const std::string& name : switches) {
        std::string line;
        text += "\n";
        Wrap(ForSwitch(rows, name) + ".", 0, line, text);
    }
    return text;
}

std::string HelpColumns(const std::vector<HelpRow>& rows, std::size_t column) {
    std::string help;
    for (const auto& [name, text] : rows) {
        std::string line = "  " + name;
        // A name too long for its room stands on a line of its own.
        if (line.size() + 2 > column) {
            help += line + "\n";
            line.clear();
        }
        Wrap(text, column, line, help);
    }
    return help;
}

std::string ShortNumberText(double value) {
    char text[32];
    // "%g" drops trailing zeros and keeps six significant digits, so 30.0 gives "30" but 1000000
    // gives "1e+06"; 32 characters are ample for that.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
