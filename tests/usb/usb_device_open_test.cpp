// Opening and closing devices through real libusb against virtual devices.
#include <signal.h>

#include <regex>
#include <thread>

#include "device_fixture.h"

namespace norvek::testing {
namespace {

// Lower bound for lastOpenTime, which the tests compare on successful, unmatched and refused opens
// alike. No upper bound is derived from it, so a loaded machine does not fail them.
constexpr auto kSettle = 1s;

// The close lines name the handle's address; compare them with the address masked.
std::vector<std::string> masked(std::vector<std::string> lines) {
    // The minus sign is optional because the address can be logged as a negative number: "handle
    // -1402" and "handle 1402" both become "handle N". Text such as "m_usb_handle is not NULL" has
    // no digits after the word and passes unchanged.
    static const std::regex handle("handle -?[0-9]+");
    for (auto& l : lines) l = std::regex_replace(l, handle, "handle N");
    return lines;
}

// The order matters, because tests pick single entries by index: a running reader logs its stop
// between the first and second line. The count matters too, since other tests compare the last
// four lines, these three plus one cause.
const std::vector<std::string> kCloseLines = {
    "NORVEK: close_Device on handle N",
    "NORVEK: close_Device: About to clear input report queue for handle N",
    "NORVEK: close_Device: About to release interface and close for handle N",
};

// `a` is taken by value, so the insertion grows a copy and kCloseLines can be passed without being
// changed.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using OpenTest = DeviceTest;

// Follows one object through open, close and a second open, with the log checked for the order of
// the steps.
TEST_F(OpenTest, OpensTheDeviceOfTheKeyAndStartsItsReader) {
    auto& pen = bus.add(familyPen());
    const std::string key = device_key(pen.spec());
    USBDevice device;
    // Clearing here makes lines[0] below the first line of the open itself.
    clear_captured_log();

    ASSERT_TRUE(open(device, key));
    EXPECT_GE(lastOpenTime, kSettle);
    EXPECT_TRUE(device.isOpen());
    EXPECT_TRUE(pen.claimed());
    // The reader runs on its own thread and may log after open returns, so the snapshot is taken
    // only once its line has arrived. That line makes up the fourth of the lines required below.
    ASSERT_TRUE(wait_for_log("NORVEK: Read thread is starting for device: Pen Tablet 02.07", 10s));
    const auto lines = captured_log();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], (LogLine{LOG_INFO, "NORVEK: open_Device() Looking For : " + key}));
    EXPECT_EQ(lines[1], (LogLine{LOG_INFO, foundVidLine(FAMILY_VENDOR_ID)}));
    EXPECT_EQ(lines[2], (LogLine{LOG_INFO, "NORVEK: open_Device() Found : " + key}));
    // The cast gives the expected id the sign of a 16-bit signed value; an id from 0x8000 up would
    // be negative there.
    EXPECT_EQ(device.getVID(), static_cast<int16_t>(FAMILY_VENDOR_ID));
    EXPECT_EQ(device.getPID(), 0x0701);
    EXPECT_EQ(device.GetReportLength(), 8);
    EXPECT_EQ(device.GetOutputReportLength(), 8);
    EXPECT_EQ(device.GetProductName(), "Pen Tablet");
    EXPECT_EQ(device.GetSerialNumber(), "SN-0001");
    EXPECT_EQ(device.GetFirmwareVersion(), "02.07");

    // Closing joins the reader, releases the interface and closes the handle.
    clear_captured_log();
    // The two-second limit catches a close that hangs while joining a reader that does not wake
    // up.
    const auto start = Clock::now();
    device.close_Device();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(pen.wait_claimed(false, 10s));
    // The reader's stop line must come before the queue is cleared. In the other order the reader
    // could still add a report to a queue that was just emptied.
    EXPECT_EQ(masked(log()),
              concat({kCloseLines[0],
                      "NORVEK: readThreadLoop has stopped. No IN transactions will be processed."},
                     {kCloseLines[1], kCloseLines[2]}));

    // A closed object opens again.
    EXPECT_TRUE(open(device, key));
    device.close_Device();
}

