#include "device_survey.h"

#include <libusb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <vector>

#include "build_settings.h"
#include "node_access.h"
#include "node_holders.h"
#include "reasons.h"
#include "sysfs_device.h"
#include "usb/device_rules.h"
#include "usb/device_scan.h"
#include "usb/libusb_device_list.h"
#include "usb/report_lengths.h"
#include "usb/report_descriptor.h"
#include "usb/usb_device.h"

namespace norvek::check {
namespace {

// Where the package's udev rule may be: this build's place first, then udev's usual ones.
constexpr const char* UDEV_RULE_PLACES[] = {
    NORVEK_CHECK_UDEV_RULE,
    "/etc/udev/rules.d/70-norvek.rules",
    "/usr/lib/udev/rules.d/70-norvek.rules",
    "/lib/udev/rules.d/70-norvek.rules",
};

// libusb's name of an error code, as the library's log lines give it; the number when libusb
// names it no way the library shows.
std::string usbErrorText(int code) {
    const std::string name = getLibUSBErrorString(code);
    return name.empty() ? "error code " + std::to_string(code) : name;
}

// For the tests alone: a colon-separated list of files that replaces UDEV_RULE_PLACES, so that a
// test decides whether the rule is installed without touching the machine's udev directories.
constexpr const char* UDEV_RULE_PLACES_VARIABLE = "NORVEK_CHECK_UDEV_RULES";

// A variable that is set replaces the built-in places altogether, even when it is empty: then
// there are no places and no rule counts as installed. Empty entries are skipped, so "a::b" gives
// "a" and "b".
std::vector<std::string> udevRulePlaces() {
    const char* given = std::getenv(UDEV_RULE_PLACES_VARIABLE);
    if (given == nullptr) return {std::begin(UDEV_RULE_PLACES), std::end(UDEV_RULE_PLACES)};
    std::vector<std::string> places;
    std::istringstream list(given);
    for (std::string place; std::getline(list, place, ':');) {
        if (!place.empty()) places.push_back(place);
    }
    return places;
}

// The first place that stat() can reach wins, so the order of the list decides which path the user
// is shown. A dangling symbolic link counts as absent, because stat() follows links.
std::string udevRuleInstalled() {
    for (const std::string& place : udevRulePlaces()) {
        struct stat status = {};
        if (stat(place.c_str(), &status) == 0) return place;
    }
    return "";
}

// A string descriptor of an open device; "" for index 0 or when it cannot be read.
std::string stringDescriptor(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) return "";
    unsigned char text[256] = {};
    // One byte less than the buffer is offered, so the last zero stays in place and the text is
    // terminated at any length.
    if (libusb_get_string_descriptor_ascii(handle, index, text, sizeof text - 1) < 0) return "";
    return reinterpret_cast<const char*>(text);
}

// What the active configuration says of interface 0, beyond what the library makes of it.
struct InterfaceZero {
    uint8_t string = 0;  // iInterface
    bool hid = false;    // of the HID class, so that a kernel driver (usbhid) would bind it
};

// What the library makes of the active configuration when it opens the device.
void explainConfiguration(libusb_device* device, DeviceReport& report, InterfaceZero& interface) {
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(device, &config);
    const std::string refused = "the library will not open it: ";
    const std::string remedy = remedyFor(Reason::notServable);
    if (rc != 0) {
        report.problems.push_back({refused +
                                       "its active configuration descriptor cannot be read (" +
                                       libusb_error_name(rc) + ")",
                                   remedyFor(Reason::configurationUnreadable)});
        return;
    }
    ReportLengths lengths;
    const LengthsRefusal refusal = readReportLengths(*config, report.product, lengths);
    interface.string = lengths.interfaceString;
    interface.hid = refusal != LengthsRefusal::noInterface &&
                    config->interface[0].altsetting[0].bInterfaceClass == LIBUSB_CLASS_HID;
    libusb_free_config_descriptor(config);
    switch (refusal) {
        case LengthsRefusal::noInterface:
            report.problems.push_back(
                {refused + "its active configuration has no interface 0", remedy});
            break;
        case LengthsRefusal::noEndpoint:
            report.problems.push_back({refused + "interface 0 has no endpoint", remedy});
            break;
        case LengthsRefusal::tooLong:
            report.problems.push_back(
                {refused + "its reports are " + std::to_string(lengths.report) +
                     " bytes long, more than " + std::to_string(MAX_REPORT_LENGTH),
                 remedy});
            break;
        case LengthsRefusal::none: break;
    }
}

void readSysfsStrings(const SysfsDevice& sysfs, DeviceStrings& strings) {
    const auto manufacturer = sysfs.attribute("manufacturer");
    const auto product = sysfs.attribute("product");
    const auto serial = sysfs.attribute("serial");
    const auto interface = sysfs.interfaceAttribute("interface");
    // One attribute is enough to make sysfs the source. The missing ones then become "", and
    // tryOpen() does not ask the device for them. Only when all four are missing does source stay
    // empty, which is what tryOpen() tests.
    if (!manufacturer && !product && !serial && !interface) return;
    strings.manufacturer = manufacturer.value_or("");
    strings.product = product.value_or("");
    strings.serial = serial.value_or("");
    strings.interface = interface.value_or("");
    strings.source = "sysfs";
}

// Opens the device as the library would before it claims anything, and reads the strings from
// it when sysfs had none.
void tryOpen(libusb_device* device, const libusb_device_descriptor& descriptor,
             uint8_t interfaceString, DeviceReport& report) {
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(device, &handle);
    // Set for both outcomes, because explainAccess() and usable() go by it. When the open fails,
    // the strings stay as sysfs left them.
    report.node.mayOpen = rc == 0;
    if (rc != 0) {
        report.node.openError = libusb_error_name(rc);
        return;
    }
    if (report.strings.source.empty()) {
        DeviceStrings& s = report.strings;
        s.manufacturer = stringDescriptor(handle, descriptor.iManufacturer);
        s.product = stringDescriptor(handle, descriptor.iProduct);
        s.serial = stringDescriptor(handle, descriptor.iSerialNumber);
        s.interface = stringDescriptor(handle, interfaceString);
        s.source = "device";
    }
    libusb_close(handle);
}

void explainAccess(DeviceReport& report) {
    const NodeAccess& node = report.node;
    if (node.mayOpen) return;
    if (node.openError != "LIBUSB_ERROR_ACCESS") {
        report.problems.push_back({"libusb cannot open " + node.path + ": " + node.openError,
                                   remedyFor(Reason::cannotOpen)});
        return;
    }
    std::string why = "this user (" + userName() + ") may not open " + node.path;
    if (node.found) {
        why += " (owner " + node.owner + ":" + node.group + ", mode " + modeText(node.mode) +
               (node.acl.empty() ? ", no ACL" : ", ACL " + node.acl) + ")";
    }
    const std::string rule = udevRuleInstalled();
    if (!udevRuleCovers(report.vendor, report.product)) {
        report.problems.push_back({why + "; the package's udev rule gives only product " +
                                       idText(DFU_PRODUCT_ID) + " of vendor " +
                                       idText(DFU_VENDOR_ID) + " to the desktop user",
                                   remedyFor(Reason::productNotCovered)});
    } else if (rule.empty()) {
        report.problems.push_back(
            {why + "; no rule gives access: the udev rule 70-norvek.rules of the package "
                   "libnorvek-jni is not installed",
             remedyFor(Reason::ruleMissing)});
    } else {
        report.problems.push_back(
            {why + "; the udev rule " + rule +
                 " is installed but has not given this user access (it gives the devices to the "
                 "user of the active seat only)",
             remedyFor(Reason::ruleNotGiven)});
    }
}

// Who has the node open, for the user to end: "process 4711 (java) has /dev/bus/usb/001/007 open".
std::string holdersText(const NodeHolders& holders) {
    std::string text;
    for (const NodeHolder& h : holders.found) {
        text += text.empty() ? "process " : ", process ";
        text += std::to_string(h.pid) + " (" + h.command + ")";
    }
    if (!text.empty())
        return text + (holders.found.size() == 1 ? " has" : " have") + " the node open";
    if (holders.unreadable > 0) {
        return "no process of this user has the node open; " + std::to_string(holders.unreadable) +
               " processes of other users could not be looked at (as root, norvek-check names "
               "the process)";
    }
    return "no process has the node open any more (replug the device)";
}

// `interfaceShown`: the kernel shows interface 0 in sysfs, so an empty driver means none is bound.
void explainDriver(DeviceReport& report, bool interfaceShown, const InterfaceZero& interface) {
    if (report.interfaceDriver.empty()) {
        // A claim through usbfs would show as the driver "usbfs", so nobody holds the interface
        // either. Its kernel driver was detached and not given back: what the library's close
        // leaves (attaching it at every close would make the desktop's input device come and go
        // while a service reconnects). A device in firmware-update mode, or an interface 0 of
        // another class than HID (a DFU interface, a vendor's own), has no driver anyway.
        if (interfaceShown && !report.firmwareUpdateMode && interface.hid) {
            report.notes.push_back(std::string(whyOf(Reason::releasedByService)) + "; " +
                                   remedyFor(Reason::releasedByService));
        }
        return;
    }
    if (report.interfaceDriver == "usbfs") {
        report.problems.push_back(
            {"another program holds interface 0 (it claimed it through "
             "usbfs): " +
                 holdersText(findNodeHolders(report.node.path)),
             remedyFor(Reason::heldThroughUsbfs)});
        return;
    }
    report.notes.push_back("the kernel driver " + report.interfaceDriver +
                           " holds interface 0; the library detaches it when it opens the device");
}

void explainFirmwareMode(DeviceReport& report) {
    if (!report.firmwareUpdateMode) return;
    if (report.strings.source.empty()) {
        report.notes.push_back(
            "in firmware-update mode; whether it is one of the family's cannot be told without "
            "its manufacturer string");
        return;
    }
    report.firmwareMarker = carriesFirmwareMarker(report.strings.manufacturer);
    if (*report.firmwareMarker) return;
    report.problems.push_back({"in firmware-update mode, and its manufacturer string \"" +
                                   report.strings.manufacturer + "\" does not carry the marker \"" +
                                   DFU_MARKER_TEXT +
                                   "\": the library refuses it (\"DFU Device isn't ours\")",
                               remedyFor(Reason::firmwareWithoutMarker)});
}

void readExtents(const SysfsDevice& sysfs, DeviceReport& report) {
    const auto descriptor = sysfs.reportDescriptor();
    if (!descriptor) {
        report.notes.push_back(
            "the report descriptor is not readable without claiming interface 0 (sysfs shows it "
            "only while a HID driver is bound)");
        return;
    }
    // The library reads no more of it from the device than this, and scans only that.
    const int length =
        std::min(static_cast<int>(descriptor->size()), REPORT_DESCRIPTOR_READ_LENGTH);
    if (length < static_cast<int>(descriptor->size())) {
        report.notes.push_back("the report descriptor is " + std::to_string(descriptor->size()) +
                               " bytes long; the library reads and scans its first " +
                               std::to_string(REPORT_DESCRIPTOR_READ_LENGTH) + " bytes only");
    }
    report.extents = scanReportDescriptor(descriptor->data(), length);
    // The scan is not told the vendor, so report.extents holds the values as declared. What the
    // library does with them afterwards is told in a note only.
    if (extentsDoubled(report.vendor)) {
        report.notes.push_back("the library doubles this vendor's largest X and Y");
    } else if (extentsQueried(report.vendor)) {
        report.notes.push_back(
            "the library asks this vendor's devices for their extents and firmware version when "
            "it opens them; those answers replace what the descriptor says");
    }
}

DeviceReport surveyDevice(libusb_device* device, const std::string& key) {
    DeviceReport report;
    report.key = key;
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);  // read once already by the scan
    report.vendor = descriptor.idVendor;
    report.product = descriptor.idProduct;
    report.firmwareUpdateMode = inFirmwareUpdateMode(report.vendor, report.product);

    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);
    const SysfsDevice sysfs = SysfsDevice::find(bus, address);
    report.sysfsPath = sysfs.path();
    readSysfsStrings(sysfs, report.strings);
    report.interfaceDriver = sysfs.interfaceDriver();

    report.node.path = deviceNodePath(bus, address);
    describeNode(report.node);
    InterfaceZero interface;
    explainConfiguration(device, report, interface);
    tryOpen(device, descriptor, interface.string, report);

    explainAccess(report);
    explainDriver(report, sysfs.interfaceAttribute("bInterfaceNumber").has_value(), interface);
    explainFirmwareMode(report);
    readExtents(sysfs, report);
    return report;
}

}  // namespace

// Expects a fresh report, since devices are appended to the list that is there.
void surveyDevices(Report& report) {
    report.otherDevices = 0;
    PrivateLibusbContext context;
    if (context.get() == nullptr) {
        report.usbError = "libusb_init failed (" + usbErrorText(context.error()) + ")";
        return;
    }
    // Declared after the context and so destroyed before it, which libusb needs: a device list
    // must be released while its context still exists.
    LibusbDeviceList list(context.get());
    if (list.failed()) {
        report.usbError = "libusb_get_device_list failed (" + usbErrorText(list.error()) + ")";
        return;
    }
    // An empty list is no error: the report then has no devices, and exitStatus() gives 1 instead
    // of USB_FAILED.
    for (ssize_t i = 0; i < list.size(); ++i) {
        const auto key = scanDevice(list[i], "NORVEK: Unable to retrieve device descriptor.");
        if (!key) {
            ++report.otherDevices;
            continue;
        }
        report.devices.push_back(surveyDevice(list[i], *key));
    }
}

}  // namespace norvek::check
