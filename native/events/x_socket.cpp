/*
 * Opens the stream socket to an X server and finds the cookie to present on it. parseDisplayName
 * splits a display name and decides between local and TCP, and that choice steers connectXSocket,
 * lookAtXSocket and XAuthorisation. Both routes go through connectTo, trying one candidate address
 * after another until one gives a result other than unreachable; stopped therefore ends the whole
 * attempt. XAuthorisation needs the descriptor already connected when the address is not local,
 * because it reads the peer's address from it.
 */
#include "events/x_socket.h"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace norvek::events {
namespace {

constexpr int FIRST_TCP_PORT = 6000;
constexpr const char* SOCKET_DIRECTORY = "/tmp/.X11-unix/X";
constexpr const char* COOKIE_NAME = "MIT-MAGIC-COOKIE-1";

enum class Wait { ready, stopped };

// Waits until `fd` has one of `events` or the wake-up descriptor is readable.
Wait waitBeside(int fd, short events, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The wake-up descriptor is tested first, so it wins when both are ready. Any event on it
        // counts, as does a poll failure other than EINTR, so callers see both as stopped.
        if (n < 0 || fds[1].revents != 0) return Wait::stopped;
        // Also true for POLLERR or POLLHUP, which poll reports unasked: a refused connect ends
        // here as ready.
        if (fds[0].revents != 0) return Wait::ready;
    }
}

// One non-blocking connect, waited for beside the wake-up descriptor. A listener whose queue is
// full refuses a local connect at once (EAGAIN) and lets a TCP one wait for its SYN to be taken.
SocketResult connectTo(int family, const sockaddr* to, socklen_t length, int wake_fd, int& fd) {
    fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SocketResult::unreachable;
    int result = connect(fd, to, length);
    if (result < 0 && errno == EINPROGRESS) {
        if (waitBeside(fd, POLLOUT, wake_fd) == Wait::stopped) {
            close(fd);
            fd = -1;
            return SocketResult::stopped;
        }
        // Writability only says that the connect has finished, not how; SO_ERROR holds its
        // outcome, 0 for success.
        int error = 0;
        socklen_t size = sizeof error;
        result = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
    if (result < 0) {
        close(fd);
        fd = -1;
        return SocketResult::unreachable;
    }
    if (family != AF_UNIX) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return SocketResult::connected;
}

std::string socketPath(const DisplayAddress& address) {
    return SOCKET_DIRECTORY + std::to_string(address.display);
}

SocketResult connectLocal(const DisplayAddress& address, int wake_fd, int& fd) {
    const std::string path = socketPath(address);
    // The abstract name (a leading zero byte, then the path) first, as X clients do on Linux;
    // it works where the socket directory is not shared (a container, another mount namespace).
    for (const bool abstract : {true, false}) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        // The >= leaves at least one zero byte after the path, which ends the name of the socket
        // file.
        if (path.size() + offset >= sizeof to.sun_path) return SocketResult::unreachable;
        std::memcpy(to.sun_path + offset, path.data(), path.size());
        // The exact length matters for an abstract name, where trailing zeros would count as part
        // of it. For display 0 the path has 17 characters, so on Linux the abstract form gives 2 +
        // 1 + 17 = 20 bytes and the file form 19.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const SocketResult result =
            connectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&to), length, wake_fd, fd);
        if (result != SocketResult::unreachable) return result;
    }
    return SocketResult::unreachable;
}

struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

SocketResult connectTcp(const DisplayAddress& address, int wake_fd, int& fd) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(FIRST_TCP_PORT + address.display);
    if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0) {
        return SocketResult::unreachable;
    }
    std::unique_ptr<addrinfo, AddressInfoDeleter> owned(found);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const SocketResult result = connectTo(a->ai_family, a->ai_addr, a->ai_addrlen, wake_fd, fd);
        if (result != SocketResult::unreachable) return result;
    }
    return SocketResult::unreachable;
}

struct XauDeleter {
    void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};

}  // namespace