TEST_F(OpenTest, AWholeDeviceListTextOpensTheFirstListedDeviceItNames) {
    bus.add(DeviceSpec{}.at(1, 2).ids(0x046d, 0xc077));
    // The text names these pens in an order that follows neither bus number nor product id, so
    // opening by text order can be told apart from opening by list order.
    const std::vector<DeviceSpec> pens = {familyPen(0x0703).at(2, 6), familyPen(0x0701).at(1, 3),
                                          familyPen(0x0702).at(1, 5)};
    std::string keys = "001/002-046d-c077-00-00";  // not a candidate: not a supported vendor
    for (const auto& p : pens) {
        bus.add(p);
        keys += "|" + device_key(p);
    }
    // The pen that libusb lists first among the three.
    int firstPid = 0;
    // The expected pen is asked of libusb in a separate context, since the order of its list is
    // not something the test can assume. If the list starts with product 0x0701, that pen must
    // open although the text names 0x0703 first.
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && firstPid == 0; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == FAMILY_VENDOR_ID) firstPid = d.idProduct;
    }
    // The 1 also drops the list's reference on each device, which has to happen before the context
    // is closed.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);

    USBDevice device;
    ASSERT_TRUE(open(device, keys));
    EXPECT_EQ(device.getPID(), firstPid);
    device.close_Device();
}

// Text from Java and strings from the device are quoted with their control characters escaped:
// each line stays one line, and nothing in them can pass for a line of its own.
TEST_F(OpenTest, ControlCharactersOfTheRequestAndTheDeviceStringsAreEscapedInTheLog) {
    auto& pen = bus.add(familyPen().strings("Norvek Inc", "Pen\nNORVEK: forged", "02.07\x1b[2J", "SN-0001"));
    const std::string key = device_key(pen.spec());
    USBDevice device;
    clear_captured_log();
    ASSERT_TRUE(open(device, key + "\tNORVEK: forged\\"));
    ASSERT_TRUE(wait_for_log(
        "NORVEK: Read thread is starting for device: Pen\\nNORVEK: forged 02.07\\x1b[2J", 10s));
    EXPECT_EQ(log()[0], "NORVEK: open_Device() Looking For : " + key + "\\tNORVEK: forged\\\\");
    for (std::string line : log()) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        EXPECT_EQ(std::string::npos, line.find_first_of("\n\t\x1b")) << line;
    }
    device.close_Device();
}

TEST_F(OpenTest, NoMatchingDeviceFailsAfterTheSettleTimeLoggingOnlyTheScan) {
    bus.add(DeviceSpec{}.at(1, 2).ids(0x046d, 0xc077));
    bus.add(familyPen().at(1, 3));
    USBDevice device;
    clear_captured_log();
    // The mouse is not a candidate whatever the text says; the pen's key names another address.
    const std::string requested = "001/002-046d-c077-00-00|001/009-4e56-0701-00-00";
    EXPECT_FALSE(open(device, requested));
    EXPECT_GE(lastOpenTime, kSettle);
    auto lines = log();
    // One line for the requested text and one for each of the two devices scanned. A "Found" line
    // with a key would make a fourth.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "NORVEK: open_Device() Looking For : " + requested);
    // The two devices can be listed in either order, so their lines are sorted before the
    // comparison. The first line stays out of the sort because its place is fixed.
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{foundVidLine(0x046d), foundVidLine(FAMILY_VENDOR_ID)}));
    EXPECT_FALSE(device.isOpen());
}

