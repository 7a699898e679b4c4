// What the kernel shows in sysfs of a USB device, read without opening the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvek::check {

class SysfsDevice final {
public:
    // The device at this bus number and address among /sys/bus/usb/devices; not found() when
    // none is there.
    static SysfsDevice find(uint8_t bus, uint8_t address);

    bool found() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

    // An attribute of the device, without its line end; nothing when it is not there.
    std::optional<std::string> attribute(const std::string& name) const;
    // The same of interface 0 of the active configuration.
    std::optional<std::string> interfaceAttribute(const std::string& name) const;
    // The driver bound to interface 0, "" when none is.
    std::string interfaceDriver() const;
    // The report descriptor of the HID device on interface 0, which the kernel shows while a HID
    // driver is bound; nothing otherwise.
    std::optional<std::vector<uint8_t>> reportDescriptor() const;

private:
    explicit SysfsDevice(std::string path) : m_path(std::move(path)) {}
    std::string interfacePath() const;

    std::string m_path;
};

}  // namespace norvek::check
