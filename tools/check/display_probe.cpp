#include "display_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "events/display_choice.h"
#include "events/stop_request.h"
#include "events/wayland_source.h"
#include "events/x_screen.h"
#include "events/x_socket.h"

namespace norvek::check {
namespace {

// Clear of the statuses with which a sanitizer ends a child it stopped (1, 66).
enum ChildStatus { RANDR = 40, NO_RANDR = 41, NO_SERVER = 42, REFUSED = 43, FAILED = 44 };
enum CompositorStatus { OUTPUTS = 45, NO_XDG_OUTPUT = 46, NO_COMPOSITOR = 47 };

// A stop that never comes: its wake-up descriptor is never written, so only the parent's timeout
// ends a wait of the child.
class NoStop final : public events::StopRequest {
public:
    NoStop() : m_wake_fd(eventfd(0, EFD_CLOEXEC)) {}
    bool stopRequested() const override { return false; }
    int wakeFd() const override { return m_wake_fd; }
    bool shareSocket(int) override { return true; }
    void forgetSocket() override {}

private:
    int m_wake_fd;
};

// The display thread's own attempt to open the display for watching.
[[noreturn]] void askXServer(const events::DisplayAddress& address) {
    NoStop stop;
    events::WatchedScreen watched;
    switch (events::openScreen(stop, stop.wakeFd(), address, watched)) {
        case events::Opened::watching: _exit(RANDR);
        case events::Opened::no_randr: _exit(NO_RANDR);
        case events::Opened::refused: _exit(REFUSED);
        case events::Opened::failed: _exit(FAILED);
        default: _exit(NO_SERVER);
    }
}

// The display thread's own attempt at the compositor, then its reading until every output is
// described; the outputs and the size go to `out` as lines "output X Y W H NAME", "size W H".
[[noreturn]] void askCompositor(const events::DisplayChoice& choice, int out) {
    NoStop stop;
    events::WaylandSource source(choice.name, choice.socket);
    switch (source.open(stop)) {
        case events::Attempt::watching: break;
        case events::Attempt::unsupported: _exit(NO_XDG_OUTPUT);
        default: _exit(NO_COMPOSITOR);
    }
    bool sized = false;
    while (!sized) {
        if (!source.dispatch([&sized](events::ScreenSize) { sized = true; })) _exit(NO_COMPOSITOR);
        if (sized) break;
        pollfd in{source.descriptor(), POLLIN, 0};
        poll(&in, 1, -1);
    }
    std::ostringstream text;
    for (const events::WaylandOutput& o : source.outputs()) {
        text << "output " << o.x << ' ' << o.y << ' ' << o.width << ' ' << o.height << ' ' << o.name
             << '\n';
    }
    text << "size " << source.size().width << ' ' << source.size().height << '\n';
    const std::string all = text.str();
    for (size_t at = 0; at < all.size();) {
        const ssize_t n = write(out, all.data() + at, all.size() - at);
        if (n <= 0) _exit(NO_COMPOSITOR);
        at += static_cast<size_t>(n);
    }
    _exit(OUTPUTS);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Runs `ask` in a child and gives its exit status: -1 when it did not end by itself within
// `timeout` (it is killed then), -2 when it could not be run or did not exit.
template <typename Ask>
int statusOfChild(Ask ask, std::chrono::milliseconds timeout) {
    const pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) ask();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return -2;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

XServer askInChild(const std::string& display, std::chrono::milliseconds timeout) {
    events::DisplayAddress address;
    if (!events::parseDisplayName(display.c_str(), address)) return XServer::notADisplayName;
    switch (statusOfChild([&address] { askXServer(address); }, timeout)) {
        case -1: return XServer::timedOut;
        case RANDR: return XServer::answersWithRandr;
        case NO_RANDR: return XServer::answersWithoutRandr;
        case REFUSED: return XServer::refused;
        case FAILED: return XServer::notWatchable;
        default: return XServer::noAnswer;
    }
}

void askCompositorInChild(const events::DisplayChoice& choice, std::chrono::milliseconds timeout,
                          DisplayReport& report) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        report.compositor = Compositor::noAnswer;
        return;
    }
    // What the child writes is a few lines, far less than a pipe holds: it is read afterwards.
    const int status = statusOfChild(
        [&] {
            close(pipe_fds[0]);
            askCompositor(choice, pipe_fds[1]);
        },
        timeout);
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    switch (status) {
        case OUTPUTS: report.compositor = Compositor::answers; break;
        case NO_XDG_OUTPUT: report.compositor = Compositor::noXdgOutput; return;
        case -1: report.compositor = Compositor::timedOut; return;
        default: report.compositor = Compositor::noAnswer; return;
    }
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
        if (word == "size") {
            lines >> report.width >> report.height;
        } else if (word == "output") {
            OutputReport o;
            lines >> o.x >> o.y >> o.width >> o.height;
            std::getline(lines, o.name);
            if (!o.name.empty() && o.name[0] == ' ') o.name.erase(0, 1);
            report.outputs.push_back(o);
        }
    }
}

}  // namespace

DisplayReport probeDisplay(std::chrono::milliseconds timeout) {
    DisplayReport report;
    report.display = environment("DISPLAY");
    report.waylandDisplay = environment("WAYLAND_DISPLAY");
    const events::DisplayChoice choice = events::chooseDisplay();
    switch (choice.kind) {
        case events::DisplayChoice::Kind::none: break;
        case events::DisplayChoice::Kind::x:
            report.path = DisplayPath::x;
            report.xServer = askInChild(*report.display, timeout);
            break;
        case events::DisplayChoice::Kind::wayland:
            report.path = DisplayPath::wayland;
            report.waylandSocket = choice.socket;
            askCompositorInChild(choice, timeout, report);
            break;
    }
    return report;
}

}  // namespace norvek::check
