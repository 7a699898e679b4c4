// Many Java-like threads on the same and on different native instances at once: polling,
// connecting and destroying; and the handle registry itself under many threads. Nothing may
// crash, hang or use a freed object (the sanitizer builds run this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/handle_frame.h"
#include "bridge/instance_operations.h"
#include "common/handle_registry.h"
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
    for (int t = 0; t < 6; ++t) {  // pollers, half of them through the native's polling frame,
                                   // half under a lease
        threads.emplace_back([&, t] {
            char report[USBDevice::MAX_REPORT_LENGTH];
            for (long i = 0; !stop; ++i) {
                const jlong handle = slots[(t + i) % kSlots];
                const int n = t % 2 == 0
                                  ? pollInstance(handle, report)
                                  : inHandleFrame(handle, nullptr, 0, [&report](USBDevice& d) {
                                        return d.read_Device(report, sizeof report, 1);
                                    });
                if (n > 0) ++reports;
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

    std::printf("polls %ld, reports %ld, connects %ld, destroys %ld\n", polls.load(),
                reports.load(), connects.load(), destroys.load());
    EXPECT_GT(polls, 1000);
    EXPECT_GT(connects, 3);
    // A destroy waits for a connect in progress on its instance (a second each), so on a
    // loaded two-core machine under a sanitizer only a few of them fit in the five seconds.
    EXPECT_GE(destroys, 3);
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(norvek::registeredUSBDevices().empty());
}

// Two Java-like threads poll one instance while its device sends numbered reports, and a third
// destroys the instance in the middle of their polls: each report reaches one poller only,
// whole, each poller's in order, none missing before the last one taken; after the destroy both
// are refused.
TEST(InstanceStress, TwoPollersShareOneInstanceUntilADestroyEndsIt) {
    VirtualUsbBus bus;
    auto& d = bus.add(pen(3, 0x0701));
    const jlong handle = createInstance();
    ASSERT_TRUE(connectInstance(handle, device_key(d.spec())));

    std::atomic<bool> stop{false}, destroyed{false};
    std::atomic<long> torn{0}, refusedAfter{0};
    std::vector<uint32_t> taken[2];
    std::vector<std::thread> pollers;
    for (int t = 0; t < 2; ++t) {
        pollers.emplace_back([&, t] {
            char report[USBDevice::MAX_REPORT_LENGTH];
            while (!stop) {
                const bool after = destroyed.load();
                const int n = pollInstance(handle, report);
                if (n == 8) {
                    uint32_t number, copy;
                    std::memcpy(&number, report, 4);
                    std::memcpy(&copy, report + 4, 4);
                    if (copy != ~number) ++torn;
                    taken[t].push_back(number);
                } else if (after) {
                    ++refusedAfter;
                }
            }
        });
    }
    uint32_t sent = 0;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until && sent < 6000) {
        if (d.pending_in() < 32) {
            const uint32_t copy = ~sent;
            std::vector<uint8_t> report(8);
            std::memcpy(report.data(), &sent, 4);
            std::memcpy(report.data() + 4, &copy, 4);
            d.push_report(report);
            ++sent;
        } else {
            std::this_thread::sleep_for(200us);
        }
    }
    destroyInstance(handle);  // while both still poll
    destroyed = true;
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& t : pollers) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(refusedAfter.load(), 0);
    std::vector<uint32_t> all;
    for (const auto& mine : taken) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::printf("sent %u, taken %zu (%zu and %zu)\n", sent, all.size(), taken[0].size(),
                taken[1].size());
    ASSERT_GT(all.size(), 100u);
    for (uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);  // none lost, none twice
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
    EXPECT_EQ(lines[1],
              "NORVEK: readThreadLoop has stopped. No IN transactions will be processed.");
    EXPECT_TRUE(d.wait_claimed(false, 10s));
    char report[USBDevice::MAX_REPORT_LENGTH];
    clear_captured_log();
    EXPECT_EQ(pollInstance(handle, report), 0);
    EXPECT_EQ(captured_texts(),
              (std::vector<std::string>{
                  "NORVEK: USBDevice* doesn't exist for nativeInstanceHandle " +
                  std::to_string(static_cast<int>(static_cast<uint32_t>(handle)))}));
}

// The registry's test objects keep a hint in their slot's extra part, as a device keeps its ring
// there.
struct Probe;
struct ProbeExtra {
    std::atomic<uint32_t> hint{0};
};
using ProbeRegistry = HandleRegistry<Probe, ProbeExtra>;

// What a poll learns from the registry without a lease: whether `handle` names an object still
// held and whose hint is 0.
bool idleGlimpse(const ProbeRegistry& registry, int64_t handle) {
    return registry.unleased(
        handle, [](ProbeExtra& e, const auto& holds) { return e.hint.load() == 0 && holds(); },
        [] { return false; });
}

// The registry alone, at full speed: objects made, leased, glimpsed, withdrawn and deleted from
// many threads, with handles that are live, stale and never issued. A lease must never see a
// freed object (ASan) nor one that its destroyer is still writing (TSan).
struct Probe {
    explicit Probe(ProbeRegistry& r, Entry entry = Entry::Open) : registry(r) {
        r.enter(this, &extra, entry);
        extra->hint.store(0);  // the slot's part keeps what an earlier object left
    }
    ~Probe() {
        alive = 0;
        registry.leave(this);
    }
    ProbeRegistry& registry;
    ProbeExtra* extra = nullptr;
    long alive = 0x600D;  // read under leases, written by the destructor
    std::atomic<long> uses{0};
};

TEST(HandleRegistryStress, MakeLeaseGlimpseAndDestroyFromManyThreads) {
    static ProbeRegistry registry(HighBits::Ignored);
    constexpr int kShared = 16;
    std::atomic<jlong> shared[kShared];
    for (auto& s : shared) s = handleFromAddress(new Probe(registry));

    std::atomic<bool> stop{false};
    std::atomic<long> leased{0}, glimpsed{0}, refused{0}, replaced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {  // users: lease, work a little, give back
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (long i = 0; !stop; ++i) {
                jlong handle = shared[rng() % kShared];
                if (i % 7 == 0) handle += 8;  // never issued: inside an object, not its address
                if (i % 2 == 0 && idleGlimpse(registry, handle)) {
                    ++glimpsed;
                    continue;
                }
                auto lease = registry.lease(handle);
                if (!lease) {
                    ++refused;
                    continue;
                }
                ASSERT_EQ(lease->alive, 0x600D);
                lease->extra->hint.store(static_cast<uint32_t>(++lease->uses % 3));
                ++leased;
            }
        });
    }
    for (int t = 0; t < 3; ++t) {  // destroyers: replace an object, then destroy the old one twice
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            while (!stop) {
                const jlong old =
                    shared[rng() % kShared].exchange(handleFromAddress(new Probe(registry)));
                Probe* p = registry.withdraw(old);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(registry.withdraw(old), nullptr);
                EXPECT_FALSE(registry.lease(old));
                delete p;
                ++replaced;
                std::this_thread::sleep_for(20us);
            }
        });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& s : shared) delete registry.withdraw(s);
    std::printf("leased %ld, glimpsed %ld, refused %ld, replaced %ld\n", leased.load(),
                glimpsed.load(), refused.load(), replaced.load());
    EXPECT_GT(leased, 1000);
    EXPECT_GT(glimpsed, 1000);
    EXPECT_GT(refused, 1000);
    EXPECT_GT(replaced, 100);
    EXPECT_TRUE(registry.inOrder().empty());
}

