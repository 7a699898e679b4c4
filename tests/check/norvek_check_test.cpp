// norvek-check against virtual devices: the program runs as a child of the test, under the same
// testbed (UMOCKDEV_DIR and the preload library are inherited), and its report is read back.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "growing_file.h"
#include "reasons.h"
#include "virtual_usb.h"

namespace norvek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using check::remedyFor;

// The page of the user's guide (under the source tree) with the table of reasons and remedies.
constexpr const char* REASONS_GUIDE = "docs/norvek-check.md";

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
// The exit status of a child whose program the user it runs as may not execute.
constexpr int EXEC_REFUSED = 125;

struct CheckRun {
    int status = -1;  // exit status, -1 when it did not exit in time
    std::string out;
};

struct RunOptions {
    bool asNobody = false;
    std::map<std::string, std::string> environment;  // set ("" unsets)
    // The program may open only this many more files than it inherits (RLIMIT_NOFILE); unset:
    // the test's own limit.
    std::optional<int> freeDescriptors;
    // Files bound over others (target, source) in a mount namespace of the program's own.
    std::map<std::string, std::string> boundFiles;
};

// The exit status of a child that could not make its own mount namespace.
constexpr int NO_NAMESPACE = 124;

bool bindFiles(const std::map<std::string, std::string>& files) {
    if (files.empty()) return true;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    for (const auto& [target, source] : files) {
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
}

// Lowers the limit of open files so that only `free` descriptor numbers are left unused after the
// exec. The descriptors that the exec closes anyway are closed first, so they count as free.
void leaveFreeDescriptors(int free) {
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) != 0) close(fd);
    }
    const int lowest = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0) _exit(126);
    close(lowest);
    const auto limit = static_cast<rlim_t>(lowest + free);
    const rlimit fewer{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &fewer) != 0) _exit(126);
}

// Runs norvek-check with `args`, its standard output captured; gives up after a minute.
CheckRun runCheck(const std::vector<std::string>& args, const RunOptions& options = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        for (const auto& [name, value] : options.environment) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        if (options.asNobody &&
            (setgroups(0, nullptr) != 0 || setgid(NOGROUP) != 0 || setuid(NOBODY) != 0)) {
            _exit(126);
        }
        if (!bindFiles(options.boundFiles)) _exit(NO_NAMESPACE);
        if (options.freeDescriptors) leaveFreeDescriptors(*options.freeDescriptors);
        std::vector<char*> argv{const_cast<char*>(NORVEK_CHECK_PROGRAM)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(NORVEK_CHECK_PROGRAM, argv.data());
        _exit(errno == EACCES ? EXEC_REFUSED : 127);
    }
    close(out[1]);
    CheckRun run;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(child, SIGKILL);
            break;
        }
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.out.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

json runJson(const RunOptions& options = {}) {
    const CheckRun run = runCheck({"--json"}, options);
    const json report = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(report.value("exit_status", -1), run.status) << run.out;
    return report;
}

RunOptions quietDisplay() {
    RunOptions options;
    options.environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    return options;
}

// A pen report descriptor: X to 21600, Y to 13500, tip pressure to 8191.
Bytes penDescriptor() {
    return {0x05, 0x01, 0x09, 0x30, 0x26, 0x60, 0x54, 0x09, 0x31, 0x26,
            0xBC, 0x34, 0x05, 0x0D, 0x09, 0x30, 0x46, 0xFF, 0x1F};
}

DeviceSpec familyTablet() {
    DeviceSpec spec;
    spec.at(1, 7).ids(FAMILY_VENDOR_ID, 0x0640).strings("Norvek", "Pen Tablet", "1.04", "SN-7");
    spec.report_descriptor = penDescriptor();
    spec.strings_in_sysfs = true;
    spec.interface_driver = "usbhid";
    return spec;
}

DeviceSpec otherVendor() {
    DeviceSpec spec;
    spec.at(1, 3).ids(0x1234, 0x5678).strings("Someone", "Keyboard");
    return spec;
}

// Gives every user the whole testbed, as the machine's /sys and /dev are readable by all.
void openTestbedToAll(const std::string& directory) {
    chmod(directory.c_str(), 0777);
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = directory + "/" + name;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
        if (S_ISDIR(status.st_mode)) {
            openTestbedToAll(path);
        } else {
            chmod(path.c_str(), 0666);
        }
    }
    closedir(dir);
}

TEST(NorvekCheck, ReportsAUsableFamilyTabletAndLeavesOtherVendorsOut) {
    VirtualUsbBus bus;
    bus.udev_db_dir();
    auto& keyboard = bus.add(otherVendor());
    auto& tablet = bus.add(familyTablet());
    RunOptions options = quietDisplay();
    options.environment["LD_LIBRARY_PATH"] = NORVEK_LIBRARY_DIR;

    const json report = runJson(options);
    EXPECT_EQ(report["exit_status"], 0);
    ASSERT_EQ(report["devices"].size(), 1u) << report.dump(2);
    const json& d = report["devices"][0];
    EXPECT_EQ(d["key"], device_key(tablet.spec()));
    EXPECT_EQ(d["product"], "0640");
    EXPECT_EQ(d["usable"], true);
    EXPECT_EQ(d["may_open"], true);
    EXPECT_EQ(d["firmware_update_mode"], false);
    EXPECT_EQ(d["firmware_marker"], nullptr);
    EXPECT_EQ(d["interface_driver"], "usbhid");
    EXPECT_EQ(d["strings"]["source"], "sysfs");
    EXPECT_EQ(d["strings"]["manufacturer"], "Norvek");
    EXPECT_EQ(d["strings"]["interface"], "1.04");
    EXPECT_EQ(d["strings"]["serial"], "SN-7");
    EXPECT_EQ(d["report_descriptor"]["max_x"], 21600);
    EXPECT_EQ(d["report_descriptor"]["max_y"], 13500);
    EXPECT_EQ(d["report_descriptor"]["max_pressure"], 8191);
    EXPECT_EQ(d["node"]["path"], tablet.devnode());
    EXPECT_TRUE(d["problems"].empty());
    EXPECT_EQ(report["other_devices"], 1);
    EXPECT_EQ(report["device_list_text"], device_key(tablet.spec()));
    EXPECT_EQ(report["udev_database"], "/dev/.udev/db");
    EXPECT_EQ(report["display"]["DISPLAY"], nullptr);
    EXPECT_EQ(report["display"]["notification"], false);
    const json& library = report["library"];
    EXPECT_EQ(library["searched"][0]["directory"], NORVEK_LIBRARY_DIR);
    EXPECT_EQ(library["searched"][0]["present"], true);
    EXPECT_EQ(library["searched"][0]["architecture"], library["architecture"]);
    EXPECT_EQ(library["loaded"], std::string(NORVEK_LIBRARY_DIR) + "/libNorvek.so");

    // The strings came from sysfs, so nothing at all was asked of either device.
    EXPECT_TRUE(tablet.control_requests().empty());
    EXPECT_TRUE(keyboard.control_requests().empty());
    EXPECT_FALSE(tablet.claimed());

    const CheckRun text = runCheck({}, options);
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(device_key(tablet.spec())), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("usable:              yes"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("1234"), std::string::npos) << text.out;
}

