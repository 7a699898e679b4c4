// Device discovery and the lookups by key, through real libusb against virtual devices.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <syslog.h>

#include "usb/device_discovery.h"
#include "build_settings.h"
#include "syslog_capture.h"
#include "virtual_usb.h"

namespace {

using norvek::testing::clear_captured_log;
using norvek::testing::captured_log;
using norvek::testing::captured_texts;
using norvek::testing::DeviceSpec;
using norvek::testing::device_key;
using norvek::testing::LogLine;
using norvek::testing::VirtualUsbBus;

// The bus/address pairs in libusb's own list order, as the test's own libusb sees them.
std::vector<std::pair<int, int>> libusbListOrder() {
    libusb_context* ctx = nullptr;
    EXPECT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    std::vector<std::pair<int, int>> order;
    for (ssize_t i = 0; i < n; ++i)
        order.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return order;
}

// The "Found VID" line of a vendor: the ID taken as a signed 16-bit value.
LogLine foundVid(uint16_t vendor) {
    char text[64];
    snprintf(text, sizeof text, "NORVEK: Found VID: %04x",
             static_cast<unsigned>(static_cast<int16_t>(vendor)));
    return {LOG_INFO, text};
}

class Discovery : public ::testing::Test {
protected:
    VirtualUsbBus bus;
};

TEST_F(Discovery, ListsSupportedDevicesInLibusbOrderJoinedByBars) {
    const std::vector<DeviceSpec> specs = {
        DeviceSpec{}.at(1, 2).ids(0x046d, 0xc077),                         // a mouse
        DeviceSpec{}.at(1, 3).ids(norvek::FAMILY_VENDOR_ID, 0x0701).cls(0, 0),
        DeviceSpec{}.at(2, 4).ids(0x08ca, 0x0010).cls(3, 1),
        DeviceSpec{}.at(1, 7).ids(0x8087, 0x0024).cls(9, 0),               // a hub
        DeviceSpec{}.at(3, 9).ids(0x5543, 0x0064),
    };
    for (const auto& s : specs) bus.add(s);
    clear_captured_log();

    const std::string text = norvek::discoverDevices();

    std::string expected;
    std::vector<LogLine> expectedLog;
    for (auto [b, a] : libusbListOrder()) {
        for (const auto& s : specs) {
            if (s.bus != b || s.address != a) continue;
            expectedLog.push_back(foundVid(s.vendor));
            if (s.vendor == 0x046d || s.vendor == 0x8087) continue;
            if (!expected.empty()) expected += '|';
            expected += device_key(s);
        }
    }
    expectedLog.push_back({LOG_INFO, "NORVEK: Found: " + expected});
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 2);
    EXPECT_EQ(captured_log(), expectedLog);
}

TEST_F(Discovery, NothingSupportedGivesTheEmptyText) {
    bus.add(DeviceSpec{}.at(1, 2).ids(0x046d, 0xc077));
    clear_captured_log();
    EXPECT_EQ(norvek::discoverDevices(), "");
    EXPECT_EQ(captured_texts(),
              (std::vector<std::string>{"NORVEK: Found VID: 046d", "NORVEK: Found: "}));
}

TEST_F(Discovery, OneDeviceGivesItsKeyAloneWithSignedIds) {
    bus.add(DeviceSpec{}.at(1, 5).ids(0x0483, 0xdf11));
    clear_captured_log();
    EXPECT_EQ(norvek::discoverDevices(), "001/005-0483-ffffdf11-00-00");
    EXPECT_EQ(norvek::getPid("001/005-0483-ffffdf11-00-00"), -8431);
    EXPECT_EQ(norvek::getVid("001/005-0483-ffffdf11-00-00"), 1155);
}

TEST_F(Discovery, LookupsMatchByBusAndAddressAlone) {
    bus.add(DeviceSpec{}.at(1, 3).ids(0x172f, 0x0031));
    bus.add(DeviceSpec{}.at(2, 8).ids(0x5543, 0x8001));
    clear_captured_log();

    // Vendor and product fields of the key belong to another device: only "002/008" counts.
    EXPECT_EQ(norvek::getPid("002/008-172f-0031-00-00"), static_cast<int16_t>(0x8001));
    EXPECT_EQ(captured_texts(), (std::vector<std::string>{
                                    "NORVEK: getPid() Looking For : 002/008-172f-0031-00-00",
                                    "NORVEK: getPid() Found : 002/008"}));
    clear_captured_log();
    EXPECT_EQ(norvek::getVid("001/003-0000-0000-00-00"), 0x172f);
    EXPECT_EQ(captured_texts(), (std::vector<std::string>{
                                    "NORVEK: getVid() Looking For : 001/003-0000-0000-00-00",
                                    "NORVEK: getVid() Found : 001/003"}));

    // A whole device list text: the first device in libusb's order that it names.
    const std::string all = norvek::discoverDevices();
    const auto first = libusbListOrder().front();
    EXPECT_EQ(norvek::getVid(all), first.first == 1 ? 0x172f : 0x5543);

    // Nothing at that position: 0 after the "Looking For" line only.
    clear_captured_log();
    EXPECT_EQ(norvek::getPid("004/004-172f-0031-00-00"), 0);
    EXPECT_EQ(captured_texts(), (std::vector<std::string>{
                                    "NORVEK: getPid() Looking For : 004/004-172f-0031-00-00"}));

    // The text is quoted with its control characters escaped: the line stays one line.
    clear_captured_log();
    EXPECT_EQ(norvek::getVid("001/003\nNORVEK: getVid() Found : 009/009"), 0x172f);
    EXPECT_EQ(captured_texts(), (std::vector<std::string>{
                                    "NORVEK: getVid() Looking For : 001/003\\nNORVEK: getVid() Found : 009/009",
                                    "NORVEK: getVid() Found : 001/003"}));
}

TEST_F(Discovery, AnUnpluggedDeviceIsNoLongerFound) {
    auto& dev = bus.add(DeviceSpec{}.at(1, 6).ids(0x08ca, 0x0020));
    const std::string key = norvek::discoverDevices();
    ASSERT_EQ(key, "001/006-08ca-0020-00-00");
    dev.unplug();
    EXPECT_EQ(norvek::discoverDevices(), "");
    EXPECT_EQ(norvek::getVid(key), 0);
    // Another device given the same bus number and address is found by the old key.
    bus.add(DeviceSpec{}.at(1, 6).ids(0x5543, 0x0042));
    EXPECT_EQ(norvek::getPid(key), 0x0042);
}

}  // namespace
