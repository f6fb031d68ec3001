// The software device's own control functions, beside the driver entry points
// it exports. Tests resolve them with dlsym from the loaded library; the same
// settings can be given as environment variables when the library loads
// (VELORIA_SOFTGPU_<NAME in upper case>, e.g. VELORIA_SOFTGPU_MEMORY_SIZE).
#pragma once

#include <cstdint>

extern "C" {

// Sets one setting or fault; 0 on success, 1 (CUDA_ERROR_INVALID_VALUE) for an
// unknown name or a value that does not parse. Names and values:
//   driver_version   int, what cuDriverGetVersion reports (default 12040)
//   device_count     int, number of devices (default 1; 0 makes cuInit give 100)
//   device_name      text, the name every device reports
//   memory_size      bytes of each device's arena (default 1 GiB)
//   granularity      allocation granularity in bytes (default 2 MiB)
//   context_share    bytes of device memory each context takes (default 64 MiB)
//   allocation_extra bytes that every allocation costs beyond its rounded size
//   fail             "<entry point>:<n>:<code>": the n-th call (counted from
//                    now) of that entry point returns <code>; "" clears all
//   slow_region      "<offset>:<size>:<factor>": device addresses from arena
//                    base + offset, size bytes long, read <factor> times slower
//                    by the benchmark kernel; "" clears it
int softgpuSet(const char* name, const char* value);

// Returns the device to its settings at load time (environment included) and
// releases every context and all that was made in it.
void softgpuReset(void);

// Counters and state for tests; -1 for an unknown name:
//   allocations        live device allocations, all contexts
//   contexts           live contexts
//   kernel_bytes_read  bytes the benchmark kernel has read since load or reset
//   calls:<entry>      calls of that entry point since load or reset
long long softgpuQuery(const char* name);

}
