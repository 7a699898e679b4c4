// The versions a bug report needs: the kernel's, the distribution's and libusb's.
#pragma once

#include <optional>
#include <string>

namespace norvek::check {

struct SystemVersions {
    std::string kernel;                       // uname: "Linux 6.1.0-18-amd64"
    std::string kernelBuild;                  // uname's version: "#1 SMP ... Debian 6.1.76-1"
    std::optional<std::string> distribution;  // PRETTY_NAME of /etc/os-release
    std::string libusb;                       // of the libusb this program runs with
};

SystemVersions systemVersions();

// The version text of a libNorvek.so file (LIBRARY_VERSION_MARKER), "" when it carries none.
std::string libraryFileVersion(const std::string& path);

}  // namespace norvek::check
