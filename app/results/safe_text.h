// Names read from files, the environment or the driver made safe where they
// go: a spreadsheet, a terminal, a metrics label. Each is changed only for
// its reader, and only visibly.
#pragma once

#include <string>
#include <string_view>

// True when the bytes are UTF-8 text throughout.
bool IsUtf8(std::string_view text);

// Each byte that is not part of UTF-8 text replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// For a terminal: every control character (C0, DEL, C1) and every byte that
// is not UTF-8 text written as \xHH, so that no escape sequence in a name
// reaches the terminal; tabs and line ends too, as a name has none.
std::string TerminalText(std::string_view text);
// The same for text of several lines, whose line ends are kept.
std::string TerminalLines(std::string_view text);

// A text cell of a CSV file: UTF-8 text, and a leading "'" where a
// spreadsheet would take the text as a formula (it starts with '=', '+',
// '-', '@', a tab or a carriage return), as the usual guidance on CSV
// injection gives. Numbers are not text cells and are left as they are.
std::string CsvTextCell(std::string_view text);
