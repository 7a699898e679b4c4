#include "events/hotplug_signal.h"

#include <atomic>
#include <cstdint>

#include "events/event_globals.h"
#include "log/log.h"

namespace {

// What the handler last saw, and how many signals it has caught in the life of the process.
std::atomic<long> g_caught_signal_number{0};
std::atomic<long> g_caught_signal_fd{0};
std::atomic<uint32_t> g_signals_caught{0};
// How many of them have been written to the log (hot-plug thread only; kept across
// subscriptions so that nothing caught is left unreported).
std::atomic<uint32_t> g_signals_logged{0};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the handler's count must be lock-free");

}  // namespace

void USB_Changed_Callback(int signalNumber, siginfo_t* information, void*) {
    g_caught_signal_number.store(signalNumber, std::memory_order_relaxed);
    g_caught_signal_fd.store(information != nullptr ? information->si_fd : -1,
                             std::memory_order_relaxed);
    g_signals_caught.fetch_add(1, std::memory_order_release);
    g_USB_Signal.fetch_add(1, std::memory_order_release);
}

namespace norvek::events {

void logCaughtSignals() {
    const uint32_t caught = g_signals_caught.load(std::memory_order_acquire);
    uint32_t logged = g_signals_logged.load(std::memory_order_relaxed);
    if (caught == logged) return;
    const long number = g_caught_signal_number.load(std::memory_order_relaxed);
    const long fd = g_caught_signal_fd.load(std::memory_order_relaxed);
    for (; logged != caught; ++logged) {
        log(LOG_INFO, "NORVEK: sig= %ld", number);
        log(LOG_INFO, "NORVEK: si->si_fd= %ld", fd);
    }
    g_signals_logged.store(logged, std::memory_order_relaxed);
}

}  // namespace norvek::events
