// Interim PTX reading: the module header, entries with their parameters and
// resource directives, and global variables. Enough for the kernel module.
#include <cctype>
#include <charconv>

#include "ptx_interim.h"

namespace softgpu {
namespace {

// A cursor that cuts the text into tokens. Tokens are views into the text and are valid only while
// it lives, and an empty token means the end. For example ".u32 x[4];" gives ".u32", "x", "[",
// "4", "]" and ";".
class Tokens {
public:
    explicit Tokens(std::string_view text) : mText(text) {}

    std::string_view Next() {
        Skip();
        if (mPos >= mText.size()) return {};
        const std::size_t start = mPos;
        const char c = mText[mPos];
        // A percent or minus sign counts only at the start of a token, while dots may also follow,
        // so "%r1", "-1", "7.8" and "ld.shared.u32" are one token each. The cast matters because
        // isalnum is undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' || c == '$' ||
            c == '-') {
            ++mPos;
            while (mPos < mText.size()) {
                const char d = mText[mPos];
                if (!(std::isalnum(static_cast<unsigned char>(d)) || d == '.' || d == '_' || d == '$')) break;
                ++mPos;
            }
        } else {
            ++mPos;
        }
        return mText.substr(start, mPos - start);
    }
    // Reads a token and puts the position back, so whatever blanks or comments Next skipped are
    // skipped again on the real read.
    std::string_view Peek() {
        const std::size_t saved = mPos;
        const std::string_view token = Next();
        mPos = saved;
        return token;
    }

private:
    // Loops because blanks and comments may follow one another in any order.
    void Skip() {
        while (mPos < mText.size()) {
            if (std::isspace(static_cast<unsigned char>(mText[mPos]))) {
                ++mPos;
            } else if (mText.substr(mPos, 2) == "//") {
                while (mPos < mText.size() && mText[mPos] != '\n') ++mPos;
            } else if (mText.substr(mPos, 2) == "/*") {
                const std::size_t end = mText.find("*/", mPos + 2);
                mPos = end == std::string_view::npos ? mText.size() : end + 2;
            } else {
                return;
            }
        }
    }

    std::string_view mText;
    std::size_t mPos = 0;
};

// Gives the bytes of one element, or 0 for a type it does not know, which makes ReadDeclaration
// fail. For ".f64" the kind is 'f' and the bits are "64", giving 8; ".pred" gives 0.
std::size_t TypeSize(std::string_view type) {
    if (type.size() < 3) return 0;
    const char kind = type[1];
    if (kind != 'u' && kind != 's' && kind != 'b' && kind != 'f') return 0;
    const std::string_view bits = type.substr(2);
    if (bits == "8") return 1;
    if (bits == "16") return 2;
    if (bits == "32") return 4;
    if (bits == "64") return 8;
    return 0;
}

// The whole token must be a decimal number that fits: "12" passes, while "12x", "0x10", "-1" and
// an empty token fail.
bool Number(std::string_view token, std::size_t& value) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    return ec == std::errc() && end == token.data() + token.size();
}

// The size covers the whole variable with its array dimensions, and an align of 0 means that none
// has been given yet.
struct Declaration {
    std::string name;
    std::size_t size = 0;
    std::size_t align = 0;
};

// [.align n] .type name[count]? ; the state space has been read.
bool ReadDeclaration(Tokens& tokens, Declaration& out) {
    std::string_view token = tokens.Next();
    if (token == ".align") {
        if (!Number(tokens.Next(), out.align)) return false;
        token = tokens.Next();
    }
    const std::size_t element = TypeSize(token);
    if (element == 0) return false;
    // Without an .align directive the variable is aligned to its element, so ".f32 x" gets 4.
    if (out.align == 0) out.align = element;
    const std::string_view name = tokens.Next();
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == '$'))
        return false;
    out.name = std::string(name);
    out.size = element;
    // Each dimension multiplies the size: ".u32 t[4][2]" takes 4 * 4 * 2 = 32 bytes. Empty
    // brackets fail, because "]" is not a number.
    while (tokens.Peek() == "[") {
        tokens.Next();
        std::size_t count = 0;
        if (!Number(tokens.Next(), count) || tokens.Next() != "]") return false;
        out.size *= count;
    }
    return true;
}

// The caller has already read the opening brace, hence the depth of 1. With an entry given, its
// memory and registers are summed on the way; null just finds the matching brace. False means that
// the text ended first.
bool SkipBody(Tokens& tokens, PtxEntry* entry) {
    int depth = 1;
    while (depth > 0) {
        const std::string_view token = tokens.Next();
        if (token.empty()) return false;
        if (token == "{") ++depth;
        if (token == "}") --depth;
        if (entry == nullptr) continue;
        // Only a directive matches here, because an instruction such as "ld.shared.u32" arrives as
        // a single token.
        if (token == ".shared" || token == ".local") {
            Declaration declaration;
            if (ReadDeclaration(tokens, declaration))
                (token == ".shared" ? entry->sharedBytes : entry->localBytes) += declaration.size;
        } else if (token == ".reg") {
            tokens.Next();  // type
            tokens.Next();  // name
            // A plain register counts as one and a numbered family by its count: ".reg .b32
            // %r<5>;" adds 5.
            std::size_t count = 1;
            if (tokens.Peek() == "<") {
                tokens.Next();
                Number(tokens.Next(), count);
            }
            entry->registers += static_cast<int>(count);
        }
    }
    return true;
}

