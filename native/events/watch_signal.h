// The real-time signal of the directory watch (SIGRTMIN) is for the hot-plug thread alone. Every
// other thread the library starts blocks it, so that it never cuts short their waits.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace norvek::events {

inline void setWatchSignalBlocked(bool blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace norvek::events
