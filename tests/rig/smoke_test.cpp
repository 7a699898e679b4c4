// The rig against libusb itself: if these pass, a failing library test is the library's fault.

#include "virtual_usb.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace norvek::testing;
using namespace std::chrono_literals;

namespace {

const Bytes kReportDescriptor{0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x02, 0xc0};

DeviceSpec pen_spec() {
    DeviceSpec s = DeviceSpec{}.at(3, 7).ids(0x0483, 0xdf11).cls(0, 0)
                       .strings("Maker", "Pen Tablet", "Digitizer", "SN-0042")
                       .report_length(10);
    s.report_descriptor = kReportDescriptor;
    s.feature_answers[{0x02, 0x02}] = {0x02, 0x0a, 0x00};
    return s;
}

// Devices added after libusb_init reach libusb's list through its hot-plug thread: wait for them.
libusb_device_handle* open_when_listed(libusb_context* ctx, uint8_t bus, uint8_t address) {
    libusb_device_handle* handle = nullptr;
    for (int attempt = 0; attempt < 100 && !handle; ++attempt) {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n && !handle; ++i) {
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
                libusb_open(list[i], &handle);
        }
        libusb_free_device_list(list, 1);
        if (!handle) std::this_thread::sleep_for(10ms);
    }
    return handle;
}

ssize_t wait_listed(libusb_context* ctx, ssize_t expected) {
    ssize_t n = -1;
    for (int attempt = 0; attempt < 100 && n != expected; ++attempt) {
        libusb_device** list = nullptr;
        n = libusb_get_device_list(ctx, &list);
        libusb_free_device_list(list, 1);
        if (n != expected) std::this_thread::sleep_for(10ms);
    }
    return n;
}

// The sockets this process has open.
int open_sockets() {
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* e = readdir(fds)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(fds);
    return n;
}

class Rig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&ctx_), 0); }
    void TearDown() override {
        if (handle_) libusb_close(handle_);
        libusb_exit(ctx_);
    }

    // Opens the device at bus/address and claims interface 0.
    void open(const VirtualDevice& dev, bool claim = true) {
        handle_ = open_when_listed(ctx_, dev.spec().bus, dev.spec().address);
        ASSERT_NE(handle_, nullptr);
        if (claim) {
            ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
        }
    }

    int read_in(Bytes& out, unsigned timeout_ms, int length = 10) {
        out.assign(static_cast<size_t>(length), 0);
        int got = 0;
        int r = libusb_interrupt_transfer(handle_, 0x81, out.data(), length, &got, timeout_ms);
        out.resize(static_cast<size_t>(got));
        return r;
    }

    VirtualUsbBus bus_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(Rig, EnumeratesDescriptorsAndStrings) {
    bus_.add(pen_spec());
    bus_.add(DeviceSpec{}.at(1, 2).ids(0x1234, 0x0001).cls(0xff, 0x01));

    ASSERT_EQ(wait_listed(ctx_, 2), 2);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
    int seen = 0;
    for (int i = 0; list[i]; ++i) {
        libusb_device_descriptor dd{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        if (libusb_get_bus_number(list[i]) == 3) {
            ++seen;
            EXPECT_EQ(libusb_get_device_address(list[i]), 7);
            EXPECT_EQ(dd.idVendor, 0x0483);
            EXPECT_EQ(dd.idProduct, 0xdf11);
            libusb_config_descriptor* cfg = nullptr;
            ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
            ASSERT_EQ(cfg->bNumInterfaces, 1);
            const libusb_interface_descriptor& itf = cfg->interface[0].altsetting[0];
            EXPECT_EQ(itf.bInterfaceClass, LIBUSB_CLASS_HID);
            ASSERT_EQ(itf.bNumEndpoints, 2);
            EXPECT_EQ(itf.endpoint[0].bEndpointAddress, 0x81);
            EXPECT_EQ(itf.endpoint[0].wMaxPacketSize, 10);
            ASSERT_EQ(itf.extra_length, 9);       // the HID class descriptor
            EXPECT_EQ(itf.extra[1], 0x21);
            EXPECT_EQ(itf.extra[7] | (itf.extra[8] << 8), static_cast<int>(kReportDescriptor.size()));
            libusb_free_config_descriptor(cfg);
        } else {
            EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
            EXPECT_EQ(libusb_get_device_address(list[i]), 2);
            EXPECT_EQ(dd.bDeviceClass, 0xff);
            EXPECT_EQ(dd.bDeviceSubClass, 0x01);
            EXPECT_EQ(dd.iManufacturer, 0);
        }
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(seen, 1);
}

TEST_F(Rig, StringsReportDescriptorAndFeatures) {
    VirtualDevice& pen = bus_.add(pen_spec());
    open(pen);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &dd), 0);
    struct { uint8_t index; const char* text; } strings[] = {
        {dd.iManufacturer, "Maker"}, {dd.iProduct, "Pen Tablet"}, {dd.iSerialNumber, "SN-0042"}, {4, "Digitizer"}};
    for (const auto& s : strings) {
        unsigned char buf[64] = {};
        ASSERT_GT(libusb_get_string_descriptor_ascii(handle_, s.index, buf, sizeof buf), 0) << s.text;
        EXPECT_STREQ(reinterpret_cast<char*>(buf), s.text);
    }

    unsigned char rd[256] = {};
    ASSERT_EQ(libusb_control_transfer(handle_, 0x81, 0x06, 0x2200, 0, rd, sizeof rd, 1000),
              static_cast<int>(kReportDescriptor.size()));
    EXPECT_EQ(Bytes(rd, rd + kReportDescriptor.size()), kReportDescriptor);

    unsigned char cmd[] = {0x02, 0x02};
    ASSERT_EQ(libusb_control_transfer(handle_, 0x21, 0x09, 0x0302, 0, cmd, 2, 1000), 2);
    unsigned char answer[8] = {};
    ASSERT_EQ(libusb_control_transfer(handle_, 0xa1, 0x01, 0x0302, 0, answer, sizeof answer, 1000), 3);
    EXPECT_EQ(answer[1], 0x0a);
    // No SET_REPORT before it: the GET_REPORT stalls.
    EXPECT_EQ(libusb_control_transfer(handle_, 0xa1, 0x01, 0x0302, 0, answer, sizeof answer, 1000),
              LIBUSB_ERROR_PIPE);

    auto rq = pen.control_requests();
    ASSERT_GE(rq.size(), 4u);
    const ControlRequest& set = rq[rq.size() - 3];
    EXPECT_EQ(set.bmRequestType, 0x21);
    EXPECT_EQ(set.bRequest, 0x09);
    EXPECT_EQ(set.wValue, 0x0302);
    EXPECT_EQ(set.wLength, 2);
    EXPECT_EQ(set.data, Bytes({0x02, 0x02}));
}

