// A virtual bus, the captured log and small helpers shared by the device tests.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "build_settings.h"
#include "libusb_log_capture.h"
#include "syslog_capture.h"
#include "usb/usb_device.h"
#include "virtual_usb.h"

namespace norvek::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pen of the product family with the given product ID and report length, with strings.
inline DeviceSpec familyPen(uint16_t product = 0x0701, uint16_t reportLength = 8) {
    return DeviceSpec{}.at(1, 4).ids(FAMILY_VENDOR_ID, product)
        .strings("Norvek Inc", "Pen Tablet", "02.07", "SN-0001").report_length(reportLength);
}

inline std::string foundVidLine(uint16_t vendor) {
    char text[64];
    std::snprintf(text, sizeof text, "NORVEK: Found VID: %04x",
                  static_cast<unsigned>(static_cast<int16_t>(vendor)));
    return text;
}

inline std::string withHandle(const char* format, const void* handle) {
    char text[200];
    std::snprintf(text, sizeof text, format,
                  static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle))));
    return text;
}

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() { capture_libusb_warnings(); }
    // Every device of the library is released before the context it belongs to.
    void TearDown() override {
        EXPECT_EQ(std::vector<std::string>{}, libusb_warnings_containing("still referenced"));
    }

    // Opens `device` with `requested` and measures how long the open took.
    bool open(USBDevice& device, const std::string& requested) {
        const auto start = Clock::now();
        const bool opened = device.open_Device(requested);
        lastOpenTime = Clock::now() - start;
        return opened;
    }

    // The lines logged since the last clear, texts only.
    std::vector<std::string> log() const { return captured_texts(); }
    bool logged(const std::string& line) const {
        for (const auto& l : captured_texts())
            if (l == line) return true;
        return false;
    }

    VirtualUsbBus bus;
    Clock::duration lastOpenTime{};
};

}  // namespace norvek::testing
