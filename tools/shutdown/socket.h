// Socket: the small IPv4 socket class of ShutdownOrvo.
//
// One object owns at most one socket descriptor and one IPv4 socket address. Every operation is
// a few system calls; failures come back as false, 0 or a negative number and are reported
// nowhere else (no output, no log, no errno passed on).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

class Socket final {
public:
    enum class Type { Stream, Datagram };

    // Largest byte count accepted by Send(void*, unsigned long): the size of its staging buffer.
    // A larger count is refused.
    static constexpr unsigned long MAX_SEND_BYTES = 3000;
    // Largest byte count taken by one Recv(void*) or Recv(std::string&).
    static constexpr int MAX_RECV_BYTES = 500;
    // Longest wait of one Connect for the peer's answer. A stream connect to a service that
    // never accepts would otherwise wait out the kernel's SYN retries, about two minutes.
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{1000};

    Socket();
    ~Socket();

    // The object owns its descriptor; a copy would share it.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Open a stream or datagram IPv4 socket and set SO_REUSEADDR on it. A descriptor already
    // held is closed first. When only the option fails, false comes back and the new
    // descriptor stays held.
    bool Create(Type type);

    // Connect to a dotted-decimal IPv4 address and a port (its low 16 bits), waiting at most
    // CONNECT_TIMEOUT. A host text that is not such an address leaves the address held from
    // before (0.0.0.0 in a fresh object, which Linux takes as the local host). The socket's
    // blocking mode is the same afterwards as before.
    bool Connect(std::string host, int port);
    // Same as Connect; on a datagram socket it only fixes the peer.
    bool ConnectUDP(std::string host, int port);

    // Bind to 127.0.0.1 and the port's low 16 bits.
    bool Bind(int port);
    // Listen with a backlog of 5.
    bool Listen() const;
    // Accept one connection; the new descriptor (-1 on failure) goes to the client object,
    // which first closes any descriptor it held. True only when the new descriptor is greater
    // than 0. An object cannot accept into itself.
    bool Accept(Socket& client) const;

    // Send at most MAX_SEND_BYTES bytes in one call; a larger count is refused without
    // sending. A partial send counts as success.
    bool Send(void* data, unsigned long count);
    // Send the text's bytes, no terminator, in one call.
    bool Send(std::string text) const;

    // Receive up to size bytes straight into buffer; 0 on error or end of stream.
    int Recv(void* buffer, unsigned long size) const;
    // Receive up to MAX_RECV_BYTES bytes; buffer must hold that many. Only the received bytes
    // are copied; buffer is untouched when none arrived.
    int Recv(void* buffer) const;
    // Receive up to MAX_RECV_BYTES bytes; text becomes them up to the first zero byte, the
    // count returned is of all bytes received.
    int Recv(std::string& text) const;

    // Set (true) or clear (false) O_NONBLOCK, keeping the other status flags. 0 on success,
    // negative on failure.
    int Set_Non_Blocking(bool non_blocking);

    // Close the descriptor if one is held.
    void Close();

private:
    bool connectWithin(std::chrono::milliseconds timeout);

    int m_sock;
    sockaddr_in m_addr;
};
