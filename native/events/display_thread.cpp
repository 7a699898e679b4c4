#include "events/display_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "events/event_globals.h"
#include "events/java_attachment.h"
#include "events/watch_signal.h"
#include "events/x_screen.h"
#include "events/x_socket.h"
#include "log/log.h"

using norvek::log;
using norvek::events::DisplayAddress;
using norvek::events::DisplayThread;
using norvek::events::Opened;
using norvek::events::openScreen;
using norvek::events::ScreenSize;
using norvek::events::WatchedScreen;
using norvek::events::XcbOwned;

namespace {

// How long the thread waits between two attempts to reach a display it could not open or lost.
constexpr int RECONNECT_PERIOD_MS = 2000;
// After a server refused the connection (it answered, but not with a session: no authorisation,
// for example), the pauses before the next attempts grow, so that the refusals stay few; after
// the last one here, attempts are a minute apart. The socket is looked at every 2 s meanwhile.
constexpr int REFUSAL_PAUSES_MS[] = {2000, 4000, 8000, 16000, 30000};
constexpr int LONGEST_REFUSAL_PAUSE_MS = 60000;

// Waits for the stop request at most `timeout_ms`; true once it came.
bool waitForStop(const DisplayThread& self, int wake_fd, int timeout_ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeout_ms;
    int remaining = timeout_ms;
    while (!self.stopRequested()) {
        pollfd wake{wake_fd, POLLIN, 0};
        if (poll(&wake, 1, remaining) > 0) return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        remaining = static_cast<int>(deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000));
        if (remaining <= 0) return self.stopRequested();
    }
    return true;
}

// Through the gate (java_gate.h): nothing once it is closed, and no call when it closed during
// the lookups.
void callDisplayChanged(norvek::events::JavaGate& gate, JavaVM* vm) {
    const norvek::events::JavaGate::Turn turn(gate);
    if (!turn || !gate.goInside()) return;
    {
        norvek::events::JavaAttachment attachment(vm);
        JNIEnv* env = attachment.env();
        // Looked up on every call: the class and method are local to this attachment and end
        // with the detachment. The lookups initialise the class, waiting for an initialisation
        // under way in another thread, before the call is begun.
        jclass service = env != nullptr ? env->FindClass(norvek::events::JAVA_CLASS_NAME) : nullptr;
        jmethodID method = nullptr;
        if (service != nullptr) {
            method = env->GetStaticMethodID(service, norvek::events::DISPLAY_METHOD,
                                            norvek::events::VOID_SIGNATURE);
        }
        if (env != nullptr && env->ExceptionCheck()) env->ExceptionClear();
        if (service != nullptr && method != nullptr && gate.beginCall()) {
            env->CallStaticVoidMethod(service, method);
        }
    }
    gate.comeOutside();
    log(LOG_INFO, "Native Java sendJNIDisplayReconfigurationEvent() Detached JNIEnv\n");
}

}  // namespace

// One delivery: the default screen now has the size given.
void resize_cb(const DisplayThread& self, ScreenSize size);
void resize_cb(const DisplayThread& self, ScreenSize size) {
    log(LOG_INFO, "NORVEK: resize_cb(): called.\n");
    log(LOG_INFO, "NORVEK: resize_cb(): screen width %ld", static_cast<long>(size.width));
    log(LOG_INFO, "NORVEK: resize_cb(): screen height %ld", static_cast<long>(size.height));
    JavaVM* vm = g_pjavaVM.load();
    if (vm == nullptr || self.stopRequested()) return;
    callDisplayChanged(self.gate(), vm);
}

namespace {

void screenChanged(const DisplayThread& self, WatchedScreen& watched,
                   const xcb_randr_screen_change_notify_event_t& event) {
    ScreenSize size{event.width, event.height};
    // The event gives the size before rotation.
    if (event.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) {
        size = {event.height, event.width};
    }
    if (size == watched.size) return;
    watched.size = size;
    resize_cb(self, size);
}

enum class Ended { stopped, lost };

// Delivers the size changes of one connection until the stop request or the connection's end.
Ended watchScreen(const DisplayThread& self, int wake_fd, WatchedScreen& watched) {
    xcb_connection_t* c = watched.connection.get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        while (XcbOwned<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            // The top bit only says whether another client sent the event.
            const bool screen_change = (event->response_type & 0x7f) == watched.screen_change_event;
            const bool current =
                static_cast<int32_t>(event->full_sequence - watched.baseline_sequence) >= 0;
            if (screen_change && current) {
                screenChanged(
                    self, watched,
                    *reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(event.get()));
            }
            if (self.stopRequested()) return Ended::stopped;
        }
        if (xcb_connection_has_error(c)) return Ended::lost;
        if (self.stopRequested()) return Ended::stopped;
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return Ended::lost;
        if (fds[1].revents != 0) return Ended::stopped;
    }
}

