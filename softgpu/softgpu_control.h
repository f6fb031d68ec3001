// The software device's own control functions, beside the driver entry points
// it exports. Tests resolve them with dlsym from the loaded library; the same
// settings can be given as environment variables when the library loads
// (VELORIA_SOFTGPU_<NAME in upper case>, e.g. VELORIA_SOFTGPU_MEMORY_SIZE).
// There a value that does not read, that names a device beyond the device
// count or that places a region beyond its device's memory is refused with a
// message on standard error, and the device goes on with the value it had; a
// VELORIA_SOFTGPU_ variable that names no setting is reported too.
#pragma once

#include <cstdint>

extern "C" {

// Sets one setting or fault; 0 on success, 1 (CUDA_ERROR_INVALID_VALUE) for an
// unknown name or a value that does not parse. Byte counts take an optional
// K, M or G (binary) suffix. Names and values:
//   driver_version   int, what cuDriverGetVersion reports (default 12040)
//   device_count     int 0..64, number of devices (default 1; 0 makes cuInit give 100)
//   device_name      text, the name a device reports (default "Veloria
//                    Software Device")
//   memory_size      bytes of a device's arena (default 1 GiB); a device
//                    takes a new size when it has no context
//   uuid             "[GPU-]xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", hexadecimal
//                    of either case: the UUID a device reports (default: a
//                    hash of the host, SLURMD_NODENAME when set, else the
//                    system's node name, and the device's number, as a
//                    version 4 identifier); two devices offered with one
//                    UUID are refused; "" brings back the derived one
//   granularity      allocation granularity in bytes, a power of two of at
//                    least 256 (default 2 MiB)
//   context_share    bytes of device memory each context takes (default 64 MiB)
//   allocation_extra bytes that every allocation costs beyond its rounded size
//   fail             "<entry point>:<n>:<code>": the n-th call (counted from
//                    now) of that entry point returns <code> and does nothing
//                    else; a base name and its _v2 name count as one entry;
//                    several faults may be given at once, separated by commas;
//                    each call adds to the armed faults; "" clears all
//   hang             "<entry point>:<n>": the n-th call (counted from now) of
//                    that entry point never returns: the calling thread
//                    sleeps for good, holding nothing, while other threads
//                    and calls go on and the process can still exit; named
//                    and given as for fail ("" clears those not yet reached)
//   slow_region      "<offset>:<size>:<factor>": device addresses from arena
//                    base + offset, size bytes long, read <factor> times slower
//                    by the benchmark kernel (factor 1..1000, may be fractional);
//                    "" clears it
//   bad_region       "<offset>:<size>:<mask>[:<after>[:<probability>]]": in
//                    device memory from arena base + offset, size bytes long,
//                    bits read inverted, as in faulty memory: bit i of the byte
//                    at address a when bit 8 * (a mod 8) + i of the 64-bit mask
//                    (0x... or decimal) is set; what is written is kept, copies
//                    and kernels read it inverted. As weak cells do, the fault
//                    may show only from <after> seconds (decimal, 0 to 10^9,
//                    default 0) on the device's clock (the modelled time since
//                    its start or reset under clock=model, else the host's
//                    since load or reset), looked at as each launch or copy
//                    starts; and then only at some reads, each with
//                    <probability> (above 0, up to 1, default 1): each
//                    interpreted load of a lane, and each copy out of device
//                    memory (once for the whole copy), draws on its own, so a
//                    value read wrong mostly reads right again. The draws hash
//                    the launch's or copy's number since load or reset, the
//                    CTA and the count of the CTA's draws: the same program
//                    draws the same on a fresh device, whatever the host's
//                    threads do; "" clears it
//   coupled_cells    "<aggressor>:<victim>:<mask>": two 16-byte elements of
//                    device memory at these offsets from arena base (multiples
//                    of 16, not the same), coupled: every write to a byte of
//                    the aggressor (an interpreted store or atomic, a copy or
//                    fill into device memory) inverts the mask's bits (as for
//                    bad_region) in the victim's stored bytes, where they stay
//                    until the victim is written again. It takes effect at the
//                    aggressor's write: a warp's lanes store in lane order and
//                    copies and fills write each row upwards, so a victim
//                    written later in the same store, copy or fill is
//                    rewritten and keeps no trace, one written before keeps
//                    the inverted bits. The warps of a CTA run one after
//                    another (up to a barrier), so the order holds within a
//                    CTA; between CTAs, which run on several threads, it is
//                    racy: a test puts aggressor and victim in one CTA;
//                    "" clears it
//   throttle_region  "<offset>:<size>:<reasons>": the benchmark kernel reads
//                    that range ThrottleFactor (2) times slower (times a slow
//                    region's factor where both lie); while a launch that
//                    reads it runs, the management library reports the
//                    reasons (a mask of its clock-event reasons within 0x1ff,
//                    e.g. 0x4 power cap, 0x8 hardware slowdown, 0x20 and 0x40
//                    thermal, 0x80 power brake) and half the clocks, and the
//                    time of the throttled reads (the modelled time under the
//                    model clock) adds to the violation counters of those
//                    reasons when the launch completes; "" clears it
//   ecc_region       "<offset>:<size>:<corrected>[:<uncorrected>]": each
//                    launch that touches the range (the benchmark kernel's
//                    elements, any load or store of an interpreted kernel)
//                    adds that many corrected and uncorrected errors (0 to
//                    10^6) to its device's memory-error counters when it
//                    completes; the data stays intact either way: errors are
//                    counted, never made; "" clears it
//   remapped_rows    "<corrected>:<uncorrected>:<pending>:<failed>": the rows
//                    the management library reports as remapped (at most 512
//                    in all, the spare rows of 64 banks of 8) and whether a
//                    remapping is pending or has failed (0 or 1); "" remaps none
//   ecc              1 (default) or 0: 0 is memory without error correction,
//                    whose mode, error counters, retired pages and remapped
//                    rows the management library does not report; "" gives 1
//                    device_name, memory_size, uuid, slow_region, bad_region,
//                    coupled_cells, throttle_region, ecc_region, remapped_rows
//                    and ecc are set per device: "<device>@<value>" sets one
//                    device's, a value without "<device>@" every device's, and
//                    several apply in order, separated by commas (e.g.
//                    "1@384M:128M:4,2@0:64M:8" for slow_region)
//   kernel_threads   threads a kernel launch runs on (default 0: every core)
//   kernel_delay_ms  least time every kernel launch takes, in milliseconds
//                    (default 0), so that tests can see work still pending
//   approximate_ulps moves the results of the interpreter's approximate
//                    reciprocals (rcp.approx) by this many ulp, -64..64 (default
//                    0: correctly rounded), to test code that corrects them
//   check_all_items  1: a launch of the benchmark kernel with at most 2^22 work
//                    items interprets every item to check the fast path, not a
//                    sample (default 0)
//   clock            what events report: "real" (default), the host's time, or
//                    "model", the time that the work would take on a device of
//                    the nominal bandwidth: each kernel launch, copy and fill
//                    costs 5 microseconds and then its bytes at that bandwidth,
//                    those a kernel reads in a slow region <factor> times as
//                    long. The work still runs; only the time is modelled, and
//                    it does not move while the host does other things
//   bandwidth        bytes a second of the modelled clock (default 16000000000,
//                    80% of the peak that the memory clock and bus width give)
int softgpuSet(const char* name, const char* value);

// Returns the device to its settings at load time (environment included) and
// releases every context and all that was made in it, and all page-locked host
// memory. Counters return to zero (the management library's violation times
// and memory-error counts too), faults to those of the environment, every
// thread's context stack is emptied and the driver is not initialised.
void softgpuReset(void);

// Counters and state for tests; -1 for an unknown name:
//   allocations        live device allocations (cuMemAlloc, cuMemAllocPitch), all contexts
//   contexts           live contexts
//   streams, events, modules, arrays, host_regions
//                      live objects of each kind
//   kernel_bytes_read  bytes the benchmark kernel has read since load or reset
//                      (16 per work item)
//   slow_bytes_read    of those, the bytes read in the slow region, each
//                      taking <factor> times as long as its reading did
//   throttled_bytes_read  of those, the bytes read in throttled regions
//   kernels_running    kernel launches running now, on every device
//   throttled_running  of those, launches that read a throttled region
//   ecc_launches       launches that touched an error region since load or
//                      reset (on a device with error correction)
//   kernel_launches    kernel launches accepted since load or reset
//   hung_calls         calls that a hang has blocked since load (a reset
//                      does not wake them)
//   kernel_faults      kernel runs that faulted (the context keeps the error)
//   fault_address      the address of the last such fault
//   lane_instructions  instructions the interpreter ran, counted per lane
//   checked_items      work items of the benchmark kernel that launches
//                      interpreted to check its fast path
//   check_ns           nanoseconds those checks took
//   check_failures     of those, the items whose load differed from the fast path
//   check_thread       the first such item (linear index over grid and CTA), or -1
//   check_expected     the address the fast path reads for it
//   check_address      the address the kernel's code loaded from (0: no load)
//   calls:<entry>      calls of that entry point (base and _v2 together) since load or reset
//   <setting>          the current value of a numeric setting above (device
//                      0's for a per-device one, such as ecc; clock: 0 real,
//                      1 model)
long long softgpuQuery(const char* name);
}