TEST(HandleRegistryStress, DestroyWaitsForTheLeasesOnItsObjectAndForNothingElse) {
    static ProbeRegistry registry(HighBits::Ignored);
    auto* a = new Probe(registry);
    auto* b = new Probe(registry);
    auto leaseOnA = std::make_unique<ProbeRegistry::Lease>(registry.lease(handleFromAddress(a)));
    ASSERT_TRUE(*leaseOnA);

    // B goes at once although A is leased.
    const auto start = Clock::now();
    delete registry.withdraw(handleFromAddress(b));
    EXPECT_LT(Clock::now() - start, 1s);

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete registry.withdraw(handleFromAddress(a));
        destroyed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(registry.lease(handleFromAddress(a)));  // withdrawn: no new lease
    EXPECT_FALSE(idleGlimpse(registry, handleFromAddress(a)));
    leaseOnA.reset();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(registry.contains(a));
}

TEST(HandleRegistryStress, AnObjectEnteredWithdrawnIsNobodysUntilItsCreatorAdmitsIt) {
    static ProbeRegistry registry(HighBits::NameNothing);
    auto* p = new Probe(registry, Entry::Withdrawn);
    const jlong handle = handleFromAddress(p);
    EXPECT_TRUE(registry.contains(p));
    EXPECT_FALSE(registry.lease(handle));
    EXPECT_FALSE(idleGlimpse(registry, handle));
    EXPECT_EQ(registry.withdraw(handle), nullptr);
    registry.admit(p);
    EXPECT_TRUE(registry.lease(handle));
    EXPECT_TRUE(idleGlimpse(registry, handle));
    // Bits beyond the pointer's width name nothing in this registry.
    if (sizeof(void*) == 4) {
        EXPECT_FALSE(registry.lease(handle ^ (jlong(1) << 40)));
    }
    EXPECT_EQ(registry.withdraw(handle), p);
    delete p;
}

