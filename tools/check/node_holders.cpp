#include "node_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>

namespace norvek::check {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool sameFile(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isNumber(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
    }
    return true;
}

std::string commandOf(const std::string& process) {
    std::ifstream in(process + "/comm");
    std::string command;
    std::getline(in, command);
    return command;
}

// 1 when the process at /proc/PID holds the file, 0 when not, -1 when its descriptors are
// closed to this user.
int holds(const std::string& process, const struct stat& node) {
    Dir fds(opendir((process + "/fd").c_str()));
    if (!fds) return -1;
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat target = {};
        if (stat((process + "/fd/" + entry->d_name).c_str(), &target) == 0 &&
            sameFile(target, node)) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

NodeHolders findNodeHolders(const std::string& path) {
    NodeHolders holders;
    struct stat node = {};
    if (stat(path.c_str(), &node) != 0) return holders;
    Dir proc(opendir("/proc"));
    if (!proc) return holders;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc.get())) {
        if (!isNumber(entry->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
        if (pid == self) continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        const int held = holds(process, node);
        if (held < 0) {
            ++holders.unreadable;
        } else if (held > 0) {
            holders.found.push_back({pid, commandOf(process)});
        }
    }
    return holders;
}

}  // namespace norvek::check
