// Virtual USB devices for the tests: real libusb talks to them through umockdev.
//
// A process that uses this rig runs with libumockdev-preload.so.0 in LD_PRELOAD. Creating a
// VirtualUsbBus creates a umockdev testbed: from then on /sys and /dev/bus/usb of the process are
// served from it, and libusb enumerates, opens and transfers to the devices added here as if they
// were real. Every usbdevfs ioctl that libusb sends is answered by the rig on umockdev's own
// thread, so the code under test may block in synchronous transfers while the test pushes data.
//
//   VirtualUsbBus bus;
//   VirtualDevice& pen = bus.add(DeviceSpec{}.at(1, 5).ids(0x0483, 0xdf11)
//                                    .strings("Maker", "Pen", "01.02", "SN1"));
//   pen.push_report({0x01, 0x02});
//   ... code under test ...
//   EXPECT_EQ(pen.control_requests().size(), 4u);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvek::testing {

using Bytes = std::vector<uint8_t>;

struct EndpointSpec {
    uint8_t address = 0x81;       // bit 7 set: IN
    uint8_t attributes = 0x03;    // 3: interrupt
    uint16_t max_packet = 8;
    uint8_t interval = 1;
};

// One control request as it reached the device (the setup packet, and for host-to-device
// requests the data stage as sent).
struct ControlRequest {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    Bytes data;
};

// One interrupt OUT transfer as it reached the device.
struct InterruptOut {
    uint8_t endpoint = 0;
    Bytes data;
};

// How the device answers one transfer. The default answer is "completed, all of it".
struct Reply {
    // TransferError: a transaction error of the host controller (EPROTO), which libusb reports
    // as LIBUSB_ERROR_IO.
    enum class Kind { Ok, Stall, NoDevice, Overflow, Never, TransferError };
    Kind kind = Kind::Ok;
    Bytes data;                              // IN data stage (control IN) or report (interrupt IN)
    std::optional<uint32_t> accepted;        // OUT: bytes taken; unset = all of them
    std::chrono::milliseconds delay{0};      // complete this long after submission

    static Reply ok(Bytes d = {}) { Reply r; r.data = std::move(d); return r; }
    static Reply stall() { Reply r; r.kind = Kind::Stall; return r; }
    static Reply never() { Reply r; r.kind = Kind::Never; return r; }
    static Reply fail(Kind k) { Reply r; r.kind = k; return r; }   // NoDevice, TransferError, ...
    static Reply partial(uint32_t n) { Reply r; r.accepted = n; return r; }
    Reply after(std::chrono::milliseconds d) const { Reply r = *this; r.delay = d; return r; }
};

// What a test may say about a device before it is added. The defaults describe a plain HID
// device with interrupt IN 0x81 and OUT 0x01 of 8 bytes each, no strings, no report descriptor.
struct DeviceSpec {
    uint8_t bus = 1;
    uint8_t address = 2;
    uint16_t vendor = 0x1234;
    uint16_t product = 0x0001;
    uint8_t device_class = 0;
    uint8_t device_subclass = 0;
    uint16_t bcd_device = 0x0100;
    // Strings: an empty text gives string index 0 (no string).
    std::string manufacturer, product_name, interface_string, serial;
    // Interface 0, alternate setting 0. has_interface = false gives a configuration with no
    // interface at all; an empty endpoint list gives an interface without endpoints.
    bool has_interface = true;
    uint8_t interface_class = 0x03;          // HID, with its HID descriptor; another: none
    std::vector<EndpointSpec> endpoints{EndpointSpec{0x81, 3, 8, 1}, EndpointSpec{0x01, 3, 8, 1}};
    Bytes report_descriptor;                 // answered to GET_DESCRIPTOR(Report); empty = stall
    // Feature reports: after a SET_REPORT(Feature) whose data equals the key, the next
    // GET_REPORT(Feature) is answered with the value; a GET_REPORT with no entry stalls.
    std::map<Bytes, Bytes> feature_answers;
    // Faults.
    bool kernel_driver_active = false;       // GETDRIVER names a driver ("usbhid")
    bool detach_fails = false;               // USBDEVFS_DISCONNECT fails (EPERM)
    bool claim_fails = false;                // CLAIMINTERFACE fails (EBUSY)
    // No "descriptors" attribute in sysfs. libusb 1.0.26 cannot read the device descriptor at
    // enumeration and leaves the device out of its list altogether.
    bool descriptors_unreadable = false;
    // The active configuration's value in sysfs. One that no configuration has (2, say) makes
    // libusb's read of the active configuration descriptor fail with LIBUSB_ERROR_NOT_FOUND.
    uint8_t active_configuration = 1;
    // What the kernel shows in sysfs beside the descriptors. strings_in_sysfs: the strings as the
    // device's attributes (manufacturer, product, serial) and interface 0 with its "interface"
    // string. interface_driver: the driver bound to interface 0 ("usbfs": a program claimed it);
    // with "usbhid" the HID device below interface 0 shows the report descriptor.
    bool strings_in_sysfs = false;
    std::string interface_driver;

