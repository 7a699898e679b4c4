// The display thread's way to its X server: the stream socket, made without ever blocking on the
// server (every wait also watches the thread's wake-up descriptor; only the name lookup of a
// display on another host, getaddrinfo, cannot be cut short), and the authorisation that the
// user's authority file holds for it. XCB then speaks X over that socket (xcb_connect_to_fd).
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

namespace norvek::events {

// A display name taken apart: "[protocol/][host]:display[.screen]", the way every X client
// takes it. The protocol, when given, is one of "unix", "tcp", "inet" and "inet6" (the last three
// alike: TCP to the host, of whichever address family it has).
struct DisplayAddress {
    std::string host;   // for TCP: a host name or address, an IPv6 address without its brackets
    bool local = true;  // the local socket of the display
    // A local display named without a protocol and without a host: when its local socket takes
    // no connection, TCP to localhost is tried.
    bool tcp_fallback = false;
    bool ipv6_literal = false;  // the host was given in brackets: a numeric IPv6 address
    int display = 0;
    int screen = 0;
};

// False when the name is not a display name: no name, one the X client parse refuses, a protocol
// other than those above, or TCP without a host.
bool parseDisplayName(const char* name, DisplayAddress& address);

enum class SocketResult { connected, unreachable, stopped };

// Connects a stream socket to the server of `address`: the local socket of the display (abstract
// first, then the file in /tmp/.X11-unix), then TCP to localhost where the name allows it, or TCP
// port 6000 + display (taken modulo 65536, as every X client takes it) of the host, at each of
// its addresses in turn. Every wait is a poll beside
// `wake_fd`: readable, it ends the attempt at once (stopped). The connected socket is left in
// `fd`, non-blocking (XCB sets the flags it wants when it takes the socket).
SocketResult connectXSocket(const DisplayAddress& address, int wake_fd, int& fd);

// What identifies the server behind the display's socket between two looks: the inode of the
// socket file (0 when there is none) and whether a connection was accepted at all.
struct SocketIdentity {
    bool reachable = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const SocketIdentity& other) const {
        return reachable == other.reachable && device == other.device && inode == other.inode;
    }
};

// Looks at the display's socket without speaking X: connects (and closes again) and reads the
// socket file's inode. `stopped` is set when the wake-up descriptor ended the look.
SocketIdentity lookAtXSocket(const DisplayAddress& address, int wake_fd, bool& stopped);

// The MIT-MAGIC-COOKIE-1 entry of the user's authority file ($XAUTHORITY, else ~/.Xauthority,
// read as x_authority.h says) for the display reached over `fd`; empty when there is none or the
// file cannot be read (the server is offered nothing).
class XAuthorisation final {
public:
    XAuthorisation(const DisplayAddress& address, int fd);
    XAuthorisation(const XAuthorisation&) = delete;
    XAuthorisation& operator=(const XAuthorisation&) = delete;
    // Null when there is nothing to offer.
    xcb_auth_info_t* info() { return m_data.empty() ? nullptr : &m_info; }

private:
    std::string m_name;
    std::vector<char> m_data;
    xcb_auth_info_t m_info{};
};

}  // namespace norvek::events
