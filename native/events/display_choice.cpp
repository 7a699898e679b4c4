#include "events/display_choice.h"

#include <sys/stat.h>

#include <cstdlib>

#include "events/wayland_source.h"
#include "events/x_socket.h"
#include "events/x_source.h"

namespace norvek::events {
namespace {

constexpr const char* DEFAULT_WAYLAND_NAME = "wayland-0";

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

DisplayChoice chooseDisplay() {
    DisplayChoice choice;
    if (const char* display = environment("DISPLAY")) {
        choice.kind = DisplayChoice::Kind::x;
        choice.name = display;
        return choice;
    }
    const char* wayland = environment("WAYLAND_DISPLAY");
    const char* runtime = environment("XDG_RUNTIME_DIR");
    if (wayland != nullptr && wayland[0] == '/') {
        choice.socket = wayland;
    } else if (runtime == nullptr) {
        return choice;
    } else {
        choice.socket = std::string(runtime) + "/" + (wayland ? wayland : DEFAULT_WAYLAND_NAME);
        struct stat file = {};
        // Without WAYLAND_DISPLAY only a compositor that is there counts as a display.
        if (wayland == nullptr &&
            (stat(choice.socket.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode))) {
            choice.socket.clear();
            return choice;
        }
    }
    choice.kind = DisplayChoice::Kind::wayland;
    choice.name = wayland != nullptr ? wayland : DEFAULT_WAYLAND_NAME;
    return choice;
}

std::unique_ptr<DisplaySource> makeDisplaySource(const DisplayChoice& choice) {
    switch (choice.kind) {
        case DisplayChoice::Kind::none: break;
        case DisplayChoice::Kind::x: {
            DisplayAddress address;
            if (!parseDisplayName(choice.name.c_str(), address)) return nullptr;
            return std::make_unique<XSource>(choice.name, address);
        }
        case DisplayChoice::Kind::wayland:
            return std::make_unique<WaylandSource>(choice.name, choice.socket);
    }
    return nullptr;
}

}  // namespace norvek::events
