// Reads the module-level facts of PTX text: what the software device needs to
// load a module (entries with their parameter layouts and resource use, global
// variables with their storage and initial bytes). Instructions are checked only
// for statement and brace structure; they are not executed or typed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softgpu {

struct PtxParameter {
    std::string name;
    std::size_t size = 0;    // bytes
    std::size_t align = 0;   // bytes, a power of two
    std::size_t offset = 0;  // in the entry's parameter space, laid out with alignment
};

// A variable at its place in a state space.
struct PtxPlacement {
    std::string name;
    std::size_t offset = 0;
};

struct PtxEntry {
    std::string name;
    std::vector<PtxParameter> parameters;  // in declared order
    std::size_t parameterBytes = 0;        // the end of the last parameter
    std::size_t sharedBytes = 0;           // static .shared of the body, laid out with alignment
    std::size_t localBytes = 0;            // .local, laid out with alignment
    int registers = 0;                     // 32-bit register units declared by .reg (predicates excluded), at most 255
    int maxThreadsPerBlock = 0;            // product of .maxntid (or .reqntid); 0 = no limit declared
    // The layout the interpreter runs the entry with, variables in declared
    // order. Its shared space holds the module's static .shared variables
    // declared before the entry, then the body's; dynamic shared variables
    // (.extern .shared) all start where the static ones end.
    std::vector<PtxPlacement> sharedVariables;
    std::size_t sharedSpaceBytes = 0;
    std::vector<std::string> dynamicShared;
    std::vector<PtxPlacement> localVariables;  // localBytes in all
    // Where the body's '{' stands in the text.
    std::size_t bodyOffset = 0;
    std::size_t bodyLine = 0;
};

struct PtxGlobal {
    std::string name;
    std::size_t size = 0;
    std::size_t align = 0;
    // The initial bytes from the start of the variable. It may be shorter than
    // size (a partial initialiser); the bytes it does not cover are zero, so an
    // empty initializer means all zero.
    std::vector<unsigned char> initializer;
};

struct PtxModule {
    int versionMajor = 0, versionMinor = 0;
    std::string target;   // the architecture named first in .target, e.g. "sm_52"
    int addressSize = 0;  // 32 or 64; 32 when the module has no .address_size
    std::vector<PtxEntry> entries;
    std::vector<PtxGlobal> globals;  // .global and .const variables with storage
};

// Reads PTX text. Returns std::nullopt for text that is not valid PTX, with the
// reason ("line N: ...") in *error when error is not null. Runs in time linear
// in the text and memory bounded by the text (initial bytes of all variables
// together at most 16 MiB).
std::optional<PtxModule> ReadPtx(std::string_view text, std::string* error = nullptr);

}  // namespace softgpu
