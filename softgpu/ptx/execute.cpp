// Runs a decoded program over a grid: CTAs spread over worker threads, the
// warps of a CTA taking turns on one thread between barriers, and the lanes of
// a warp in lockstep. A warp whose lanes diverge runs the group of lanes with
// the lowest program counter first, so that lanes meet again where their paths
// join.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "ops.h"

namespace softgpu::ptx {

// Needs ranges sorted by begin and not overlapping. upper_bound finds the first range that begins
// after the address, so only the one before it can hold the address. With [100, 200) and [300,
// 400), address 250 steps back to the first range and fails the exclusive end test, giving null.
const Range* MemoryMap::Find(std::uint64_t address) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                               [](std::uint64_t a, const Range& r) { return a < r.begin; });
    if (it == ranges.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

namespace {

// While a lane is in the group its entry in pc is out of date and groupPc holds its position. The
// entries are brought up to date when the group is split or chosen again.
struct LaneState {
    std::uint32_t pc[WarpSize];
    std::uint32_t live = 0;   // lanes not exited
    std::uint32_t group = 0;  // lanes running now, all at groupPc
    std::uint32_t groupPc = 0;
    std::uint32_t waiting = 0;  // live lanes elsewhere
    std::uint32_t nextPc = 0;   // the lowest pc among the waiting lanes
};

enum class Stop { Barrier, Done, Fault };

// Chooses the next group: the live lanes with the lowest pc.
void Regroup(LaneState& s) {
    // The running group's position goes back to its lanes first, since the search below compares
    // pc of every live lane.
    for (int l = 0; l < WarpSize; ++l)
        if (Bit(s.group, l)) s.pc[l] = s.groupPc;
    s.group = 0;
    s.waiting = 0;
    if (s.live == 0) return;
    std::uint32_t low = 0xffffffffu;
    for (int l = 0; l < WarpSize; ++l)
        if (Bit(s.live, l)) low = std::min(low, s.pc[l]);
    // Stays at the maximum when all live lanes share the lowest pc; waiting is then 0, and callers
    // test that before they use nextPc.
    std::uint32_t next = 0xffffffffu;
    for (int l = 0; l < WarpSize; ++l) {
        if (!Bit(s.live, l)) continue;
        if (s.pc[l] == low)
            s.group |= 1u << l;
        else
            next = std::min(next, s.pc[l]);
    }
    s.groupPc = low;
    s.waiting = s.live & ~s.group;
    s.nextPc = next;
}

// Runs one warp until it stops at a barrier, all its lanes have exited, or an operation faults.
// All progress is kept in s, so calling again after a barrier resumes behind it.
Stop RunWarp(const Program& program, Warp& w, LaneState& s, std::uint64_t& executed) {
    const Op* ops = program.ops.data();
    for (;;) {
        const Op& op = ops[s.groupPc];
        std::uint32_t mask = s.group;
        // Lanes whose guard is off stay in the group and move on with it; they are only left out
        // of mask for this operation.
        if (op.guard != NoRegister) {
            const std::uint32_t p = PredicateMask(w, op.guard);
            mask &= op.guardNegated ? ~p : p;
        }
        // Counted cheaply for whole warps: the host may lack a popcount instruction.
        executed += mask == FullMask ? WarpSize : static_cast<unsigned>(std::popcount(mask));
        switch (op.kind) {
            case OpKind::Plain:
                // With every lane guarded off the function is not called, but the group still
                // steps past the operation.
                if (mask != 0) {
                    op.fn(w, op, mask);
                    if (w.faulted) return Stop::Fault;
                }
                ++s.groupPc;
                break;
            case OpKind::Branch: {
                const auto target = static_cast<std::uint32_t>(op.offset);
                // Lanes of the group that do not take the branch. With group 0b1111 and mask
                // 0b0011, stay is 0b1100: lanes 0 and 1 go to target, lanes 2 and 3 to the next
                // operation, and Regroup picks whichever is lower.
                const std::uint32_t stay = s.group & ~mask;
                if (stay == 0) {
                    s.groupPc = target;
                } else if (mask != 0) {
                    for (int l = 0; l < WarpSize; ++l)
                        if (Bit(mask, l)) s.pc[l] = target;
                    for (int l = 0; l < WarpSize; ++l)
                        if (Bit(stay, l)) s.pc[l] = s.groupPc + 1;
                    // The new positions are already in pc. Regroup would overwrite them with the
                    // old groupPc if the group were not emptied first.
                    s.group = 0;
                    Regroup(s);
                    continue;
                } else {
                    ++s.groupPc;
                }
                // A jump can carry the group past waiting lanes or back before them, so the lowest
                // pc is looked up again rather than compared with nextPc.
                if (s.waiting != 0) Regroup(s);
                continue;
            }
            case OpKind::Exit:
                // Exiting lanes leave both masks. Lanes guarded off carry on at the next
                // operation; if none are left in the group, Regroup turns to the waiting lanes,
                // and the warp is done when there are none of those either.
                s.live &= ~mask;
                s.group &= ~mask;
                ++s.groupPc;
                if (s.group == 0) {
                    Regroup(s);
                    if (s.live == 0) return Stop::Done;
                    continue;
                }
                break;
            case OpKind::Barrier:
                // Advanced before the stop, so that the next RunWarp call starts after the barrier
                // instead of meeting it again.
                ++s.groupPc;
                // Lanes that arrived past the barrier by another path go on
                // with the group after it.
                if (s.waiting != 0 && s.groupPc == s.nextPc) Regroup(s);
                // A barrier guarded off for the whole group does not stop the warp.
                if (mask != 0) return Stop::Barrier;
                continue;
        }
        // The group has the lowest pc and moves one operation at a time here, so it cannot step
        // over waiting lanes without first being level with them. A group going from 7 to 8 while
        // others wait at 8 is merged with them at this point.
        if (s.waiting != 0 && s.groupPc == s.nextPc) Regroup(s);
    }
}

// A worker's buffers, reused for every CTA it runs.
struct Worker {
    std::unique_ptr<std::uint64_t[]> registers;  // filled only for the warps that run
    std::vector<unsigned char> shared;
    std::vector<unsigned char> local;
    std::vector<LaneState> lanes;
    std::vector<Warp> warps;
    std::uint64_t moved = 0;    // by the CTAs it ran, in MovedUnitsPerByte
    // A bit set: results of several CTAs and workers are combined with OR, whereas moved is
    // summed.
    std::uint64_t touched = 0;  // watched ranges they reached
};

struct Shape {
    unsigned grid[3], block[3];
    std::uint64_t threads = 0;  // per CTA
    unsigned warps = 0;
    std::uint64_t ctas = 0;
};

void Fill(std::uint64_t* reg, std::uint64_t value) {
    for (int l = 0; l < WarpSize; ++l) reg[l] = value;
}

// Runs one launch, once: next_, failed_ and the totals are not reset. Each path prepares a Worker
// a single time and then calls RunCta for one CTA after another, reusing its buffers. The program
// and launch are held by reference and must outlive the runner.
class Runner {
public:
    Runner(const Program& program, const Launch& launch) : program_(program), launch_(launch) {
        for (int i = 0; i < 3; ++i) {
            shape_.grid[i] = launch.grid[i];
            shape_.block[i] = launch.block[i];
        }
        // The first factor is widened so that the product is formed in 64 bits.
        shape_.threads = std::uint64_t{launch.block[0]} * launch.block[1] * launch.block[2];
        // Rounds up, so a partly filled last warp counts. With 32 lanes to a warp, 33 threads give
        // (33 + 31) / 32 = 2 warps.
        shape_.warps = static_cast<unsigned>((shape_.threads + WarpSize - 1) / WarpSize);
        shape_.ctas = std::uint64_t{launch.grid[0]} * launch.grid[1] * launch.grid[2];
    }

    Outcome Run() {
        // Selected work runs on the calling thread with a single worker. When both lists are
        // given, onlyCtas wins.
        if (launch_.onlyWarps != nullptr || launch_.onlyCtas != nullptr) {
            try {
                return launch_.onlyCtas != nullptr ? RunCtas() : RunSample();
            } catch (const std::bad_alloc&) {
                return {CUDA_ERROR_OUT_OF_MEMORY, "no memory for the interpreter's registers", 0, 0, 0};
            }
        }
        const std::uint64_t count = shape_.ctas;
        // No more threads than CTAs, and at least one: 3 CTAs with 8 threads allowed use 3, and
        // 100 CTAs use 8.
        const int threads = static_cast<int>(std::clamp<std::uint64_t>(count, 1, std::max(1, launch_.threads)));
        std::vector<std::thread> helpers;
        // Starts at 1 because the calling thread is a worker too, which also lets the launch
        // finish when no helper can be started.
        for (int k = 1; k < threads; ++k) {
            try {
                helpers.emplace_back([this, count] { Work(count); });
            } catch (const std::system_error&) {
                break;  // no thread to be had: the others take its share
            }
        }
        Work(count);
        // After the joins no worker is left, so outcome_ is read and completed without the lock.
        // The counters are filled in for failed runs as well.
        for (auto& helper : helpers) helper.join();
        outcome_.laneInstructions = executed_.load();
        outcome_.movedBytes = static_cast<double>(moved_.load()) / static_cast<double>(MovedUnitsPerByte);
        outcome_.watchedTouched = touched_.load();
        return outcome_;
    }

private:
    // Entries number warps across the whole grid: with 4 warps to a CTA, entry 10 is warp 2 of CTA
    // 2. Neighbouring entries of the same CTA run together as one CTA; if it turns up again later
    // in the list, it is run again. A program with barriers has every warp of a chosen CTA
    // selected.
    Outcome RunSample() {
        Worker worker;
        const std::vector<std::uint64_t>& warps = *launch_.onlyWarps;
        std::vector<bool> selected(shape_.warps, program_.hasBarrier);
        // Prepare runs once for all the CTAs, so it gets the union of the warps wanted in any of
        // them. A warp outside this union has no register values and must not run.
        for (const std::uint64_t warp : warps) selected[warp % shape_.warps] = true;
        Prepare(worker, &selected);
        std::uint64_t executed = 0;
        for (std::size_t i = 0; i < warps.size();) {
            const std::uint64_t cta = warps[i] / shape_.warps;
            // From here the vector is narrowed to the current CTA's warps, always a subset of what
            // was prepared.
            std::fill(selected.begin(), selected.end(), program_.hasBarrier);
            for (; i < warps.size() && warps[i] / shape_.warps == cta; ++i) selected[warps[i] % shape_.warps] = true;
            // The inner loop has already moved i past this CTA's entries, so skipping one outside
            // the grid still makes progress.
            if (cta >= shape_.ctas) continue;
            if (!RunCta(worker, cta, outcome_, executed, &selected)) break;
        }
        outcome_.laneInstructions = executed;
        outcome_.movedBytes = static_cast<double>(worker.moved) / static_cast<double>(MovedUnitsPerByte);
        outcome_.watchedTouched = worker.touched;
        return outcome_;
    }

    // The chosen CTAs, whole, in the order given; an index past the grid runs nothing.
    Outcome RunCtas() {
        Worker worker;
        Prepare(worker);
        std::uint64_t executed = 0;
        for (const std::uint64_t cta : *launch_.onlyCtas) {
            if (cta >= shape_.ctas) continue;
            if (!RunCta(worker, cta, outcome_, executed)) break;
        }
        outcome_.laneInstructions = executed;
        outcome_.movedBytes = static_cast<double>(worker.moved) / static_cast<double>(MovedUnitsPerByte);
        outcome_.watchedTouched = worker.touched;
        return outcome_;
    }

    // The body of each thread: claims CTAs in chunks until none are left or some worker has
    // failed. Counts are kept locally and merged once at the end.
    void Work(std::uint64_t count) {
        Worker worker;
        try {
            Prepare(worker);
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex_);
            // Only the worker that turns failed_ from false to true writes outcome_, so the first
            // failure recorded is the one reported.
            if (!failed_.exchange(true))
                outcome_ = {CUDA_ERROR_OUT_OF_MEMORY, "no memory for the interpreter's registers", 0, 0, 0};
            return;
        }
        std::uint64_t executed = 0;
        Outcome outcome;
        for (;;) {
            if (failed_.load(std::memory_order_relaxed)) break;
            // Each claim gets a distinct start, so no CTA runs twice. For 10 CTAs the chunks are
            // 0-3, 4-7 and 8-9, and later claims start at or past count and end the loop. Relaxed
            // order is enough, as the counter publishes no other data.
            const std::uint64_t first = next_.fetch_add(Chunk, std::memory_order_relaxed);
            if (first >= count) break;
            const std::uint64_t last = std::min(count, first + Chunk);
            bool ok = true;
            // failed_ is looked at only between chunks, so other workers finish the chunk in hand
            // after a fault elsewhere.
            for (std::uint64_t i = first; i < last && ok; ++i) {
                ok = RunCta(worker, i, outcome, executed);
            }
            if (!ok) {
                std::lock_guard lock(mutex_);
                if (!failed_.exchange(true)) {
                    outcome_ = outcome;
                }
                break;
            }
        }
        executed_.fetch_add(executed);
        moved_.fetch_add(worker.moved);
        touched_.fetch_or(worker.touched);
    }

    static constexpr std::uint64_t Chunk = 4;

    // Sizes the buffers and writes the register values that are the same for every CTA; RunCta
    // adds those that depend on the CTA. Register r of warp k, lane l lies at (k * registers + r)
    // * WarpSize + l: with 10 registers and 32 lanes, warp 1, register 2, lane 3 is element 387.
    // Special registers come first, then declared ones, then constants from firstConstant.
    void Prepare(Worker& worker, const std::vector<bool>* selected = nullptr) {
        const std::size_t perWarp = std::size_t{program_.registers} * WarpSize;
        // The memory is left unset, so warps skipped below cost no fill, and reading their
        // registers would give indeterminate values.
        worker.registers = std::make_unique_for_overwrite<std::uint64_t[]>(perWarp * shape_.warps);
        worker.shared.assign(SharedSize(), 0);
        worker.local.assign(program_.localBytes * shape_.warps * WarpSize, 0);
        worker.lanes.resize(shape_.warps);
        worker.warps.resize(shape_.warps);
        const std::uint64_t dynamicBase = DynamicSharedBase(program_);
        for (unsigned k = 0; k < shape_.warps; ++k) {
            std::uint64_t* regs = worker.registers.get() + perWarp * k;
            Warp& w = worker.warps[k];
            w.regs = regs;
            w.index = k;
            if (selected != nullptr && !(*selected)[k]) continue;
            // Declared registers start at zero; the others are filled below.
            std::fill(regs + std::size_t{static_cast<int>(Special::Count)} * WarpSize,
                      regs + std::size_t{program_.firstConstant} * WarpSize, 0);
            auto reg = [&](Special s) { return regs + std::size_t{program_.special[static_cast<int>(s)]} * WarpSize; };
            for (int l = 0; l < WarpSize; ++l) {
                // The thread's index within the CTA, with x varying fastest. In a block of 4 x 2 x
                // 2, thread 13 has x = 13 % 4 = 1, y = 3 % 2 = 1 and z = 13 / 8 = 1.
                const std::uint64_t t = std::uint64_t{k} * WarpSize + static_cast<unsigned>(l);
                reg(Special::TidX)[l] = t % shape_.block[0];
                reg(Special::TidY)[l] = t / shape_.block[0] % shape_.block[1];
                reg(Special::TidZ)[l] = t / (std::uint64_t{shape_.block[0]} * shape_.block[1]);
                reg(Special::LaneId)[l] = static_cast<unsigned>(l);
                // Lane 3 gets eq 0x8, lt 0x7, le 0xf, gt 0xfffffff0 and ge 0xfffffff8. The 32-bit
                // type keeps the upper half of the register zero after the complement, and (bit -
                // 1) | bit avoids a shift by 32 for the highest lane.
                const std::uint32_t bit = 1u << l;
                reg(Special::LanemaskEq)[l] = bit;
                reg(Special::LanemaskLt)[l] = bit - 1;
                reg(Special::LanemaskLe)[l] = (bit - 1) | bit;
                reg(Special::LanemaskGt)[l] = ~((bit - 1) | bit);
                reg(Special::LanemaskGe)[l] = ~(bit - 1);
            }
            Fill(reg(Special::NtidX), shape_.block[0]);
            Fill(reg(Special::NtidY), shape_.block[1]);
            Fill(reg(Special::NtidZ), shape_.block[2]);
            Fill(reg(Special::NctaidX), shape_.grid[0]);
            Fill(reg(Special::NctaidY), shape_.grid[1]);
            Fill(reg(Special::NctaidZ), shape_.grid[2]);
            Fill(reg(Special::WarpId), k);
            Fill(reg(Special::NwarpId), shape_.warps);
            Fill(reg(Special::NsmId), static_cast<std::uint64_t>(std::max(1, launch_.multiprocessors)));
            Fill(reg(Special::GridId), 1);
            Fill(reg(Special::DynamicSharedBase), dynamicBase);
            for (std::size_t i = 0; i < program_.constants.size(); ++i)
                Fill(regs + (program_.firstConstant + i) * WarpSize, program_.constants[i]);
        }
    }

    // Dynamic shared memory begins at DynamicSharedBase, so that base already covers whatever lies
    // below it.
    std::size_t SharedSize() const {
        return static_cast<std::size_t>(DynamicSharedBase(program_) + launch_.dynamicShared);
    }

    // Runs one CTA to its end, or returns false at the first fault with the reason in outcome. The
    // warps in selected must be among those given to Prepare.
    bool RunCta(Worker& worker, std::uint64_t cta, Outcome& outcome, std::uint64_t& executed,
                const std::vector<bool>* selected = nullptr) {
        Cta context;
        context.shared = worker.shared.data();
        context.sharedSize = worker.shared.size();
        context.local = worker.local.data();
        context.localBytes = program_.localBytes;
        context.parameters = launch_.parameters;
        context.parameterBytes = launch_.parameterBytes;
        // Stands in for a launch without a memory map, so that context.memory is never null. It is
        // static because the context keeps its address.
        static const MemoryMap nothing;
        context.memory = launch_.memory != nullptr ? launch_.memory : &nothing;
        context.flipped = launch_.flipped != nullptr ? launch_.flipped : &context.memory->flipped;
        context.draws = {launch_.sequence, cta, 0};
        context.trace = launch_.trace;
        context.index = cta;
        context.firstThread = cta * shape_.threads;
        context.approximateUlps = launch_.approximateUlps;
        context.addressesOnly = launch_.addressesOnly;
        // The buffer still holds what the worker's previous CTA wrote.
        std::fill(worker.shared.begin(), worker.shared.end(), 0);

        const std::uint64_t x = cta % shape_.grid[0];
        const std::uint64_t y = cta / shape_.grid[0] % shape_.grid[1];
        const std::uint64_t z = cta / (std::uint64_t{shape_.grid[0]} * shape_.grid[1]);
        for (unsigned k = 0; k < shape_.warps; ++k) {
            Warp& w = worker.warps[k];
            // The context lives on this call's stack, so the pointer is set anew for each CTA and
            // is not valid after the return.
            w.cta = &context;
            w.outcome = &outcome;
            w.faulted = false;
            w.lastRange = nullptr;
            LaneState& s = worker.lanes[k];
            // Threads from this warp onward. With 40 threads and 32 lanes, warp 1 has 8 left and
            // the mask 0xff. A full warp takes FullMask because shifting a 32-bit one by 32 is
            // undefined.
            const std::uint64_t left = shape_.threads - std::uint64_t{k} * WarpSize;
            s.live = left >= WarpSize ? FullMask : (1u << left) - 1;
            // With no live lanes the warp gets no CTA registers and is passed over in every round
            // below.
            if (selected != nullptr && !(*selected)[k]) s.live = 0;
            s.group = s.live;
            s.groupPc = 0;
            s.waiting = 0;
            s.nextPc = 0;
            if (s.live == 0) continue;
            auto reg = [&](Special special) { return w.R(program_.special[static_cast<int>(special)]); };
            Fill(reg(Special::CtaidX), x);
            Fill(reg(Special::CtaidY), y);
            Fill(reg(Special::CtaidZ), z);
            // The same lower limit of 1 as for NsmId keeps the remainder from dividing by zero.
            Fill(reg(Special::SmId), cta % static_cast<std::uint64_t>(std::max(1, launch_.multiprocessors)));
        }
        // Warps take turns, each running until it reaches a barrier or ends;
        // then every warp still running is at the barrier, and all go on.
        for (;;) {
            bool live = false;
            for (unsigned k = 0; k < shape_.warps; ++k) {
                LaneState& s = worker.lanes[k];
                if (s.live == 0) continue;
                const Stop stop = RunWarp(program_, worker.warps[k], s, executed);
                if (stop == Stop::Fault) {
                    outcome.detail += " (CTA " + std::to_string(cta) + ", warp " + std::to_string(k) + ")";
                    worker.moved += context.moved;
                    worker.touched |= context.touched;
                    return false;
                }
                // Only a warp stopped at a barrier asks for another round. Finished warps have
                // live == 0 and are skipped from then on.
                live |= stop == Stop::Barrier;
            }
            if (!live) {
                worker.moved += context.moved;
                worker.touched |= context.touched;
                return true;
            }
        }
    }

    const Program& program_;
    const Launch& launch_;
    Shape shape_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> executed_{0};
    std::mutex mutex_;
    std::atomic<std::uint64_t> moved_{0};
    std::atomic<std::uint64_t> touched_{0};
    // Written under mutex_ while workers run; the paths that run selected work use it directly.
    Outcome outcome_;
};

}  // namespace

// An empty block yields a default outcome, which keeps the divisions by block sizes and warp count
// away from zero. An empty grid needs no such test: there are no CTAs, so the first claim already
// ends the work.
Outcome Run(const Program& program, const Launch& launch) {
    if (launch.block[0] == 0 || launch.block[1] == 0 || launch.block[2] == 0) return {};
    return Runner(program, launch).Run();
}

}  // namespace softgpu::ptx
