#include "events/hotplug_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "events/event_globals.h"
#include "events/event_thread_mark.h"
#include "events/hotplug_signal.h"
#include "events/java_attachment.h"
#include "events/watch_signal.h"
#include "log/log.h"

namespace {

// At most one call in this time, and a change after a delivery is delivered this long after its
// end; nanoseconds of HOLD_OFF_CLOCK.
constexpr int64_t HOLD_OFF_NS = 3'000'000'000;

// One delivery at a time in the process. A subscription made again from inside a Java call
// starts a new hot-plug thread while the old one is still in that call; the new one waits here
// until the old one has finished the call and its bookkeeping, so that calls never overlap and
// the count and time stamp have one writer at a time. Held across the call into Java; the
// subscription lock may be taken under it, never the other way round.
std::mutex g_delivery_mutex;

constexpr unsigned long WATCH_MASK = DN_CREATE | DN_DELETE | DN_MULTISHOT;

// Directs the watch's real-time signal at this thread, then arms the directory's notification.
// In this order: arming gives the descriptor the whole process as its owner unless it has one
// already, and a signal sent to the process lands on any thread that does not block it, cutting
// short that thread's sleeps and waits.
void watchAtThisThread(int watchFd) {
    norvek::events::setWatchSignalBlocked(false);
    if (watchFd < 0) return;
    f_owner_ex owner{};
    owner.type = F_OWNER_TID;
    owner.pid = static_cast<pid_t>(syscall(SYS_gettid));
    fcntl(watchFd, F_SETOWN_EX, &owner);
    fcntl(watchFd, F_SETSIG, SIGRTMIN);
    fcntl(watchFd, F_NOTIFY, WATCH_MASK);
}

void deliver(const norvek::events::HotPlugTarget& target) {
    using norvek::addressForLog;
    using norvek::log;
    JNIEnv* env = nullptr;
    {
        norvek::events::JavaAttachment attachment(target.vm);
        env = attachment.env();
        log(LOG_INFO, "NORVEK: Native Java USB_Changed_Thread() Attached JNIEnv = %ld",
            addressForLog(env));
        if (env != nullptr && target.javaClass != nullptr && target.javaMethod != nullptr) {
            env->CallStaticVoidMethod(target.javaClass, target.javaMethod);
        }
    }
    log(LOG_INFO, "NORVEK: Native Java USB_Changed_Thread() Detached JNIEnv = %ld",
        addressForLog(env));
    const int64_t end = norvek::events::holdOffClockNow();
    g_USB_Signal.store(0);
    g_time_t.store(end);
}

void drain(int fd) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) {
        // Nothing to take (EAGAIN): the descriptor is non-blocking.
    }
}

}  // namespace

void* USB_Changed_Thread(void* argument) {
    static_cast<norvek::events::HotPlugThread*>(argument)->run();
    return nullptr;
}

namespace norvek::events {

void HotPlugThread::run() {
    markEventThread();
    pthread_setname_np(pthread_self(), "norvek-hotplug");
    watchAtThisThread(m_watch_fd);
    m_running.store(true);
    for (;;) {
        int64_t holdOffEnd = 0;  // 0: nothing pending, sleep until woken
        {
            std::lock_guard<std::mutex> lock(g_delivery_mutex);
            const bool stopping = m_stop_requested.load();
            // The count first: every signal it includes has been recorded for the log already.
            const int32_t pending = g_USB_Signal.load();
            logCaughtSignals();
            if (stopping) break;
            if (pending > 0) {
                holdOffEnd = g_time_t.load() + HOLD_OFF_NS;
                if (holdOffClockNow() >= holdOffEnd) {
                    deliver(m_target);
                    continue;
                }
            }
        }
        waitForWork(holdOffEnd);
    }
}

// Sleeps until a signal or the stop request writes the eventfd, or, with changes pending, until
// the hold-off ends (the timer runs on HOLD_OFF_CLOCK; an end already past fires at once).
void HotPlugThread::waitForWork(int64_t holdOffEnd) {
    pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {m_timer_fd, POLLIN, 0}};
    nfds_t count = 1;
    if (holdOffEnd != 0) {
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(holdOffEnd / 1'000'000'000);
        at.it_value.tv_nsec = static_cast<long>(holdOffEnd % 1'000'000'000);
        timerfd_settime(m_timer_fd, TFD_TIMER_ABSTIME, &at, nullptr);
        count = 2;
    }
    // EINTR: the watch's signal was handled on this thread; its handler wrote the eventfd too.
    ppoll(fds, count, nullptr, nullptr);
    drain(m_wake_fd);
    if (count == 2 && (fds[1].revents & POLLIN) != 0) drain(m_timer_fd);
}

HotPlugThread::~HotPlugThread() {
    if (m_started && !m_joined) return;  // still running: its descriptors stay with it
    if (m_wake_fd >= 0) {
        releaseSignalWake(m_wake_fd);
        close(m_wake_fd);
    }
    if (m_timer_fd >= 0) close(m_timer_fd);
}

bool HotPlugThread::start(const HotPlugTarget& target, int watchFd) {
    m_target = target;
    m_watch_fd = watchFd;
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_timer_fd = timerfd_create(HOLD_OFF_CLOCK, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_wake_fd < 0 || m_timer_fd < 0) return false;
    setSignalWake(m_wake_fd);
    if (pthread_create(&m_thread, nullptr, USB_Changed_Thread, this) != 0) {
        releaseSignalWake(m_wake_fd);
        return false;
    }
    m_started = true;
    // The directory's changes are noticed from the return on. Until then the thread blocks on
    // nothing, and it must have armed the watch before the caller may close the directory (the
    // descriptor's number could name another file by then), so there is no time limit.
    while (!m_running.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
}

void HotPlugThread::requestStop() {
    if (!m_started || m_stop_requested.exchange(true)) return;
    const uint64_t one = 1;
    if (write(m_wake_fd, &one, sizeof one) < 0) {
        // The counter is far from full; the thread looks at the stop flag at every wake-up.
    }
}

void HotPlugThread::join() {
    if (!m_started || m_joined) return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
}

}  // namespace norvek::events
