/*
 * Splits PTX text into tokens, checks and skips statement pieces built from them, and turns type
 * names and number spellings into table rows and bit patterns. The lexer moves one position and
 * one line count forward together, so every step that passes a newline has to count it. Numbers go
 * through three stages: scanning only finds where a literal ends, ParseNumber decides whether it
 * is well formed, and LiteralBits fits it to a type. Malformed syntax leaves by exception through
 * Fail, while the conversion functions return an empty result so that the caller can report the
 * token concerned.
 */
#include "ptx_syntax.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

namespace softgpu::syntax {

// Does not return: callers such as Scan end on a call to it without a return value of their own.
void Fail(std::size_t line, std::string message) {
    throw SyntaxError{"line " + std::to_string(line) + ": " + std::move(message)};
}

namespace {

// Compares ASCII ranges directly, so the result does not depend on the C locale or on the sign of
// char.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$'; }

}  // namespace

// ---------------------------------------------------------------- lexer

void Lexer::SkipSpaceAndComments() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '\n') {
            ++line_;
            ++pos_;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            ++pos_;
        } else if (c == '/' && At(pos_ + 1) == '/') {
            const std::size_t end = text_.find('\n', pos_);
            // Stops on the newline rather than after it, so that the next round of the loop counts
            // the line.
            pos_ = end == std::string_view::npos ? text_.size() : end;
        } else if (c == '/' && At(pos_ + 1) == '*') {
            const std::size_t end = text_.find("*/", pos_ + 2);
            // line_ has not moved yet, so the error names the line where the comment opens.
            if (end == std::string_view::npos) Fail(line_, "unterminated comment");
            for (std::size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
            pos_ = end + 2;
        } else {
            return;
        }
    }
}

Token Lexer::Scan() {
    SkipSpaceAndComments();
    const std::size_t start = pos_;
    if (pos_ >= text_.size()) return Token{TokenKind::End, {}, line_};
    const char c = text_[pos_];
    // '%' is accepted only as the first character, since IsNameChar excludes it: "%r1" is one
    // token, but "a%b" splits before the '%'.
    if (IsLetter(c) || c == '_' || c == '$' || c == '%') {
        ++pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
        // A prefix character alone is no name.
        if (!IsLetter(c) && pos_ - start == 1) Fail(line_, "malformed name");
        return Make(TokenKind::Identifier, start);
    }
    // Modifiers may begin with a digit, as in tex.2d.
    if (c == '.' && (IsLetter(At(pos_ + 1)) || At(pos_ + 1) == '_' || IsDigit(At(pos_ + 1)))) {
        ++pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
        return Make(TokenKind::Directive, start);
    }
    if (IsDigit(c)) return ScanNumber(start);
    if (c == '"') return ScanString(start);
    if (std::strchr("{}()[];,:<>=+-*/@!|&^~?", c) != nullptr) {
        ++pos_;
        return Make(TokenKind::Punct, start);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // The cast keeps bytes from 0x80 up from giving a negative index; byte 0xC3 is reported as
    // \xc3.
    const auto byte = static_cast<unsigned char>(c);
    Fail(line_, std::string("unexpected character \\x") + kHex[byte >> 4] + kHex[byte & 15]);
}

Token Lexer::ScanNumber(std::size_t start) {
    // Hexadecimal, binary and bit-pattern floats have no exponent sign.
    const char second = At(start + 1);
    // strchr also finds the terminating NUL, so a '0' at the very end of the text would count as
    // prefixed without the last test.
    const bool prefixed = text_[start] == '0' && std::strchr("xXbBfFdD", second) != nullptr && second != '\0';
    ++pos_;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        const char before = text_[pos_ - 1];
        // A sign belongs to the number only straight after an exponent letter: "1e+5" is one
        // token, while "0x1E+5" is three, because there the E is a hex digit. The loop is generous
        // otherwise; something like "1.2.3" is taken whole and refused later by ParseNumber.
        if (IsNameChar(c) || c == '.' || (!prefixed && (c == '+' || c == '-') && (before == 'e' || before == 'E'))) {
            ++pos_;
        } else {
            break;
        }
    }
    return Make(TokenKind::Number, start);
}

Token Lexer::ScanString(std::size_t start) {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
        if (text_[pos_] == '\n') break;
        // A backslash takes the next character with it, so \" does not end the string. The step of
        // two can pass the end of the text, which is why the check below uses >=.
        pos_ += text_[pos_] == '\\' ? 2 : 1;
    }
    if (pos_ >= text_.size() || text_[pos_] != '"') Fail(line_, "unterminated string");
    ++pos_;
    return Make(TokenKind::String, start);
}

// ---------------------------------------------------------------- statements

void TokenReader::FailAt(const Token& token, const std::string& message) {
    // The end token has no text to quote, so it gets its own wording. Other tokens are cut to 40
    // characters to keep messages short.
    if (token.kind == TokenKind::End) Fail(token.line, message + " at the end of the text");
    Fail(token.line, message + " at '" + std::string(token.text.substr(0, 40)) + "'");
}

