#include "events/wayland_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace norvek::events {
namespace {

// The highest versions whose events this source knows: wl_output 4 (name, description),
// zxdg_output_manager_v1 3 (wl_output.done commits the xdg-output state as well).
constexpr uint32_t OUTPUT_VERSION = 4;
constexpr uint32_t OUTPUT_MANAGER_VERSION = 3;
constexpr int RECONNECT_PERIOD_MS = 2000;

int clampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 0, INT_MAX)); }

}  // namespace

struct WaylandSource::Output {
    WaylandSource* source = nullptr;
    wl_output* output = nullptr;
    uint32_t version = 0;
    zxdg_output_v1* xdg = nullptr;
    std::string output_name;  // wl_output.name (version 4)
    std::string xdg_name;     // zxdg_output_v1.name (version 2)
    // As sent since the last commit, and as committed.
    bool has_position = false, has_size = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool complete = false;
    WaylandOutput committed;

    // The point where the compositor's state of the output is whole: wl_output.done for an
    // xdg-output manager of version 3, zxdg_output_v1.done before (wl_output.done says nothing
    // of the logical geometry there, and wl_output 1 has no done at all).
    bool committedByOutputDone() const {
        return source->m_manager_version >= 3 && version >= WL_OUTPUT_DONE_SINCE_VERSION;
    }
    void commit() {
        if (!has_position || !has_size) return;
        committed = {output_name.empty() ? xdg_name : output_name, x, y, width, height};
        complete = true;
        source->m_changed = true;
    }
    ~Output() {
        if (xdg != nullptr) zxdg_output_v1_destroy(xdg);
        if (output == nullptr) return;
        if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
            wl_output_release(output);
        } else {
            wl_output_destroy(output);
        }
    }
};

// The listeners: libwayland calls them inside wl_display_dispatch_pending, on the thread that
// dispatches, with the object they were added with.
struct WaylandListeners {
    using Output = WaylandSource::Output;

    static void geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t,
                         const char*, const char*, int32_t) {}
    static void mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
    static void outputDone(void* data, wl_output*) {
        auto* o = static_cast<Output*>(data);
        if (o->committedByOutputDone()) o->commit();
    }
    static void scale(void*, wl_output*, int32_t) {}
    static void outputName(void* data, wl_output*, const char* name) {
        static_cast<Output*>(data)->output_name = name != nullptr ? name : "";
    }
    static void description(void*, wl_output*, const char*) {}

    static void logicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
        auto* o = static_cast<Output*>(data);
        o->x = x;
        o->y = y;
        o->has_position = true;
    }
    static void logicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
        auto* o = static_cast<Output*>(data);
        o->width = width;
        o->height = height;
        o->has_size = true;
    }
    static void xdgDone(void* data, zxdg_output_v1*) {
        auto* o = static_cast<Output*>(data);
        if (!o->committedByOutputDone()) o->commit();
    }
    static void xdgName(void* data, zxdg_output_v1*, const char* name) {
        static_cast<Output*>(data)->xdg_name = name != nullptr ? name : "";
    }
    static void xdgDescription(void*, zxdg_output_v1*, const char*) {}

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* self = static_cast<WaylandSource*>(data);
        if (std::strcmp(interface, wl_output_interface.name) == 0) {
            self->addOutput(name, version);
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
                   self->m_manager == nullptr) {
            self->m_manager_version = std::min(version, OUTPUT_MANAGER_VERSION);
            self->m_manager_name = name;
            self->m_manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
                registry, name, &zxdg_output_manager_v1_interface, self->m_manager_version));
            for (auto& [_, output] : self->m_outputs) self->describeOutput(*output);
        }
    }
    static void globalRemove(void* data, wl_registry*, uint32_t name) {
        auto* self = static_cast<WaylandSource*>(data);
        if (self->m_outputs.erase(name) > 0) self->m_changed = true;
    }
    static void synced(void* data, wl_callback* callback, uint32_t) {
        auto* self = static_cast<WaylandSource*>(data);
        wl_callback_destroy(callback);
        self->m_sync = nullptr;
        self->m_synced = true;
        self->m_changed = true;
    }

    static constexpr wl_output_listener OUTPUT = {geometry, mode,       outputDone,
                                                  scale,    outputName, description};
    static constexpr zxdg_output_v1_listener XDG_OUTPUT = {logicalPosition, logicalSize, xdgDone,
                                                           xdgName, xdgDescription};
    static constexpr wl_registry_listener REGISTRY = {global, globalRemove};
    static constexpr wl_callback_listener SYNC = {synced};
};

