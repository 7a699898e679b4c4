#include "command_line.h"

namespace norvek::check {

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

const char* usageText() {
    return "Usage: norvek-check [--json]\n"
           "Tells why a pen tablet does or does not work with the Orvo service: which devices of\n"
           "the supported vendors are attached, whether this user may open them (and if not, why\n"
           "and what to do), which driver holds them, whether hot-plug and display-change\n"
           "notification will work, and which libNorvek.so Java will load.\n"
           "\n"
           "It changes nothing: it detaches no driver, claims no interface and sends a device\n"
           "nothing but requests for its string descriptors, and those only when sysfs does not\n"
           "show them.\n"
           "\n"
           "Text from the machine (DISPLAY, WAYLAND_DISPLAY, the directories of LD_LIBRARY_PATH,\n"
           "the device's strings, user, group, driver and file names) may hold any byte. Both\n"
           "reports write each byte that is not part of well-formed UTF-8, and each backslash,\n"
           "as \\xHH (the byte in hexadecimal), so that every \\x in a report is such an escape;\n"
           "the text report writes control characters (a newline among them) the same way. The\n"
           "JSON report is always valid, and the exit status does not depend on what was\n"
           "escaped.\n"
           "\n"
           "Options:\n"
           "  --json         the report as JSON, for a bug report (keys devices, usb_error,\n"
           "                 udev_database, display, library)\n"
           "  -h, --help     print this text and exit\n"
           "      --version  print the version and exit\n"
           "\n"
           "Exit status:\n"
           "  0   a supported device is attached and usable\n"
           "  1   no device of the supported vendors is attached\n"
           "  2   a supported device is attached but cannot be used (the report says why)\n"
           "  3   libusb cannot look at the bus (the report gives its error): what is attached\n"
           "      is not known, and the library would find no device either\n"
           "  64  usage error\n"
           "  70  the check itself failed (the reason is on standard error)\n";
}

}  // namespace norvek::check
