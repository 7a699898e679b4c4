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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "events/x_authority.h"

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

// TCP port 6000 + display of `host`, at each of its addresses in turn. Every address family is
// asked for, whatever addresses the other interfaces have (no AI_ADDRCONFIG): loopback must work
// on a machine whose only other address is of the other family.
SocketResult connectTcp(const std::string& host, bool ipv6_literal, int display, int wake_fd,
                        int& fd) {
    addrinfo hints{};
    hints.ai_family = ipv6_literal ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (ipv6_literal ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    // Unsigned, so that no display number overflows; a port is 16 bits, as X clients take it.
    const auto port = static_cast<uint16_t>(FIRST_TCP_PORT + static_cast<unsigned>(display));
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return SocketResult::unreachable;
    }
    std::unique_ptr<addrinfo, AddressInfoDeleter> owned(found);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const SocketResult result = connectTo(a->ai_family, a->ai_addr, a->ai_addrlen, wake_fd, fd);
        if (result != SocketResult::unreachable) return result;
    }
    return SocketResult::unreachable;
}

bool isTcpProtocol(const std::string& protocol) {
    return protocol == "tcp" || protocol == "inet" || protocol == "inet6";
}

}  // namespace

bool parseDisplayName(const char* name, DisplayAddress& address) {
    if (name == nullptr) return false;
    char* host = nullptr;
    if (xcb_parse_display(name, &host, &address.display, &address.screen) == 0) return false;
    address.host = host != nullptr ? host : "";
    std::free(host);
    // The protocol is all before the last slash; the parse above has passed over it.
    const char* slash = std::strrchr(name, '/');
    const bool has_protocol = slash != nullptr;
    const std::string protocol = has_protocol ? std::string(name, slash) : std::string();
    if (has_protocol && protocol != "unix" && !isTcpProtocol(protocol)) return false;
    if (isTcpProtocol(protocol) && address.host.empty()) return false;
    address.local =
        protocol == "unix" || (!has_protocol && (address.host.empty() || address.host == "unix"));
    address.tcp_fallback = !has_protocol && address.host.empty();
    address.ipv6_literal = false;
    const std::string& h = address.host;
    if (!address.local && h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        address.host = h.substr(1, h.size() - 2);
        address.ipv6_literal = true;
    }
    return true;
}

SocketResult connectXSocket(const DisplayAddress& address, int wake_fd, int& fd) {
    fd = -1;
    if (!address.local) {
        return connectTcp(address.host, address.ipv6_literal, address.display, wake_fd, fd);
    }
    const SocketResult result = connectLocal(address, wake_fd, fd);
    if (result != SocketResult::unreachable || !address.tcp_fallback) return result;
    return connectTcp("localhost", false, address.display, wake_fd, fd);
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
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
            if ((ntohl(in.s_addr) >> 24) != 127) {
                family = FamilyInternet;
                host_address.assign(reinterpret_cast<const char*>(&in), sizeof in);
            }
        } else if (peer.ss_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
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
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) return;
        host_address = name;
    }
    const std::optional<std::string> file = readAuthorityFile(authorityFilePath());
    if (!file) return;
    const std::optional<AuthorityEntry> entry =
        findAuthority(*file, family, host_address, std::to_string(address.display), COOKIE_NAME);
    if (!entry || entry->data.empty()) return;
    m_name = entry->name;
    m_data.assign(entry->data.begin(), entry->data.end());
    m_info.namelen = static_cast<int>(m_name.size());
    m_info.name = m_name.data();
    m_info.datalen = static_cast<int>(m_data.size());
    m_info.data = m_data.data();
}

}  // namespace norvek::events
