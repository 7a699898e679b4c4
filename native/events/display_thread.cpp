#include "events/display_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "events/display_choice.h"
#include "events/display_source.h"
#include "events/event_globals.h"
#include "events/java_attachment.h"
#include "events/watch_signal.h"
#include "log/log.h"

using norvek::log;
using norvek::events::Attempt;
using norvek::events::DisplaySource;
using norvek::events::DisplayThread;
using norvek::events::ScreenSize;

namespace {

// How long the thread waits between two attempts to reach a display it could not open or lost.
constexpr int RECONNECT_PERIOD_MS = 2000;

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

enum class Ended { stopped, lost };

// Delivers the size changes of one connection until the stop request or the connection's end.
// `known` is the size last delivered or taken as the start; a size equal to it is no change.
Ended watchScreen(const DisplayThread& self, DisplaySource& source,
                  std::optional<ScreenSize>& known) {
    const auto report = [&self, &known](ScreenSize size) {
        if (self.stopRequested()) return;
        if (known == size) return;
        const bool first = !known;
        known = size;
        if (!first) resize_cb(self, size);
    };
    for (;;) {
        if (!source.dispatch(report)) return Ended::lost;
        if (self.stopRequested()) return Ended::stopped;
        pollfd fds[2] = {{source.descriptor(), POLLIN, 0}, {self.wakeFd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            source.close();
            return Ended::lost;
        }
        if (fds[1].revents != 0) return Ended::stopped;
    }
}

void watchDisplay(DisplayThread& self, DisplaySource& source) {
    const norvek::events::SourceWords& words = source.words();
    // A failure to reach the display is logged once, not on every attempt: each outage begins
    // with a lost connection (logged) or, at the start, with a first failed attempt.
    bool outage_logged = false;
    int refusals = 0;  // in a row
    std::optional<ScreenSize> known;
    for (;;) {
        const Attempt attempt = source.open(self);
        switch (attempt) {
            case Attempt::watching:
                log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): call back created.\n");
                if (const std::optional<ScreenSize> size = source.sizeAtOpen()) known = size;
                if (watchScreen(self, source, known) == Ended::stopped) return;
                log(LOG_INFO,
                    "NORVEK: startDisplayChangedEventThread(): lost the %s of %s, trying again "
                    "%s.\n",
                    words.server, words.display.c_str(), words.retry);
                outage_logged = true;
                break;
            case Attempt::failed:
            case Attempt::refused:
                if (!outage_logged) {
                    log(LOG_INFO,
                        "NORVEK: startDisplayChangedEventThread(): cannot open %s, trying again "
                        "%s.\n",
                        words.display.c_str(), words.retry);
                    outage_logged = true;
                }
                break;
            case Attempt::unsupported:
                log(LOG_INFO,
                    "NORVEK: startDisplayChangedEventThread(): %s has no %s, display change "
                    "notification is off.\n",
                    words.display.c_str(), words.needed);
                return;
            case Attempt::stopped: return;
        }
        if (attempt == Attempt::refused) {
            if (source.pauseAfterRefusal(self, refusals++)) return;
        } else {
            refusals = 0;
            if (waitForStop(self, RECONNECT_PERIOD_MS, source.retryDescriptor())) return;
        }
    }
}

}  // namespace

void* startDisplayChangedEventThread(void* argument) {
    auto* self = static_cast<DisplayThread*>(argument);
    pthread_setname_np(pthread_self(), "norvek-display");
    norvek::events::setWatchSignalBlocked(true);
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
    // No display named, or a name that is not a display name, is no display at all.
    const std::unique_ptr<DisplaySource> source =
        norvek::events::makeDisplaySource(norvek::events::chooseDisplay());
    if (source == nullptr) {
        log(LOG_INFO,
            "NORVEK: startDisplayChangedEventThread(): no display, display change notification "
            "is off.\n");
    } else {
        watchDisplay(*self, *source);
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
