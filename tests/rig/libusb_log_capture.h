// libusb's own warnings and errors, through its global log callback.
//
// When a context ends while one of its devices is still referenced, libusb warns "device B.D
// still referenced": that device's later release reads the freed context (and may call through
// it). Tests look for that warning after the library has opened and closed devices.
#pragma once

#include <string>
#include <vector>

namespace norvek::testing {

// Starts (or restarts, forgetting earlier lines) capturing libusb's warnings and errors; the
// contexts libusb creates from now on log at warning level. libusb no longer prints them.
void capture_libusb_warnings();

// The captured lines that contain `text`, without their line feed.
std::vector<std::string> libusb_warnings_containing(const std::string& text);

}  // namespace norvek::testing
