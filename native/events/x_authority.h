// The user's X authority file ($XAUTHORITY, else ~/.Xauthority), read so that no file can hold
// the reader: only a regular file of at most MAX_AUTHORITY_FILE_SIZE bytes is read, opened without
// blocking, and a file that is anything else (a device, a FIFO, a directory, one that is too large
// or grows past the limit while it is read) holds no authorisation at all. The entries are
// looked up the way every X client looks them up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace norvek::events {

constexpr size_t MAX_AUTHORITY_FILE_SIZE = 1 << 20;

// The path of the user's authority file: $XAUTHORITY when it is set (even empty), else
// $HOME/.Xauthority; empty when there is neither.
std::string authorityFilePath();

// The whole file at `path`; nothing when it cannot be read as said above.
std::optional<std::string> readAuthorityFile(const std::string& path);

struct AuthorityEntry {
    std::string name;  // the protocol, e.g. MIT-MAGIC-COOKIE-1
    std::string data;  // the secret
};

// The first entry of `file` (the contents of an authority file) for the server that names this
// client by `family` and `address`, for display `number`, with the protocol `name`. An entry of
// the family FamilyWild matches every address, one with an empty display number every display.
// Nothing when no entry matches or the file ends in the middle of an entry before one did.
std::optional<AuthorityEntry> findAuthority(const std::string& file, unsigned short family,
                                            const std::string& address, const std::string& number,
                                            const std::string& name);

}  // namespace norvek::events
