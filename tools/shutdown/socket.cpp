#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// Port in network byte order from its low 16 bits, so that 70000 is 4464.
in_port_t networkPort(int port) { return htons(static_cast<uint16_t>(port)); }

}  // namespace

Socket::Socket() : m_sock(-1) { std::memset(&m_addr, 0, sizeof(m_addr)); }

Socket::~Socket() { Close(); }

bool Socket::Create(Type type) {
    Close();
    m_sock = ::socket(AF_INET, type == Type::Stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (m_sock == -1) return false;

    // When this fails the descriptor stays held; Close or the destructor releases it.
    int on = 1;
    return ::setsockopt(m_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != -1;
}

bool Socket::Connect(std::string host, int port) {
    if (m_sock == -1) return false;

    m_addr.sin_family = AF_INET;
    m_addr.sin_port = networkPort(port);
    // inet_pton writes the address only when the text parses, so a host text such as "local"
    // keeps whatever address this object held before.
    ::inet_pton(AF_INET, host.c_str(), &m_addr.sin_addr);

    return connectWithin(CONNECT_TIMEOUT);
}

bool Socket::ConnectUDP(std::string host, int port) { return Connect(std::move(host), port); }

// A non-blocking connect, then a wait for the socket to become writable: the kernel's own wait
// for an answer to the SYN has no bound a caller could choose.
bool Socket::connectWithin(std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(m_sock, F_GETFL);
    if (flags < 0) return false;
    if (::fcntl(m_sock, F_SETFL, flags | O_NONBLOCK) < 0) return false;

    bool connected =
        ::connect(m_sock, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr)) == 0;
    if (!connected && errno == EINPROGRESS) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + timeout;
        pollfd watch = {m_sock, POLLOUT, 0};
        int ready;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ready = ::poll(&watch, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        } while (ready < 0 && errno == EINTR);

        int error = 0;
        socklen_t length = sizeof(error);
        connected = ready == 1 &&
                    ::getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    ::fcntl(m_sock, F_SETFL, flags);
    return connected;
}

bool Socket::Bind(int port) {
    if (m_sock == -1) return false;

    m_addr.sin_family = AF_INET;
    m_addr.sin_port = networkPort(port);
    m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback interface only

    return ::bind(m_sock, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr)) != -1;
}

bool Socket::Listen() const {
    if (m_sock == -1) return false;

    return ::listen(m_sock, 5) != -1;
}

bool Socket::Accept(Socket& client) const {
    // Closing the client first would close this object's own descriptor.
    if (&client == this) return false;

    // The client's earlier connection would otherwise be left open with nothing to close it.
    // The peer's address is not kept; the client's address stays as it was.
    client.Close();
    client.m_sock = ::accept(m_sock, nullptr, nullptr);
    return client.m_sock > 0;
}

bool Socket::Send(void* data, unsigned long count) {
    if (m_sock == -1) return false;
    if (count > MAX_SEND_BYTES) return false;

    char buffer[MAX_SEND_BYTES];
    if (count > 0) std::memcpy(buffer, data, count);

    return ::send(m_sock, buffer, count, 0) != -1;
}

bool Socket::Send(std::string text) const {
    if (m_sock == -1) return false;

    return ::send(m_sock, text.data(), text.size(), 0) != -1;
}

int Socket::Recv(void* buffer, unsigned long size) const {
    const ssize_t received = ::recv(m_sock, buffer, size, 0);
    if (received < 0) return 0;
    return static_cast<int>(received);
}

int Socket::Recv(void* buffer) const {
    char local[MAX_RECV_BYTES + 1];
    std::memset(local, 0, sizeof(local));

    const ssize_t received = ::recv(m_sock, local, MAX_RECV_BYTES, 0);
    if (received <= 0) return 0;

    std::memcpy(buffer, local, static_cast<size_t>(received));
    return static_cast<int>(received);
}

int Socket::Recv(std::string& text) const {
    text.clear();

    // The extra byte stays zero, so the text always ends inside the buffer.
    char local[MAX_RECV_BYTES + 1];
    std::memset(local, 0, sizeof(local));

    const ssize_t received = ::recv(m_sock, local, MAX_RECV_BYTES, 0);
    if (received <= 0) return 0;

    // The text stops at the first zero byte; the count still tells how many bytes arrived.
    text = local;
    return static_cast<int>(received);
}

int Socket::Set_Non_Blocking(bool non_blocking) {
    int flags = ::fcntl(m_sock, F_GETFL);
    if (flags < 0) return flags;

    if (non_blocking) {
        flags |= O_NONBLOCK;
    } else {
        flags &= ~O_NONBLOCK;
    }
    return ::fcntl(m_sock, F_SETFL, flags);
}

void Socket::Close() {
    if (m_sock != -1) {
        ::close(m_sock);
        m_sock = -1;
    }
}
