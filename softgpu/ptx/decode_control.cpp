// Branches, exits, barriers and fences.
#include "decoder.h"

namespace softgpu::ptx::decoding {

void DecodeBranch(Registers& r, const Statement& s, Op& op) {
    s.Allow({".uni"});
    s.Count(1, 1);
    if (s.operands[0].kind != Operand::Kind::Symbol) syntax::Fail(s.line, "expected a label");
    op.kind = OpKind::Branch;
    r.BranchTo(s.operands[0].name, s.line);
}

void DecodeExit(Registers&, const Statement& s, Op& op) {
    s.Allow({".uni"});
    op.kind = OpKind::Exit;
}

void DecodeBarrier(Registers& r, const Statement& s, Op& op) {
    // bar.warp.sync: the lanes of a warp run together here anyway.
    if (s.Has(".warp")) return DecodeFence(r, s, op);
    s.Allow({".sync", ".aligned"});
    s.Need(s.mods.empty() || s.Has(".sync"));
    op.kind = OpKind::Barrier;
}

// Memory is ordered already: a warp's accesses are made in program order.
void DecodeFence(Registers&, const Statement&, Op& op) { op.code = Code::Nop; }

}  // namespace softgpu::ptx::decoding
