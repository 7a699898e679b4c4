#include "events/udev_database.h"

#include <fcntl.h>

namespace norvek::events {

int openUdevDatabase(const char** which) {
    if (which != nullptr) *which = nullptr;
    for (const char* directory : UDEV_DATABASES) {
        const int fd = open(directory, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (which != nullptr) *which = directory;
        return fd;
    }
    return -1;
}

}  // namespace norvek::events
