/*
 * Walks text one UTF-8 sequence at a time and checks, replaces or escapes what its reader should
 * not get. SequenceLength decides whether a sequence starts at a position, and the walks move on
 * by its answer, or by one byte where it is 0. TerminalLines works through TerminalText, and
 * CsvTextCell through ValidUtf8.
 */
#include "safe_text.h"

#include <algorithm>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 where the
// bytes there are not one: overlong forms and surrogates included.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point, so a higher second byte is refused.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, since a sequence cut off by the end may have no second byte to
    // read.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// C0, DEL and C1 (U+0080 to U+009F, two bytes from 0xC2 0x80).
bool Control(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead < 0x20 || lead == 0x7F;
    return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::string Escaped(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

}  // namespace

bool IsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            valid += "\xEF\xBF\xBD";
            // Only one byte is given up, so a good sequence right after it is still found: E2 82
            // 41 becomes two U+FFFD and "A".
            ++at;
        } else {
            valid.append(text.substr(at, length));
            at += length;
        }
    }
    return valid;
}

std::string TerminalText(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0 || Control(text, at, length)) {
            // U+009B is a valid sequence of length 2 and gives \xc2\x9b; a bad byte has length 0
            // and counts as 1, so the walk moves on.
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i)
                safe += Escaped(static_cast<unsigned char>(text[at + i]));
            at += std::max<std::size_t>(length, 1);
        } else {
            safe.append(text.substr(at, length));
            at += length;
        }
    }
    return safe;
}

std::string TerminalLines(std::string_view text) {
    std::string safe;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        safe += TerminalText(text.substr(at, end - at));
        if (end < text.size()) safe += '\n';
        at = end + 1;
    }
    return safe;
}

std::string CsvTextCell(std::string_view text) {
    // Repaired first, so the test of the first character sees what will be in the cell. "-5"
    // becomes "'-5"; commas and quotes pass unchanged.
    std::string cell = ValidUtf8(text);
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
        cell.insert(cell.begin(), '\'');
    return cell;
}