TEST_F(Rig, InterruptTransfers) {
    VirtualDevice& pen = bus_.add(pen_spec());
    open(pen);
    EXPECT_TRUE(pen.claimed());
    Bytes got;

    pen.push_report({0x02, 0x11, 0x22});
    ASSERT_EQ(read_in(got, 1000), 0);
    EXPECT_EQ(got, Bytes({0x02, 0x11, 0x22}));

    // Nothing pushed: times out (libusb discards the URB), and the next push still arrives.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_in(got, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    pen.push_report({0x02, 0x33});
    ASSERT_EQ(read_in(got, 1000), 0);
    EXPECT_EQ(got, Bytes({0x02, 0x33}));

    // A report pushed while the host is already waiting.
    std::thread late([&] { std::this_thread::sleep_for(50ms); pen.push_report({0x02, 0x44}); });
    ASSERT_EQ(read_in(got, 2000), 0);
    late.join();
    EXPECT_EQ(got, Bytes({0x02, 0x44}));

    // Longer than the transfer buffer, and an explicit failure.
    pen.push_report(Bytes(12, 0x55));
    EXPECT_EQ(read_in(got, 1000), LIBUSB_ERROR_OVERFLOW);
    pen.push_in_reply(Reply::stall());
    EXPECT_EQ(read_in(got, 1000), LIBUSB_ERROR_PIPE);

    // A delayed report: the transfer takes about that long.
    pen.push_in_reply(Reply::ok({0x02, 0x66}).after(150ms));
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(read_in(got, 2000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    EXPECT_EQ(got, Bytes({0x02, 0x66}));

    // OUT: recorded; a partial answer and a stall as queued.
    unsigned char out[4] = {0x05, 0x01, 0x02, 0x03};
    int sent = 0;
    ASSERT_EQ(libusb_interrupt_transfer(handle_, 0x01, out, 4, &sent, 1000), 0);
    EXPECT_EQ(sent, 4);
    pen.queue_out_reply(Reply::partial(2));
    pen.queue_out_reply(Reply::stall());
    ASSERT_EQ(libusb_interrupt_transfer(handle_, 0x01, out, 4, &sent, 1000), 0);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(libusb_interrupt_transfer(handle_, 0x01, out, 4, &sent, 1000), LIBUSB_ERROR_PIPE);
    auto outs = pen.interrupt_out();
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_EQ(outs[0].endpoint, 0x01);
    EXPECT_EQ(outs[0].data, Bytes({0x05, 0x01, 0x02, 0x03}));
    EXPECT_TRUE(pen.wait_in_drained(100ms));
}

TEST_F(Rig, ControlRepliesFromHandler) {
    VirtualDevice& pen = bus_.add(pen_spec());
    pen.on_control([](const ControlRequest& rq) -> std::optional<Reply> {
        if (rq.bmRequestType != 0xc0) return std::nullopt;
        if (rq.bRequest == 1) return Reply::ok({0xab, 0xcd});
        if (rq.bRequest == 2) return Reply::ok({0x01}).after(150ms);
        return Reply::stall();
    });
    open(pen, false);
    unsigned char buf[8] = {};
    EXPECT_EQ(libusb_control_transfer(handle_, 0xc0, 1, 0x1234, 0x0002, buf, 8, 1000), 2);
    EXPECT_EQ(buf[1], 0xcd);
    EXPECT_EQ(libusb_control_transfer(handle_, 0xc0, 3, 0, 0, buf, 8, 1000), LIBUSB_ERROR_PIPE);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_control_transfer(handle_, 0xc0, 2, 0, 0, buf, 8, 1000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    auto rq = pen.control_requests();
    ASSERT_EQ(rq.size(), 3u);
    EXPECT_EQ(rq[0].wValue, 0x1234);
    EXPECT_EQ(rq[0].wIndex, 0x0002);
    EXPECT_EQ(rq[0].wLength, 8);
}

TEST_F(Rig, UnplugDuringBlockingTransfer) {
    VirtualDevice& pen = bus_.add(pen_spec());
    open(pen);
    std::thread unplugger([&] { std::this_thread::sleep_for(100ms); pen.unplug(); });
    Bytes got;
    EXPECT_EQ(read_in(got, 0), LIBUSB_ERROR_IO);   // the transfer under way
    unplugger.join();
    EXPECT_EQ(read_in(got, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(pen.plugged());
    EXPECT_EQ(wait_listed(ctx_, 0), 0);
}

TEST_F(Rig, ClaimAndDetachFaults) {
    struct Case { const char* name; bool driver, detach_fails, claim_fails; int detach, claim; };
    const Case cases[] = {
        {"claim refused", false, false, true, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY},
        {"driver detached", true, false, false, 0, 0},
        {"detach fails", true, true, false, LIBUSB_ERROR_OTHER, LIBUSB_ERROR_BUSY},
    };
    uint8_t address = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSpec s = pen_spec().at(3, address++);
        s.kernel_driver_active = c.driver;
        s.detach_fails = c.detach_fails;
        s.claim_fails = c.claim_fails;
        VirtualDevice& dev = bus_.add(s);
        open(dev, false);
        EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), c.driver ? 1 : 0);
        EXPECT_EQ(libusb_detach_kernel_driver(handle_, 0), c.detach);
        EXPECT_EQ(libusb_claim_interface(handle_, 0), c.claim);
        EXPECT_EQ(dev.claimed(), c.claim == 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }
}

TEST_F(Rig, BurstOfReportsArrivesInOrder) {
    VirtualDevice& pen = bus_.add(pen_spec());
    open(pen);
    constexpr int kCount = 10000;
    std::thread pusher([&] {
        for (int i = 0; i < kCount; ++i)
            pen.push_report({0x02, static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)});
    });
    auto t0 = std::chrono::steady_clock::now();
    Bytes got;
    int in_order = 0;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(read_in(got, 5000), 0) << "report " << i;
        if (got.size() == 3 && got[1] == (i & 0xff) && got[2] == (i >> 8)) ++in_order;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pusher.join();
    EXPECT_EQ(in_order, kCount);
    EXPECT_TRUE(pen.wait_in_drained(1s));
    std::printf("[ rate     ] %d reports in %.3f s: %.0f reports/s\n", kCount, secs, kCount / secs);
}

TEST(RigLifetime, BusDestroyedWhileDeviceOpen) {
    auto bus = std::make_unique<VirtualUsbBus>();     // before libusb_init, as in every test
    bus->add(pen_spec());
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = open_when_listed(ctx, 3, 7);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::thread destroyer([&] { std::this_thread::sleep_for(100ms); bus.reset(); });
    unsigned char buf[10];
    int got = 0;
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, buf, sizeof buf, &got, 0), LIBUSB_ERROR_IO);
    destroyer.join();
    EXPECT_NE(libusb_interrupt_transfer(h, 0x81, buf, sizeof buf, &got, 200), 0);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}

