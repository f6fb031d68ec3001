// Operations across the lanes of a warp.
#include "decoder.h"

namespace softgpu::ptx::decoding {
namespace {

constexpr Choice kShuffles[] = {Of(".up", ShflMode::Up), Of(".down", ShflMode::Down), Of(".bfly", ShflMode::Bfly),
                                Of(".idx", ShflMode::Idx)};
constexpr Choice kVotes[] = {Of(".all", VoteMode::All), Of(".any", VoteMode::Any), Of(".uni", VoteMode::Uni),
                             Of(".ballot", VoteMode::Ballot)};

// The older forms without .sync have no member mask (the last operand); the
// warp's lanes run together here either way.
void CountWithMask(const Statement& s, std::size_t withoutMask) {
    const std::size_t count = withoutMask + (s.Has(".sync") ? 1 : 0);
    s.Count(count, count);
}

// The mode named among choices; fails without one.
void ReadMode(const Statement& s, const Choice (&choices)[4], Op& op) {
    const Choice* choice = s.Find(choices);
    s.Need(choice != nullptr);
    op.variant = choice->value;
}

}  // namespace

void DecodeShfl(Registers& r, const Statement& s, Op& op) {
    s.Allow({".sync", ".up", ".down", ".bfly", ".idx"});
    s.Need(s.LastType() == Type::B32);
    CountWithMask(s, 4);
    op.code = Code::Shfl;
    op.d = r.Destination(s.operands[0]);
    op.e = s.operands[0].pipe;
    op.a = r.Value(s.operands[1], Type::B32);
    op.b = r.Value(s.operands[2], Type::B32);
    op.c = r.Value(s.operands[3], Type::B32);
    ReadMode(s, kShuffles, op);
}

void DecodeVote(Registers& r, const Statement& s, Op& op) {
    s.Allow({".sync", ".all", ".any", ".uni", ".ballot"});
    CountWithMask(s, 2);
    op.code = Code::Vote;
    op.d = r.Destination(s.operands[0]);
    if (s.operands[1].kind != Operand::Kind::Register) syntax::Fail(s.line, "expected a predicate");
    op.a = s.operands[1].reg;
    op.flags = s.operands[1].negated ? 1 : 0;
    ReadMode(s, kVotes, op);
}

void DecodeActiveMask(Registers& r, const Statement& s, Op& op) {
    s.Count(1, 1);
    op.code = Code::ActiveMask;
    op.d = r.Destination(s.operands[0]);
}

}  // namespace softgpu::ptx::decoding
