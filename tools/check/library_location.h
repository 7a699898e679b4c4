// Where Java looks for libNorvek.so on this machine, whether it is there, and of which
// architecture each file found is.
#pragma once

#include <string>

#include "check_report.h"

namespace norvek::check {

// Java's library path as Debian's JVMs make it when no -Djava.library.path is given:
// LD_LIBRARY_PATH first, then the architecture's directories (/usr/lib/<triplet>/jni, ...).
LibraryReport locateLibrary();

// "x86-64", "i386", "arm64", "armhf" or "machine N, 32-bit" of an ELF file; "" when the file
// is not one (or cannot be read).
std::string elfArchitecture(const std::string& path);

}  // namespace norvek::check
