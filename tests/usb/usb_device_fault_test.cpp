// Devices that misbehave: every outcome is a failure value and a log line, never a crash or a
// hang.
#include <algorithm>
#include <future>
#include <thread>

#include "usb/device_discovery.h"
#include "device_fixture.h"

namespace norvek::testing {
namespace {

using FaultTest = DeviceTest;

int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(FaultTest, ADeviceThatStallsEveryRequestOpensWithEmptyInformation) {
    DeviceSpec spec = familyPen().ids(0x08ca, 0x0010);
    auto& dev = bus.add(spec);
    dev.on_control([](const ControlRequest&) -> std::optional<Reply> { return Reply::stall(); });
    USBDevice device;
    clear_captured_log();
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_EQ(device.GetProductName(), "");
    EXPECT_EQ(device.GetFirmwareVersion(), "");
    EXPECT_EQ(device.GetMaxX(), 0);
    EXPECT_TRUE(logged("NORVEK:  get_Device_Info() Retrieving Report descriptor Failed..."));
    char report[8] = {1};
    EXPECT_FALSE(device.writeToControlTransfer(report, 8));
    EXPECT_TRUE(logged("NORVEK: Control Transfer Failed."));
    device.close_Device();
}

TEST_F(FaultTest, AReportDescriptorLongerThanTheWorkBufferIsReadUpTo256Bytes) {
    DeviceSpec spec = familyPen();
    // Padding items (Usage Page 0xFF00 in 3-byte items), then Y's maximum after byte 256;
    // X's maximum lies inside the first 256 bytes.
    spec.report_descriptor = {0x05, 0x01, 0x09, 0x30, 0x26, 0x00, 0x10};
    while (spec.report_descriptor.size() < 280) spec.report_descriptor.insert(spec.report_descriptor.end(), {0x06, 0x00, 0xFF});
    spec.report_descriptor.insert(spec.report_descriptor.end(), {0x05, 0x01, 0x09, 0x31, 0x26, 0x00, 0x20});
    bus.add(spec);
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_EQ(device.GetMaxX(), 0x1000);
    EXPECT_EQ(device.GetMaxY(), 0);
    device.close_Device();
}

TEST_F(FaultTest, AnUnplugDuringTheOpenEndsInAClosableDevice) {
    DeviceSpec spec = familyPen().ids(0x172f, 0x0031);  // queried: 450 ms of pauses in the open
    auto& dev = bus.add(spec);
    USBDevice device;
    auto opening = std::async(std::launch::async, [&] { return device.open_Device(device_key(spec)); });
    ASSERT_TRUE(dev.wait_claimed(true, 10s));
    dev.unplug();
    ASSERT_EQ(opening.wait_for(15s), std::future_status::ready);
    if (opening.get()) {
        EXPECT_TRUE(wait_for_log("NORVEK: readThreadLoop has stopped. No IN transactions will be processed.", 10s));
    }
    const auto start = Clock::now();
    device.close_Device();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(device.isOpen());
}

TEST_F(FaultTest, AnUnplugDuringAWriteFailsTheWrite) {
    auto& dev = bus.add(familyPen());
    dev.queue_out_reply(Reply::never());
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(dev.spec())));
    clear_captured_log();
    char report[8] = {1, 2, 3};
    auto writing = std::async(std::launch::async, [&] { return device.write_Device(report, 8, 5000); });
    std::this_thread::sleep_for(200ms);
    dev.unplug();
    ASSERT_EQ(writing.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(writing.get());
    // As a kernel shows an unplug: a transaction error for the write under way, then the device
    // is gone for every later one.
    EXPECT_TRUE(logged("NORVEK: write_Device failed.  Bytes written (0). Error Code (LIBUSB_ERROR_IO)."));
    // The reader sees the unplug too, and logs it on its own time: its lines end with the stop.
    EXPECT_TRUE(wait_for_log("NORVEK: readThreadLoop has stopped. No IN transactions will be processed.", 10s));
    clear_captured_log();
    EXPECT_FALSE(device.write_Device(report, 8, 5000));
    EXPECT_FALSE(device.writeToControlTransfer(report, 8));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "NORVEK: write_Device failed.  Bytes written (0). Error Code (LIBUSB_ERROR_NO_DEVICE).",
                         "NORVEK: Getting ready to perform a control transfer. Size: (8)",
                         "NORVEK: Control Transfer Failed."}));
    device.close_Device();
}

TEST_F(FaultTest, AnUnplugDuringAFirmwareDownloadFailsTheDownload) {
    DeviceSpec spec = DeviceSpec{}.at(1, 5).ids(0x0483, 0xdf11);
    spec.manufacturer = DFU_MARKER_TEXT;
    auto& dev = bus.add(spec);
    dev.on_control([](const ControlRequest& r) -> std::optional<Reply> {
        if (r.bmRequestType == 0x21 && r.bRequest == 1) return Reply::never();
        return std::nullopt;
    });
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    clear_captured_log();
    char block[64] = {7};
    auto downloading = std::async(std::launch::async, [&] { return device.dfuDownload(3, block, 64); });
    std::this_thread::sleep_for(50ms);
    dev.unplug();
    ASSERT_EQ(downloading.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(downloading.get());
    EXPECT_EQ(log(), (std::vector<std::string>{"NORVEK: DFU Download Failed."}));
    EXPECT_FALSE(device.dfuDetach());  // the device is gone: the request fails, nothing hangs
    device.close_Device();
}

TEST_F(FaultTest, AThousandOverflowsInARowDoNotStopTheReader) {
    auto& dev = bus.add(familyPen());
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(dev.spec())));
    clear_captured_log();
    for (int i = 0; i < 1000; ++i) dev.push_in_reply(Reply::fail(Reply::Kind::Overflow));
    dev.push_report({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(dev.wait_in_drained(60s));
    char report[8] = {};
    for (int i = 0; i < 200 && device.read_Device(report, 8, 1) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(report[7], 8);
    const std::string line =
        "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code (LIBUSB_ERROR_OVERFLOW)";
    EXPECT_EQ(count(log(), line), 1);
    EXPECT_TRUE(device.readerRunning());
    device.close_Device();
    EXPECT_EQ(captured_starting_with(line + " repeated 999 times in the last ").size(), 1u);
}

TEST_F(FaultTest, AHundredDevicesAtOnce) {
    std::vector<DeviceSpec> specs;
    for (int i = 0; i < 100; ++i) {
        specs.push_back(familyPen(static_cast<uint16_t>(0x0100 + i))
                            .at(static_cast<uint8_t>(1 + i / 50), static_cast<uint8_t>(2 + i % 50)));
        bus.add(specs.back());
    }
    const std::string text = norvek::discoverDevices();
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 99);
    for (const auto& s : specs) EXPECT_NE(text.find(device_key(s)), std::string::npos);
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(specs.back())));
    EXPECT_EQ(device.getPID(), 0x0100 + 99);
    device.close_Device();
}

}  // namespace
}  // namespace norvek::testing
