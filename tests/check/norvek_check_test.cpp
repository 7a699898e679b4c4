// norvek-check against virtual devices: the program runs as a child of the test, under the same
// testbed (UMOCKDEV_DIR and the preload library are inherited), and its report is read back.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "virtual_usb.h"

namespace norvek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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
};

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
    return {0x05, 0x01, 0x09, 0x30, 0x26, 0x60, 0x54, 0x09, 0x31, 0x26, 0xBC, 0x34,
            0x05, 0x0D, 0x09, 0x30, 0x46, 0xFF, 0x1F};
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
// claim, nor for a device in firmware-update mode (it has no driver of its own).
TEST(NorvekCheck, ATabletReleasedByAServiceIsToldApart) {
    const std::string released = "no driver is bound to interface 0 and no program holds it: a "
                                 "service of this library released the device";
    VirtualUsbBus bus;
    struct Case { const char* name; DeviceSpec spec; bool told; };
    std::vector<Case> cases = {{"released", familyTablet().at(1, 7), true},
                               {"usbhid", familyTablet().at(1, 8), false},
                               {"usbfs", familyTablet().at(1, 9), false},
                               {"firmware update", familyTablet().at(1, 10), false}};
    cases[0].spec.interface_driver = "";
    cases[2].spec.interface_driver = "usbfs";
    cases[3].spec.ids(DFU_VENDOR_ID, DFU_PRODUCT_ID).interface_driver = "";
    cases[3].spec.manufacturer = std::string("Maker ") + DFU_MARKER_TEXT;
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
    EXPECT_NE(std::find(d["notes"].begin(), d["notes"].end(), note), d["notes"].end())
        << d.dump(2);
}

TEST(NorvekCheck, NoDeviceOfTheSupportedVendors) {
    VirtualUsbBus bus;
    bus.add(otherVendor());
    const json report = runJson(quietDisplay());
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_TRUE(report["devices"].empty());
    EXPECT_EQ(report["device_list_text"], "");
    EXPECT_EQ(report["other_devices"], 1);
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
    ::testing::Values(
        RefusalCase{"AnotherProgramHoldsTheInterface",
                    [](DeviceSpec& s) { s.interface_driver = "usbfs"; }, "another program"},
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
         "; no rule gives access: the package's udev rule (70-norvek.rules) is not installed",
         "install the package's udev rule, then replug the device or log in again"},
        {true,
         "; the udev rule " + rule +
             " is installed but has not given this user access (it gives the devices to the "
             "user of the active seat only)",
         "replug the device or log in again; over ssh or from a service, run as root"},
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
    EXPECT_NE(text.out.find("what to do:          replug the device or log in again"),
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
}

}  // namespace
}  // namespace norvek::testing