// After a service of the library has closed a tablet, interface 0 has no driver and nobody holds
// it: the check says who released it and that replugging gives it back. Not for a driver or a
// claim, nor for a device in firmware-update mode or an interface 0 that is not HID (no kernel
// driver of their own binds them: a real kernel leaves such an interface without one).
TEST(NorvekCheck, ATabletReleasedByAServiceIsToldApart) {
    const std::string released = "no driver is bound to interface 0 and no program holds it: a "
                                 "service of this library released the device";
    VirtualUsbBus bus;
    struct Case { const char* name; DeviceSpec spec; bool told; };
    std::vector<Case> cases = {{"released", familyTablet().at(1, 7), true},
                               {"usbhid", familyTablet().at(1, 8), false},
                               {"usbfs", familyTablet().at(1, 9), false},
                               {"firmware update", familyTablet().at(1, 10), false},
                               {"not HID", familyTablet().at(1, 11), false}};
    cases[0].spec.interface_driver = "";
    cases[2].spec.interface_driver = "usbfs";
    cases[3].spec.ids(DFU_VENDOR_ID, DFU_PRODUCT_ID).interface_driver = "";
    cases[3].spec.manufacturer = std::string("Maker ") + DFU_MARKER_TEXT;
    cases[4].spec.interface_driver = "";
    cases[4].spec.interface_class = 0xfe;  // application-specific, as a DFU interface
    for (const Case& c : cases) bus.add(c.spec);

    const json report = runJson(quietDisplay());
    ASSERT_EQ(report["devices"].size(), cases.size()) << report.dump(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = std::find_if(report["devices"].begin(), report["devices"].end(),
                                    [&](const json& j) { return j["key"] == device_key(c.spec); });
        ASSERT_NE(d, report["devices"].end());
        const auto& notes = (*d)["notes"];
        const auto told = std::count_if(notes.begin(), notes.end(), [&](const json& n) {
            return n.get<std::string>().find(released) == 0 &&
                   n.get<std::string>().find("replug the tablet to give it back") != std::string::npos;
        });
        EXPECT_EQ(told, c.told ? 1 : 0) << d->dump(2);
        if (c.told) {
            EXPECT_EQ((*d)["usable"], true);
        }
    }
    EXPECT_EQ(report["exit_status"], 0);
    const CheckRun text = runCheck({}, quietDisplay());
    EXPECT_NE(text.out.find("note:                " + released), std::string::npos) << text.out;
}

// Sysfs shows the whole report descriptor; the library reads its first 256 bytes only, and the
// check scans what the library scans: an X extent before the cut, a Y and pressure after it.
TEST(NorvekCheck, AReportDescriptorIsScannedAsFarAsTheLibraryReadsIt) {
    VirtualUsbBus bus;
    DeviceSpec spec = familyTablet();
    const Bytes pen = penDescriptor();
    const auto y = pen.begin() + 7;  // the X usage and its maximum come first
    spec.report_descriptor.assign(pen.begin(), y);
    spec.report_descriptor.resize(256, 0xC0);  // End Collection items, which the scan passes over
    spec.report_descriptor.insert(spec.report_descriptor.end(), y, pen.end());
    bus.add(spec);

    const json report = runJson(quietDisplay());
    ASSERT_EQ(report["devices"].size(), 1u) << report.dump(2);
    const json& d = report["devices"][0];
    EXPECT_EQ(d["report_descriptor"]["max_x"], 21600);
    EXPECT_EQ(d["report_descriptor"]["max_y"], 0);
    EXPECT_EQ(d["report_descriptor"]["max_pressure"], 0);
    const std::string note = "the report descriptor is " +
                             std::to_string(spec.report_descriptor.size()) +
                             " bytes long; the library reads and scans its first 256 bytes only";
    EXPECT_NE(std::find(d["notes"].begin(), d["notes"].end(), note), d["notes"].end()) << d.dump(2);
}

TEST(NorvekCheck, NoDeviceOfTheSupportedVendors) {
    VirtualUsbBus bus;
    bus.add(otherVendor());
    const json report = runJson(quietDisplay());
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_TRUE(report["devices"].empty());
    EXPECT_EQ(report["device_list_text"], "");
    EXPECT_EQ(report["other_devices"], 1);
    EXPECT_EQ(report["usb_bus_visible"], true);

    // The report's next step: the vendors served, and how to see what the kernel makes of a plug.
    const CheckRun text = runCheck({}, quietDisplay());
    EXPECT_EQ(text.status, 1);
    char family[8];
    std::snprintf(family, sizeof family, "%04x", FAMILY_VENDOR_ID);
    for (const std::string& part :
         {std::string("Devices of the supported vendors: 0 (1 other USB devices left out)"),
          "The supported vendor IDs are " + std::string(family) + ", 0483, 08ca, 5543, 172f.",
          std::string("\"") + check::KERNEL_LOG_HEALTHY + "\"", std::string("journalctl -k -f"),
          std::string("\"lsusb\" lists")}) {
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    }
}

