#include "library_version.h"

#ifndef NORVEK_VERSION
#error "NORVEK_VERSION must be the project's version"
#endif

namespace norvek {
namespace {

// Referenced by nothing; kept in the file for norvek-check and for a look with strings(1).
[[gnu::used]] const char LIBRARY_VERSION_TEXT[] = "NORVEK_LIBRARY_VERSION=" NORVEK_VERSION;
static_assert(sizeof(LIBRARY_VERSION_MARKER) == 24, "the marker opens the text");

}  // namespace
}  // namespace norvek
