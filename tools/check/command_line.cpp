#include "command_line.h"

#include <sstream>

#include "check_report.h"
#include "reasons.h"

namespace norvek::check {
namespace {

// `text` broken into lines of at most 79 columns, each indented by `indent` blanks.
std::string wrapped(const std::string& text, size_t indent) {
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > 79) {
            out += std::string(indent, ' ') + line + '\n';
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + '\n';
    return out;
}

std::string reasonsText() {
    std::string text;
    for (size_t i = 0; i < REASON_COUNT; ++i) {
        if (i > 0) text += '\n';
        text += wrapped(REASONS[i].why, 2) +
                wrapped(std::string("What to do: ") + REASONS[i].remedy, 4);
    }
    return text;
}

// Laid out for help2man, which makes the manual page from it: a "Usage:" line, paragraphs of
// description, an option list, then sections introduced by a line ending in a colon (each
// becomes a section of the page, cmake/ManPage.cmake).
std::string makeUsageText() {
    return std::string(
               "Usage: norvek-check [--json]\n"
               "  or:  norvek-check -h|--help|--version\n"
               "Tells why a pen tablet does or does not work with the Orvo service: which devices "
               "of\n"
               "the supported vendors are attached, whether this user may open them (and if not, "
               "why\n"
               "and what to do), which driver holds them, whether hot-plug and display-change\n"
               "notification will work, and which libNorvek.so Java will load. Run it as the "
               "user\n"
               "the service runs as, in the same session.\n"
               "\n"
               "It changes nothing: it detaches no driver, claims no interface and sends a device\n"
               "nothing but requests for its string descriptors, and those only when sysfs does "
               "not\n"
               "show them. It needs no root.\n"
               "\n"
               "Text from the machine (DISPLAY, WAYLAND_DISPLAY, the directories of "
               "LD_LIBRARY_PATH,\n"
               "the device's strings, user, group, driver and file names) may hold any byte. "
               "Both\n"
               "reports write each byte that is not part of well-formed UTF-8, and each "
               "backslash,\n"
               "as \\xHH (the byte in hexadecimal), so that every \\x in a report is such an "
               "escape;\n"
               "the text report writes control characters (a newline among them) the same way. "
               "The\n"
               "JSON report is always valid, and the exit status does not depend on what was\n"
               "escaped.\n"
               "\n"
               "Options:\n"
               "  --json         the report as JSON, for a bug report (see \"The JSON report\")\n"
               "  -h, --help     print this text and exit\n"
               "      --version  print the version and exit\n"
               "\n"
               "Exit status:\n"
               "  0   a supported device is attached and usable\n"
               "  1   no device of the supported vendors is attached (the report says what to "
               "try)\n"
               "  2   a supported device is attached but cannot be used (the report says why)\n"
               "  3   libusb cannot look at the bus (the report gives its error): what is "
               "attached\n"
               "      is not known, and the library would find no device either\n"
               "  64  usage error\n"
               "  70  the check itself failed (the reason is on standard error)\n"
               "\n"
               "Why a device cannot be used, and what to do:\n") +
           reasonsText() +
           "\n"
           "The kernel's log:\n" +
           wrapped(
               "Watch it with \"journalctl -k -f\" while the tablet is plugged in. A device "
               "the kernel can talk to gives a line like",
               2) +
           "    " + KERNEL_LOG_HEALTHY + "\n" +
           wrapped(
               "and then one of its HID driver; a faulty cable, port or hub gives errors "
               "like",
               2) +
           "    " + KERNEL_LOG_FAILING + "\n" +
           wrapped(
               "and no line at all means the device is not seen: try another cable or port. "
               "The supported vendor IDs are " +
                   supportedVendorsText() + " (lsusb lists each device's vendor:product ID).",
               2) +
           "\n"
           "Device keys:\n" +
           wrapped(
               "The report, the service and the library's log name a device by its key, "
               "BBB/DDD-vvvv-pppp-cc-ss: the bus and the address (as in "
               "/dev/bus/usb/BBB/DDD; a replugged device gets a new address, so a new key), "
               "the vendor and product ID in hex, the device class and subclass. An ID from "
               "8000 up shows as eight digits (product df11 as ffffdf11): the library "
               "writes the IDs as signed 16-bit numbers.",
               2) +
           "\n"
           "The JSON report:\n" +
           wrapped(std::string("One object with the keys ") + JSON_KEYS +
                       ". Each device has the keys " + JSON_DEVICE_KEYS +
                       ". What is not known is null.",
                   2) +
           "\n" +
           wrapped(
               "Before you send it: the report carries your user name (in the device "
               "node's ACL and in the reasons) and each device's serial number; remove "
               "them if they must not be known.",
               2) +
           "\n"
           "Environment:\n"
           "  DISPLAY          the X server whose size changes the library follows\n"
           "  XAUTHORITY       the authority file for that server (else ~/.Xauthority)\n"
           "  WAYLAND_DISPLAY  shown only: the library follows the X server (Xwayland)\n"
           "  LD_LIBRARY_PATH  searched by Java for libNorvek.so before its own path\n"
           "\n"
           "Files:\n"
           "  /dev/bus/usb/BBB/DDD  the device nodes, and who may open them\n"
           "  /sys/bus/usb/devices  the devices' strings, drivers and report descriptors\n"
           "  " NORVEK_CHECK_UDEV_RULE
           "  libnorvek-jni's rule: the devices for the desktop user\n"
           "  /etc/udev/rules.d  a site's own rules, which take precedence\n"
           "  /dev/.udev/db, /run/udev/data  the udev database directories hot-plug watches\n"
           "  " NORVEK_CHECK_JNI_DIR
           "/libNorvek.so  the library, where this build installs it\n"
           "  /etc/os-release    the distribution named in the report\n"
           "\n"
           "Examples:\n"
           "  norvek-check                        the report\n"
           "  norvek-check --json > check.json    the same, to attach to a bug report\n"
           "  journalctl -k -f                    watch the kernel while plugging in\n"
           "\n"
           "See also:\n"
           "  ShutdownOrvo(1), lsusb(8), journalctl(1), udevadm(8)\n"
           "\n"
           "Report bugs to " NORVEK_BUG_ADDRESS
           ". Attach the output of \"norvek-check --json\",\n"
           "the library's lines of the journal (journalctl -t libNorvek -t java), the kernel's\n"
           "log around the plug-in (journalctl -k) and \"dpkg -l libnorvek-jni norvek-tools\".\n";
}

}  // namespace

const char* const JSON_KEYS =
    "version, versions (norvek_check, library, kernel, distribution, libusb), device_list_text, "
    "usb_error, usb_bus_visible, devices, other_devices, udev_database, display (DISPLAY, "
    "x_server, notification, WAYLAND_DISPLAY), library (architecture, searched: directory, "
    "source, present, architecture, version; loaded, installed_here) and exit_status";
const char* const JSON_DEVICE_KEYS =
    "key, vendor, product, sysfs, firmware_update_mode, firmware_marker, strings (manufacturer, "
    "product, interface, serial, source), report_descriptor (max_x, max_y, max_pressure, "
    "physical_min_x, physical_min_y), interface_driver, node (path, found, owner, group, mode, "
    "acl), may_open, open_error, usable, problems (why, remedy) and notes";

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") return {Action::help, ""};
        if (argument == "--version") return {Action::version, ""};
        if (argument == "--json") {
            line.action = Action::reportJson;
            continue;
        }
        return {Action::usageError, "unknown argument: " + argument};
    }
    return line;
}

const std::string& usageText() {
    static const std::string text = makeUsageText();
    return text;
}

}  // namespace norvek::check