// No USB device at all, not even a root hub: the bus is not visible, which is said as such.
TEST(NorvekCheck, NoUsbBusAtAll) {
    VirtualUsbBus bus;
    const json report = runJson(quietDisplay());
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["usb_bus_visible"], false);
    const CheckRun text = runCheck({}, quietDisplay());
    EXPECT_NE(text.out.find("Devices of the supported vendors: 0 (no USB device at all is "
                            "visible, not even a root hub)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("this is a container or a virtual machine"), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("other USB devices left out"), std::string::npos) << text.out;
}

// The versions a bug report needs: the check's, the library's that Java would load (read from
// its file), the kernel's, the distribution's and libusb's; the text report names them first.
TEST(NorvekCheck, NamesTheVersions) {
    VirtualUsbBus bus;
    RunOptions options = quietDisplay();
    options.environment["LD_LIBRARY_PATH"] = NORVEK_LIBRARY_DIR;
    const json report = runJson(options);
    const json& v = report["versions"];
    EXPECT_EQ(v["norvek_check"], NORVEK_CHECK_VERSION);
    EXPECT_EQ(v["library"], NORVEK_CHECK_VERSION);
    EXPECT_EQ(report["library"]["searched"][0]["version"], NORVEK_CHECK_VERSION);
    const std::string kernel = v["kernel"].is_string() ? v["kernel"] : "";
    EXPECT_EQ(kernel.rfind("Linux ", 0), 0u) << v.dump();
    const std::string libusb = v["libusb"].is_string() ? v["libusb"] : "";
    EXPECT_EQ(libusb.rfind("1.0.", 0), 0u) << v.dump();
    EXPECT_TRUE(v.contains("distribution")) << v.dump();

    const CheckRun text = runCheck({}, options);
    EXPECT_EQ(text.out.rfind(std::string("norvek-check ") + NORVEK_CHECK_VERSION + " on ", 0), 0u)
        << text.out;
    EXPECT_NE(text.out.find(", libusb " + libusb + "\n"), std::string::npos) << text.out;
    EXPECT_NE(
        text.out.find(std::string(", version ") + NORVEK_CHECK_VERSION + "  <- the one Java loads"),
        std::string::npos)
        << text.out;
}

// A program that claimed interface 0 through usbfs has the device node open: the report names
// the process (here the test itself, which holds the node's file).
TEST(NorvekCheck, NamesTheProcessHoldingTheInterface) {
    VirtualUsbBus bus;
    DeviceSpec spec = familyTablet();
    spec.interface_driver = "usbfs";
    auto& tablet = bus.add(spec);
    const std::string node = bus.root_dir() + tablet.devnode();
    const int held = open(node.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0) << node;

    const json report = runJson(quietDisplay());
    close(held);
    ASSERT_EQ(report["devices"].size(), 1u) << report.dump(2);
    const json& d = report["devices"][0];
    ASSERT_EQ(d["problems"].size(), 1u) << d.dump(2);
    std::ifstream comm("/proc/self/comm");
    std::string command;
    std::getline(comm, command);
    EXPECT_EQ(d["problems"][0]["why"],
              "another program holds interface 0 (it claimed it through usbfs): process " +
                  std::to_string(getpid()) + " (" + command + ") has the node open");
    EXPECT_EQ(d["problems"][0]["remedy"], remedyFor(check::Reason::heldThroughUsbfs));
}

// With two free file descriptors libusb cannot start (its event descriptors, its timer and the
// socket of its udev monitor need more): the check says so and does not take the bus for empty.
// Under a sanitizer the program cannot run so: UBSan's own checks need descriptors of their own.
TEST(NorvekCheck, ALibusbThatCannotStartIsNotAnEmptyBus) {
    VirtualUsbBus bus;
    bus.add(familyTablet());
    RunOptions options = quietDisplay();
    options.freeDescriptors = 2;
    const CheckRun run = runCheck({"--json"}, options);
    const json report = json::parse(run.out, nullptr, false);
    if (report.is_discarded()) {
        GTEST_SKIP() << "norvek-check cannot run with two free file descriptors here (status "
                     << run.status << "; a sanitizer's runtime needs more)";
    }
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(report["exit_status"], 3);
    const std::string error = report["usb_error"].is_string() ? report["usb_error"] : "";
    EXPECT_EQ(error.rfind("libusb_init failed (LIBUSB_ERROR_", 0), 0u) << report.dump(2);
    EXPECT_TRUE(report["devices"].empty());

    const CheckRun text = runCheck({}, options);
    EXPECT_EQ(text.status, 3);
    EXPECT_NE(text.out.find("Devices of the supported vendors: not known: " + error),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Result: libusb cannot look at the bus"), std::string::npos)
        << text.out;
}

struct FirmwareCase {
    const char* name;
    std::string manufacturer;
    bool usable;
};

void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class FirmwareMode : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareMode, TheMarkerDecides) {
    VirtualUsbBus bus;
    DeviceSpec spec;
    spec.at(1, 5).ids(DFU_VENDOR_ID, DFU_PRODUCT_ID).strings(GetParam().manufacturer, "DFU");
    auto& device = bus.add(spec);

    const json report = runJson(quietDisplay());
    ASSERT_EQ(report["devices"].size(), 1u) << report.dump(2);
    const json& d = report["devices"][0];
    EXPECT_EQ(d["key"], device_key(spec));
    EXPECT_EQ(d["firmware_update_mode"], true);
    EXPECT_EQ(d["firmware_marker"], GetParam().usable);
    EXPECT_EQ(d["strings"]["source"], "device");
    EXPECT_EQ(d["strings"]["manufacturer"], GetParam().manufacturer);
    EXPECT_EQ(d["usable"], GetParam().usable);
    EXPECT_EQ(report["exit_status"], GetParam().usable ? 0 : 2);
    if (!GetParam().usable) {
        ASSERT_EQ(d["problems"].size(), 1u);
        EXPECT_NE(d["problems"][0]["why"].get<std::string>().find(DFU_MARKER_TEXT),
                  std::string::npos);
    }
    // Sysfs showed no strings, so they were asked of the device: string descriptors only.
    EXPECT_FALSE(device.control_requests().empty());
    for (const auto& r : device.control_requests()) {
        EXPECT_EQ(r.bmRequestType, 0x80);
        EXPECT_EQ(r.bRequest, 0x06);
        EXPECT_EQ(r.wValue >> 8, 0x03);
    }
    EXPECT_FALSE(device.claimed());
}

INSTANTIATE_TEST_SUITE_P(
    NorvekCheck, FirmwareMode,
    ::testing::Values(FirmwareCase{"WithoutMarker", "Other Maker", false},
                      FirmwareCase{"WithMarker", std::string("Maker ") + DFU_MARKER_TEXT, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Devices this user may open that the library would still not serve, and the reason given.
struct RefusalCase {
    const char* name;
    std::function<void(DeviceSpec&)> change;
    std::string why;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, SaysWhy) {
    VirtualUsbBus bus;
    DeviceSpec spec = familyTablet();
    GetParam().change(spec);
    bus.add(spec);
    const json report = runJson(quietDisplay());
    ASSERT_EQ(report["devices"].size(), 1u);
    const json& d = report["devices"][0];
    EXPECT_EQ(d["may_open"], true);
    EXPECT_EQ(d["usable"], false);
    ASSERT_EQ(d["problems"].size(), 1u) << d.dump(2);
    const std::string why = d["problems"][0]["why"];
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
    EXPECT_EQ(report["exit_status"], 2);
}

INSTANTIATE_TEST_SUITE_P(
    NorvekCheck, Refused,
    ::testing::Values(RefusalCase{"AnotherProgramHoldsTheInterface",
                                  [](DeviceSpec& s) { s.interface_driver = "usbfs"; },
                                  "another program"},
                      RefusalCase{"NoEndpoint", [](DeviceSpec& s) { s.endpoints.clear(); },
                                  "the library will not open it: interface 0 has no endpoint"},
                      RefusalCase{"ReportsTooLong", [](DeviceSpec& s) { s.report_length(2048); },
                                  "its reports are 2048 bytes long"}),
    [](const auto& info) { return std::string(info.param.name); });

// The udev rule's places are the test's (NORVEK_CHECK_UDEV_RULES): the rule is not installed,
// then it is (a file at the place given), and the explanation follows.
TEST(NorvekCheck, ANodeThisUserMayNotOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as the user nobody";
    VirtualUsbBus bus;
    auto& tablet = bus.add(familyTablet());
    openTestbedToAll(bus.root_dir());
    // As the kernel makes USB device nodes when no rule gives anyone more.
    const std::string node = bus.root_dir() + tablet.devnode();
    ASSERT_EQ(chmod(node.c_str(), 0664), 0) << node;
    const std::string rule = bus.root_dir() + "/70-norvek.rules";

    RunOptions options = quietDisplay();
    options.asNobody = true;
    if (runCheck({"--version"}, options).status == EXEC_REFUSED) {
        GTEST_SKIP() << "the user nobody may not run " << NORVEK_CHECK_PROGRAM
                     << " (a folder on its path is closed to other users)";
    }
    const struct {
        bool installed;
        std::string why;
        std::string remedy;
    } cases[] = {
        {false,
         "; no rule gives access: the udev rule 70-norvek.rules of the package libnorvek-jni is "
         "not installed",
         remedyFor(check::Reason::ruleMissing)},
        {true,
         "; the udev rule " + rule +
             " is installed but has not given this user access (it gives the devices to the "
             "user of the active seat only)",
         remedyFor(check::Reason::ruleNotGiven)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed ? "rule installed" : "rule not installed");
        if (c.installed) {
            const int fd = open(rule.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << rule;
            close(fd);
        }
        options.environment["NORVEK_CHECK_UDEV_RULES"] = "/nonexistent/70-norvek.rules:" + rule;
        const json report = runJson(options);
        ASSERT_EQ(report["devices"].size(), 1u) << report.dump(2);
        const json& d = report["devices"][0];
        EXPECT_EQ(d["may_open"], false);
        EXPECT_EQ(d["open_error"], "LIBUSB_ERROR_ACCESS");
        EXPECT_EQ(d["usable"], false);
        EXPECT_EQ(d["node"]["owner"], "root");
        EXPECT_EQ(d["node"]["mode"], "0664");
        ASSERT_EQ(d["problems"].size(), 1u) << d.dump(2);
        const std::string group = d["node"]["group"].is_string() ? d["node"]["group"] : "";
        EXPECT_EQ(d["problems"][0]["why"], "this user (nobody) may not open " + tablet.devnode() +
                                               " (owner root:" + group +
                                               ", mode crw-rw-r--, no ACL)" + c.why);
        EXPECT_EQ(d["problems"][0]["remedy"], c.remedy);
        EXPECT_EQ(report["exit_status"], 2);
    }

    const CheckRun text = runCheck({}, options);
    EXPECT_EQ(text.status, 2);
    EXPECT_NE(text.out.find(std::string("what to do:          ") +
                            remedyFor(check::Reason::ruleNotGiven)),
              std::string::npos)
        << text.out;
}

// Text from the machine may hold any byte. Each case is put in DISPLAY, WAYLAND_DISPLAY, a
// directory of LD_LIBRARY_PATH, the device's sysfs strings and the name of the driver bound to
// its interface 0 (a file name). The JSON report stays valid with every byte that is not UTF-8,
// and every backslash, written \xHH; the text report writes control characters so as well, so
// that no outside text starts a line of its own. The exit status is the survey's, as always.
struct OutsideTextCase {
    const char* name;
    std::string raw;
    std::string json;  // what the JSON string holds
    std::string text;  // what the text report shows
};

void PrintTo(const OutsideTextCase& c, std::ostream* os) { *os << c.name; }

class OutsideText : public ::testing::TestWithParam<OutsideTextCase> {};

void writeFile(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    close(fd);
}

// Well-formed UTF-8 with no control character but the line ends.
bool printableLines(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            return false;
        }
    }
    try {
        (void)json(text).dump();  // refuses what is not UTF-8
    } catch (const json::type_error&) {
        return false;
    }
    return true;
}

TEST_P(OutsideText, IsWrittenSoThatBothReportsStayWhole) {
    const OutsideTextCase& c = GetParam();
    VirtualUsbBus bus;
    DeviceSpec spec = familyTablet();
    auto& tablet = bus.add(spec);
    const std::string device = bus.root_dir() + tablet.syspath();
    const std::string interface = device + "/1-7:1.0";
    writeFile(device + "/manufacturer", c.raw + "\n");
    writeFile(interface + "/interface", c.raw);
    ASSERT_EQ(unlink((interface + "/driver").c_str()), 0);
    ASSERT_EQ(symlink(("../../../../../../bus/usb/drivers/" + c.raw).c_str(),
                      (interface + "/driver").c_str()),
              0);
    RunOptions options;
    options.environment = {{"DISPLAY", c.raw},
                           {"WAYLAND_DISPLAY", c.raw},
                           {"LD_LIBRARY_PATH", "/nonexistent/" + c.raw + ":" + NORVEK_LIBRARY_DIR}};

    const CheckRun run = runCheck({"--json"}, options);
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << "status " << run.status << ": " << run.out;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_EQ(report["display"]["DISPLAY"], c.json);
    EXPECT_EQ(report["display"]["WAYLAND_DISPLAY"], c.json);
    EXPECT_EQ(report["library"]["searched"][0]["directory"], "/nonexistent/" + c.json);
    ASSERT_EQ(report["devices"].size(), 1u);
    const json& d = report["devices"][0];
    EXPECT_EQ(d["strings"]["manufacturer"], c.json);
    EXPECT_EQ(d["strings"]["interface"], c.json);
    EXPECT_EQ(d["interface_driver"], c.json);
    const std::string note =
        "the kernel driver " + c.json + " holds interface 0; the library detaches it when it "
        "opens the device";
    EXPECT_NE(std::find(d["notes"].begin(), d["notes"].end(), note), d["notes"].end())
        << d.dump(2);

    const CheckRun text = runCheck({}, options);
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(printableLines(text.out)) << text.out;
    for (const std::string& shown :
         {"DISPLAY=" + c.text + ":", "WAYLAND_DISPLAY=" + c.text + " ", "/nonexistent/" + c.text,
          "manufacturer \"" + c.text + "\"", "interface \"" + c.text + "\"",
          "the kernel driver " + c.text + " holds"}) {
        EXPECT_NE(text.out.find(shown), std::string::npos) << shown << " in\n" << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NorvekCheck, OutsideText,
    ::testing::Values(
        OutsideTextCase{"NotUtf8", "a\xff" "b", "a\\xFFb", "a\\xFFb"},
        OutsideTextCase{"CutShort", "\xc3(", "\\xC3(", "\\xC3("},
        OutsideTextCase{"Overlong", "\xc0\xaf" "e", "\\xC0\\xAFe", "\\xC0\\xAFe"},
        OutsideTextCase{"Surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
        OutsideTextCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
                        "\\xF4\\x90\\x80\\x80"},
        OutsideTextCase{"Backslash", "a\\xFF", "a\\x5CxFF", "a\\x5CxFF"},
        OutsideTextCase{"Utf8", "M\xc3\xbcller \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                        "M\xc3\xbcller \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                        "M\xc3\xbcller \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
        // No colon: LD_LIBRARY_PATH would split it.
        OutsideTextCase{"ControlCharacters", "x\nResult- usable\x1b[1m\x7f\xc2\x9b",
                        "x\nResult- usable\x1b[1m\x7f\xc2\x9b",
                        "x\\x0AResult- usable\\x1B[1m\\x7F\\xC2\\x9B"}),
    [](const auto& info) { return std::string(info.param.name); });

// The names the machine gives the node's owner, its group and the users of its ACL come from
// passwd and group files of the program's own, with bytes that are not UTF-8 and a control
// character in them.
TEST(NorvekCheck, NamesOfTheNodesOwnerGroupAndAclAreWrittenEscaped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the node an owner, a group and an ACL";
    VirtualUsbBus bus;
    auto& tablet = bus.add(familyTablet());
    const std::string node = bus.root_dir() + tablet.devnode();
    ASSERT_EQ(chown(node.c_str(), 4242, 4242), 0) << node;
    acl_t acl = acl_from_text("u::rw-,u:4242:rw-,g::r--,m::rw-,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file(node.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "the file system of " << node << " takes no ACL";

    const std::string user = "t\xffm\x1b";
    const std::string group = "g\xfe";
    const auto copyWith = [&](const char* file, const std::string& entry) {
        std::ifstream in(file, std::ios::binary);
        const std::string copy = bus.root_dir() + "/" + std::string(file).substr(5);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf() << entry << '\n';
        return copy;
    };
    RunOptions options = quietDisplay();
    options.boundFiles = {
        {"/etc/passwd", copyWith("/etc/passwd", user + ":x:4242:4242::/:/bin/false")},
        {"/etc/group", copyWith("/etc/group", group + ":x:4242:")}};

    const CheckRun run = runCheck({"--json"}, options);
    if (run.status == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace of its own here";
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << "status " << run.status << ": " << run.out;
    EXPECT_EQ(report["exit_status"], run.status);
    ASSERT_EQ(report["devices"].size(), 1u);
    const json& n = report["devices"][0]["node"];
    EXPECT_EQ(n["owner"], "t\\xFFm\x1b");
    EXPECT_EQ(n["group"], "g\\xFE");
    EXPECT_EQ(n["acl"], "user::rw-,user:t\\xFFm\x1b:rw-,group::r--,mask::rw-,other::---");

    const CheckRun text = runCheck({}, options);
    EXPECT_EQ(text.status, run.status);
    EXPECT_TRUE(printableLines(text.out)) << text.out;
    EXPECT_NE(text.out.find(tablet.devnode() + "  t\\xFFm\\x1B:g\\xFE crw-rw----  ACL user::rw-,"
                                               "user:t\\xFFm\\x1B:rw-,"),
              std::string::npos)
        << text.out;
}

// An X server that takes the connection and never answers: the check gives up on it in time.
TEST(NorvekCheck, AnXServerThatNeverAnswersDoesNotHoldItUp) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int display = -1;
    for (int n = 60; n < 100 && display < 0; ++n) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(6000 + n));
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) display = n;
    }
    if (display < 0) GTEST_SKIP() << "no free X port on 127.0.0.1";
    ASSERT_EQ(listen(listener, 4), 0);

    VirtualUsbBus bus;
    const auto start = std::chrono::steady_clock::now();
    RunOptions options;
    options.environment["DISPLAY"] = "127.0.0.1:" + std::to_string(display);
    const json report = runJson(options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(report["display"]["x_server"], "timeout");
    EXPECT_EQ(report["display"]["notification"], false);
    close(listener);
}

// A DISPLAY the library does not take for a display name: notification is off for good.
TEST(NorvekCheck, NotADisplayName) {
    VirtualUsbBus bus;
    RunOptions options;
    options.environment["DISPLAY"] = "bogus";
    const json report = runJson(options);
    EXPECT_EQ(report["display"]["x_server"], "not_a_display_name");
    EXPECT_EQ(report["display"]["notification"], false);
    const CheckRun text = runCheck({}, options);
    EXPECT_NE(text.out.find("Display: DISPLAY=bogus: not a display name: display-change "
                            "notification is off"),
              std::string::npos)
        << text.out;
}

// Run by the CTest test NorvekCheck.under_xvfb with DISPLAY naming an Xvfb server of its own,
// which has screen 0 only.
TEST(NorvekCheck, AnXServerWithRandrTurnsNotificationOn) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        GTEST_SKIP() << "needs an X server on DISPLAY (NorvekCheck.under_xvfb gives it one)";
    }
    VirtualUsbBus bus;
    const json report = runJson();
    EXPECT_EQ(report["display"]["DISPLAY"], display);
    EXPECT_EQ(report["display"]["x_server"], "randr");
    EXPECT_EQ(report["display"]["notification"], true);

    // The screen of the name must be there, as the display thread selects on its root window.
    RunOptions options;
    options.environment["DISPLAY"] = std::string(display) + ".9";
    const json missing = runJson(options);
    EXPECT_EQ(missing["display"]["x_server"], "not_watchable");
    EXPECT_EQ(missing["display"]["notification"], false);
}

// Run by the CTest tests NorvekCheck.under_weston, .under_sway, .under_mutter and .under_kwin,
// beside a headless compositor of their own with no X display: sway's one output is 1280x720,
// the others' 1024x768.
TEST(NorvekCheck, WithoutDisplayAWaylandCompositorIsFollowed) {
    const char* kind = std::getenv("NORVEK_COMPOSITOR");
    if (kind == nullptr || std::getenv("DISPLAY") != nullptr) {
        GTEST_SKIP() << "needs a compositor of its own (with_compositor.sh)";
    }
    const std::string compositor = kind;
    const bool sway = compositor == "sway";
    VirtualUsbBus bus;
    const json report = runJson();
    const json& display = report["display"];
    EXPECT_EQ(display["path"], "wayland");
    EXPECT_EQ(display["notification"], true);
    EXPECT_EQ(display["wayland"]["socket"],
              std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + std::getenv("WAYLAND_DISPLAY"));
    EXPECT_EQ(display["wayland"]["compositor"], "outputs");
    ASSERT_EQ(display["wayland"]["outputs"].size(), 1u) << display.dump(2);
    const json& output = display["wayland"]["outputs"][0];
    const std::map<std::string, std::string> names = {
        {"weston", "headless"}, {"sway", "HEADLESS-1"}, {"mutter", "Meta-0"}, {"kwin", "Virtual-0"}};
    EXPECT_EQ(output["name"], names.at(compositor));
    EXPECT_EQ(output["x"], 0);
    EXPECT_EQ(output["width"], sway ? 1280 : 1024);
    EXPECT_EQ(display["wayland"]["width"], sway ? 1280 : 1024);
    EXPECT_EQ(display["wayland"]["height"], sway ? 720 : 768);

    // DISPLAY set: the X path, whatever WAYLAND_DISPLAY says; no compositor on the name: it is
    // still the Wayland path, with nothing answering.
    RunOptions x;
    x.environment["DISPLAY"] = ":97";
    EXPECT_EQ(runJson(x)["display"]["path"], "x");
    RunOptions nobody;
    nobody.environment["WAYLAND_DISPLAY"] = "norvek-nothing-here";
    const json none = runJson(nobody);
    EXPECT_EQ(none["display"]["path"], "wayland");
    EXPECT_EQ(none["display"]["wayland"]["compositor"], "no_answer");
    EXPECT_EQ(none["display"]["notification"], false);
    const CheckRun text = runCheck({}, nobody);
    EXPECT_NE(text.out.find("Wayland: WAYLAND_DISPLAY=norvek-nothing-here, the compositor's socket "),
              std::string::npos)
        << text.out;
    // A name that is not UTF-8 is legal: the JSON report stays valid, the byte escaped.
    RunOptions bytes;
    bytes.environment["WAYLAND_DISPLAY"] = "norvek-\xff";
    const json replaced = runJson(bytes);
    EXPECT_EQ(replaced["display"]["WAYLAND_DISPLAY"], "norvek-\\xFF");
    EXPECT_EQ(replaced["display"]["wayland"]["compositor"], "no_answer");
}

TEST(NorvekCheck, CommandLine) {
    const CheckRun help = runCheck({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: norvek-check", 0), 0u) << help.out;
    const CheckRun version = runCheck({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("norvek-check ") + NORVEK_CHECK_VERSION + "\n");
    const CheckRun wrong = runCheck({"--bogus"});
    EXPECT_EQ(wrong.status, 64);
    EXPECT_TRUE(wrong.out.empty());

    // The usage text is the manual page: every reason with its remedy, the exit statuses, the
    // sections a manual page has, and where to report.
    std::string flat;  // the text with its line breaks and indents made single blanks
    std::istringstream words(help.out);
    for (std::string word; words >> word;) flat += (flat.empty() ? "" : " ") + word;
    for (size_t i = 0; i < check::REASON_COUNT; ++i) {
        EXPECT_NE(flat.find(check::REASONS[i].why), std::string::npos) << check::REASONS[i].why;
        EXPECT_NE(flat.find(std::string("What to do: ") + check::REASONS[i].remedy),
                  std::string::npos)
            << check::REASONS[i].remedy;
    }
    for (const char* part : {"Exit status: 0 ", " 1 no device", " 2 a supported", " 3 libusb",
                             " 64 usage error", "Environment:", "Files:", "Examples:", "See also:",
                             "Report bugs to " NORVEK_BUG_ADDRESS ". Attach"}) {
        EXPECT_NE(flat.find(part), std::string::npos) << part << "\n" << help.out;
    }
}

// Every key of the JSON report, and of its nested objects, is named by the usage text.
TEST(NorvekCheck, TheUsageTextNamesEveryJsonKey) {
    VirtualUsbBus bus;
    bus.add(familyTablet());
    const json report = runJson(quietDisplay());
    ASSERT_EQ(report["devices"].size(), 1u);
    const std::string help = runCheck({"--help"}).out;
    const auto named = [&](const std::string& key) {
        for (size_t at = help.find(key); at != std::string::npos; at = help.find(key, at + 1)) {
            const auto wordChar = [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            };
            const bool before = at == 0 || !wordChar(help[at - 1]);
            const bool after = at + key.size() == help.size() || !wordChar(help[at + key.size()]);
            if (before && after) return true;
        }
        return false;
    };
    std::function<void(const json&)> walk = [&](const json& object) {
        for (const auto& [key, value] : object.items()) {
            EXPECT_TRUE(named(key)) << "the usage text does not name the key " << key;
            if (value.is_object()) walk(value);
            if (value.is_array() && !value.empty() && value[0].is_object()) walk(value[0]);
        }
    };
    walk(report);
}

// The user's guide has the table of reasons and remedies the program gives, word for word and in
// the same order, between its markers.
TEST(NorvekCheck, TheGuideGivesTheProgramsRemedies) {
    const std::string guide = std::string(NORVEK_SOURCE_DIR) + "/" + REASONS_GUIDE;
    std::ifstream in(guide);
    ASSERT_TRUE(in) << guide;
    std::vector<std::string> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "<!-- norvek-check reasons -->")
            inside = true;
        else if (line == "<!-- end of reasons -->")
            inside = false;
        else if (inside && line.rfind("| ", 0) == 0 && line.rfind("| Why ", 0) != 0)
            rows.push_back(line);
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < check::REASON_COUNT; ++i) {
        expected.push_back(std::string("| ") + check::REASONS[i].why + " | " +
                           check::REASONS[i].remedy + " |");
    }
    EXPECT_EQ(rows, expected) << "the table between \"<!-- norvek-check reasons -->\" and "
                                 "\"<!-- end of reasons -->\" in "
                              << guide << " must list tools/check/reasons.cpp's REASONS";
    // The exit statuses of the guide's table ("| N | ...") are those of the usage text.
    std::ifstream again(guide);
    std::vector<std::string> guideStatuses;
    for (std::string line; std::getline(again, line);) {
        if (line.size() > 4 && line.rfind("| ", 0) == 0 &&
            std::isdigit(static_cast<unsigned char>(line[2]))) {
            guideStatuses.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    std::vector<std::string> helpStatuses;
    std::istringstream help(runCheck({"--help"}).out);
    bool inExit = false;
    for (std::string line; std::getline(help, line);) {
        if (line == "Exit status:") {
            inExit = true;
        } else if (line.empty()) {
            inExit = false;
        } else if (inExit && line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[2]))) {
            helpStatuses.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    EXPECT_EQ(guideStatuses, helpStatuses) << "the exit statuses of " << guide;
    EXPECT_EQ(helpStatuses, (std::vector<std::string>{"0", "1", "2", "3", "64", "70"}));

    std::ifstream readme(std::string(NORVEK_SOURCE_DIR) + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(NORVEK_BUG_ADDRESS), std::string::npos)
        << "the README does not name where to report: " << NORVEK_BUG_ADDRESS;
}


// The cases below run in mount and network namespaces of their own (the CTest test
// NorvekCheck.display_forms runs them under with_xvfb.sh --private), with X servers of their own:
// what the check says of a display is what every X client (xdpyinfo, over the standard connect)
// finds there.

// Runs a program of the machine without the test's preload, with `environment` set ("" unsets)
// and its output thrown away; its exit status, -1 when it did not exit.
int runQuiet(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& environment = {}) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        unsetenv("LD_PRELOAD");
        for (const auto& [name, value] : environment) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An Xvfb server of the test's own, killed when the object goes; `answers` is the DISPLAY
// through which it is first reached.
class OwnXServer {
public:
    OwnXServer(const std::string& display, std::vector<std::string> options,
               const std::string& answers, const std::string& xauthority = "") {
        std::vector<std::string> argv = {"Xvfb", display, "-nolock", "-noreset", "-screen", "0",
                                         "1024x768x24"};
        argv.insert(argv.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            unsetenv("LD_PRELOAD");
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!answering_ && std::chrono::steady_clock::now() < until) {
            answering_ = runQuiet({"xdpyinfo"}, {{"DISPLAY", answers}, {"XAUTHORITY", xauthority}}) == 0;
            if (!answering_) usleep(50 * 1000);
        }
    }
    ~OwnXServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;
    bool answering() const { return answering_; }

private:
    pid_t pid_ = -1;
    bool answering_ = false;
};

bool ownNamespaces() { return std::getenv("NORVEK_XVFB_NAMESPACE") != nullptr; }

// What the check says of the X server of `display` with `xauthority` ("" unset).
std::string checkSays(const std::string& display, const std::string& xauthority) {
    RunOptions options;
    options.environment = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"XAUTHORITY", xauthority}};
    const json report = runJson(options);
    const json& said = report["display"]["x_server"];
    return said.is_string() ? said.get<std::string>() : said.dump();
}

// A temporary directory, removed with what it holds when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        char name[] = "/tmp/norvek-check-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~TemporaryDirectory() {
        if (!path_.empty()) runQuiet({"rm", "-rf", path_});
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Whether this machine's X client parse takes "unix:N" for the local socket of display N, as
// libxcb 1.15 (Debian 12) does; libxcb 1.17 (Debian 13) refuses the name.
bool xcbTakesUnixAsHost() {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    const int parsed = xcb_parse_display("unix:0", &host, &display, &screen);
    std::free(host);
    return parsed != 0;
}

// Whether `host` resolves, here, to loopback addresses only (Debian's installer gives the
// machine's name 127.0.1.1 in /etc/hosts; a root made by debootstrap has no line for it, and a
// container's may name the address of an interface the test's namespace does not have).
bool resolvesToLoopbackOnly(const char* host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
    bool loopback = true;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        } else {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            loopback = loopback && a->ai_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
        }
    }
    freeaddrinfo(found);
    return loopback;
}

// Servers on displays :11 (local sockets and TCP) and :12 (TCP only, as "-nolisten unix
// -nolisten local -listen tcp" leaves it), with loopback as the namespace's only interface, then
// with a second address of one family only on it: the forms of DISPLAY that reach them, and those
// that do not, are the same for the check as for xdpyinfo. "randr": reached and watchable.
TEST(NorvekCheckDisplay, EveryFormOfDisplayNameReachesWhatXClientsReach) {
    if (!ownNamespaces()) GTEST_SKIP() << "needs namespaces of its own (with_xvfb.sh --private)";
    if (runQuiet({"ip", "-V"}) != 0) GTEST_SKIP() << "no ip (iproute2) to give loopback addresses";
    if (runQuiet({"xdpyinfo", "-version"}) != 0) GTEST_SKIP() << "no xdpyinfo (x11-utils)";
    if (access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 in this kernel";
    ASSERT_EQ(0, runQuiet({"ip", "link", "set", "lo", "up"}));
    const OwnXServer both(":11", {"-listen", "tcp"}, ":11");
    const OwnXServer tcp_only(":12", {"-nolisten", "unix", "-nolisten", "local", "-listen", "tcp"},
                              "localhost:12");
    ASSERT_TRUE(both.answering());
    ASSERT_TRUE(tcp_only.answering());
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const bool unix_host = xcbTakesUnixAsHost();

    struct Form {
        const char* network;  // the loopback set-up the form is tried in
        std::string display;
        const char* says;
    };
    const char* LOOPBACK = "loopback only";
    const char* IPV6 = "loopback and an IPv6 address";
    const char* IPV4 = "loopback and an IPv4 address";
    const Form forms[] = {
        {LOOPBACK, ":11", "randr"},
        {LOOPBACK, "unix/:11", "randr"},
        {LOOPBACK, "unix:11", unix_host ? "randr" : "not_a_display_name"},
        {LOOPBACK, "unix/localhost:11", "randr"},
        {LOOPBACK, "localhost:11", "randr"},
        {LOOPBACK, "127.0.0.1:11", "randr"},
        {LOOPBACK, "::1:11", "randr"},
        {LOOPBACK, "[::1]:11", "randr"},
        {LOOPBACK, "inet6/[::1]:11", "randr"},
        {LOOPBACK, "tcp/[::1]:11", "randr"},
        {LOOPBACK, "[::ffff:127.0.0.1]:11", "randr"},
        {LOOPBACK, "[127.0.0.1]:11", "no_answer"},
        {LOOPBACK, "[localhost]:11", "no_answer"},
        {LOOPBACK, "inet/127.0.0.1:11", "randr"},
        {LOOPBACK, "inet6/::1:11", "randr"},
        {LOOPBACK, "tcp/localhost:11", "randr"},
        {LOOPBACK, "tcp/unix:11", "no_answer"},
        {LOOPBACK, "TCP/localhost:11", "not_a_display_name"},
        {LOOPBACK, "tcp/:11", "not_a_display_name"},
        {LOOPBACK, "inet/:11", "not_a_display_name"},
        {LOOPBACK, "foo/localhost:11", "not_a_display_name"},
        {LOOPBACK, "foo/:11", "not_a_display_name"},
        {LOOPBACK, "/:11", "not_a_display_name"},
        {LOOPBACK, "a/b/localhost:11", "not_a_display_name"},
        {LOOPBACK, ":11.0", "randr"},
        {LOOPBACK, ":11.5", "not_watchable"},
        // Without a local socket, a name without protocol and host is tried over TCP.
        {LOOPBACK, ":12", "randr"},
        {LOOPBACK, "[::1]:12", "randr"},
        {LOOPBACK, "unix/:12", "no_answer"},
        {LOOPBACK, "unix:12", unix_host ? "no_answer" : "not_a_display_name"},
        {LOOPBACK, "localhost:12", "randr"},
        // Display numbers far past the ports: the port is 6000 + display modulo 65536.
        {LOOPBACK, "localhost:65547", "randr"},
        {LOOPBACK, ":2147483647", "no_answer"},
        {LOOPBACK, "localhost:2147483647", "no_answer"},
        {LOOPBACK, "localhost:2147477648", "no_answer"},
        {IPV6, "127.0.0.1:11", "randr"},
        {IPV6, "localhost:11", "randr"},
        // The machine's name reaches the server where it names loopback.
        {IPV6, std::string(host) + ":11", resolvesToLoopbackOnly(host) ? "randr" : "no_answer"},
        {IPV6, "::1:11", "randr"},
        {IPV4, "::1:11", "randr"},
        {IPV4, "[::1]:11", "randr"},
        {IPV4, "127.0.0.1:11", "randr"},
    };
    const std::map<std::string, std::vector<std::vector<std::string>>> setups = {
        {LOOPBACK, {}},
        {IPV6, {{"ip", "-6", "addr", "add", "fd00:6e6f::1/128", "dev", "lo", "nodad"}}},
        {IPV4,
         {{"ip", "-6", "addr", "del", "fd00:6e6f::1/128", "dev", "lo"},
          {"ip", "addr", "add", "10.231.0.1/32", "dev", "lo"}}},
    };
    std::string network;
    for (const Form& f : forms) {
        SCOPED_TRACE(std::string(f.network) + ": DISPLAY=" + f.display);
        if (network != f.network) {
            network = f.network;
            for (const auto& command : setups.at(network)) ASSERT_EQ(0, runQuiet(command));
        }
        const bool reaches = std::string(f.says) == "randr";
        ASSERT_EQ(reaches, runQuiet({"xdpyinfo"}, {{"DISPLAY", f.display}, {"XAUTHORITY", ""}}) == 0)
            << "xdpyinfo differs from the table here";
        EXPECT_EQ(f.says, checkSays(f.display, ""));
    }
}

// Authority files that cannot be read as such: a server that wants a cookie refuses (so the
// check says "refused", as the library meets a refusal), one that takes every client answers,
// and neither is ever held up by the file.
TEST(NorvekCheckDisplay, AnAuthorityFileThatCannotBeReadHoldsNoAuthorisation) {
    if (!ownNamespaces()) GTEST_SKIP() << "needs namespaces of its own (with_xvfb.sh --private)";
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path().empty());
    const std::string cookies = directory.path() + "/cookies";
    ASSERT_EQ(0, runQuiet({"xauth", "-f", cookies, "add", ":13", "MIT-MAGIC-COOKIE-1",
                           "00112233445566778899aabbccddeeff"}));
    const OwnXServer wants_cookie(":13", {"-auth", cookies}, ":13", cookies);
    const OwnXServer takes_all(":14", {}, ":14");
    ASSERT_TRUE(wants_cookie.answering());
    ASSERT_TRUE(takes_all.answering());

    const std::string fifo = directory.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string huge = directory.path() + "/huge";  // 4 GiB of zeros, a sparse file
    std::ofstream(huge).close();
    ASSERT_EQ(0, truncate(huge.c_str(), 4LL << 30));
    const std::string growing = directory.path() + "/growing";
    std::ofstream(growing).close();
    const GrowingFile grows(growing);

    const std::string cannot_read[] = {"/dev/zero", fifo, huge, growing, directory.path(),
                                       directory.path() + "/missing"};
    EXPECT_EQ("randr", checkSays(":13", cookies));
    for (const std::string& file : cannot_read) {
        SCOPED_TRACE("XAUTHORITY=" + file);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ("refused", checkSays(":13", file));
        EXPECT_EQ("randr", checkSays(":14", file));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
}
}  // namespace
}  // namespace norvek::testing
