#include "system_versions.h"

#include <libusb.h>
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "common/library_version.h"

namespace norvek::check {
namespace {

// The value of NAME= in an os-release file, without its quotes.
std::optional<std::string> osReleaseValue(const char* file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + "=", 0) != 0) continue;
        std::string value = line.substr(name.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

}  // namespace

SystemVersions systemVersions() {
    SystemVersions versions;
    utsname name = {};
    if (uname(&name) == 0) {
        versions.kernel = std::string(name.sysname) + " " + name.release;
        versions.kernelBuild = name.version;
    }
    versions.distribution = osReleaseValue("/etc/os-release", "PRETTY_NAME");
    if (!versions.distribution) {
        versions.distribution = osReleaseValue("/usr/lib/os-release", "PRETTY_NAME");
    }
    const libusb_version* usb = libusb_get_version();
    versions.libusb = std::to_string(usb->major) + "." + std::to_string(usb->minor) + "." +
                      std::to_string(usb->micro) + "." + std::to_string(usb->nano) + usb->rc;
    return versions;
}

std::string libraryFileVersion(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marker = LIBRARY_VERSION_MARKER;
    // The marker may stand elsewhere on its own too (a debug or sanitizer build names its
    // globals): the text is the one followed by a version.
    for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
        const auto start = at + marker.size();
        const auto end = bytes.find('\0', start);
        if (end == std::string::npos || end == start || end - start > 64) continue;
        if (std::isdigit(static_cast<unsigned char>(bytes[start]))) {
            return bytes.substr(start, end - start);
        }
    }
    return "";
}

}  // namespace norvek::check
