#include "events/display_choice.h"

#include <cstdlib>

#include "events/x_socket.h"
#include "events/x_source.h"

namespace norvek::events {

DisplayChoice chooseDisplay() {
    DisplayChoice choice;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        choice.kind = DisplayChoice::Kind::x;
        choice.name = display;
    }
    return choice;
}

std::unique_ptr<DisplaySource> makeDisplaySource(const DisplayChoice& choice) {
    if (choice.kind != DisplayChoice::Kind::x) return nullptr;
    DisplayAddress address;
    if (!parseDisplayName(choice.name.c_str(), address)) return nullptr;
    return std::make_unique<XSource>(choice.name, address);
}

}  // namespace norvek::events
