// The native side of the handle paths: what a poll, a lease and a stale lookup cost, from one
// thread and from eight (each on an instance of its own), beside the design they replace (one
// process-wide mutex around a list of entries with lease counts). Prints figures only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/handle_frame.h"
#include "usb/usb_device.h"
#include "usb/usb_device_registry.h"

namespace {

constexpr int kInstances = 8;

// Instances that are never connected: their queues stay empty, as on an idle device.
jlong instance(int i) {
    static std::vector<std::unique_ptr<USBDevice>> devices = [] {
        std::vector<std::unique_ptr<USBDevice>> d;
        for (int n = 0; n < kInstances; ++n) d.push_back(std::make_unique<USBDevice>());
        return d;
    }();
    return norvek::handleFromDevice(devices[i % kInstances].get());
}

// The polling native's frame on an empty queue: no lease, no lock.
void PollFrameEmptyQueue(benchmark::State& state) {
    const jlong h = instance(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            norvek::inPollFrame(h, 0, [](const char*, int length) { return length; }));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PollFrameEmptyQueue)->Threads(1)->Threads(kInstances)->UseRealTime();

// The polling frame on the newest of state.range(0) live instances (the eight above among them):
// the registry's lookup costs the same however many are alive.
void PollFrameOnTheNewestOfMany(benchmark::State& state) {
    instance(0);
    std::vector<std::unique_ptr<USBDevice>> more;
    while (static_cast<int64_t>(more.size()) + kInstances < state.range(0))
        more.push_back(std::make_unique<USBDevice>());
    const jlong h =
        more.empty() ? instance(kInstances - 1) : norvek::handleFromDevice(more.back().get());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            norvek::inPollFrame(h, 0, [](const char*, int length) { return length; }));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PollFrameOnTheNewestOfMany)->Arg(kInstances)->Arg(64)->Arg(4096)->Arg(16384);

// Every other handle native: the handle frame, a lease taken and given back.
void HandleFrame(benchmark::State& state) {
    const jlong h = instance(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            norvek::inHandleFrame(h, nullptr, 0, [](USBDevice& d) { return d.GetMaxX(); }));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HandleFrame)->Threads(1)->Threads(kInstances)->UseRealTime();

// A handle that names nothing (the native then logs its stale-handle line, not measured here).
void LeaseOfAStaleHandle(benchmark::State& state) {
    instance(0);
    const jlong h = norvek::handleFromDevice(nullptr) + 8;
    for (auto _ : state) benchmark::DoNotOptimize(static_cast<bool>(norvek::usbDevices.lease(h)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LeaseOfAStaleHandle);

// The design replaced: every lookup and every return of a lease takes one process-wide mutex.
struct GlobalMutexRegistry {
    struct Entry {
        const void* object;
        int leases;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    bool lease(const void* p) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [p](const Entry& e) { return e.object == p; });
        if (it == entries.end()) return false;
        ++it->leases;
        return true;
    }
    void giveBack(const void* p) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [p](const Entry& e) { return e.object == p; });
        if (it != entries.end()) --it->leases;
    }
};

void GlobalMutexLease(benchmark::State& state) {
    static GlobalMutexRegistry registry;
    static std::once_flag filled;
    std::call_once(filled, [] {
        for (int i = 0; i < kInstances; ++i)
            registry.entries.push_back({norvek::deviceAddressFromHandle(instance(i)), 0});
    });
    const void* p = norvek::deviceAddressFromHandle(instance(state.thread_index()));
    for (auto _ : state) {
        if (registry.lease(p)) registry.giveBack(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GlobalMutexLease)->Threads(1)->Threads(kInstances)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