// Reads the name, the optional parameter list, the directives and the body in that order. The
// entry joins the module only once its closing brace has been found.
bool ReadEntry(Tokens& tokens, PtxModule& module) {
    PtxEntry entry;
    entry.name = std::string(tokens.Next());
    if (entry.name.empty()) return false;
    if (tokens.Peek() == "(") {
        tokens.Next();
        // The loop also ends on a cut-off text, since the empty token is not ".param" and returns
        // false.
        while (tokens.Peek() != ")") {
            if (tokens.Next() != ".param") return false;
            Declaration declaration;
            if (!ReadDeclaration(tokens, declaration)) return false;
            entry.parameters.push_back({declaration.name, declaration.size, declaration.align});
            if (tokens.Peek() == ",") tokens.Next();
        }
        tokens.Next();
    }
    // Directives other than .maxntid, and their values, are passed over one token at a time until
    // the body opens.
    for (std::string_view token = tokens.Next(); token != "{"; token = tokens.Next()) {
        if (token.empty()) return false;
        if (token == ".maxntid") {
            std::size_t product = 1;
            // The dimensions are multiplied together, so "16, 16, 1" gives 256. The token that
            // ends the list has only been peeked at, so the outer loop still sees it, even when it
            // is the opening brace.
            for (std::size_t value = 0; Number(tokens.Peek(), value); product *= value) {
                tokens.Next();
                if (tokens.Peek() == ",") tokens.Next();
            }
            entry.maxThreadsPerBlock = static_cast<int>(product);
        }
    }
    if (!SkipBody(tokens, &entry)) return false;
    module.entries.push_back(std::move(entry));
    return true;
}

bool ReadGlobal(Tokens& tokens, PtxModule& module) {
    Declaration declaration;
    if (!ReadDeclaration(tokens, declaration)) return false;
    // Initializers are left zero here.
    for (std::string_view token = tokens.Next(); token != ";"; token = tokens.Next())
        if (token.empty()) return false;
    module.globals.push_back({declaration.name, declaration.size, declaration.align, {}});
    return true;
}

}  // namespace

// Reads directives until the text ends. The first failure drops everything read so far and leaves
// a reason in error, if the caller gave one.
std::optional<PtxModule> ReadPtx(std::string_view text, std::string* error) {
    auto fail = [error](const char* why) -> std::optional<PtxModule> {
        if (error) *error = why;
        return std::nullopt;
    };
    Tokens tokens(text);
    PtxModule module;
    if (tokens.Next() != ".version") return fail("no .version");
    const std::string_view version = tokens.Next();
    // "7.8" comes as one token and is split at its first dot into 7 and 8. A second dot, as in
    // "7.8.1", makes the minor part fail.
    const std::size_t dot = version.find('.');
    std::size_t major = 0, minor = 0;
    if (dot == std::string_view::npos || !Number(version.substr(0, dot), major) ||
        !Number(version.substr(dot + 1), minor))
        return fail("bad .version");
    module.versionMajor = static_cast<int>(major);
    module.versionMinor = static_cast<int>(minor);
    for (std::string_view token = tokens.Next(); !token.empty(); token = tokens.Next()) {
        if (token == ".target") {
            module.target = std::string(tokens.Next());
            // The first target is kept, and any further names in the list are read past with their
            // commas.
            while (tokens.Peek() == ",") {
                tokens.Next();
                tokens.Next();
            }
        } else if (token == ".address_size") {
            std::size_t size = 0;
            if (!Number(tokens.Next(), size)) return fail("bad .address_size");
            module.addressSize = static_cast<int>(size);
        } else if (token == ".visible" || token == ".extern" || token == ".weak") {
            // Linkage words are dropped, and the next round reads the directive that they qualify.
            continue;
        } else if (token == ".entry") {
            if (!ReadEntry(tokens, module)) return fail("bad .entry");
        } else if (token == ".global" || token == ".const") {
            if (!ReadGlobal(tokens, module)) return fail("bad variable");
        } else if (token == ".func") {
            while (tokens.Peek() != "{" && !tokens.Peek().empty()) tokens.Next();
            tokens.Next();
            if (!SkipBody(tokens, nullptr)) return fail("bad .func");
        } else {
            return fail("unknown directive");
        }
    }
    // A missing target shows only after the whole text has been read. A missing .address_size is
    // not refused here: addressSize keeps its default, and LoadModule checks it.
    if (module.target.empty()) return fail("no .target");
    return module;
}

}  // namespace softgpu
