// Sockets for the tests that talk to peers of their own: a descriptor's owner, a stream listener
// whose accept queue is full (local or TCP) and the loopback interface of a new network
// namespace, which starts down. Plain POSIX calls, so that the tests' peers share no code, and
// no faults, with what they test.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace norvek::testing {

// Owns one descriptor; -1 when it holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// A stream socket listening at `address` (SO_REUSEADDR set); invalid when it cannot be made.
Fd stream_listener(const sockaddr* address, socklen_t length, int backlog);

// A stream listener at `address` that is never accepted from and whose accept queue is full. A
// further local connect is refused at once (EAGAIN); a further TCP connect gets no answer to its
// SYN, which the kernel drops (and counts among the namespace's ListenOverflows), so a blocking
// one waits out the SYN retries. `queued` holds the clients in the queue; the one that found it
// full is closed, so that its retries knock no more. `full` tells that the queue was filled.
struct FullListener {
    Fd listener;
    std::vector<Fd> queued;
    bool full = false;
};
FullListener full_listener(const sockaddr* address, socklen_t length);

// Brings the loopback interface of this network namespace up; false, with the reason in `why`,
// when it cannot.
bool bring_loopback_up(std::string& why);

}  // namespace norvek::testing
