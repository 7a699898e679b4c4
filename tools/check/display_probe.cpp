#include "display_probe.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "events/display_thread.h"
#include "events/x_screen.h"
#include "events/x_socket.h"

namespace norvek::check {
namespace {

// Clear of the statuses with which a sanitizer ends a child it stopped (1, 66).
enum ChildStatus { RANDR = 40, NO_RANDR = 41, NO_SERVER = 42, REFUSED = 43, FAILED = 44 };

// The display thread's own attempt to open the display for watching, with a thread object that
// is never started and a wake-up descriptor that nothing writes: only the parent's timeout ends
// a wait.
[[noreturn]] void askXServer(const events::DisplayAddress& address) {
    events::DisplayThread thread;
    const int wake_fd = eventfd(0, EFD_CLOEXEC);
    events::WatchedScreen watched;
    switch (events::openScreen(thread, wake_fd, address, watched)) {
        case events::Opened::watching: _exit(RANDR);
        case events::Opened::no_randr: _exit(NO_RANDR);
        case events::Opened::refused: _exit(REFUSED);
        case events::Opened::failed: _exit(FAILED);
        default: _exit(NO_SERVER);
    }
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

XServer askInChild(const std::string& display, std::chrono::milliseconds timeout) {
    events::DisplayAddress address;
    if (!events::parseDisplayName(display.c_str(), address)) return XServer::notADisplayName;
    const pid_t child = fork();
    if (child < 0) return XServer::noAnswer;
    if (child == 0) askXServer(address);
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
        case REFUSED: return XServer::refused;
        case FAILED: return XServer::notWatchable;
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
