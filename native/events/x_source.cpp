#include "events/x_source.h"

#include "log/log.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace norvek::events {
namespace {

// Attempts after a failure or a lost connection are this far apart.
constexpr int RECONNECT_PERIOD_MS = 2000;
// After a server refused the connection (it answered, but not with a session: no authorisation,
// for example), the pauses before the next attempts grow, so that the refusals stay few; after
// the last one here, attempts are a minute apart. The socket is looked at every 2 s meanwhile.
constexpr int REFUSAL_PAUSES_MS[] = {2000, 4000, 8000, 16000, 30000};
constexpr int LONGEST_REFUSAL_PAUSE_MS = 60000;

ScreenSize sizeOf(const xcb_randr_screen_change_notify_event_t& event) {
    // The event gives the size before rotation.
    if (event.rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) {
        return {event.height, event.width};
    }
    return {event.width, event.height};
}

}  // namespace

XSource::XSource(const std::string& name, const DisplayAddress& address)
    : m_address(address),
      m_words{"display " + norvek::escapedForLog(name), "X server", "every 2 seconds", "RandR"} {}

Attempt XSource::open(StopRequest& stop) {
    m_watched = WatchedScreen();
    switch (openScreen(stop, stop.wakeFd(), m_address, m_watched)) {
        case Opened::watching: return Attempt::watching;
        case Opened::unreachable:
        case Opened::failed: return Attempt::failed;
        case Opened::refused: return Attempt::refused;
        case Opened::no_randr: return Attempt::unsupported;
        case Opened::stopped: break;
    }
    return Attempt::stopped;
}

int XSource::descriptor() const { return xcb_get_file_descriptor(m_watched.connection.get()); }

bool XSource::dispatch(const std::function<void(ScreenSize)>& report) {
    xcb_connection_t* c = m_watched.connection.get();
    while (XcbOwned<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // The top bit only says whether another client sent the event.
        const bool screen_change = (event->response_type & 0x7f) == m_watched.screen_change_event;
        const bool current =
            static_cast<int32_t>(event->full_sequence - m_watched.baseline_sequence) >= 0;
        if (screen_change && current) {
            report(sizeOf(*reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(event.get())));
        }
    }
    if (!xcb_connection_has_error(c)) return true;
    close();
    return false;
}

void XSource::close() { m_watched = WatchedScreen(); }

// Waits out the refusal's pause, looking at the display's socket every 2 s. A socket that stops
// accepting, or a socket file made anew, ends the pause at once: a new server is tried as soon as
// it is there.
bool XSource::pauseAfterRefusal(StopRequest& stop, int refusals) {
    constexpr int count = static_cast<int>(std::size(REFUSAL_PAUSES_MS));
    const int pause_ms = refusals < count ? REFUSAL_PAUSES_MS[refusals] : LONGEST_REFUSAL_PAUSE_MS;
    bool stopped = false;
    const SocketIdentity refused = lookAtXSocket(m_address, stop.wakeFd(), stopped);
    for (int waited = 0; !stopped && waited < pause_ms; waited += RECONNECT_PERIOD_MS) {
        if (waitForStop(stop, std::min(RECONNECT_PERIOD_MS, pause_ms - waited))) return true;
        if (!(lookAtXSocket(m_address, stop.wakeFd(), stopped) == refused)) break;
    }
    return stopped;
}

}  // namespace norvek::events
