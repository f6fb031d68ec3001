/*
 * Wraps a CUDA event in an Open and Close pair. mOpen gates the calls: Open refuses an event
 * already open, and closing, querying, waiting and timing return false without reaching the driver
 * when it is not open. Open stores the flags it creates the event with, so the flag getters answer
 * from mFlags.
 */
#include "unit_TCudaDriverEvent_version_022.h"

namespace cd = cudadriver;

TCudaDriverEvent::TCudaDriverEvent() { Reset(); }

TCudaDriverEvent::~TCudaDriverEvent() {
    if (mOpen) Close();
}

void TCudaDriverEvent::Reset() {
    TCudaDriverBase::Reset();
    mHandle = nullptr;
    mOpen = false;
    mFlags = 0;
}

bool TCudaDriverEvent::AddAPIDependencies() {
    return AddAPIDependencyList({cd::Slot_cuEventCreate, cd::Slot_cuEventDestroy, cd::Slot_cuEventQuery,
                                 cd::Slot_cuEventSynchronize, cd::Slot_cuEventElapsedTime});
}

namespace {
// With flags 3 and flag 1, clearing gives 3 & ~1 = 2, leaving the other bit alone.
unsigned int WithFlag(unsigned int flags, unsigned int flag, bool set) { return set ? flags | flag : flags & ~flag; }
}  // namespace

bool TCudaDriverEvent::Open(bool ParaBlocking, bool ParaTimingDisabled) {
    if (mOpen) return false;
    mFlags = WithFlag(mFlags, CU_EVENT_BLOCKING_SYNC, ParaBlocking);
    mFlags = WithFlag(mFlags, CU_EVENT_DISABLE_TIMING, ParaTimingDisabled);
    mOpen = CallDriver(cudadriver::cuEventCreate, &mHandle, mFlags);
    return mOpen;
}

bool TCudaDriverEvent::Close() {
    // A refused destroy leaves mOpen true, so Close can be tried again.
    if (!mOpen || !CallDriver(cudadriver::cuEventDestroy, mHandle)) return false;
    mOpen = false;
    return true;
}

bool TCudaDriverEvent::HasHappened() { return mOpen && CallDriver(cudadriver::cuEventQuery, mHandle); }

bool TCudaDriverEvent::WaitFor() { return mOpen && CallDriver(cudadriver::cuEventSynchronize, mHandle); }

bool TCudaDriverEvent::Interval(float& ParaMilliseconds, const TCudaDriverEvent& ParaEndEvent) {
    return mOpen && ParaEndEvent.IsOpen() &&
           CallDriver(cudadriver::cuEventElapsedTime, &ParaMilliseconds, mHandle, ParaEndEvent.Handle());
}
