#include "events/x_screen.h"

#include <unistd.h>
#include <xcb/randr.h>

namespace norvek::events {
namespace {

xcb_screen_t* screenOfNumber(xcb_connection_t* c, int number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == number) return it.data;
    }
    return nullptr;
}

// While it lives, the stop request shuts the socket down, which ends every wait of XCB on it.
class SharedSocket {
public:
    SharedSocket(StopRequest& self, int fd) : m_self(self), m_shared(m_self.shareSocket(fd)) {}
    ~SharedSocket() { m_self.forgetSocket(); }
    // False when no descriptor was left for the copy: then nothing could end XCB's waits.
    bool shared() const { return m_shared; }
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;

private:
    StopRequest& m_self;
    bool m_shared;
};

}  // namespace

Opened openScreen(StopRequest& self, int wake_fd, const DisplayAddress& address,
                  WatchedScreen& watched) {
    int fd = -1;
    switch (connectXSocket(address, wake_fd, fd)) {
        case SocketResult::stopped: return Opened::stopped;
        case SocketResult::unreachable: return Opened::unreachable;
        case SocketResult::connected: break;
    }
    const SharedSocket shared(self, fd);
    if (!shared.shared()) {
        close(fd);
        return Opened::unreachable;
    }
    XAuthorisation authorisation(address, fd);
    // The connection owns the descriptor from here on, also when it fails.
    XcbConnection c(xcb_connect_to_fd(fd, authorisation.info()));
    // A wait that the stop request ended fails like any other; the stop is what it was.
    auto failed = [&self](Opened reason) {
        return self.stopRequested() ? Opened::stopped : reason;
    };
    if (xcb_connection_has_error(c.get())) return failed(Opened::refused);
    xcb_screen_t* screen = screenOfNumber(c.get(), address.screen);
    if (screen == nullptr) return failed(Opened::failed);
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
    if (xcb_connection_has_error(c.get()) || randr == nullptr) return failed(Opened::failed);
    if (!randr->present) return Opened::no_randr;
    // The extension's version must be asked before its other requests; 1.2 is the oldest with
    // the notification mask this selects.
    XcbOwned<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 2), nullptr));
    if (version == nullptr) return failed(Opened::failed);
    XcbOwned<xcb_generic_error_t> error(xcb_request_check(
        c.get(), xcb_randr_select_input_checked(c.get(), screen->root,
                                                XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE)));
    if (error != nullptr) return failed(Opened::failed);
    const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c.get(), screen->root);
    XcbOwned<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c.get(), geometry_cookie, nullptr));
    if (geometry == nullptr) return failed(Opened::failed);

    watched.connection = std::move(c);
    watched.screen_change_event =
        static_cast<uint8_t>(randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
    watched.size = {geometry->width, geometry->height};
    watched.baseline_sequence = geometry_cookie.sequence;
    return Opened::watching;
}

}  // namespace norvek::events