    DeviceSpec& at(uint8_t b, uint8_t a) { bus = b; address = a; return *this; }
    DeviceSpec& ids(uint16_t v, uint16_t p) { vendor = v; product = p; return *this; }
    DeviceSpec& cls(uint8_t c, uint8_t s) { device_class = c; device_subclass = s; return *this; }
    DeviceSpec& strings(std::string m, std::string p, std::string i = {}, std::string s = {}) {
        manufacturer = std::move(m); product_name = std::move(p);
        interface_string = std::move(i); serial = std::move(s); return *this;
    }
    DeviceSpec& report_length(uint16_t n) {  // max packet of every endpoint
        for (auto& e : endpoints) e.max_packet = n;
        return *this;
    }
};

class VirtualDevice {
public:
    virtual ~VirtualDevice() = default;

    const DeviceSpec& spec() const;
    std::string syspath() const;             // sysfs path in the testbed
    std::string devnode() const;             // "/dev/bus/usb/BBB/DDD"

    // Interrupt IN: reports (any length) and failures are handed out in order, one per
    // submitted IN URB; a URB submitted while nothing is pending is held until one is pushed.
    void push_report(Bytes report);
    void push_in_reply(Reply reply);         // e.g. Reply{Kind::Overflow}, a delayed report
    size_t pending_in() const;               // pushed and not yet taken
    // Waits until every pushed report has been taken by the host (or the timeout passes).
    bool wait_in_drained(std::chrono::milliseconds timeout) const;
    size_t in_urbs_submitted() const;

    // Interrupt OUT: how the next transfers are answered (one entry per transfer, in order;
    // when the list is empty, Reply::ok()).
    void queue_out_reply(Reply reply);

    // Every control request goes to this handler first; a handler that returns std::nullopt
    // (and a device without a handler) gets the built-in rules: standard descriptors, the
    // report descriptor, feature_answers, SET_REPORT accepted, anything else stalled.
    using ControlHandler = std::function<std::optional<Reply>(const ControlRequest&)>;
    void on_control(ControlHandler handler);
    // Adds or replaces a feature_answers entry; takes effect from the next request on.
    void set_feature_answer(Bytes command, Bytes answer);

    // What the host did. Standard GET_DESCRIPTOR requests for strings are recorded too.
    std::vector<ControlRequest> control_requests() const;
    std::vector<InterruptOut> interrupt_out() const;
    void clear_records();
    bool claimed() const;                    // interface 0 currently claimed
    bool wait_claimed(bool claimed, std::chrono::milliseconds timeout) const;

    // Unplug, as a real kernel shows it: "remove" uevent; the transfers under way fail with a
    // transaction error (EPROTO: LIBUSB_ERROR_IO), every later one with ENODEV
    // (LIBUSB_ERROR_NO_DEVICE); the device leaves the testbed.
    void unplug();
    bool plugged() const;
};

class VirtualUsbBus {
public:
    VirtualUsbBus();                         // creates the testbed; one per process at a time
    ~VirtualUsbBus();                        // unplugs what is left, removes the testbed and
                                             // waits (up to 30 s) until umockdev has closed
                                             // its sockets
    VirtualUsbBus(const VirtualUsbBus&) = delete;
    VirtualUsbBus& operator=(const VirtualUsbBus&) = delete;

    VirtualDevice& add(const DeviceSpec& spec);   // plugs the device in; lives as long as the bus
    std::string root_dir() const;            // testbed root (UMOCKDEV_DIR for a child process)

    // The udev database directory inside the testbed ($UMOCKDEV_DIR/dev/.udev/db), created on
    // first use, and entries in it, for hot-plug tests.
    std::string udev_db_dir();
    void touch_udev_entry(const std::string& name);
    void remove_udev_entry(const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Builds a key like the library's device keys, for expectations: "BBB/DDD-vvvv-pppp-cc-ss"
// with the IDs taken as signed 16-bit values (0xdf11 gives "ffffdf11").
std::string device_key(const DeviceSpec& spec);

}  // namespace norvek::testing
