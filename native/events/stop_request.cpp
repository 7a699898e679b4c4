#include "events/stop_request.h"

#include <poll.h>
#include <time.h>

#include <cstdint>

namespace norvek::events {
namespace {

int64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

bool waitForStop(const StopRequest& stop, int timeout_ms, int fd) {
    const int64_t deadline_ms = nowMs() + timeout_ms;
    int remaining = timeout_ms;
    while (!stop.stopRequested()) {
        pollfd fds[2] = {{stop.wakeFd(), POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, fd >= 0 ? 2 : 1, remaining) > 0) {
            if (fds[0].revents != 0) return true;
            if (fds[1].revents != 0) return stop.stopRequested();
        }
        remaining = static_cast<int>(deadline_ms - nowMs());
        if (remaining <= 0) return stop.stopRequested();
    }
    return true;
}

}  // namespace norvek::events
