// DISPLAY and WAYLAND_DISPLAY, and whether the display thread could watch the display DISPLAY
// names: the same parse of the name and the same connection and checks (events/x_screen.h).
#pragma once

#include <chrono>

#include "check_report.h"

namespace norvek::check {

// The X server is asked from a child process, which is ended once `timeout` has passed without
// an answer: an X server that accepts and never answers cannot hold the check up.
DisplayReport probeDisplay(std::chrono::milliseconds timeout);

}  // namespace norvek::check