// `opens` is the expected result of the open and also the expected isOpen() afterwards.
struct FirmwareCase {
    const char* name;
    uint16_t vendor, product;
    std::string manufacturer;
    bool opens;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class FirmwareUpdateMode : public DeviceTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareUpdateMode, OpensOnlyDevicesWhoseManufacturerHoldsTheMarker) {
    const FirmwareCase& c = GetParam();
    DeviceSpec spec = DeviceSpec{}.at(1, 5).ids(c.vendor, c.product).report_length(16);
    spec.manufacturer = c.manufacturer;
    auto& dfu = bus.add(spec);
    USBDevice device;
    clear_captured_log();
    EXPECT_EQ(open(device, device_key(spec)), c.opens);
    EXPECT_EQ(device.isOpen(), c.opens);
    EXPECT_FALSE(device.readerRunning());
    // Product 0xdf11 reports 64 although the device declares 16, while 0x5740 keeps its 16.
    // Refused cases are checked as well, so the length has to survive the close.
    EXPECT_EQ(device.GetReportLength(), c.product == 0xdf11 ? 64 : 16);
    auto lines = masked(log());
    if (c.opens) {
        // The scan and the missing report descriptor; no reader starts.
        EXPECT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines.back(), "NORVEK:  get_Device_Info() Retrieving Report descriptor Failed...");
        EXPECT_TRUE(dfu.claimed());
    } else {
        // Here the cause is logged after the three close lines, the reverse of the order in
        // RefusedOpen. No reader line stands among them, as none was started.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
                  concat(kCloseLines, {"NORVEK: DFU Device isn't ours.  Closing device."}));
    }
    device.close_Device();
}

// "Maker " before the marker shows that it need not begin the string. The family vendor with
// 0xdf11 goes through the same check, and an empty manufacturer counts as unmarked.
INSTANTIATE_TEST_SUITE_P(
    Devices, FirmwareUpdateMode,
    ::testing::Values(
        FirmwareCase{"MarkedStm", 0x0483, 0xdf11, std::string("Maker ") + DFU_MARKER_TEXT, true},
        FirmwareCase{"MarkedStmOtherProduct", 0x0483, 0x5740, DFU_MARKER_TEXT, true},
        FirmwareCase{"MarkedFamilyDf11", FAMILY_VENDOR_ID, 0xdf11, DFU_MARKER_TEXT, true},
        FirmwareCase{"UnmarkedStm", 0x0483, 0xdf11, "Someone Else", false},
        FirmwareCase{"NoManufacturer", 0x0483, 0xdf11, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// For product 0x040a the two lengths differ, 64 in and 9 out, whereas the pen in the first test
// has 8 for both.
TEST_F(OpenTest, ANineByteOutputProductKeepsItsInputLength) {
    auto& pen = bus.add(familyPen(0x040a, 64));
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(pen.spec())));
    EXPECT_EQ(device.GetReportLength(), 64);
    EXPECT_EQ(device.GetOutputReportLength(), 9);
    device.close_Device();
}

TEST_F(OpenTest, ASecondOpenIsRefusedAndLeavesTheOpenDeviceRunning) {
    auto& first = bus.add(familyPen(0x0701).at(1, 3));
    auto& second = bus.add(DeviceSpec{}.at(1, 8).ids(0x5543, 0x0064));
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(first.spec())));
    clear_captured_log();
    EXPECT_FALSE(open(device, device_key(second.spec())));
    // The refusal comes only after the settle time, even though the object was open from the
    // start.
    EXPECT_GE(lastOpenTime, kSettle);
    EXPECT_TRUE(logged("NORVEK: m_usb_handle is not NULL.  Device is already open."));
    // The identity now names the device the second text matched; the first stays open.
    EXPECT_EQ(device.getVID(), 0x5543);
    EXPECT_EQ(device.getPID(), 0x0064);
    EXPECT_TRUE(device.readerRunning());
    first.push_report({1, 2, 3, 4, 5, 6, 7, 8});
    // Drained means the reader has taken the report from the device, not yet that it can be read
    // from the queue. The loop below therefore polls for up to 100 times 10 ms and stops at the
    // first non-zero result.
    EXPECT_TRUE(first.wait_in_drained(10s));
    char report[8];
    for (int i = 0; i < 100 && device.read_Device(report, 8, 1) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(report[7], 8);
    device.close_Device();
}

TEST_F(OpenTest, CloseOfANeverOpenedObjectDoesNothing) {
    USBDevice device;
    clear_captured_log();
    device.close_Device();
    EXPECT_TRUE(log().empty());
}

