// What the display thread knows of a display: a source of the screen's size. The thread makes
// the attempts, waits between them, logs, and calls Java when the size changes; a source connects,
// reads what its display says and gives the size. The X source (x_source.h) and the Wayland source
// (wayland_source.h) know nothing of each other; display_choice.h picks one from the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "events/stop_request.h"

namespace norvek::events {

struct ScreenSize {
    int width = 0;
    int height = 0;
    bool operator==(const ScreenSize& other) const {
        return width == other.width && height == other.height;
    }
};

// watching: connected, the size is followed; failed: nothing answers on the name, or the session
// ended before watching began; refused: the server answered but gave no session; unsupported:
// the display lacks what the size is read from (notification is off); stopped: the stop request
// ended the attempt.
enum class Attempt { watching, failed, refused, unsupported, stopped };

// The words of the thread's log lines that depend on the kind of display.
struct SourceWords {
    std::string display;  // "display :1", "Wayland display wayland-1"
    const char* server;   // "X server", "compositor"
    const char* retry;    // how attempts are repeated: "every 2 seconds"
    const char* needed;   // what an unsupported display lacks: "RandR"
};

class DisplaySource {
public:
    virtual ~DisplaySource() = default;

    virtual const SourceWords& words() const = 0;
    // One attempt to connect and begin watching; every wait of it ends with the stop request.
    virtual Attempt open(StopRequest& stop) = 0;
    // After a successful open: the size the display had at that moment, where the connection
    // tells it; empty where the first size comes with dispatch (then a size that differs from
    // the one known before the connection was lost is a change).
    virtual std::optional<ScreenSize> sizeAtOpen() const = 0;
    // While watching: the descriptor to wait on (readable: dispatch has work).
    virtual int descriptor() const = 0;
    // Handles what has arrived, without blocking; each size the display now has goes to
    // `report` (possibly the same as before). False once the connection is lost; the source is
    // closed then.
    virtual bool dispatch(const std::function<void(ScreenSize)>& report) = 0;
    // Ends the connection, if any.
    virtual void close() = 0;
    // Between attempts: a descriptor that becomes readable when an attempt is worth making at
    // once (a new socket), -1 when there is none.
    virtual int retryDescriptor() const { return -1; }
    // After `refusals` refusals in a row (the first is 0): waits out the pause before the next
    // attempt; true once the stop came.
    virtual bool pauseAfterRefusal(StopRequest& stop, int refusals) = 0;
};

}  // namespace norvek::events
