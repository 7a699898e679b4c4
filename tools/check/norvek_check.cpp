// norvek-check: what the Orvo service's library sees on this machine, and why a tablet does or
// does not work.
#include <syslog.h>

#include <chrono>
#include <exception>
#include <iostream>

#include "command_line.h"
#include "device_survey.h"
#include "display_probe.h"
#include "events/udev_database.h"
#include "library_location.h"
#include "usb/device_discovery.h"
#include "report_output.h"

#include <unistd.h>

namespace {

// An X server that takes the connection and never answers is given this long.
constexpr std::chrono::milliseconds X_SERVER_TIMEOUT{3000};

std::optional<std::string> watchedUdevDatabase() {
    const char* which = nullptr;
    const int fd = norvek::events::openUdevDatabase(&which);
    if (fd < 0) return std::nullopt;
    close(fd);
    return norvek::events::udevDatabaseDirectory(which);
}

int check(int argc, char** argv) {
    using namespace norvek::check;
    const CommandLine line = parseCommandLine(argc, argv);
    switch (line.action) {
        case Action::help: std::cout << usageText(); return 0;
        case Action::version:
            std::cout << "norvek-check " << NORVEK_CHECK_VERSION << '\n';
            return 0;
        case Action::usageError:
            std::cerr << "norvek-check: " << line.error << "\n\n" << usageText();
            return USAGE_ERROR;
        default: break;
    }

    // The library's scan logs what it finds; those lines are the service's, not the check's.
    setlogmask(LOG_MASK(LOG_EMERG));

    Report report;
    // Asked first, before libusb starts threads: the X server is asked from a child process.
    // Discovery itself gives the device list text, as the service receives it.
    report.display = probeDisplay(X_SERVER_TIMEOUT);
    report.deviceListText = norvek::discoverDevices();
    surveyDevices(report);
    report.udevDatabase = watchedUdevDatabase();
    report.library = locateLibrary();
    report.versions = systemVersions();

    if (line.action == Action::reportJson) {
        printJson(report, std::cout);
    } else {
        printText(report, std::cout);
    }
    return exitStatus(report);
}

}  // namespace

// Whatever the machine holds, the check ends with a status its usage text gives, never with an
// abort: what still fails is said on standard error.
int main(int argc, char** argv) {
    try {
        return check(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "norvek-check: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "norvek-check: failed\n";
    }
    return norvek::check::CHECK_FAILED;
}
