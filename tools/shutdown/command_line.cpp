/*
 * Sorts the first argument into help, version or shutdown, and supplies the texts for the first
 * two. Only a shutdown request with a non-empty argument changes the caller's port, so the default
 * must be set before the call.
 */
#include "command_line.h"

#include <cstdlib>
#include <cstring>

#ifndef SHUTDOWN_ORVO_VERSION
#error "SHUTDOWN_ORVO_VERSION must be the project's version"
#endif

// Laid out for help2man, which makes the manual page from it: a "Usage:" line, paragraphs of
// description, an option list, and sections introduced by a line ending in a colon.
const char* usageText() {
    return "Usage: ShutdownOrvo [PORT]\n"
           "  or:  ShutdownOrvo -h|--help|--version\n"
           "Ask the Orvo service running on this machine to shut down.\n"
           "\n"
           "While the service accepts a TCP connection on port 30101 of the local host, the\n"
           "shutdown message goes to its message port once by UDP and once by TCP, for at most\n"
           "three attempts half a second apart. Each connection attempt waits at most one\n"
           "second, so the program ends within a few seconds whatever the service does.\n"
           "\n"
           "PORT is the service's message port, 9999 when it is missing or empty. It is read\n"
           "as a decimal number (leading blanks and a sign allowed, reading stops at the first\n"
           "other character, no digits give 0); its low 16 bits are used. Further arguments\n"
           "are ignored.\n"
           "\n"
           "Options:\n"
           "  -h, --help     print this text and exit, sending nothing\n"
           "      --version  print the version and exit, sending nothing\n"
           "\n"
           "Exit status:\n"
           "  0 in every case, whether or not the service was reached. Apart from --help and\n"
           "  --version the program prints nothing.\n";
}

// The literals are joined at compile time, so the macro has to be a quoted string. The line end
// belongs to the text because fputs adds none.
const char* versionText() { return "ShutdownOrvo " SHUTDOWN_ORVO_VERSION "\n"; }

Request readCommandLine(int argc, char* argv[], int& port) {
    // The count is tested first: with argc 1, argv[1] is a null pointer.
    if (argc < 2 || argv[1][0] == '\0') return Request::Shutdown;

    const char* first = argv[1];
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) return Request::Help;
    if (std::strcmp(first, "--version") == 0) return Request::Version;

    // "8080x" gives 8080 and "abc" gives 0. An unknown option such as "--port" also lands here and
    // gives 0.
    port = std::atoi(first);
    return Request::Shutdown;
}