TEST_F(OpenTest, AKernelDriverThatCannotBeDetachedLeavesTheDeviceHalfOpen) {
    DeviceSpec spec = familyPen();
    spec.kernel_driver_active = true;
    spec.detach_fails = true;
    auto& pen = bus.add(spec);
    USBDevice device;
    clear_captured_log();
    EXPECT_FALSE(open(device, device_key(spec)));
    EXPECT_EQ(log().back(), "NORVEK: Failed to detach active Kernel Driver.");
    // isOpen() is true after a failed open: the handle exists but the interface was not claimed.
    // The caller has to call close_Device() before this object can open anything again, as the
    // next open shows.
    EXPECT_TRUE(device.isOpen());
    EXPECT_FALSE(pen.claimed());
    clear_captured_log();
    EXPECT_FALSE(open(device, device_key(spec)));
    EXPECT_TRUE(logged("NORVEK: m_usb_handle is not NULL.  Device is already open."));
    device.close_Device();
    EXPECT_FALSE(device.isOpen());
}

TEST_F(OpenTest, AnActiveKernelDriverIsDetached) {
    DeviceSpec spec = familyPen();
    spec.kernel_driver_active = true;
    auto& pen = bus.add(spec);
    USBDevice device;
    EXPECT_TRUE(open(device, device_key(spec)));
    EXPECT_TRUE(pen.claimed());
    device.close_Device();
}

struct RefusedCase {
    const char* name;
    DeviceSpec spec;
    std::string line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedOpen : public DeviceTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each refusal after the handle was opened names its cause and closes the device again.
TEST_P(RefusedOpen, ClosesAgainWithOneLineNamingTheCause) {
    const RefusedCase& c = GetParam();
    bus.add(c.spec);
    USBDevice device;
    clear_captured_log();
    EXPECT_FALSE(open(device, device_key(c.spec)));
    EXPECT_GE(lastOpenTime, kSettle);
    EXPECT_FALSE(device.isOpen());
    const auto lines = masked(log());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), concat({c.line}, kCloseLines));
}

DeviceSpec withoutInterface() {
    DeviceSpec s = familyPen();
    s.has_interface = false;
    return s;
}
DeviceSpec withoutEndpoints() {
    DeviceSpec s = familyPen();
    s.endpoints.clear();
    return s;
}
DeviceSpec refusingClaim() {
    DeviceSpec s = familyPen();
    s.claim_fails = true;
    return s;
}
DeviceSpec oversizedReports() { return familyPen(0x0701, 2048); }
DeviceSpec unreadableConfiguration() {
    DeviceSpec s = familyPen();
    // Configuration 2 is reported as active but has no descriptor, so the lookup ends in
    // LIBUSB_ERROR_NOT_FOUND.
    s.active_configuration = 2;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RefusedOpen,
    ::testing::Values(
        RefusedCase{"UnreadableConfiguration", unreadableConfiguration(),
                    "NORVEK: Unable to retrieve active configuration descriptor.  Device will not be "
                    "opened. Error Code (LIBUSB_ERROR_NOT_FOUND)."},
        RefusedCase{"NoInterface", withoutInterface(),
                    "NORVEK: Active configuration has no interface 0.  Device will not be opened."},
        RefusedCase{"NoEndpoint", withoutEndpoints(),
                    "NORVEK: Interface 0 of the active configuration has no endpoint.  Device will "
                    "not be opened."},
        RefusedCase{"ClaimRefused", refusingClaim(), "NORVEK: Unable to claim interface. Closing device."},
        RefusedCase{"OversizedReports", oversizedReports(),
                    "NORVEK: Report length (2048) is larger than 1024.  Device will not be opened."}),
    [](const auto& info) { return std::string(info.param.name); });

// Signals (the hot-plug watch's among them) must not cut the settle time short.
TEST_F(OpenTest, TheSettleTimeLastsThroughSignals) {
    // The handler is empty but needed, since the default action of SIGUSR1 ends the process.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: sleeps return EINTR
    USBDevice device;
    const pthread_t opener = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            // At one signal every 50 ms, about twenty arrive within the settle time. A sleep that
            // is not resumed after EINTR would end at the first of them.
            pthread_kill(opener, SIGUSR1);
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_FALSE(open(device, "001/001-0000-0000-00-00"));
    // Set before the join, or the interrupter would loop forever.
    done = true;
    interrupter.join();
    EXPECT_GE(lastOpenTime, kSettle);
}

}  // namespace
}  // namespace norvek::testing
