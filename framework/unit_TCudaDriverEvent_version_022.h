// One driver event: a marker recorded into a stream, to wait for and to time.
#pragma once

#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverEvent : public TCudaDriverBase {
public:
    TCudaDriverEvent();
    // An event still open is closed, so that its driver event is not left behind.
    ~TCudaDriverEvent() override;

    void Reset();
    bool AddAPIDependencies();

    // Creates the event with the blocking-sync flag (bit 0) and the
    // timing-disabled flag (bit 1) set from the two arguments.
    bool Open(bool ParaBlocking, bool ParaTimingDisabled);
    bool Close();
    // False with 600 (not ready) in the error code while the event is pending.
    bool HasHappened();
    bool WaitFor();
    // The time from this event (the start) to ParaEndEvent, in milliseconds.
    bool Interval(float& ParaMilliseconds, const TCudaDriverEvent& ParaEndEvent);

    CUevent Handle() const { return mHandle; }
    bool IsOpen() const { return mOpen; }
    bool IsBlocking() const { return (mFlags & CU_EVENT_BLOCKING_SYNC) != 0; }
    bool HasTimingDisabled() const { return (mFlags & CU_EVENT_DISABLE_TIMING) != 0; }

private:
    CUevent mHandle = nullptr;
    bool mOpen = false;
    unsigned int mFlags = 0;
};
