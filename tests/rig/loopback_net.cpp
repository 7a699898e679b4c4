/*
 * Makes plain sockets for tests, held by an owner that closes them on the early returns. The full
 * listener builds on the stream listener, then connects clients without blocking until one is
 * refused or left unanswered.
 */
#include "loopback_net.h"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvek::testing {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

Fd stream_listener(const sockaddr* address, socklen_t length, int backlog) {
    Fd fd(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The caller learns of a failure only through an invalid owner.
    if (bind(fd.get(), address, length) != 0 || listen(fd.get(), backlog) != 0) fd.reset();
    return fd;
}

FullListener full_listener(const sockaddr* address, socklen_t length) {
    FullListener f;
    // Backlog 0: the queue holds one connection.
    f.listener = stream_listener(address, length, 0);
    if (!f.listener.valid()) return f;
    // Where it listens: a TCP address of port 0 has a free port by now.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(f.listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
        return f;
    const auto* to = reinterpret_cast<const sockaddr*>(&bound);
    // The bound ends the loop if no client is ever turned away; `full` then stays false although
    // the listener is valid, so callers have to test it.
    for (int i = 0; i < 16; ++i) {
        Fd client(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!client.valid()) return f;
        if (connect(client.get(), to, bound_length) == 0) {
            f.queued.push_back(std::move(client));
            continue;
        }
        if (errno == EAGAIN) {  // a local listener refuses at once
            f.full = true;
            return f;
        }
        if (errno != EINPROGRESS) return f;
        pollfd p{client.get(), POLLOUT, 0};
        // A loopback handshake finishes almost at once, so half a second of silence means the
        // queue is full.
        if (poll(&p, 1, 500) == 0) {  // TCP: the SYN was dropped
            f.full = true;
            return f;
        }
        f.queued.push_back(std::move(client));
    }
    return f;
}

bool bring_loopback_up(std::string& why) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    // One byte less than the field, which was zeroed, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!fd.valid() || ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
        why = std::string("no loopback interface: ") + std::strerror(errno);
        return false;
    }
    // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and kept.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
        why = std::string("loopback interface not brought up: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace norvek::testing
