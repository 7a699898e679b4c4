/*
 * Turns the ownership, permission bits and access ACL of a device node into the text the report
 * shows. Nothing here opens the node; whether it may be opened is decided elsewhere.
 */
#include "node_access.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "usb/device_key.h"

namespace norvek::check {
namespace {

std::string userOf(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    // A user without a passwd entry is shown by number. The name is copied at once because
    // getpwuid reuses its buffer.
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string groupOf(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// The access ACL in its short text form, when it holds more than the mode does.
std::string extendedAcl(const std::string& path) {
    // 1 means entries beyond the mode bits; 0 (none) and -1 (failure) both give "".
    if (acl_extended_file(path.c_str()) != 1) return "";
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return "";
    std::string text;
    if (char* t = acl_to_any_text(acl, nullptr, ',', 0)) {
        text = t;
        acl_free(t);
    }
    acl_free(acl);
    return text;
}

}  // namespace

std::string deviceNodePath(uint8_t bus, uint8_t address) {
    return "/dev/bus/usb/" + formatBusAddress(bus, address);
}

void describeNode(NodeAccess& node) {
    struct stat status = {};
    node.found = stat(node.path.c_str(), &status) == 0;
    if (!node.found) return;
    node.owner = userOf(status.st_uid);
    node.group = groupOf(status.st_gid);
    node.mode = status.st_mode & 07777;
    node.acl = extendedAcl(node.path);
}

std::string modeText(unsigned mode) {
    std::string text = "c";
    const char letters[] = "rwx";
    for (int shift = 6; shift >= 0; shift -= 3) {
        for (int bit = 0; bit < 3; ++bit) {
            // For 0664 the shifts 6, 3 and 0 pick the digits 6, 6 and 4, giving "rw-", "rw-" and
            // "r--".
            text += (mode >> (shift + 2 - bit)) & 1 ? letters[bit] : '-';
        }
    }
    return text;
}

std::string userName() { return userOf(geteuid()); }

}  // namespace norvek::check
