#include "events/x_authority.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace norvek::events {
namespace {

bool regularAndSmall(const struct stat& file) {
    return S_ISREG(file.st_mode) && file.st_size >= 0 &&
           static_cast<unsigned long long>(file.st_size) <= MAX_AUTHORITY_FILE_SIZE;
}

// The entries of an authority file, one after the other: the family (two bytes, most significant
// first), then the address, the display number, the protocol name and the data, each a length of
// two bytes (most significant first) followed by that many bytes.
class EntryReader {
public:
    explicit EntryReader(const std::string& file) : m_file(file) {}

    bool next(unsigned short& family, std::string fields[4]) {
        if (!number(family)) return false;
        for (int i = 0; i < 4; ++i) {
            unsigned short length = 0;
            if (!number(length) || m_file.size() - m_at < length) return false;
            fields[i].assign(m_file, m_at, length);
            m_at += length;
        }
        return true;
    }

private:
    bool number(unsigned short& value) {
        if (m_file.size() - m_at < 2) return false;
        value = static_cast<unsigned short>(static_cast<unsigned char>(m_file[m_at]) << 8 |
                                            static_cast<unsigned char>(m_file[m_at + 1]));
        m_at += 2;
        return true;
    }

    const std::string& m_file;
    size_t m_at = 0;
};

}  // namespace

std::string authorityFilePath() {
    if (const char* file = std::getenv("XAUTHORITY")) return file;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::string();
    std::string path = home;
    if (path.empty() || path.back() != '/') path += '/';
    return path + ".Xauthority";
}

std::optional<std::string> readAuthorityFile(const std::string& path) {
    // Looked at before it is opened, so that no device or FIFO is ever opened (an open can block
    // or have effects of its own), and again once open, for a file replaced in between.
    struct stat file = {};
    if (path.empty() || stat(path.c_str(), &file) != 0 || !regularAndSmall(file))
        return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    bool complete = fstat(fd, &file) == 0 && regularAndSmall(file);
    // A file that grows while it is read is read up to one byte past the limit, and no further.
    char buffer[16384];
    while (complete) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) complete = false;
        if (n <= 0) break;
        contents.append(buffer, static_cast<size_t>(n));
        if (contents.size() > MAX_AUTHORITY_FILE_SIZE) complete = false;
    }
    close(fd);
    if (!complete) return std::nullopt;
    return contents;
}

std::optional<AuthorityEntry> findAuthority(const std::string& file, unsigned short family,
                                            const std::string& address, const std::string& number,
                                            const std::string& name) {
    EntryReader entries(file);
    unsigned short entry_family = 0;
    std::string fields[4];  // address, display number, protocol name, data
    while (entries.next(entry_family, fields)) {
        const bool host =
            entry_family == FamilyWild || (entry_family == family && fields[0] == address);
        const bool display = fields[1].empty() || fields[1] == number;
        if (host && display && fields[2] == name) return AuthorityEntry{fields[2], fields[3]};
    }
    return std::nullopt;
}

}  // namespace norvek::events
