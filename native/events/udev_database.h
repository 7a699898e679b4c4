// The udev database directory that the hot-plug watch follows, shared with norvek-check.
#pragma once

namespace norvek::events {

// In the order tried: where the design expects it, then where udev has kept it for years. Only
// the first one that opens is watched.
inline constexpr const char* UDEV_DATABASES[] = {"/dev/.udev/db/.", "/run/udev/data/."};

// Opens the first of UDEV_DATABASES that opens, read-only; -1 when none does. `which`, when
// given, receives the name of the one opened (or null).
int openUdevDatabase(const char** which = nullptr);

}  // namespace norvek::events
