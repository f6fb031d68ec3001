/*
 * Keeps one watch pointer per thread; a scoped call copies it at construction, so Begin and End
 * reach the same watch.
 */
#include "driver_call_watch.h"

namespace {
thread_local DriverCallWatch* threadWatch = nullptr;
}  // namespace

void WatchDriverCalls(DriverCallWatch* watch) { threadWatch = watch; }

DriverCallWatch* ThreadDriverCallWatch() { return threadWatch; }

WatchedDriverCall::WatchedDriverCall(const char* call) : mWatch(threadWatch) {
    if (mWatch != nullptr) mWatch->Begin(call);
}

WatchedDriverCall::~WatchedDriverCall() {
    if (mWatch != nullptr) mWatch->End();
}