bool parseDisplayName(const char* name, DisplayAddress& address) {
    if (name == nullptr) return false;
    char* host = nullptr;
    if (xcb_parse_display(name, &host, &address.display, &address.screen) == 0) return false;
    // XCB allocates the host with malloc, so it is copied and then freed here.
    address.host = host != nullptr ? host : "";
    std::free(host);
    // The protocol is what precedes the last slash: "unix/box:1" is local despite its host, while
    // "box:1" goes by TCP. An empty host or the host "unix" is local whatever the protocol.
    const char* slash = std::strrchr(name, '/');
    const std::string protocol = slash != nullptr ? std::string(name, slash) : std::string();
    address.local = protocol == "unix" || address.host.empty() || address.host == "unix";
    return true;
}

SocketResult connectXSocket(const DisplayAddress& address, int wake_fd, int& fd) {
    // Set before either route runs, since a failed name lookup or an overlong path returns without
    // reaching connectTo.
    fd = -1;
    return address.local ? connectLocal(address, wake_fd, fd) : connectTcp(address, wake_fd, fd);
}

SocketIdentity lookAtXSocket(const DisplayAddress& address, int wake_fd, bool& stopped) {
    SocketIdentity identity;
    struct stat file = {};
    // The device and inode stay 0 for a TCP display or a missing file, so a server reached only by
    // its abstract name is told by `reachable` alone.
    if (address.local && stat(socketPath(address).c_str(), &file) == 0) {
        identity.device = file.st_dev;
        identity.inode = file.st_ino;
    }
    int fd = -1;
    const SocketResult result = connectXSocket(address, wake_fd, fd);
    stopped = result == SocketResult::stopped;
    identity.reachable = result == SocketResult::connected;
    if (fd >= 0) close(fd);
    return identity;
}

XAuthorisation::XAuthorisation(const DisplayAddress& address, int fd) {
    // The entry is looked up the way the server names this client: a local or loopback
    // connection by the host's name, any other by its address.
    unsigned short family = FamilyLocal;
    std::string host_address;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (!address.local && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
            if ((ntohl(in.s_addr) >> 24) != 127) {
                family = FamilyInternet;
                host_address.assign(reinterpret_cast<const char*>(&in), sizeof in);
            }
        } else if (peer.ss_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
            // ::ffff:a.b.c.d is an IPv4 peer seen through an IPv6 socket; its last four bytes,
            // from offset 12, are looked up as FamilyInternet.
            if (IN6_IS_ADDR_V4MAPPED(&in6)) {
                const char* v4 = reinterpret_cast<const char*>(&in6) + 12;
                if (static_cast<unsigned char>(v4[0]) != 127) {
                    family = FamilyInternet;
                    host_address.assign(v4, 4);
                }
            } else if (!IN6_IS_ADDR_LOOPBACK(&in6)) {
                family = FamilyInternet6;
                host_address.assign(reinterpret_cast<const char*>(&in6), sizeof in6);
            }
        }
    }
    if (family == FamilyLocal) {
        // One byte is held back, so a truncated name still ends in zero.
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) return;
        host_address = name;
    }
    const std::string number = std::to_string(address.display);
    char* names[] = {const_cast<char*>(COOKIE_NAME)};
    int name_lengths[] = {static_cast<int>(std::strlen(COOKIE_NAME))};
    std::unique_ptr<Xauth, XauDeleter> entry(XauGetBestAuthByAddr(
        family, static_cast<unsigned short>(host_address.size()), host_address.data(),
        static_cast<unsigned short>(number.size()), number.data(), 1, names, name_lengths));
    if (entry == nullptr || entry->data_length == 0) return;
    // The entry is freed on return, so its name and data are copied first. m_info then points into
    // these members, so they must not change or go away while XCB uses it.
    m_name.assign(entry->name, entry->name_length);
    m_data.assign(entry->data, entry->data + entry->data_length);
    m_info.namelen = static_cast<int>(m_name.size());
    m_info.name = m_name.data();
    m_info.datalen = static_cast<int>(m_data.size());
    m_info.data = m_data.data();
}

}  // namespace norvek::events
