/*
 * Finds a USB device's sysfs directory by bus number and address and reads attributes, the bound
 * driver and the HID report descriptor from it. find comes first; the object then holds only the
 * path, and the files are read afresh on each call. Anything about interface 0 goes through
 * interfacePath, which needs an active configuration. Failures come back as nothing or "", without
 * exceptions of this code's own, so a device unplugged midway simply yields less.
 */
#include "sysfs_device.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace norvek::check {
namespace {

constexpr const char* USB_DEVICES = "/sys/bus/usb/devices";

// unique_ptr does not call its deleter on null, so a failed opendir needs no special handling.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file gives "", which differs from the nothing returned when it cannot be opened.
    return text;
}

std::optional<std::string> readAttribute(const std::string& path) {
    auto text = readFile(path);
    // Removes one line end at most; other trailing blanks stay.
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::optional<long> readNumber(const std::string& path) {
    const auto text = readAttribute(path);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // No digits at all gives nothing, not 0, so unreadable text cannot match a real number.
    if (end == text->c_str()) return std::nullopt;
    return value;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SysfsDevice SysfsDevice::find(uint8_t bus, uint8_t address) {
    Dir dir(opendir(USB_DEVICES));
    if (!dir) return SysfsDevice("");
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        // An entry lacking either number yields an empty optional, which equals no long, not even
        // 0.
        const std::string path = std::string(USB_DEVICES) + "/" + entry->d_name;
        // Interfaces are listed here too; they have no bus number of their own.
        if (readNumber(path + "/busnum") == long{bus} &&
            readNumber(path + "/devnum") == long{address}) {
            char resolved[PATH_MAX];
            // Resolves the link to the real device directory. If that fails the link's own path
            // serves, since it leads to the same files.
            return SysfsDevice(realpath(path.c_str(), resolved) != nullptr ? resolved : path);
        }
    }
    return SysfsDevice("");
}

std::optional<std::string> SysfsDevice::attribute(const std::string& name) const {
    if (!found()) return std::nullopt;
    return readAttribute(m_path + "/" + name);
}

std::string SysfsDevice::interfacePath() const {
    const auto configuration = attribute("bConfigurationValue");
    if (!configuration || configuration->empty()) return "";
    // For a path ending in "/1-2" and configuration 1 this appends "/1-2:1.0". An unconfigured
    // device has no interfaces and has returned "" above.
    return m_path + "/" + baseName(m_path) + ":" + *configuration + ".0";
}

std::optional<std::string> SysfsDevice::interfaceAttribute(const std::string& name) const {
    const std::string interface = interfacePath();
    if (interface.empty()) return std::nullopt;
    return readAttribute(interface + "/" + name);
}

std::string SysfsDevice::interfaceDriver() const {
    const std::string interface = interfacePath();
    if (interface.empty()) return "";
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it. A link ending in
    // "/drivers/usbhid" gives "usbhid".
    const ssize_t length = readlink((interface + "/driver").c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    target[length] = '\0';
    return baseName(target);
}

std::optional<std::vector<uint8_t>> SysfsDevice::reportDescriptor() const {
    const std::string interface = interfacePath();
    if (interface.empty()) return std::nullopt;
    Dir dir(opendir(interface.c_str()));
    if (!dir) return std::nullopt;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        // The HID device is a subdirectory whose name is not known beforehand, so each entry is
        // tried; those without this file fail to open and are passed over.
        const auto bytes = readFile(interface + "/" + entry->d_name + "/report_descriptor");
        if (bytes) return std::vector<uint8_t>(bytes->begin(), bytes->end());
    }
    return std::nullopt;
}

}  // namespace norvek::check
