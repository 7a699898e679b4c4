// Which display the display thread follows, from the environment, and the source that reads it.
// norvek-check asks the same, so that it names the path the library takes.
#pragma once

#include <memory>
#include <string>

#include "events/display_source.h"

namespace norvek::events {

struct DisplayChoice {
    enum class Kind { none, x, wayland };
    Kind kind = Kind::none;
    std::string name;    // DISPLAY; for Wayland WAYLAND_DISPLAY, or libwayland's default name
    std::string socket;  // Wayland: the path of the compositor's socket
};

// X whenever DISPLAY is set (and not empty), so that nothing changes where an X server (Xwayland
// included) is there. Else Wayland when WAYLAND_DISPLAY names a display (a name in
// XDG_RUNTIME_DIR, or an absolute path), or when libwayland's default socket, "wayland-0" in
// XDG_RUNTIME_DIR, is there. Else none. WAYLAND_SOCKET (a descriptor handed down by the
// compositor for one client) is left to that client: the thread makes its own connection.
DisplayChoice chooseDisplay();

// The source for `choice`; null for none, and for a DISPLAY that is not a display name.
std::unique_ptr<DisplaySource> makeDisplaySource(const DisplayChoice& choice);

}  // namespace norvek::events
