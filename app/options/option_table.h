// A command's options, declared once in a table: name, value, limits,
// default and help. The command line is read and the help text written from
// that one table, so that the two cannot drift apart, and a test holds the
// documentation's option tables to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// How an option's value is read and checked.
enum class OptionKind {
    Text,         // any text but an empty one
    WholeNumber,  // decimal with an optional sign, the whole text, within the limits
    Number,       // decimals allowed, as 0.5, +2 or 1e3, within the limits
    Duration,     // "90s", "30m", "2h", "1h30m", or seconds; limits in seconds, said in days
    Size,         // bytes, or "128M", "1G", "64KiB" (see ParseSize); limits in bytes
};

struct OptionRow {
    const char* name;                 // without its dashes
    const char* valueName = nullptr;  // null for a switch
    std::string help{};               // a sentence or more; a line that starts with a space is kept as it is
    std::string defaultText{};        // said in the help when not empty
    OptionKind kind = OptionKind::Text;
    // The values a number may take; the lowest itself too unless aboveLowest.
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    bool aboveLowest = false;
    const char* noun = nullptr;     // what a wrong value is told to be: "a fraction"; the kind's own when null
    const char* example = nullptr;  // after the limits: ", for example 0.7"
    // Between 1 and a whole number's lowest, what the lowest stands for:
    // "must be at least 16 bytes (one 16-byte element)".
    std::string lowestMeaning{};
    const char* orWord = nullptr;  // a word taken instead of a whole number, as "all"
    // A switch without which this option is refused, with every option of
    // that switch named at once: "--a and --b are for --headless".
    const char* onlyWith = nullptr;
    // An option with a value without which this one is refused:
    // "--prometheus-blocks needs --prometheus <file>".
    const char* needs = nullptr;
    const char* shortName = nullptr;
};

// An option's value as read: the text, and the number a number kind made of it.
struct OptionValue {
    std::string text;
    std::int64_t whole = 0;  // WholeNumber, Size (bytes)
    double number = 0;       // Number, Duration (seconds)
};

// What a command line looks like beyond its options.
struct CommandSyntax {
    std::string command{};   // the word after the program's name, or empty
    std::string operands{};  // "<results folder>", or empty
    // The window toolkit reads the same command line: "-style" is one long
    // option, a value that looks like an option is missing instead, and the
    // options not in the table are the toolkit's unless this switch (no
    // window) is given. Null for a command of our own only.
    const char* toolkitUnless = nullptr;
};

struct OptionsRead {
    std::vector<std::optional<OptionValue>> values;  // one per row, set when given
    std::vector<std::string> operands;
    bool help = false;  // asked for: nothing else was checked
    std::string error;  // naming what is wrong; empty when read
};

inline constexpr const char* HelpOptionName = "help";

// The help row, which every table ends with.
OptionRow HelpOption();

// Reads the arguments (without the program's name) by the rows; a help
// option stops the reading once the words themselves are right.
OptionsRead ReadOptions(const std::vector<OptionRow>& rows, const CommandSyntax& syntax,
                        const std::vector<std::string>& arguments);

// "veloria report [options] <results folder>".
std::string CommandForm(const std::string& program, const CommandSyntax& syntax);
// "Usage: " and the command's form, on a line.
std::string UsageLine(const std::string& program, const CommandSyntax& syntax);

// The rows as help: each name with its value and its text beside it, what
// its value may be and its default; then which options need a switch.
std::string OptionsHelp(const std::vector<OptionRow>& rows);

// Help rows: a name at two spaces' indent and its text beside it from the
// column on, wrapped at the width. A "\n" in a text starts a new line; a line
// that starts with a space is kept as it is.
using HelpRow = std::pair<std::string, std::string>;
std::string HelpColumns(const std::vector<HelpRow>& rows, std::size_t column);

// A number as the help says it: "0.7", "30".
std::string ShortNumberText(double value);

// Stores an option's value in a setting as the setting's type takes it; the
// row's limits keep a number within the type.
template <typename Setting>
void Store(Setting& setting, const OptionValue& value) {
    if constexpr (std::is_same_v<Setting, bool>) {
        setting = true;
    } else if constexpr (std::is_integral_v<Setting>) {
        setting = static_cast<Setting>(value.whole);
    } else if constexpr (std::is_floating_point_v<Setting>) {
        setting = value.number;
    } else if constexpr (requires { typename Setting::value_type; } &&
                         std::is_same_v<Setting, std::optional<typename Setting::value_type>>) {
        typename Setting::value_type stored{};
        Store(stored, value);
        setting = std::move(stored);
    } else {
        setting = Setting(value.text);
    }
}

// One option of a command whose settings are Settings, and what it sets.
template <typename Settings>
struct Option {
    OptionRow row;
    void (*take)(Settings& settings, const OptionValue& value) = nullptr;
};

// A command's whole table, help row included.
template <typename Settings>
class OptionTable {
public:
    OptionTable(CommandSyntax syntax, std::vector<Option<Settings>> options) : mSyntax(std::move(syntax)) {
        options.push_back({HelpOption(), nullptr});
        for (Option<Settings>& option : options) {
            mRows.push_back(std::move(option.row));
            mTakes.push_back(option.take);
        }
    }

    const CommandSyntax& Syntax() const { return mSyntax; }
    const std::vector<OptionRow>& Rows() const { return mRows; }

    // Reads the arguments into settings, which hold the defaults.
    OptionsRead Read(const std::vector<std::string>& arguments, Settings& settings) const {
        OptionsRead read = ReadOptions(mRows, mSyntax, arguments);
        if (!read.error.empty() || read.help) return read;
        for (std::size_t i = 0; i < mRows.size(); ++i) {
            if (read.values[i] && mTakes[i] != nullptr) mTakes[i](settings, *read.values[i]);
        }
        return read;
    }

    std::string Usage(const std::string& program) const { return UsageLine(program, mSyntax); }
    std::string Help() const { return OptionsHelp(mRows); }

private:
    CommandSyntax mSyntax;
    std::vector<OptionRow> mRows;
    std::vector<void (*)(Settings&, const OptionValue&)> mTakes;
};