// Consumes the token only on a match; after false the caller can try another alternative on the
// same token.
bool TokenReader::AcceptPunct(char c) {
    if (!Peek().IsPunct(c)) return false;
    Next();
    return true;
}

bool TokenReader::AcceptDirective(std::string_view name) {
    if (!Peek().IsDirective(name)) return false;
    Next();
    return true;
}

void TokenReader::ExpectPunct(char c) {
    if (!AcceptPunct(c)) FailAt(Peek(), std::string("expected '") + c + "'");
}

Token TokenReader::Expect(TokenKind kind, const char* what) {
    if (Peek().kind != kind) FailAt(Peek(), std::string("expected ") + what);
    return Next();
}

// Takes unsigned integers only. A sign is a separate token, so "-1" fails at the '-', and "1.0" or
// a bit-pattern float fails on its kind.
std::uint64_t TokenReader::ExpectInteger(const char* what) {
    const Token token = Expect(TokenKind::Number, what);
    const std::optional<Literal> literal = ParseNumber(token.text);
    if (!literal || literal->kind != Literal::Kind::Integer) FailAt(token, std::string("expected ") + what);
    return literal->bits;
}

std::uint64_t TokenReader::ExpectBounded(const char* what, std::uint64_t low, std::uint64_t high) {
    // Copied before reading, because ExpectInteger consumes the token that a range error has to
    // point at. Both bounds are inclusive.
    const Token at = Peek();
    const std::uint64_t value = ExpectInteger(what);
    if (value < low || value > high) FailAt(at, std::string(what) + " out of range");
    return value;
}

// Consumes up to and including the ';' that lies outside all braces. In "= {1, 2};" the '}' only
// brings depth back to 0, and the ';' ends the statement. A '}' at depth 0 would close a block
// opened outside the statement, so it is an error.
void TokenReader::SkipStatement() {
    std::size_t depth = 0;
    for (;;) {
        const Token token = Next();
        if (token.kind == TokenKind::End) FailAt(token, "expected ';'");
        if (token.IsPunct(';') && depth == 0) return;
        if (token.IsPunct('{')) ++depth;
        if (token.IsPunct('}')) {
            if (depth == 0) FailAt(token, "expected ';'");
            --depth;
        }
    }
}

// .loc file line column [, function_name label[+offset]] [, inlined_at file line column]
void TokenReader::ReadLocation() {
    // Expects .loc to be consumed already. The three numbers stand without commas, and no ';' is
    // read at the end.
    for (int i = 0; i < 3; ++i) ExpectInteger("a source position");
    while (AcceptPunct(',')) {
        const Token key = Expect(TokenKind::Identifier, "function_name or inlined_at");
        if (key.text == "function_name") {
            Expect(TokenKind::Identifier, "a label");
            if (AcceptPunct('+')) ExpectInteger("an offset");
        } else if (key.text == "inlined_at") {
            for (int i = 0; i < 3; ++i) ExpectInteger("a source position");
        } else {
            FailAt(key, "unknown .loc attribute");
        }
    }
}

// ---------------------------------------------------------------- types

namespace {

// Names keep their leading dot. The numbers are the size in bytes and the 32-bit register units:
// types narrower than 32 bits still take a whole unit, .b128 takes four and .pred none.
constexpr TypeInfo kTypes[] = {
    {".b8", Type::B8, 1, 1, TypeClass::Integer},      {".u8", Type::U8, 1, 1, TypeClass::Integer},
    {".s8", Type::S8, 1, 1, TypeClass::Integer},      {".b16", Type::B16, 2, 1, TypeClass::Integer},
    {".u16", Type::U16, 2, 1, TypeClass::Integer},    {".s16", Type::S16, 2, 1, TypeClass::Integer},
    {".b32", Type::B32, 4, 1, TypeClass::Integer},    {".u32", Type::U32, 4, 1, TypeClass::Integer},
    {".s32", Type::S32, 4, 1, TypeClass::Integer},    {".b64", Type::B64, 8, 2, TypeClass::Integer},
    {".u64", Type::U64, 8, 2, TypeClass::Integer},    {".s64", Type::S64, 8, 2, TypeClass::Integer},
    {".b128", Type::B128, 16, 4, TypeClass::Integer}, {".f16", Type::F16, 2, 1, TypeClass::Half},
    {".bf16", Type::BF16, 2, 1, TypeClass::Half},     {".f16x2", Type::F16x2, 4, 1, TypeClass::Half},
    {".bf16x2", Type::BF16x2, 4, 1, TypeClass::Half}, {".f32", Type::F32, 4, 1, TypeClass::Float},
    {".f64", Type::F64, 8, 2, TypeClass::Float},      {".pred", Type::Pred, 1, 0, TypeClass::Predicate},
};

}  // namespace

