// The report for bug reports.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "outside_text.h"
#include "report_output.h"

namespace norvek::check {
namespace {

using nlohmann::json;

json orNull(const std::optional<std::string>& value) { return value ? json(*value) : json(); }
json orNull(const std::string& value) { return value.empty() ? json() : json(value); }

json deviceJson(const DeviceReport& d) {
    json device = {
        {"key", d.key},
        {"vendor", idText(d.vendor)},
        {"product", idText(d.product)},
        {"sysfs", orNull(d.sysfsPath)},
        {"firmware_update_mode", d.firmwareUpdateMode},
        {"firmware_marker", d.firmwareMarker ? json(*d.firmwareMarker) : json()},
        {"interface_driver", orNull(d.interfaceDriver)},
        {"may_open", d.node.mayOpen},
        {"open_error", orNull(d.node.openError)},
        {"usable", d.usable()},
        {"notes", d.notes},
    };
    const DeviceStrings& s = d.strings;
    device["strings"] = s.source.empty() ? json()
                                         : json{{"manufacturer", s.manufacturer},
                                                {"product", s.product},
                                                {"interface", s.interface},
                                                {"serial", s.serial},
                                                {"source", s.source}};
    device["report_descriptor"] = d.extents ? json{{"max_x", d.extents->maxX},
                                                   {"max_y", d.extents->maxY},
                                                   {"max_pressure", d.extents->maxPressure},
                                                   {"physical_min_x", d.extents->physicalMinX},
                                                   {"physical_min_y", d.extents->physicalMinY}}
                                            : json();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", d.node.mode);
    device["node"] = {{"path", d.node.path},
                      {"found", d.node.found},
                      {"owner", orNull(d.node.owner)},
                      {"group", orNull(d.node.group)},
                      {"mode", d.node.found ? json(mode) : json()},
                      {"acl", orNull(d.node.acl)}};
    json problems = json::array();
    for (const auto& p : d.problems) problems.push_back({{"why", p.why}, {"remedy", p.remedy}});
    device["problems"] = problems;
    return device;
}

json libraryJson(const LibraryReport& l) {
    json searched = json::array();
    for (const auto& e : l.searched) {
        searched.push_back({{"directory", e.directory},
                            {"source", e.source},
                            {"present", e.present},
                            {"architecture", orNull(e.architecture)},
                            {"version", orNull(e.version)}});
    }
    return {{"architecture", l.architecture},
            {"searched", searched},
            {"loaded", l.loaded ? json(l.searched[*l.loaded].directory + "/libNorvek.so") : json()},
            {"installed_here", orNull(l.installedHere)}};
}

// dump() throws on a string that is not well-formed UTF-8, and most strings here come from the
// machine (the environment, sysfs, the device, user and file names): each is made so first.
void escapeStrings(json& value) {
    if (value.is_string()) {
        value = escapedUtf8(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        for (json& element : value) escapeStrings(element);
    }
}

}  // namespace

const char* xServerWord(XServer answer) {
    switch (answer) {
        case XServer::answersWithRandr: return "randr";
        case XServer::answersWithoutRandr: return "no_randr";
        case XServer::noAnswer: return "no_answer";
        case XServer::notADisplayName: return "not_a_display_name";
        case XServer::refused: return "refused";
        case XServer::notWatchable: return "not_watchable";
        case XServer::timedOut: return "timeout";
        default: return "";
    }
}

void printJson(const Report& report, std::ostream& out) {
    json devices = json::array();
    for (const auto& d : report.devices) devices.push_back(deviceJson(d));
    const DisplayReport& display = report.display;
    const std::string word = xServerWord(display.xServer);
    const SystemVersions& v = report.versions;
    const LibraryReport& library = report.library;
    const json loadedVersion =
        library.loaded ? orNull(library.searched[*library.loaded].version) : json();
    json document = {
        {"version", NORVEK_CHECK_VERSION},
        {"versions",
         {{"norvek_check", NORVEK_CHECK_VERSION},
          {"library", loadedVersion},
          {"kernel", orNull(v.kernel + " " + v.kernelBuild)},
          {"distribution", orNull(v.distribution)},
          {"libusb", v.libusb}}},
        {"usb_bus_visible", report.usbError ? json() : json(!report.noUsbBus())},
        {"device_list_text", report.deviceListText},
        {"usb_error", orNull(report.usbError)},
        {"devices", devices},
        {"other_devices", report.otherDevices},
        {"udev_database", orNull(report.udevDatabase)},
        {"display",
         {{"DISPLAY", orNull(display.display)},
          {"x_server", orNull(word)},
          {"notification", display.notification()},
          {"WAYLAND_DISPLAY", orNull(display.waylandDisplay)}}},
        {"library", libraryJson(report.library)},
        {"exit_status", exitStatus(report)},
    };
    escapeStrings(document);
    out << document.dump(2) << '\n';
}

}  // namespace norvek::check
