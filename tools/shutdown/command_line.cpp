#include "command_line.h"

#include <cstdlib>
#include <cstring>

#ifndef SHUTDOWN_ORVO_VERSION
#error "SHUTDOWN_ORVO_VERSION must be the project's version"
#endif
#ifndef NORVEK_BUG_ADDRESS
#error "NORVEK_BUG_ADDRESS must be where users report problems"
#endif

// Laid out for help2man, which makes the manual page from it: a "Usage:" line, paragraphs of
// description, an option list, and sections introduced by a line ending in a colon.
const char* usageText() {
    return "Usage: ShutdownOrvo [PORT]\n"
           "  or:  ShutdownOrvo -h|--help|--version\n"
           "Ask the Orvo service running on this machine to shut down.\n"
           "\n"
           "The service listens on two ports of the local host: the probe port 30101 (TCP),\n"
           "whose accepted connection tells that it still runs, and its message port (9999\n"
           "unless the service was set up with another), where it takes the shutdown message\n"
           "by UDP and by TCP. While the probe port accepts, the message goes to the message\n"
           "port once by UDP and once by TCP, for at most three attempts half a second apart.\n"
           "Each connection attempt waits at most one second, so the program ends within a\n"
           "few seconds whatever the service does.\n"
           "\n"
           "PORT is the service's message port, 9999 when it is missing or empty. It is read\n"
           "as a decimal number (leading blanks and a sign allowed, reading stops at the first\n"
           "other character, no digits give 0); its low 16 bits are used. Further arguments\n"
           "are ignored.\n"
           "\n"
           "The program prints nothing and always exits with status 0, so it does not tell\n"
           "whether the service heard it. The service got the message when it ends: then\n"
           "nothing listens on the probe port any more (ss -ltn 'sport = :30101' lists no\n"
           "socket), and a further ShutdownOrvo sends nothing.\n"
           "\n"
           "Options:\n"
           "  -h, --help     print this text and exit, sending nothing\n"
           "      --version  print the version and exit, sending nothing\n"
           "\n"
           "Exit status:\n"
           "  0   in every case, whether or not the service was reached. Apart from --help\n"
           "      and --version the program prints nothing.\n"
           "\n"
           "Environment:\n"
           "  The program reads no environment variable.\n"
           "\n"
           "Files:\n"
           "  The program reads and writes no file.\n"
           "\n"
           "Examples:\n"
           "  ShutdownOrvo         ask the service on the message port 9999 to shut down\n"
           "  ShutdownOrvo 10010   the same for a service whose message port is 10010\n"
           "\n"
           "See also:\n"
           "  norvek-check(1), ss(8)\n"
           "\n"
           "Report bugs to " NORVEK_BUG_ADDRESS
           ", with \"dpkg -l norvek-tools\" and what the service\n"
           "logged.\n";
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
