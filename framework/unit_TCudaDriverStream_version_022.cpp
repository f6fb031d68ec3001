/*
 * Wraps one driver stream whose life runs from Open to Close, with mOpen as the gate for every
 * driver call. Queuing an event also needs the event to be open. A closed stream answers false
 * without reaching the driver, so false from IsDone does not by itself mean that work is pending.
 */
#include "unit_TCudaDriverStream_version_022.h"

#include "unit_TCudaDriverEvent_version_022.h"

namespace cd = cudadriver;

TCudaDriverStream::TCudaDriverStream() { Reset(); }

TCudaDriverStream::~TCudaDriverStream() {
    if (mOpen) Close();
}

void TCudaDriverStream::Reset() {
    TCudaDriverBase::Reset();
    mHandle = nullptr;
    mOpen = false;
}

bool TCudaDriverStream::AddAPIDependencies() {
    return AddAPIDependencyList({cd::Slot_cuStreamCreate, cd::Slot_cuStreamDestroy, cd::Slot_cuEventRecord,
                                 cd::Slot_cuStreamWaitEvent, cd::Slot_cuStreamQuery, cd::Slot_cuStreamSynchronize});
}

bool TCudaDriverStream::Open() {
    if (mOpen) return false;
    mOpen = CallDriver(cudadriver::cuStreamCreate, &mHandle, 0u);
    return mOpen;
}

bool TCudaDriverStream::Close() {
    // A refused destroy leaves mOpen true, so Close can be tried again.
    if (!mOpen || !CallDriver(cudadriver::cuStreamDestroy, mHandle)) return false;
    mOpen = false;
    return true;
}

bool TCudaDriverStream::RecordEvent(const TCudaDriverEvent& ParaEvent) {
    // The event comes first here, whereas cuStreamWaitEvent below takes the stream first.
    return mOpen && ParaEvent.IsOpen() && CallDriver(cudadriver::cuEventRecord, ParaEvent.Handle(), mHandle);
}

bool TCudaDriverStream::WaitForEvent(const TCudaDriverEvent& ParaEvent) {
    return mOpen && ParaEvent.IsOpen() && CallDriver(cudadriver::cuStreamWaitEvent, mHandle, ParaEvent.Handle(), 0u);
}

bool TCudaDriverStream::IsDone() { return mOpen && CallDriver(cudadriver::cuStreamQuery, mHandle); }

bool TCudaDriverStream::WaitForDone() { return mOpen && CallDriver(cudadriver::cuStreamSynchronize, mHandle); }
