/*
 * Packs the variable arguments into a va_list, which vsyslog formats itself.
 */
#include "log/log.h"

#include <cstdarg>

namespace norvek {

void log(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

}  // namespace norvek
