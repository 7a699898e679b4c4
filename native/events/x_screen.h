// The display thread's connection to its X server, made and checked in one step: the socket
// (x_socket.h), the authorisation, XCB over the socket, the screen of the display name, RandR
// 1.2 and the screen-change selection on that screen's root window. norvek-check makes the same
// step, so that what it says of a display is what the thread meets there.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "events/display_source.h"
#include "events/stop_request.h"
#include "events/x_socket.h"

namespace norvek::events {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Replies, errors and events of XCB: malloc'ed, the caller's to free.
template <typename T>
using XcbOwned = std::unique_ptr<T, FreeDeleter>;

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
// xcb_connect_to_fd gives a connection object even when it fails; it is disconnected all the same.
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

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

// watching: connected and selected; unreachable: no connection to the socket; refused: the
// socket connected but the server gave no session; failed: the session ended before the
// selection; stopped: the stop request ended the attempt.
enum class Opened { watching, unreachable, refused, failed, no_randr, stopped };

// One attempt to open the display of `address` for watching; every wait of it, for the socket or
// for a reply, ends when the stop is requested (or `wake_fd` becomes readable). While it lasts,
// `stop` holds the socket (StopRequest::shareSocket).
Opened openScreen(StopRequest& stop, int wake_fd, const DisplayAddress& address,
                  WatchedScreen& watched);

}  // namespace norvek::events
