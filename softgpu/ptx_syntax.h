// The pieces of PTX text that the module reader and the interpreter's decoder
// both read: tokens, types, numbers and the layout of variables in a state
// space. One definition each, so that the two readers cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace softgpu::syntax {

// Every failure of reading: "line N: what".
struct SyntaxError {
    std::string message;
};

[[noreturn]] void Fail(std::size_t line, std::string message);

// ---------------------------------------------------------------- tokens

enum class TokenKind { End, Identifier, Directive, Number, String, Punct };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;
    std::size_t line = 1;

    bool Is(TokenKind k, std::string_view t) const { return kind == k && text == t; }
    bool IsPunct(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
    bool IsDirective(std::string_view t) const { return Is(TokenKind::Directive, t); }
    // Whether next starts where this token ends, with nothing between.
    bool Touches(const Token& next) const { return text.data() + text.size() == next.text.data(); }
};

class Lexer {
public:
    // Reads text from offset on; line is the line number there.
    explicit Lexer(std::string_view text, std::size_t offset = 0, std::size_t line = 1)
        : text_(text), pos_(offset), line_(line) {}

    const Token& Peek() {
        if (!peeked_) {
            peek_ = Scan();
            peeked_ = true;
        }
        return peek_;
    }

    Token Next() {
        Token token = Peek();
        peeked_ = false;
        return token;
    }

private:
    char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    void SkipSpaceAndComments();
    Token Make(TokenKind kind, std::size_t start) const {
        return Token{kind, text_.substr(start, pos_ - start), line_};
    }
    Token Scan();
    Token ScanNumber(std::size_t start);
    Token ScanString(std::size_t start);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    Token peek_;
    bool peeked_ = false;
};

// A lexer with the checks that reading statements needs.
class TokenReader {
public:
    explicit TokenReader(std::string_view text, std::size_t offset = 0, std::size_t line = 1)
        : lexer_(text, offset, line) {}

    const Token& Peek() { return lexer_.Peek(); }
    Token Next() { return lexer_.Next(); }

    [[noreturn]] static void FailAt(const Token& token, const std::string& message);
    bool AcceptPunct(char c);
    bool AcceptDirective(std::string_view name);
    void ExpectPunct(char c);
    Token Expect(TokenKind kind, const char* what);
    std::uint64_t ExpectInteger(const char* what);
    std::uint64_t ExpectBounded(const char* what, std::uint64_t low, std::uint64_t high);
    // Skips the rest of a statement up to its ';'. Braces inside it (vector
    // operands) must balance within the statement.
    void SkipStatement();
    // The rest of a .loc directive, which ends without ';'.
    void ReadLocation();

private:
    Lexer lexer_;
};

// ---------------------------------------------------------------- types

enum class Type : std::uint8_t {
    // clang-format off
    None, B8, U8, S8, B16, U16, S16, B32, U32, S32, B64, U64, S64, B128,
    F16, BF16, F16x2, BF16x2, F32, F64, Pred
    // clang-format on
};

enum class TypeClass { Integer, Float, Half, Predicate };

struct TypeInfo {
    std::string_view name;
    Type type;
    unsigned bytes;
    unsigned registerUnits;  // 32-bit units a register of this type takes
    TypeClass typeClass;
};

const TypeInfo* FindType(std::string_view name);
const TypeInfo& InfoOf(Type type);  // type is not None

// ---------------------------------------------------------------- numbers

struct Literal {
    enum class Kind { Integer, Real, Bits32, Bits64 } kind = Kind::Integer;
    std::uint64_t bits = 0;  // Integer, Bits32, Bits64
    double real = 0;
};

bool ParseDigits(std::string_view digits, unsigned base, std::uint64_t& out);
std::optional<Literal> ParseNumber(std::string_view text);

// The bits of a literal (negated when negative) as a value of a type:
// converted for the float types, two's complement for the others. A decimal
// real has no integer value (a bit pattern, 0f or 0d, has): std::nullopt.
std::optional<std::uint64_t> LiteralBits(const Literal& literal, bool negative, Type type);

// ---------------------------------------------------------------- layout

inline std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) {
    return align <= 1 ? value : (value + align - 1) / align * align;
}

// Places an object of size bytes after *end, aligned; returns its offset and
// moves *end past it.
inline std::uint64_t Place(std::uint64_t& end, std::uint64_t size, std::uint64_t align) {
    const std::uint64_t offset = AlignUp(end, align);
    end = offset + size;
    return offset;
}

}  // namespace softgpu::syntax
