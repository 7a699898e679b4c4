// Small helpers over plain POSIX calls for the shutdown tool's tests: the
// peers that the tests set up on the loopback interface are made without the
// Socket class, so that they do not share its faults.

#ifndef NORVEK_TESTS_SHUTDOWN_LOOPBACKNET_H
#define NORVEK_TESTS_SHUTDOWN_LOOPBACKNET_H

#include "loopback_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace loopback
{

// Owns one descriptor; -1 when it holds none.
using Fd = norvek::testing::Fd;

inline sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

inline int LocalPort(int fd)
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

// A socket of the given type bound to ip and port (0: any free port).
inline Fd Bound(int type, const char* ip, int port)
{
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = Address(ip, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        fd.reset();
    return fd;
}

inline Fd TcpListener(const char* ip, int port)
{
    sockaddr_in addr = Address(ip, port);
    return norvek::testing::stream_listener(reinterpret_cast<sockaddr*>(&addr), sizeof(addr), 16);
}

inline Fd UdpSocket(const char* ip, int port)
{
    return Bound(SOCK_DGRAM, ip, port);
}

// A connected TCP client, or an invalid Fd when the connect is refused.
inline Fd TcpClient(const char* ip, int port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    sockaddr_in addr = Address(ip, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        fd.reset();
    return fd;
}

inline bool Readable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Accepts one connection if one arrives within the time-out.
inline Fd AcceptWithin(int listener, int timeout_ms)
{
    if (!Readable(listener, timeout_ms))
        return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads until end of stream; eof tells whether it came within the time-out.
inline std::string ReadToEnd(int fd, int timeout_ms, bool* eof)
{
    std::string data;
    *eof = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left < 0 || !Readable(fd, static_cast<int>(left)))
            return data;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
        {
            *eof = (n == 0);
            return data;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

// A TCP listener that is never accepted from and whose accept queue is full (see
// norvek::testing::full_listener): a further connect gets no answer to its SYN, so a blocking
// connect would wait out the kernel's SYN retries. `port` is where it listens.
struct FullListener : norvek::testing::FullListener
{
    int port = -1;
};

inline FullListener FullTcpListener(const char* ip, int port)
{
    FullListener f;
    sockaddr_in addr = Address(ip, port);
    static_cast<norvek::testing::FullListener&>(f) =
        norvek::testing::full_listener(reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (f.listener.valid())
        f.port = LocalPort(f.listener.get());
    return f;
}

// The descriptor number that the next socket or open will get.
inline int LowestFreeFd()
{
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

inline bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace loopback

#endif // NORVEK_TESTS_SHUTDOWN_LOOPBACKNET_H
