// The udev database directory that the hot-plug watch follows, shared with norvek-check.
#pragma once

#include <string>

namespace norvek::events {

// In the order tried: where the design expects it, then where udev has kept it for years. Only
// the first one that opens is watched.
inline constexpr const char* UDEV_DATABASES[] = {"/dev/.udev/db/.", "/run/udev/data/."};

// The directory an entry of UDEV_DATABASES names, without the "/." that makes the open take
// nothing but a directory: "/dev/.udev/db".
inline std::string udevDatabaseDirectory(const char* entry) {
    std::string directory = entry;
    if (directory.size() > 2 && directory.compare(directory.size() - 2, 2, "/.") == 0) {
        directory.resize(directory.size() - 2);
    }
    return directory;
}

// Opens the first of UDEV_DATABASES that opens, read-only; -1 when none does. `which`, when
// given, receives the name of the one opened (or null).
int openUdevDatabase(const char** which = nullptr);

}  // namespace norvek::events
