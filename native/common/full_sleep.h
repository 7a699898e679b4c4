// Sleeps that last their full length even when a signal interrupts them (the hot-plug watch
// delivers real-time signals that may land on any thread).
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>

namespace norvek {

inline void sleepFully(std::chrono::nanoseconds duration) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total = std::chrono::nanoseconds(deadline.tv_nsec) + duration;
    deadline.tv_sec +=
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    deadline.tv_nsec = static_cast<long>((total % std::chrono::seconds(1)).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace norvek
