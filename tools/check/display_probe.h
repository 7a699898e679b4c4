// DISPLAY and WAYLAND_DISPLAY, and whether an X server answers on DISPLAY with RandR, which the
// library's display-change notification needs.
#pragma once

#include <chrono>

#include "check_report.h"

namespace norvek::check {

// The X server is asked from a child process, which is ended once `timeout` has passed without
// an answer: an X server that accepts and never answers cannot hold the check up.
DisplayReport probeDisplay(std::chrono::milliseconds timeout);

}  // namespace norvek::check
