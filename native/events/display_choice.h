// Which display the display thread follows, from the environment, and the source that reads it.
// norvek-check asks the same, so that it names the path the library takes.
#pragma once

#include <memory>
#include <string>

#include "events/display_source.h"

namespace norvek::events {

struct DisplayChoice {
    enum class Kind { none, x };
    Kind kind = Kind::none;
    std::string name;  // DISPLAY
};

// X whenever DISPLAY is set and not empty; else none.
DisplayChoice chooseDisplay();

// The source for `choice`; null for none, and for a DISPLAY that is not a display name.
std::unique_ptr<DisplaySource> makeDisplaySource(const DisplayChoice& choice);

}  // namespace norvek::events
