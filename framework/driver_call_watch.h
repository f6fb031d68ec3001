// Whoever makes driver calls on a thread may watch each one that could
// block (a watchdog bounds them): it is told before and after every call
// the framework makes on that thread.
#pragma once

class DriverCallWatch {
public:
    // call: the driver's function ("cuMemFree_v2").
    virtual void Begin(const char* call) = 0;
    virtual void End() = 0;

protected:
    ~DriverCallWatch() = default;
};

// The calling thread's watch from now on; nullptr for none.
void WatchDriverCalls(DriverCallWatch* watch);
DriverCallWatch* ThreadDriverCallWatch();

// Tells the thread's watch, if any, of one call for its scope.
class WatchedDriverCall {
public:
    explicit WatchedDriverCall(const char* call);
    ~WatchedDriverCall();
    WatchedDriverCall(const WatchedDriverCall&) = delete;
    WatchedDriverCall& operator=(const WatchedDriverCall&) = delete;

private:
    DriverCallWatch* mWatch;
};
