#include "display_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace norvek::check {
namespace {

enum ChildStatus { RANDR = 0, NO_RANDR = 1, NO_SERVER = 2 };

[[noreturn]] void askXServer(const char* display) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display, &screen);
    int status = NO_SERVER;
    if (xcb_connection_has_error(c) == 0) {
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (xcb_connection_has_error(c) == 0 && randr != nullptr) {
            status = randr->present ? RANDR : NO_RANDR;
        }
    }
    xcb_disconnect(c);
    _exit(status);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

XServer askInChild(const std::string& display, std::chrono::milliseconds timeout) {
    const pid_t child = fork();
    if (child < 0) return XServer::noAnswer;
    if (child == 0) askXServer(display.c_str());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return XServer::noAnswer;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return XServer::timedOut;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (!WIFEXITED(status)) return XServer::noAnswer;
    switch (WEXITSTATUS(status)) {
        case RANDR: return XServer::answersWithRandr;
        case NO_RANDR: return XServer::answersWithoutRandr;
        default: return XServer::noAnswer;
    }
}

}  // namespace

DisplayReport probeDisplay(std::chrono::milliseconds timeout) {
    DisplayReport report;
    report.display = environment("DISPLAY");
    report.waylandDisplay = environment("WAYLAND_DISPLAY");
    if (report.display) report.xServer = askInChild(*report.display, timeout);
    return report;
}

}  // namespace norvek::check
