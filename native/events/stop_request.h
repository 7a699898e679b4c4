// What one attempt to reach a display gets from the thread that makes it: the stop request, the
// descriptor that becomes readable with it, and a place for the socket of the attempt, which the
// stop shuts down so that a library's blocking wait on it ends. The display thread gives its own;
// a program that makes one attempt by itself (norvek-check) gives one that is never stopped.
#pragma once

namespace norvek::events {

class StopRequest {
public:
    // True once the stop was requested.
    virtual bool stopRequested() const = 0;
    // Readable from the stop on: every wait of an attempt polls it beside its own descriptor.
    virtual int wakeFd() const = 0;
    // Holds a copy of the attempt's socket for the stop to shut down (at once when the stop came
    // first); false when no descriptor was left for the copy.
    virtual bool shareSocket(int fd) = 0;
    virtual void forgetSocket() = 0;

protected:
    ~StopRequest() = default;
};

// Waits at most `timeout_ms` for the stop request, or for `fd` to become readable (-1: no such
// descriptor); true once the stop came.
bool waitForStop(const StopRequest& stop, int timeout_ms, int fd = -1);

}  // namespace norvek::events
