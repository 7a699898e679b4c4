// The library's one way to the system log.
//
// Every line goes to syslog at the priority the caller names; the caller's format carries the
// line's prefix ("NORVEK: " or "SHAREDMEMORY: "). openlog/closelog are the subscription's business:
// lines written outside a subscription go out with the C library's defaults.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace norvek {

void log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Text from outside the library (the environment, Java, a device) as a log line quotes it, with
// its control characters and backslashes escaped so that no such text can end the line or make it
// look like another: a line feed becomes \n, a carriage return \r, a tab \t, a backslash \\ and
// any other byte below 0x20 or 0x7f \xHH (two lower-case hex digits). All other bytes stay as
// they are. A null text is empty.
std::string escapedForLog(std::string_view text);
std::string escapedForLog(const char* text);

// Handles are logged as "%d" of their low 32 bits.
inline int handleForLog(int64_t handle) { return static_cast<int>(static_cast<uint32_t>(handle)); }
inline int handleForLog(const void* p) {
    return static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}
// Addresses and JNI references are logged as "%ld" of their value taken as a signed number.
inline long addressForLog(const void* p) {
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

}  // namespace norvek
