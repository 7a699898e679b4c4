// The Wayland source of the screen's size: the outputs a compositor advertises (wl_registry),
// each with its logical position and size (xdg-output), read without ever blocking on the
// compositor. The size is the one Xwayland gives its root window in the same compositor: the
// right and bottom edges furthest out over all outputs, never below 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/display_source.h"

struct wl_display;
struct wl_registry;
struct wl_callback;
struct zxdg_output_manager_v1;

namespace norvek::events {

// One output as last committed by the compositor, in logical coordinates.
struct WaylandOutput {
    std::string name;  // the compositor's name for it, "" when it gives none
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class WaylandSource final : public DisplaySource {
public:
    // `name` as the environment gives it (for the log), `socket` the path it stands for.
    WaylandSource(const std::string& name, const std::string& socket);
    ~WaylandSource() override;
    WaylandSource(const WaylandSource&) = delete;
    WaylandSource& operator=(const WaylandSource&) = delete;

    const SourceWords& words() const override { return m_words; }
    Attempt open(StopRequest& stop) override;
    // The first size comes with the first complete state of every output.
    std::optional<ScreenSize> sizeAtOpen() const override { return std::nullopt; }
    int descriptor() const override;
    bool dispatch(const std::function<void(ScreenSize)>& report) override;
    void close() override;
    // Readable when something is made in the socket's directory.
    int retryDescriptor() const override { return m_directory_watch; }
    // A compositor does not refuse a client: there is nothing to pause for.
    bool pauseAfterRefusal(StopRequest& stop, int refusals) override;

    // For norvek-check: whether every output has its first complete state, the outputs and the
    // size they make (both as last committed).
    bool complete() const;
    std::vector<WaylandOutput> outputs() const;
    ScreenSize size() const;

    struct Output;  // one wl_output with its zxdg_output_v1

private:
    friend struct WaylandListeners;

    void watchDirectory();
    void addOutput(uint32_t name, uint32_t version);
    void describeOutput(Output& output);
    // Reads and dispatches what is there; false once the connection failed.
    bool readAndDispatch();

    std::string m_socket;
    SourceWords m_words;
    int m_directory_watch = -1;  // inotify
    int m_watch = -1;            // its watch on the socket's directory

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_callback* m_sync = nullptr;
    zxdg_output_manager_v1* m_manager = nullptr;
    uint32_t m_manager_name = 0;
    uint32_t m_manager_version = 0;
    std::map<uint32_t, std::unique_ptr<Output>> m_outputs;  // by global name
    bool m_synced = false;   // every global of the first registry batch was seen
    bool m_changed = false;  // a commit or a removal since the last size given
    bool m_reading = false;  // between wl_display_prepare_read and the read or its cancel
};

}  // namespace norvek::events
