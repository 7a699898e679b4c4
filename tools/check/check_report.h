// What norvek-check finds on this machine, before it is printed as text or as JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "system_versions.h"
#include "usb/report_descriptor.h"

namespace norvek::check {

// The device node of a USB device and whether this user may open it.
struct NodeAccess {
    std::string path;    // "/dev/bus/usb/BBB/DDD"
    bool found = false;  // the node could be looked at (stat)
    std::string owner;   // user and group names (numbers when unnamed)
    std::string group;
    unsigned mode = 0;      // permission bits
    std::string acl;        // the access ACL beyond the mode ("user:alice:rw-,..."), or ""
    bool mayOpen = false;   // libusb could open it (as the library does before a claim)
    std::string openError;  // libusb's error name when it could not
};

// The device's strings and where they were read.
struct DeviceStrings {
    std::string manufacturer;
    std::string product;
    std::string interface;  // of interface 0: the library's firmware version text
    std::string serial;
    std::string source;  // "sysfs", "device" or "" when none could be read
};

// Why a device cannot be used, and what to do about it.
struct Problem {
    std::string why;
    std::string remedy;
};

struct DeviceReport {
    std::string key;  // the device key, as discovery gives it to the service
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string sysfsPath;  // "" when not found
    bool firmwareUpdateMode = false;
    std::optional<bool> firmwareMarker;  // in firmware-update mode; unset when not known
    DeviceStrings strings;
    std::optional<ReportExtents> extents;  // declared by the report descriptor, when readable
    std::string interfaceDriver;           // the driver bound to interface 0 ("" none)
    NodeAccess node;
    std::vector<Problem> problems;
    std::vector<std::string> notes;  // worth knowing, not in the way

    bool usable() const { return node.mayOpen && problems.empty(); }
};

// What the display thread meets on DISPLAY. notADisplayName: the name does not parse, so the
// library turns notification off; refused: a server took the connection but gave no session
// (authorisation); notWatchable: a session, but the screen of the name, RandR 1.2 or its
// selection failed. Those two, noAnswer and timedOut the library tries again.
enum class XServer {
    notAsked,
    notADisplayName,
    answersWithRandr,
    answersWithoutRandr,
    noAnswer,
    refused,
    notWatchable,
    timedOut
};

struct DisplayReport {
    std::optional<std::string> display;  // DISPLAY, unset (or empty) when none
    XServer xServer = XServer::notAsked;
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    bool notification() const { return xServer == XServer::answersWithRandr; }
};

// One directory where Java looks for the library.
struct LibraryDirectory {
    std::string directory;
    std::string source;        // why Java looks there
    bool present = false;      // libNorvek.so is there
    std::string architecture;  // of the file there, "" when it is not an ELF file
    std::string version;       // the library version the file carries, "" when none
};

struct LibraryReport {
    std::string architecture;                // this program's, which is the build's
    std::vector<LibraryDirectory> searched;  // in Java's order
    std::optional<size_t> loaded;            // the entry Java would load: the first present
    std::string installedHere;  // where this build installs it, when Java does not look there
};

struct Report {
    std::string deviceListText;               // what discovery gives the service
    std::optional<std::string> usbError;      // libusb could not look at the bus: what failed
    std::vector<DeviceReport> devices;        // attached devices of the supported vendors
    int otherDevices = 0;                     // USB devices left out
    std::optional<std::string> udevDatabase;  // the directory a subscription would watch
    DisplayReport display;
    LibraryReport library;
    SystemVersions versions;

    // libusb could look, and saw no USB device at all, not even a root hub: no bus is visible.
    bool noUsbBus() const { return !usbError && devices.empty() && otherDevices == 0; }
};

// A vendor or product ID as sysfs and the udev rules show it: "4e56".
inline std::string idText(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// The supported vendor IDs as the report shows them: "4e56, 0483, 08ca, 5543, 172f".
std::string supportedVendorsText();

// 0: a supported device is attached and usable; 1: none is attached; 2: those attached cannot
// be used; 3: libusb could not look at the bus, so what is attached is not known.
int exitStatus(const Report& report);
constexpr int USB_FAILED = 3;

}  // namespace norvek::check
