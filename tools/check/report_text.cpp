// The report for people.
#include <cstdio>

#include "events/udev_database.h"
#include "node_access.h"
#include "outside_text.h"
#include "reasons.h"
#include "report_output.h"

namespace norvek::check {
namespace {

void line(std::ostream& out, const char* label, const std::string& text) {
    char padded[24];
    std::snprintf(padded, sizeof padded, "  %-21s", label);
    out << padded << escapedForText(text) << '\n';
}

// The quotes make an empty string visible as "" in the report. Quotes inside the text are not
// escaped.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string stringsText(const DeviceStrings& s) {
    if (s.source.empty()) return "not readable (the device cannot be opened, sysfs shows none)";
    // Strings read from sysfs and from the device itself are worded alike; any source other than
    // "sysfs" is shown as the device.
    return "manufacturer " + quoted(s.manufacturer) + ", product " + quoted(s.product) +
           ", interface " + quoted(s.interface) + ", serial " + quoted(s.serial) + " (from " +
           (s.source == "sysfs" ? "sysfs" : "the device") + ")";
}

std::string extentsText(const ReportExtents& e) {
    return "largest X " + std::to_string(e.maxX) + ", Y " + std::to_string(e.maxY) + ", pressure " +
           std::to_string(e.maxPressure) + "; physical minimum X " +
           std::to_string(e.physicalMinX) + ", Y " + std::to_string(e.physicalMinY);
}

std::string nodeText(const NodeAccess& node) {
    // Returns early because describeNode fills in the owner, group, mode and ACL only for a node
    // it found.
    if (!node.found) return node.path + " (not there)";
    return node.path + "  " + node.owner + ":" + node.group + " " + modeText(node.mode) +
           (node.acl.empty() ? "  no ACL" : "  ACL " + node.acl);
}

void printDevice(const DeviceReport& d, std::ostream& out) {
    out << escapedForText(d.key) << "  vendor " << idText(d.vendor) << ", product "
        << idText(d.product) << '\n';
    line(out, "sysfs:", d.sysfsPath.empty() ? "not found" : d.sysfsPath);
    line(out, "strings:", stringsText(d.strings));
    std::string firmware = d.firmwareUpdateMode ? "yes" : "no";
    if (d.firmwareMarker) {
        firmware += *d.firmwareMarker ? ", the manufacturer string carries the marker"
                                      : ", the manufacturer string lacks the marker";
    }
    line(out, "firmware update:", firmware);
    line(out, "report descriptor:", d.extents ? extentsText(*d.extents) : "not read");
    line(out, "interface 0 driver:", d.interfaceDriver.empty() ? "none" : d.interfaceDriver);
    line(out, "device node:", nodeText(d.node));
    line(out, "this user:",
         userName() +
             (d.node.mayOpen ? " may open it" : " may not open it (" + d.node.openError + ")"));
    for (const auto& note : d.notes) line(out, "note:", note);
    line(out, "usable:", d.usable() ? "yes" : "no");
    for (const auto& p : d.problems) {
        line(out, "why:", p.why);
        line(out, "what to do:", p.remedy);
    }
}

std::string displayText(const DisplayReport& d) {
    if (!d.display) return "DISPLAY is not set: display-change notification is off";
    const std::string on = "DISPLAY=" + escapedForText(*d.display) + ": ";
    switch (d.xServer) {
        case XServer::answersWithRandr:
            return on + "an X server answers there with RandR: display-change notification works";
        case XServer::answersWithoutRandr:
            return on + "an X server answers, without RandR: display-change notification is off";
        case XServer::notADisplayName:
            return on + "not a display name: display-change notification is off";
        case XServer::refused:
            return on +
                   "an X server took the connection but gave no session (is there an entry "
                   "for it in XAUTHORITY or ~/.Xauthority?): the library tries again, less "
                   "and less often";
        case XServer::notWatchable:
            return on +
                   "an X server answers, but the screen of this name, RandR 1.2 or its "
                   "screen-change selection failed: the library tries again every 2 seconds";
        case XServer::timedOut:
            return on + "an X server took the connection but did not answer in time";
        default: return on + "no X server answers there (the library tries again every 2 seconds)";
    }
}

// The directories a subscription tries, in its order: "/dev/.udev/db, /run/udev/data".
std::string udevDatabasesText() {
    std::string text;
    // Reads the same table as the subscription code, so a directory added there appears in this
    // message without a change here.
    for (const char* entry : events::UDEV_DATABASES) {
        if (!text.empty()) text += ", ";
        text += events::udevDatabaseDirectory(entry);
    }
    return text;
}

void printLibrary(const LibraryReport& l, std::ostream& out) {
    out << "Library: Java looks for libNorvek.so here (this build is " << l.architecture << "):\n";
    for (size_t i = 0; i < l.searched.size(); ++i) {
        const LibraryDirectory& e = l.searched[i];
        std::string text = escapedForText(e.directory) + "  ";
        if (!e.present) {
            text += "-";
        } else {
            text +=
                "libNorvek.so, " + (e.architecture.empty() ? "not an ELF file" : e.architecture);
            if (!e.version.empty()) text += ", version " + e.version;
            if (e.architecture != l.architecture) text += " (not this build's architecture)";
            if (l.loaded && *l.loaded == i) text += "  <- the one Java loads";
        }
        out << "  " << text << "  [" << e.source << "]\n";
    }
    if (!l.loaded) {
        out << "  libNorvek.so is in none of them: install the package libnorvek-jni of this "
               "architecture\n";
    }
    if (!l.installedHere.empty()) {
        out << "  this build installs it in " << l.installedHere
            << ", where Java does not look: give -Djava.library.path=" << l.installedHere << '\n';
    }
}

void printHeader(const Report& report, std::ostream& out) {
    const SystemVersions& v = report.versions;
    out << "norvek-check " << NORVEK_CHECK_VERSION << " on "
        << v.distribution.value_or("an unnamed distribution") << ", " << v.kernel << ", libusb "
        << v.libusb << "\n\n";
}

// The device key, once, for a reader who meets it in the report and in the service's log.
void printKeyLegend(std::ostream& out) {
    out << "(A device key BBB/DDD-vvvv-pppp-cc-ss is the bus and address, as in "
           "/dev/bus/usb/BBB/DDD,\n"
           " new at every plug-in; the vendor and product ID in hex; the device class and "
           "subclass.\n"
           " An ID from 8000 up shows as eight digits, df11 as ffffdf11: the library writes "
           "IDs so.)\n";
}

void printHotplug(const Report& report, std::ostream& out) {
    if (report.udevDatabase) {
        out << "Hot-plug: a subscription would watch " << *report.udevDatabase
            << ": the service hears of tablets plugged in and out\n";
        return;
    }
    out << "Hot-plug: no udev database directory opens (" << udevDatabasesText()
        << "): udev does not run here (a container, or a system without udev), so the service is "
           "not told when a tablet is plugged in or out; after plugging one in, restart the "
           "service (or have it look again)\n";
}

void printResult(const Report& report, std::ostream& out) {
    switch (exitStatus(report)) {
        case 0: out << "Result: a supported device is attached and usable.\n"; break;
        case USB_FAILED:
            out << "Result: libusb cannot look at the bus, so it is not known which devices are "
                   "attached.\n";
            break;
        case 1:
            out << "Result: no device of the supported vendors is attached.\n";
            if (report.noUsbBus()) {
                out << "No USB device at all is visible here, not even a root hub: this is a "
                       "container or a virtual machine that was not given the machine's USB "
                       "(/dev/bus/usb and /sys/bus/usb), or a machine without USB. Run "
                       "norvek-check where the tablet is plugged in, or pass the tablet through "
                       "to the guest.\n";
                break;
            }
            out << "The supported vendor IDs are " << supportedVendorsText()
                << ". Run \"journalctl -k -f\" and plug the tablet in: the kernel logs a line "
                   "such as \""
                << KERNEL_LOG_HEALTHY
                << "\" (no line at all: try another cable or port). \"lsusb\" lists what is "
                   "attached, with each vendor:product ID; a tablet whose vendor ID is not one "
                   "of the supported ones is not one this library serves.\n";
            break;
        default: out << "Result: a supported device is attached but cannot be used (see why).\n";
    }
}

}  // namespace