// After a refusal: waits out its pause (the n-th refusal in a row: refusals), looking at the
// display's socket every 2 s. A socket that stops accepting, or a socket file made anew, ends the
// pause at once: a new server is tried as soon as it is there. True once the stop is requested.
bool waitOutRefusal(const DisplayThread& self, int wake_fd, const DisplayAddress& address,
                    int refusals) {
    constexpr int count = static_cast<int>(std::size(REFUSAL_PAUSES_MS));
    const int pause_ms = refusals < count ? REFUSAL_PAUSES_MS[refusals] : LONGEST_REFUSAL_PAUSE_MS;
    bool stopped = false;
    const norvek::events::SocketIdentity refused =
        norvek::events::lookAtXSocket(address, wake_fd, stopped);
    for (int waited = 0; !stopped && waited < pause_ms; waited += RECONNECT_PERIOD_MS) {
        if (waitForStop(self, wake_fd, std::min(RECONNECT_PERIOD_MS, pause_ms - waited))) {
            return true;
        }
        if (!(norvek::events::lookAtXSocket(address, wake_fd, stopped) == refused)) break;
    }
    return stopped;
}

void watchDisplay(DisplayThread& self, int wake_fd, const std::string& display,
                  const DisplayAddress& address) {
    // A failure to reach the display is logged once, not on every attempt: each outage begins
    // with a lost connection (logged) or, at the start, with a first failed attempt.
    bool outage_logged = false;
    int refusals = 0;  // in a row
    for (;;) {
        WatchedScreen watched;
        const Opened opened = openScreen(self, wake_fd, address, watched);
        switch (opened) {
            case Opened::watching:
                log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): call back created.\n");
                if (watchScreen(self, wake_fd, watched) == Ended::stopped) return;
                log(LOG_INFO,
                    "NORVEK: startDisplayChangedEventThread(): lost the X server of display %s, "
                    "trying again every 2 seconds.\n",
                    display.c_str());
                outage_logged = true;
                break;
            case Opened::unreachable:
            case Opened::refused:
            case Opened::failed:
                if (!outage_logged) {
                    log(LOG_INFO,
                        "NORVEK: startDisplayChangedEventThread(): cannot open display %s, trying "
                        "again every 2 seconds.\n",
                        display.c_str());
                    outage_logged = true;
                }
                break;
            case Opened::no_randr:
                log(LOG_INFO,
                    "NORVEK: startDisplayChangedEventThread(): display %s has no RandR, display "
                    "change notification is off.\n",
                    display.c_str());
                return;
            case Opened::stopped: return;
        }
        if (opened == Opened::refused) {
            if (waitOutRefusal(self, wake_fd, address, refusals++)) return;
        } else {
            refusals = 0;
            if (waitForStop(self, wake_fd, RECONNECT_PERIOD_MS)) return;
        }
    }
}

}  // namespace

void* startDisplayChangedEventThread(void* argument) {
    auto* self = static_cast<DisplayThread*>(argument);
    pthread_setname_np(pthread_self(), "norvek-display");
    norvek::events::setWatchSignalBlocked(true);
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
    // DISPLAY unset or malformed is no display at all.
    const char* display = std::getenv("DISPLAY");
    DisplayAddress address;
    if (!norvek::events::parseDisplayName(display, address)) {
        log(LOG_INFO,
            "NORVEK: startDisplayChangedEventThread(): no display, display change notification "
            "is off.\n");
    } else {
        watchDisplay(*self, self->m_wake_fd, norvek::escapedForLog(display), address);
    }
    // The last act: whoever joins the thread, or the thread itself when it was let go inside the
    // JVM, may release the object from here on.
    const std::shared_ptr<void> last = std::move(self->m_keep_alive);
    self->m_gate.markEnded();
    return nullptr;
}

namespace norvek::events {

DisplayThread::~DisplayThread() {
    if (m_wake_fd >= 0) close(m_wake_fd);
}

bool DisplayThread::start(std::shared_ptr<void> keepAlive) {
    if (m_started) return false;
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) return false;
    // Set before the thread exists, which may read it (a stop requested from its own handler).
    m_started = true;
    m_keep_alive = std::move(keepAlive);
    if (pthread_create(&m_thread, nullptr, startDisplayChangedEventThread, this) != 0) {
        m_started = false;
        m_keep_alive.reset();
    }
    return m_started;
}

void DisplayThread::requestStop() {
    m_gate.close();
    if (!m_started || m_stop_requested.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        // For reading only: the thread's waits end, and a write of XCB cannot raise SIGPIPE.
        if (m_socket >= 0) shutdown(m_socket, SHUT_RD);
    }
    const uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, and then the descriptor is readable anyway.
    ssize_t written = write(m_wake_fd, &one, sizeof one);
    (void)written;
}

void DisplayThread::joinUnlessInJava() {
    if (!m_started || m_let_go) return;
    m_let_go = true;
    m_gate.joinUnlessInside(m_thread);
}

bool DisplayThread::shareSocket(int fd) {
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    // A descriptor of its own: XCB closes its one whenever the connection fails.
    m_socket = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m_socket >= 0 && m_stop_requested.load()) shutdown(m_socket, SHUT_RD);
    return m_socket >= 0;
}

void DisplayThread::forgetSocket() {
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
}

}  // namespace norvek::events
