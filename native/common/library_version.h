// The library's version, kept in its file as text that a reader finds without loading it:
// the marker, the version, then a NUL ("NORVEK_LIBRARY_VERSION=0.1.0").
#pragma once

namespace norvek {

constexpr const char LIBRARY_VERSION_MARKER[] = "NORVEK_LIBRARY_VERSION=";

}  // namespace norvek