WaylandSource::WaylandSource(const std::string& name, const std::string& socket)
    : m_socket(socket),
      m_words{"Wayland display " + norvek::escapedForLog(name), "compositor",
              "every 2 seconds and when its socket is made", "xdg-output"} {
    m_directory_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

WaylandSource::~WaylandSource() {
    close();
    if (m_directory_watch >= 0) ::close(m_directory_watch);
}

void WaylandSource::watchDirectory() {
    if (m_directory_watch < 0) return;
    // What is there already only says that the directory changed: the next attempt is made
    // anyway. A directory made anew (IN_IGNORED for the old watch) is watched again.
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = read(m_directory_watch, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & IN_IGNORED) m_watch = -1;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (m_watch >= 0) return;
    const std::string::size_type slash = m_socket.rfind('/');
    const std::string directory = slash == 0 ? "/" : m_socket.substr(0, slash);
    m_watch = inotify_add_watch(m_directory_watch, directory.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
}

Attempt WaylandSource::open(StopRequest& stop) {
    close();
    watchDirectory();
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (m_socket.size() >= sizeof to.sun_path) return Attempt::failed;
    std::memcpy(to.sun_path, m_socket.data(), m_socket.size());
    // Not blocking: a listener whose queue is full refuses at once (EAGAIN) instead of holding
    // the thread in connect.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Attempt::failed;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return Attempt::failed;
    }
    // The display owns the descriptor from here on, also when it fails.
    m_display = wl_display_connect_to_fd(fd);
    if (m_display == nullptr) return Attempt::failed;
    m_registry = wl_display_get_registry(m_display);
    m_sync = wl_display_sync(m_display);
    if (m_registry == nullptr || m_sync == nullptr) {
        close();
        return Attempt::failed;
    }
    wl_registry_add_listener(m_registry, &WaylandListeners::REGISTRY, this);
    wl_callback_add_listener(m_sync, &WaylandListeners::SYNC, this);
    // Until the compositor has told every global of the first batch (its answer to the sync),
    // each wait is a poll beside the stop's descriptor.
    while (!m_synced) {
        if (!readAndDispatch()) {
            close();
            return stop.stopRequested() ? Attempt::stopped : Attempt::failed;
        }
        if (m_synced) break;
        pollfd fds[2] = {{wl_display_get_fd(m_display), POLLIN, 0}, {stop.wakeFd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            close();
            return Attempt::failed;
        }
        if (fds[1].revents != 0 || stop.stopRequested()) {
            close();
            return Attempt::stopped;
        }
    }
    if (m_manager == nullptr) {
        close();
        return Attempt::unsupported;
    }
    return Attempt::watching;
}

int WaylandSource::descriptor() const { return wl_display_get_fd(m_display); }

bool WaylandSource::readAndDispatch() {
    if (m_reading) {
        m_reading = false;
        pollfd in{wl_display_get_fd(m_display), POLLIN, 0};
        if (poll(&in, 1, 0) > 0 && in.revents != 0) {
            if (wl_display_read_events(m_display) < 0) return false;
            // A hang-up after the last bytes: those are dispatched, then the connection is over.
            if ((in.revents & (POLLHUP | POLLERR)) != 0 && (in.revents & POLLIN) == 0) {
                wl_display_dispatch_pending(m_display);
                return false;
            }
        } else {
            wl_display_cancel_read(m_display);
        }
    }
    while (wl_display_prepare_read(m_display) != 0) {
        if (wl_display_dispatch_pending(m_display) < 0) return false;
    }
    m_reading = true;
    // What the listeners asked for (binds, destroys) goes out now; a full socket keeps the rest
    // for the next flush, and the compositor's answer to what went out wakes the poll anyway.
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN) return false;
    return wl_display_get_error(m_display) == 0;
}

bool WaylandSource::dispatch(const std::function<void(ScreenSize)>& report) {
    const bool alive = readAndDispatch();
    // One size per dispatched batch, once every output has been described in full: outputs
    // changed together give intermediate states at each of their commits.
    if (m_changed && complete()) {
        m_changed = false;
        report(size());
    }
    if (alive) return true;
    close();
    return false;
}

void WaylandSource::close() {
    if (m_display == nullptr) return;
    if (m_reading) wl_display_cancel_read(m_display);
    m_reading = false;
    m_outputs.clear();
    if (m_manager != nullptr) zxdg_output_manager_v1_destroy(m_manager);
    if (m_sync != nullptr) wl_callback_destroy(m_sync);
    if (m_registry != nullptr) wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
    m_display = nullptr;
    m_registry = nullptr;
    m_sync = nullptr;
    m_manager = nullptr;
    m_manager_name = 0;
    m_manager_version = 0;
    m_synced = false;
    m_changed = false;
}

bool WaylandSource::pauseAfterRefusal(StopRequest& stop, int) {
    return waitForStop(stop, RECONNECT_PERIOD_MS, retryDescriptor());
}

void WaylandSource::addOutput(uint32_t name, uint32_t version) {
    auto output = std::make_unique<Output>();
    output->source = this;
    output->version = std::min(version, OUTPUT_VERSION);
    output->output = static_cast<wl_output*>(
        wl_registry_bind(m_registry, name, &wl_output_interface, output->version));
    if (output->output == nullptr) return;
    wl_output_add_listener(output->output, &WaylandListeners::OUTPUT, output.get());
    describeOutput(*output);
    m_outputs[name] = std::move(output);
    m_changed = true;
}

void WaylandSource::describeOutput(Output& output) {
    if (m_manager == nullptr || output.xdg != nullptr) return;
    output.xdg = zxdg_output_manager_v1_get_xdg_output(m_manager, output.output);
    if (output.xdg != nullptr) {
        zxdg_output_v1_add_listener(output.xdg, &WaylandListeners::XDG_OUTPUT, &output);
    }
}

bool WaylandSource::complete() const {
    if (!m_synced) return false;
    return std::all_of(m_outputs.begin(), m_outputs.end(),
                       [](const auto& entry) { return entry.second->complete; });
}

std::vector<WaylandOutput> WaylandSource::outputs() const {
    std::vector<WaylandOutput> all;
    for (const auto& [_, output] : m_outputs) {
        if (output->complete) all.push_back(output->committed);
    }
    return all;
}

ScreenSize WaylandSource::size() const {
    int64_t right = 0;
    int64_t bottom = 0;
    for (const auto& [_, output] : m_outputs) {
        if (!output->complete) continue;
        const WaylandOutput& o = output->committed;
        right = std::max(right, static_cast<int64_t>(o.x) + o.width);
        bottom = std::max(bottom, static_cast<int64_t>(o.y) + o.height);
    }
    return {clampToInt(right), clampToInt(bottom)};
}

}  // namespace norvek::events