// Keeps the calling thread on the CPU it runs on, and lets no other thread of normal priority
// run there while it is busy (where the system allows it): a loaded machine at its worst.
struct Starving {
    cpu_set_t before;
    Starving() {
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    static void busy(bool on) {
        sched_param p{};
        p.sched_priority = on ? 1 : 0;
        pthread_setschedparam(pthread_self(), on ? SCHED_FIFO : SCHED_OTHER, &p);
    }
    ~Starving() { sched_setaffinity(0, sizeof before, &before); }
};

// A test counts its descriptors right after taking the bus away: by then umockdev has closed
// every listening socket and every connection of the bus, even when its own thread had no time
// to run while the bus went away.
TEST(RigLifetime, BusTakesItsSocketsAlong) {
    Starving starving;                                  // umockdev's thread shares this CPU
    auto bus = std::make_unique<VirtualUsbBus>();
    const int before = open_sockets();
    for (uint8_t address = 10; address < 60; ++address) bus->add(pen_spec().at(4, address));
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = open_when_listed(ctx, 4, 10);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    // One socket per device node; `before` may still hold a few that an earlier test of this
    // process left to umockdev to close, so the count asks only for most of them.
    ASSERT_GE(open_sockets(), before + 40);
    Starving::busy(true);
    bus.reset();
    Starving::busy(false);
    EXPECT_LE(open_sockets(), before);
}

}  // namespace
