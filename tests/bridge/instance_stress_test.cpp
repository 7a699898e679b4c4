// Many Java-like threads on the same and on different native instances at once: polling,
// connecting and destroying. Nothing may crash, hang or use a freed object (the sanitizer
// build runs this too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bridge/instance_operations.h"
#include "build_settings.h"
#include "usb/usb_device_registry.h"
#include "syslog_capture.h"
#include "virtual_usb.h"

namespace norvek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DeviceSpec pen(uint8_t address, uint16_t product) {
    return DeviceSpec{}.at(1, address).ids(FAMILY_VENDOR_ID, product).report_length(8);
}

TEST(InstanceStress, PollConnectAndDestroyFromManyThreads) {
    VirtualUsbBus bus;
    std::vector<VirtualDevice*> devices = {&bus.add(pen(3, 0x0701)), &bus.add(pen(4, 0x0702))};
    const std::string keys = device_key(devices[0]->spec()) + "|" + device_key(devices[1]->spec());

    constexpr int kSlots = 4;
    std::atomic<jlong> slots[kSlots];
    for (auto& s : slots) s = createInstance();

    std::atomic<bool> stop{false};
    std::atomic<long> polls{0}, reports{0}, connects{0}, destroys{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {  // pollers
        threads.emplace_back([&, t] {
            char report[USBDevice::MAX_REPORT_LENGTH];
            for (long i = 0; !stop; ++i) {
                if (pollInstance(slots[(t + i) % kSlots], report) > 0) ++reports;
                ++polls;
            }
        });
    }
    for (int t = 0; t < 3; ++t) {  // connectors: each connect lasts a second
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!stop) {
                connectInstance(slots[rng() % kSlots], keys);
                ++connects;
            }
        });
    }
    threads.emplace_back([&] {  // the destroyer replaces instances, open or not
        std::mt19937 rng(42);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
            const jlong old = slots[rng() % kSlots].exchange(createInstance());
            destroyInstance(old);
            destroyInstance(old);  // a second destroy finds nothing
            ++destroys;
        }
    });
    threads.emplace_back([&] {  // the devices send reports all along
        for (uint8_t n = 0; !stop; ++n) {
            for (auto* d : devices)
                if (d->pending_in() < 16) d->push_report({n, 1, 2, 3, 4, 5, 6, 7});
            std::this_thread::sleep_for(1ms);
        }
    });

    std::this_thread::sleep_for(5s);
    stop = true;
    const auto stopped = Clock::now();
    for (auto& t : threads) t.join();
    EXPECT_LT(Clock::now() - stopped, 5s);  // nothing hung
    for (auto& s : slots) destroyInstance(s);

    std::printf("polls %ld, reports %ld, connects %ld, destroys %ld\n", polls.load(), reports.load(),
                connects.load(), destroys.load());
    EXPECT_GT(polls, 1000);
    EXPECT_GT(connects, 3);
    EXPECT_GT(destroys, 5);
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(norvek::registeredUSBDevices().empty());
}

TEST(InstanceLifecycle, DestroyingAnOpenInstanceEndsItsReader) {
    VirtualUsbBus bus;
    auto& d = bus.add(pen(3, 0x0701));
    const jlong handle = createInstance();
    ASSERT_TRUE(connectInstance(handle, device_key(d.spec())));
    ASSERT_TRUE(wait_for_log("NORVEK: Read thread is starting for device:  ", 10s));
    clear_captured_log();
    const auto start = Clock::now();
    destroyInstance(handle);
    EXPECT_LT(Clock::now() - start, 2s);
    const auto lines = captured_texts();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "NORVEK: readThreadLoop has stopped. No IN transactions will be processed.");
    EXPECT_TRUE(d.wait_claimed(false, 10s));
    char report[USBDevice::MAX_REPORT_LENGTH];
    clear_captured_log();
    EXPECT_EQ(pollInstance(handle, report), 0);
    EXPECT_EQ(captured_texts(), (std::vector<std::string>{
                                    "NORVEK: USBDevice* doesn't exist for nativeInstanceHandle " +
                                    std::to_string(static_cast<int>(static_cast<uint32_t>(handle)))}));
}

}  // namespace
}  // namespace norvek::testing
