// One driver stream: an ordered queue of device work in the context current
// when it was opened.
#pragma once

#include "unit_TCudaDriverBase_version_022.h"

class TCudaDriverEvent;

class TCudaDriverStream : public TCudaDriverBase {
public:
    TCudaDriverStream();
    // A stream still open is closed, so that its driver stream is not left behind.
    ~TCudaDriverStream() override;

    void Reset();
    bool AddAPIDependencies();

    bool Open();
    bool Close();
    // Queues the event into this stream; both must be open.
    bool RecordEvent(const TCudaDriverEvent& ParaEvent);
    // Makes later work of this stream wait for the event; both must be open.
    bool WaitForEvent(const TCudaDriverEvent& ParaEvent);
    // False with 600 (not ready) in the error code while work is pending.
    bool IsDone();
    bool WaitForDone();

    CUstream Handle() const { return mHandle; }
    bool IsOpen() const { return mOpen; }

private:
    CUstream mHandle = nullptr;
    bool mOpen = false;
};