// Returns null for an unknown name; otherwise the pointer stays valid for the whole run, as the
// table is static.
const TypeInfo* FindType(std::string_view name) {
    for (const TypeInfo& type : kTypes) {
        if (type.name == name) return &type;
    }
    return nullptr;
}

const TypeInfo& InfoOf(Type type) {
    for (const TypeInfo& info : kTypes) {
        if (info.type == type) return info;
    }
    // Reached only for a Type without a row in the table; the .b8 row then stands in, so the
    // reference is valid in any case.
    return kTypes[0];
}

// ---------------------------------------------------------------- numbers

namespace {

bool DigitValue(char c, unsigned base, unsigned& value) {
    if (IsDigit(c)) {
        value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<unsigned>(c - 'A' + 10);
    } else {
        return false;
    }
    // The digit has to fit the base as well: '8' is refused in octal and 'a' in decimal.
    return value < base;
}

template <typename To, typename From>
std::uint64_t BitsOf(From value) {
    // Converts to the target type first and takes the bits afterwards. For float the 32-bit
    // pattern is widened, leaving the upper half zero.
    return std::bit_cast<std::conditional_t<sizeof(To) == 4, std::uint32_t, std::uint64_t>>(static_cast<To>(value));
}

template <typename To>
std::uint64_t FloatBits(const Literal& literal, bool negative) {
    std::uint64_t bits = 0;
    switch (literal.kind) {
        case Literal::Kind::Integer:
            bits = BitsOf<To>(static_cast<double>(literal.bits));
            break;
        case Literal::Kind::Real:
            bits = BitsOf<To>(literal.real);
            break;
        case Literal::Kind::Bits32:
            // A bit pattern of the other width is converted by value, not copied: 0f3F800000 is
            // 1.0, so as a double it gives 0x3FF0000000000000.
            bits = BitsOf<To>(std::bit_cast<float>(static_cast<std::uint32_t>(literal.bits)));
            break;
        case Literal::Kind::Bits64:
            bits = BitsOf<To>(std::bit_cast<double>(literal.bits));
            break;
    }
    // Flips the sign bit, bit 31 or bit 63, instead of negating a number, so that -0 keeps its
    // sign.
    return negative ? bits ^ (std::uint64_t{1} << (8 * sizeof(To) - 1)) : bits;
}

}  // namespace

bool ParseDigits(std::string_view digits, unsigned base, std::uint64_t& out) {
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        // Tests for overflow before multiplying. In base 10, 1844674407370955161 may still be
        // followed by 5, which gives UINT64_MAX, but not by 6. On failure out is left untouched.
        if (!DigitValue(c, base, digit) || value > (UINT64_MAX - digit) / base) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

std::optional<Literal> ParseNumber(std::string_view text) {
    Literal literal;
    const std::string_view prefix = text.substr(0, 2);
    if (prefix == "0f" || prefix == "0F" || prefix == "0d" || prefix == "0D") {
        const bool single = prefix[1] == 'f' || prefix[1] == 'F';
        literal.kind = single ? Literal::Kind::Bits32 : Literal::Kind::Bits64;
        // The length is exact: the two prefix characters plus 8 or 16 hex digits.
        if (text.size() != (single ? 10u : 18u) || !ParseDigits(text.substr(2), 16, literal.bits)) return std::nullopt;
        return literal;
    }
    const bool hexOrBinary = prefix == "0x" || prefix == "0X" || prefix == "0b" || prefix == "0B";
    // Hexadecimal has to be ruled out first, because 0x1E contains an E without being a real
    // number.
    if (!hexOrBinary && text.find_first_of(".eE") != std::string_view::npos) {
        literal.kind = Literal::Kind::Real;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), literal.real);
        // from_chars stops at the first character it cannot use, so the end is compared too;
        // values out of range are refused through status.
        if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return literal;
    }
    if (!text.empty() && (text.back() == 'U' || text.back() == 'u')) text.remove_suffix(1);
    unsigned base = 10;
    if (hexOrBinary) {
        base = prefix[1] == 'x' || prefix[1] == 'X' ? 16 : 2;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (!ParseDigits(text, base, literal.bits)) return std::nullopt;
    return literal;
}

std::optional<std::uint64_t> LiteralBits(const Literal& literal, bool negative, Type type) {
    if (type == Type::F32) return FloatBits<float>(literal, negative);
    if (type == Type::F64) return FloatBits<double>(literal, negative);
    // Real literals suit only F32 and F64 here; the half types get no conversion and are refused
    // like the integer types.
    if (literal.kind == Literal::Kind::Real) return std::nullopt;
    // Two's complement over 64 bits, so -1 gives all ones. The result is not narrowed or
    // range-checked against the type's size.
    return negative ? ~literal.bits + 1 : literal.bits;
}

}  // namespace softgpu::syntax
