#include "events/display_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "events/event_globals.h"
#include "events/java_attachment.h"
#include "events/watch_signal.h"
#include "log/log.h"

using norvek::log;
using norvek::events::DisplayThread;

namespace {

// How long the thread waits between two attempts to reach a display it could not open or lost.
constexpr int RECONNECT_PERIOD_MS = 2000;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Replies, errors and events of XCB: malloc'ed, the caller's to free.
template <typename T>
using XcbOwned = std::unique_ptr<T, FreeDeleter>;

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
// xcb_connect gives a connection object even when it fails; it is disconnected all the same.
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct ScreenSize {
    int width = 0;
    int height = 0;
    bool operator==(const ScreenSize& other) const {
        return width == other.width && height == other.height;
    }
};

// One connection to the display, with the screen-change notification selected on its default
// screen's root window.
struct WatchedScreen {
    XcbConnection connection;
    uint8_t screen_change_event = 0;
    ScreenSize size;
    // Events that the server sent before it took the baseline size describe changes already in
    // that size; an event's sequence number is the last request the server had handled.
    uint32_t baseline_sequence = 0;
};

enum class Opened { watching, failed, no_randr };

xcb_screen_t* screenOfNumber(xcb_connection_t* c, int number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == number) return it.data;
    }
    return nullptr;
}

Opened openScreen(const std::string& display, WatchedScreen& watched) {
    int screen_number = 0;
    XcbConnection c(xcb_connect(display.c_str(), &screen_number));
    if (xcb_connection_has_error(c.get())) return Opened::failed;
    xcb_screen_t* screen = screenOfNumber(c.get(), screen_number);
    if (screen == nullptr) return Opened::failed;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
    if (xcb_connection_has_error(c.get()) || randr == nullptr) return Opened::failed;
    if (!randr->present) return Opened::no_randr;
    // The extension's version must be asked before its other requests; 1.2 is the oldest with
    // the notification mask this selects.
    XcbOwned<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 2), nullptr));
    if (version == nullptr) return Opened::failed;
    XcbOwned<xcb_generic_error_t> error(xcb_request_check(
        c.get(), xcb_randr_select_input_checked(c.get(), screen->root,
                                                XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE)));
    if (error != nullptr) return Opened::failed;
    const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c.get(), screen->root);
    XcbOwned<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c.get(), geometry_cookie, nullptr));
    if (geometry == nullptr) return Opened::failed;

    watched.connection = std::move(c);
    watched.screen_change_event =
        static_cast<uint8_t>(randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
    watched.size = {geometry->width, geometry->height};
    watched.baseline_sequence = geometry_cookie.sequence;
    return Opened::watching;
}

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

void callDisplayChanged(JavaVM* vm) {
    {
        norvek::events::JavaAttachment attachment(vm);
        JNIEnv* env = attachment.env();
        // Looked up on every call: the class and method are local to this attachment and end
        // with the detachment.
        jclass service = env != nullptr ? env->FindClass(norvek::events::JAVA_CLASS_NAME) : nullptr;
        jmethodID method = nullptr;
        if (service != nullptr) {
            method = env->GetStaticMethodID(service, norvek::events::DISPLAY_METHOD,
                                            norvek::events::VOID_SIGNATURE);
        }
        if (service != nullptr && method != nullptr) env->CallStaticVoidMethod(service, method);
    }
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
    callDisplayChanged(vm);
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

// A display name that XCB can take apart; DISPLAY unset or malformed is no display at all.
bool isDisplayName(const char* name) {
    if (name == nullptr) return false;
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    const bool parsed = xcb_parse_display(name, &host, &display, &screen) != 0;
    std::free(host);
    return parsed;
}

void watchDisplay(const DisplayThread& self, int wake_fd, const std::string& display) {
    // A failure to reach the display is logged once, not on every attempt: each outage begins
    // with a lost connection (logged) or, at the start, with a first failed attempt.
    bool outage_logged = false;
    do {
        WatchedScreen watched;
        switch (openScreen(display, watched)) {
            case Opened::watching:
                log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): call back created.\n");
                if (watchScreen(self, wake_fd, watched) == Ended::stopped) return;
                log(LOG_INFO,
                    "NORVEK: startDisplayChangedEventThread(): lost the X server of display %s, "
                    "trying again every 2 seconds.\n",
                    display.c_str());
                outage_logged = true;
                break;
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
        }
    } while (!waitForStop(self, wake_fd, RECONNECT_PERIOD_MS));
}

}  // namespace

void* startDisplayChangedEventThread(void* argument) {
    auto* self = static_cast<DisplayThread*>(argument);
    pthread_setname_np(pthread_self(), "norvek-display");
    norvek::events::setWatchSignalBlocked(true);
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
    const char* display = std::getenv("DISPLAY");
    if (!isDisplayName(display)) {
        log(LOG_INFO,
            "NORVEK: startDisplayChangedEventThread(): no display, display change notification "
            "is off.\n");
        return nullptr;
    }
    watchDisplay(*self, self->m_wake_fd, display);
    return nullptr;
}

namespace norvek::events {

DisplayThread::~DisplayThread() {
    if (m_wake_fd >= 0) close(m_wake_fd);
}

bool DisplayThread::start() {
    if (m_started) return false;
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) return false;
    // Set before the thread exists, which may read it (a stop requested from its own handler).
    m_started = true;
    if (pthread_create(&m_thread, nullptr, startDisplayChangedEventThread, this) != 0) {
        m_started = false;
    }
    return m_started;
}

void DisplayThread::requestStop() {
    if (!m_started || m_stop_requested.exchange(true)) return;
    const uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, and then the descriptor is readable anyway.
    ssize_t written = write(m_wake_fd, &one, sizeof one);
    (void)written;
}

void DisplayThread::join() {
    if (!m_started || m_joined) return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
}

bool DisplayThread::isCurrentThread() const {
    return m_started && pthread_equal(m_thread, pthread_self());
}

}  // namespace norvek::events
