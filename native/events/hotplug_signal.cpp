#include "events/hotplug_signal.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "events/event_globals.h"
#include "log/log.h"

namespace {

// What the handler last saw, and how many signals it has caught in the life of the process.
std::atomic<long> g_caught_signal_number{0};
std::atomic<long> g_caught_signal_fd{0};
std::atomic<uint32_t> g_signals_caught{0};
// How many of them have been written to the log (hot-plug threads only; kept across
// subscriptions so that nothing caught is left unreported).
std::atomic<uint32_t> g_signals_logged{0};

// The eventfd to write (-1: none), and how many handlers are between reading it and writing it.
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_handlers_waking{0};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the handler's count must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "the handler's descriptor must be lock-free");

}  // namespace

void USB_Changed_Callback(int signalNumber, siginfo_t* information, void*) {
    const int savedErrno = errno;
    g_caught_signal_number.store(signalNumber, std::memory_order_relaxed);
    g_caught_signal_fd.store(information != nullptr ? information->si_fd : -1,
                             std::memory_order_relaxed);
    g_signals_caught.fetch_add(1, std::memory_order_release);
    g_USB_Signal.fetch_add(1, std::memory_order_release);
    // Counted in before the descriptor is read: releaseSignalWake waits for this count.
    g_handlers_waking.fetch_add(1);
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        if (write(fd, &one, sizeof one) < 0) {
            // Full only after 2^64 - 2 signals without a read; the count above is what matters.
        }
    }
    g_handlers_waking.fetch_sub(1);
    errno = savedErrno;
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

void setSignalWake(int eventFd) { g_wake_fd.store(eventFd); }

void releaseSignalWake(int eventFd) {
    int expected = eventFd;
    g_wake_fd.compare_exchange_strong(expected, -1);
    // A handler that counted itself in before the exchange may still write to eventFd; one that
    // counts itself in after it reads another descriptor. Handlers never block, so this is short.
    while (g_handlers_waking.load() != 0) sched_yield();
}

}  // namespace norvek::events
