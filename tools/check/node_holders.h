// The processes that have a device node open, found from /proc: the program holding a device
// through usbfs is one of them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace norvek::check {

struct NodeHolder {
    pid_t pid = 0;
    std::string command;  // /proc/PID/comm
};

struct NodeHolders {
    std::vector<NodeHolder> found;
    int unreadable = 0;  // processes whose descriptors this user may not look at
};

// Every process but this one with a descriptor on the file at `path` (the same inode, or for a
// device node the same device number).
NodeHolders findNodeHolders(const std::string& path);

}  // namespace norvek::check
