// The X source of the screen's size: the default screen of the X server that DISPLAY names,
// followed through RandR's screen-change notification (the attempt itself is x_screen.h).
#pragma once

#include <string>

#include "events/display_source.h"
#include "events/x_screen.h"
#include "events/x_socket.h"

namespace norvek::events {

class XSource final : public DisplaySource {
public:
    // `name` is the display name that `address` was parsed from.
    XSource(const std::string& name, const DisplayAddress& address);

    const SourceWords& words() const override { return m_words; }
    Attempt open(StopRequest& stop) override;
    std::optional<ScreenSize> sizeAtOpen() const override { return m_watched.size; }
    int descriptor() const override;
    bool dispatch(const std::function<void(ScreenSize)>& report) override;
    void close() override;
    bool pauseAfterRefusal(StopRequest& stop, int refusals) override;

private:
    DisplayAddress m_address;
    SourceWords m_words;
    WatchedScreen m_watched;
};

}  // namespace norvek::events
