// The device object on its own: defaults, the registry, error names. No device is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "usb/usb_device.h"
#include "usb/usb_device_registry.h"

namespace {

TEST(UsbDeviceObject, NewObjectHoldsEmptyIdentity) {
    USBDevice device;
    EXPECT_EQ(device.getVID(), 0);
    EXPECT_EQ(device.getPID(), 0);
    EXPECT_EQ(device.GetMaxX(), 0);
    EXPECT_EQ(device.GetMaxY(), 0);
    EXPECT_EQ(device.GetSerialNumber(), "");
    EXPECT_EQ(device.GetFirmwareVersion(), "");
    EXPECT_EQ(device.GetProductName(), "");
    EXPECT_EQ(device.get_Out_Endpoint(), 1);
    EXPECT_FALSE(device.isOpen());
}

TEST(UsbDeviceRegistry, ObjectExistsExactlyBetweenConstructionAndDestruction) {
    EXPECT_FALSE(doesUSBDeviceExist(nullptr));
    auto* device = new USBDevice;
    EXPECT_TRUE(doesUSBDeviceExist(device));
    // The address is only compared, never followed. It is read back through a volatile copy,
    // which the compiler cannot trace to the deleted object.
    USBDevice* volatile address = device;
    delete device;
    EXPECT_FALSE(doesUSBDeviceExist(address));
}

TEST(UsbDeviceRegistry, DestroyingAMiddleObjectKeepsTheOrderOfTheOthers) {
    auto* a = new USBDevice;
    auto* b = new USBDevice;
    auto* c = new USBDevice;
    EXPECT_EQ(norvek::registeredUSBDevices(), (std::vector<USBDevice*>{a, b, c}));
    delete b;
    EXPECT_EQ(norvek::registeredUSBDevices(), (std::vector<USBDevice*>{a, c}));
    delete a;
    delete c;
    EXPECT_TRUE(norvek::registeredUSBDevices().empty());
}

TEST(UsbDeviceRegistry, LeasesKeepAnObjectUntilTheyAreReturned) {
    auto* device = new USBDevice;
    auto lease = std::make_unique<norvek::DeviceLease>(norvek::leaseUSBDevice(device));
    ASSERT_TRUE(*lease);

    std::atomic<bool> withdrawn{false};
    std::thread destroyer([&] {
        USBDevice* d = norvek::withdrawUSBDevice(device);
        withdrawn = true;
        delete d;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(withdrawn);
    // Once withdrawn the object takes no new lease and a second destroy finds nothing.
    EXPECT_FALSE(norvek::leaseUSBDevice(device));
    EXPECT_EQ(norvek::withdrawUSBDevice(device), nullptr);
    lease.reset();
    destroyer.join();
    EXPECT_TRUE(withdrawn);
    EXPECT_FALSE(doesUSBDeviceExist(device));
}

TEST(UsbDeviceRegistry, ConcurrentCreateLookUpAndDestroy) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                auto* d = new USBDevice;
                EXPECT_TRUE(norvek::leaseUSBDevice(d));
                EXPECT_TRUE(doesUSBDeviceExist(d));
                delete norvek::withdrawUSBDevice(d);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(norvek::registeredUSBDevices().empty());
}

TEST(LibusbErrorNames, NamesTheTableAndNothingElse) {
    const std::vector<std::pair<int, const char*>> cases = {
        {-1, "LIBUSB_ERROR_IO"},          {-2, "LIBUSB_ERROR_INVALID_PARAM"},
        {-3, "LIBUSB_ERROR_ACCESS"},      {-4, "LIBUSB_ERROR_NO_DEVICE"},
        {-5, "LIBUSB_ERROR_NOT_FOUND"},   {-6, "LIBUSB_ERROR_BUSY"},
        {-7, "LIBUSB_ERROR_TIMEOUT"},     {-8, "LIBUSB_ERROR_OVERFLOW"},
        {-9, "LIBUSB_ERROR_PIPE"},        {-10, "LIBUSB_ERROR_INTERRUPTED"},
        {-11, "LIBUSB_ERROR_NO_MEM"},     {-12, "LIBUSB_ERROR_NOT_SUPPORTED"},
        {-99, "LIBUSB_ERROR_OTHER"},      {0, ""},
        {1, ""},                          {-13, ""},
        {-98, ""},                        {-100, ""},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(getLibUSBErrorString(code), name) << "code " << code;
        // The names are libusb's own enumerator names.
        if (*name != '\0') {
            EXPECT_STREQ(libusb_error_name(code), name);
        }
    }
    // Every other code, libusb's transfer statuses and the codes between the table's included,
    // has no name.
    int named = 0;
    for (int code = -1000; code <= 1000; ++code) {
        if (!getLibUSBErrorString(code).empty()) ++named;
    }
    EXPECT_EQ(named, 13);
}

}  // namespace