void printText(const Report& report, std::ostream& out) {
    printHeader(report, out);
    if (report.usbError) {
        out << "Devices of the supported vendors: not known: " << *report.usbError
            << ", so the library finds no device either\n";
    } else if (report.noUsbBus()) {
        out << "Devices of the supported vendors: 0 (no USB device at all is visible, not even a "
               "root hub)\n";
    } else {
        out << "Devices of the supported vendors: " << report.devices.size() << " ("
            << report.otherDevices << " other USB devices left out)\n";
    }
    out << "Device list text (what discovery gives the service): \""
        << escapedForText(report.deviceListText) << "\"\n";
    if (!report.devices.empty()) printKeyLegend(out);
    for (const auto& d : report.devices) {
        out << '\n';
        printDevice(d, out);
    }
    out << '\n';
    printHotplug(report, out);
    out << "Display: " << displayText(report.display) << '\n';
    out << "Wayland: "
        << (report.display.waylandDisplay
                ? "WAYLAND_DISPLAY=" + escapedForText(*report.display.waylandDisplay) +
                      " (the library follows the X server on DISPLAY, Xwayland there)"
                : std::string("WAYLAND_DISPLAY is not set"))
        << '\n';
    printLibrary(report.library, out);
    out << '\n';
    printResult(report, out);
}

}  // namespace norvek::check
