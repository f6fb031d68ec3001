// Running work on a context's streams: the default stream handles, each
// thread's own default stream, and the null stream's order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "state.h"

namespace softgpu {

// The driver's stream handles that name a default stream rather than a
// stream object: the legacy null stream and the calling thread's own.
inline const CUstream LegacyStreamHandle = reinterpret_cast<CUstream>(std::uintptr_t{1});
inline const CUstream PerThreadStreamHandle = reinterpret_cast<CUstream>(std::uintptr_t{2});

// While one lives on a thread, stream 0 in its calls names the thread's own
// default stream, as the per-thread forms of the entry points ask.
class PerThreadDefaultStream {
public:
    PerThreadDefaultStream();
    ~PerThreadDefaultStream();
    PerThreadDefaultStream(const PerThreadDefaultStream&) = delete;
    PerThreadDefaultStream& operator=(const PerThreadDefaultStream&) = delete;

private:
    bool mOuter;
};

// A caller's stream handle as the registry knows it: nullptr for the legacy
// null stream, the thread's own default stream of the current context for
// the per-thread handle (a blocking stream, so that the legacy stream and it
// wait for each other; made on first use), any other handle as it is.
CUstream ResolveStream(State& state, CUstream handle);

// Runs work on a stream: queued on a real stream; on the null stream, after
// the work of the context's blocking streams, on the calling thread. Releases
// the lock.
CUresult Submit(std::unique_lock<std::mutex>& lock, CUstream stream, std::function<void()> work,
                std::function<void()> then = {});

}  // namespace softgpu