// Thousands of objects stay alive while thousands of others come and go around them, so that the
// index grows and its entries move back along their runs when others leave. An object that is
// alive throughout must be found by every lookup, from every thread; one that is gone, never.
TEST(HandleRegistryStress, LiveObjectsAreAlwaysFoundWhileManyOthersComeAndGo) {
    static ProbeRegistry registry(HighBits::Ignored);
    constexpr int kResidents = 3000;
    std::vector<Probe*> residents;
    for (int i = 0; i < kResidents; ++i) residents.push_back(new Probe(registry));

    std::atomic<bool> stop{false};
    std::atomic<long> found{0}, missed{0}, churned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {  // readers of the residents, through every lookup
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!stop) {
                Probe* p = residents[rng() % kResidents];
                const jlong handle = handleFromAddress(p);
                const bool ok = registry.contains(p) && static_cast<bool>(registry.lease(handle)) &&
                                idleGlimpse(registry, handle);
                ++(ok ? found : missed);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {  // waves of newcomers: made, leased, withdrawn, destroyed
        threads.emplace_back([&, t] {
            std::mt19937 rng(50 + t);
            std::vector<Probe*> wave;
            while (!stop) {
                const size_t size = 1 + rng() % 6000;
                while (wave.size() < size) wave.push_back(new Probe(registry));
                std::shuffle(wave.begin(), wave.end(), rng);
                while (!wave.empty()) {
                    const jlong handle = handleFromAddress(wave.back());
                    ASSERT_TRUE(registry.lease(handle));
                    Probe* p = registry.withdraw(handle);
                    ASSERT_EQ(p, wave.back());
                    EXPECT_FALSE(registry.lease(handle));  // withdrawn
                    delete p;
                    wave.pop_back();
                    ++churned;
                }
            }
        });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("found %ld, missed %ld, churned %ld\n", found.load(), missed.load(),
                churned.load());
    EXPECT_EQ(missed, 0);
    EXPECT_GT(found, 1000);
    EXPECT_GT(churned, 10000);
    // The order of creation survives the churn.
    EXPECT_EQ(registry.inOrder(), residents);
    for (Probe* p : residents) delete registry.withdraw(handleFromAddress(p));
    EXPECT_TRUE(registry.inOrder().empty());
}

// Handles that name nothing, with one object alive and with thousands: each is refused by every
// lookup and never followed (the freed ones would be a use after free under ASan).
TEST(HandleRegistryStress, HandlesThatNameNothingAreRefusedHoweverManyObjectsLive) {
    static ProbeRegistry registry(HighBits::NameNothing);
    for (const int live : {1, 20000}) {
        std::vector<Probe*> alive;
        for (int i = 0; i < live; ++i) alive.push_back(new Probe(registry));
        std::vector<jlong> destroyed;
        for (int i = 0; i < 100; ++i) {
            auto* p = new Probe(registry);
            destroyed.push_back(handleFromAddress(p));
            delete registry.withdraw(handleFromAddress(p));
        }
        struct Case {
            const char* what;
            std::vector<jlong> handles;
        };
        std::vector<Case> cases = {
            {"null", {0}},
            {"inside a live object",
             {handleFromAddress(alive.front()) + 8, handleFromAddress(alive.back()) + 1}},
            {"next to a live object",
             {handleFromAddress(alive.back()) - static_cast<jlong>(sizeof(Probe))}},
            {"destroyed", destroyed},
            {"never issued", {1, -1, 0x1000, jlong(0x7fffffffffffffff)}},
        };
        if (sizeof(void*) == 4) {  // bits beyond the pointer's width name nothing here
            cases.push_back({"high bits", {handleFromAddress(alive.front()) ^ (jlong(1) << 40)}});
        }
        for (const Case& c : cases) {
            for (const jlong handle : c.handles) {
                // A destroyed address may have been handed out again; then it names that object.
                const auto names = [handle](const Probe* p) {
                    return handleFromAddress(p) == handle;
                };
                if (std::any_of(alive.begin(), alive.end(), names)) continue;
                const void* address = reinterpret_cast<const void*>(addressFromHandle(handle));
                SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(live) + " alive");
                EXPECT_FALSE(registry.lease(handle));
                EXPECT_FALSE(idleGlimpse(registry, handle));
                EXPECT_EQ(registry.withdraw(handle), nullptr);
                // Cut to the pointer's width, a handle with high bits is a live object's address.
                if (std::string(c.what) != "high bits") {
                    EXPECT_FALSE(registry.contains(address));
                }
            }
        }
        for (Probe* p : alive) {
            ASSERT_TRUE(registry.lease(handleFromAddress(p)));
            delete registry.withdraw(handleFromAddress(p));
        }
        EXPECT_TRUE(registry.inOrder().empty());
    }
}

}  // namespace
}  // namespace norvek::testing
