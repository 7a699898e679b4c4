// Virtual USB devices on a umockdev testbed; see virtual_usb.h.
//
// How a transfer travels: libusb submits a URB (SUBMITURB), polls the device node and reaps
// (REAPURBNDELAY) until the URB comes back. Under umockdev the node is a socket, which is always
// writable, so libusb's poll returns at once and libusb reaps again and again. A URB is therefore
// "completed" by putting it on the device's list of reapable URBs, optionally with a time before
// which it may not be reaped (delayed completion). A held URB (no report pushed yet, or
// Reply::never) sits on a list of its own until a push, a discard or an unplug.
//
// So that a waiting libusb does not spin on the socket, a reap that finds nothing is parked for a
// short while instead of being answered EAGAIN at once: the bus's reaper thread answers it as
// soon as a URB of that client becomes reapable (a push, a due delayed completion, an unplug) or
// with EAGAIN when the park time is over. umockdev lets any thread complete an ioctl.
//
// Threads: the ioctl handler runs on umockdev's worker thread, the reaper on its own, tests push
// and read records from theirs. Everything a device knows is in one DeviceState guarded by its
// mutex. Lock order: a DeviceState's mutex, then the reaper's; the reaper never holds its own
// mutex while taking a device's. The signal closure owns a reference to the DeviceState, so a
// late ioctl after the bus is gone finds a valid (unplugged) state rather than freed memory.

#include "virtual_usb.h"

#include "usb_descriptors.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <umockdev.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvek::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long a reap that finds nothing waits before it is answered EAGAIN. Short, because while it
// waits the client's other ioctls on the same node (a submit from another thread) wait too.
constexpr std::chrono::milliseconds kReapPark{2};

// One URB as the device holds it: the resolved copies of the client's usbdevfs_urb and of its
// buffer (written back to the client when the URB is reaped), and the client that submitted it
// (a URB can only be reaped through the file descriptor it was submitted on).
class Urb {
public:
    Urb(UMockdevIoctlClient* client, UMockdevIoctlData* urb, UMockdevIoctlData* buffer)
        : client_(client), urb_(urb), buffer_(buffer) {
        g_object_ref(client_);
    }
    Urb(Urb&& o) noexcept : client_(o.client_), urb_(o.urb_), buffer_(o.buffer_) {
        ready_at = o.ready_at;
        o.client_ = nullptr; o.urb_ = nullptr; o.buffer_ = nullptr;
    }
    Urb& operator=(Urb&&) = delete;
    Urb(const Urb&) = delete;
    ~Urb() {
        if (buffer_) umockdev_ioctl_data_unref(buffer_);
        if (urb_) umockdev_ioctl_data_unref(urb_);
        if (client_) g_object_unref(client_);
    }

    usbdevfs_urb& u() const { return *reinterpret_cast<usbdevfs_urb*>(urb_->data); }
    UMockdevIoctlClient* client() const { return client_; }
    UMockdevIoctlData* data() const { return urb_; }
    bool is_in() const { return (u().endpoint & 0x80) != 0; }
    bool is_control() const { return u().type == USBDEVFS_URB_TYPE_CONTROL; }
    gulong client_addr() const { return urb_->client_addr; }
    uint8_t* buffer() const { return buffer_ ? buffer_->data : nullptr; }
    size_t buffer_length() const { return buffer_ ? static_cast<size_t>(buffer_->data_len) : 0; }

    // Marks the URB done with a negative errno status (or 0) and the data-stage length.
    void finish(int status, size_t actual) {
        u().status = status;
        u().actual_length = static_cast<int>(actual);
    }

    Clock::time_point ready_at{};

private:
    UMockdevIoctlClient* client_;
    UMockdevIoctlData* urb_;
    UMockdevIoctlData* buffer_;
};

int errno_of(Reply::Kind kind) {
    switch (kind) {
        case Reply::Kind::Stall: return -EPIPE;
        case Reply::Kind::NoDevice: return -ENODEV;
        case Reply::Kind::Overflow: return -EOVERFLOW;
        case Reply::Kind::TransferError: return -EPROTO;
        default: return 0;
    }
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// A reap ioctl waiting for something to reap.
struct ParkedReap {
    UMockdevIoctlClient* client;             // referenced
    UMockdevIoctlData* arg;                  // referenced
    Clock::time_point deadline;
};

// How many sockets of this process umockdev has bound for the device nodes under `root`: the
// listening socket of every node with a handler attached, and the server end of every connection
// it accepted there (a node opened under the preload). The testbed's fallback socket
// (ioctl/_default) is not one of them: umockdev keeps it for the rest of the process.
size_t ioctl_sockets_open(const std::string& root) {
    const std::string prefix = root + "/ioctl/dev/";
    std::set<std::string> bound;                 // "socket:[inode]", as /proc/self/fd names them
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);                   // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path &&
            path.compare(0, prefix.size(), prefix) == 0)
            bound.insert("socket:[" + inode + "]");
    }
    size_t open = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return 0;
    while (dirent* e = readdir(fds)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        open += bound.count(target);
    }
    closedir(fds);
    return open;
}

}  // namespace

class Reaper;

// Everything one device knows; shared between the VirtualDevice and the ioctl handler.
struct DeviceState {
    DeviceSpec spec;
    std::string syspath, devnode;
    UMockdevTestbed* testbed = nullptr;      // not owned; cleared when the bus goes away

    mutable std::mutex m;
    mutable std::condition_variable cv;
    bool plugged = true;
    bool claimed = false;
    bool driver_bound = false;
    std::optional<Bytes> pending_feature;    // data of the last SET_REPORT(Feature)
    std::deque<Reply> in_replies;            // pushed, not yet taken by an IN URB
    std::deque<Reply> out_replies;
    std::list<Urb> waiting_in;               // IN URBs waiting for a push
    std::list<Urb> held;                     // Reply::never, until discarded
    std::list<Urb> done;                     // completed, to be reaped (maybe not before ready_at)
    size_t in_submitted = 0;
    std::vector<ControlRequest> controls;
    std::vector<InterruptOut> outs;
    VirtualDevice::ControlHandler on_control;
    std::list<ParkedReap> parked;
    std::weak_ptr<Reaper> reaper;
    // Clients whose last reap found a URB. libusb reaps until EAGAIN after every completion; that
    // reap is answered at once rather than parked, or each transfer would pay the park time.
    std::vector<UMockdevIoctlClient*> just_reaped;
    std::vector<UMockdevIoctlClient*> clients;   // referenced; every client that sent an ioctl

    ~DeviceState() {
        for (auto& p : parked) {                 // only left if the reaper never ran
            umockdev_ioctl_client_complete(p.client, -1, EAGAIN);
            release(p);
        }
        for (auto* c : clients) g_object_unref(c);
    }

    void note_client_locked(UMockdevIoctlClient* c) {
        if (std::find(clients.begin(), clients.end(), c) != clients.end()) return;
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](UMockdevIoctlClient* k) {
                          if (umockdev_ioctl_client_get_connected(k)) return false;
                          g_object_unref(k);
                          return true;
                      }), clients.end());
        clients.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(c)));
    }

    bool has_open_clients_locked() const {
        for (auto* c : clients)
            if (umockdev_ioctl_client_get_connected(c)) return true;
        return false;
    }

    // --- helpers, all called with m held ---

    void complete_locked(Urb&& urb, std::chrono::milliseconds delay);   // wakes the reaper

    static void release(ParkedReap& p) {
        umockdev_ioctl_data_unref(p.arg);
        g_object_unref(p.client);
    }

    // Hands the client its first reapable URB; false if it has none.
    bool reap_locked(UMockdevIoctlClient* c, UMockdevIoctlData* arg, Clock::time_point now) {
        for (auto it = done.begin(); it != done.end(); ++it) {
            if (it->client() != c || it->ready_at > now) continue;
            UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            if (!ptr) {
                umockdev_ioctl_client_complete(c, -1, EFAULT);
                return true;
            }
            umockdev_ioctl_data_set_ptr(ptr, 0, it->data());
            umockdev_ioctl_data_unref(ptr);
            done.erase(it);
            cv.notify_all();
            if (std::find(just_reaped.begin(), just_reaped.end(), c) == just_reaped.end())
                just_reaped.push_back(c);
            umockdev_ioctl_client_complete(c, 0, 0);
            return true;
        }
        return false;
    }

    // Once the device is gone and nothing of a client is left, its reaps fail with ENODEV, so
    // that libusb stops polling a dead device.
    bool client_finished_locked(UMockdevIoctlClient* c) const {
        if (plugged) return false;
        for (auto* lst : {&waiting_in, &held, &done})
            for (const auto& u : *lst)
                if (u.client() == c) return false;
        return true;
    }

    // Answers the parked reaps that can be answered; returns when the next one falls due.
    // With `all`, answers every one of them (the reaper is stopping).
    Clock::time_point service_parked_locked(Clock::time_point now, bool all) {
        Clock::time_point next = Clock::time_point::max();
        for (auto it = parked.begin(); it != parked.end();) {
            bool answered = reap_locked(it->client, it->arg, now);
            if (!answered && client_finished_locked(it->client)) {
                umockdev_ioctl_client_complete(it->client, -1, ENODEV);
                answered = true;
            }
            if (!answered && (all || it->deadline <= now)) {
                umockdev_ioctl_client_complete(it->client, -1, EAGAIN);
                answered = true;
            }
            if (answered) {
                release(*it);
                it = parked.erase(it);
            } else {
                next = std::min(next, it->deadline);
                ++it;
            }
        }
        for (const auto& u : done)
            if (u.ready_at > now) next = std::min(next, u.ready_at);
        return next;
    }

    // Answers an interrupt/bulk IN URB with a pushed reply.
    void answer_in_locked(Urb&& urb, const Reply& r) {
        if (r.kind == Reply::Kind::Never) { held.push_back(std::move(urb)); return; }
        if (r.kind != Reply::Kind::Ok) {
            urb.finish(errno_of(r.kind), 0);
        } else {
            size_t cap = urb.buffer_length();
            size_t n = std::min(cap, r.data.size());
            if (n) std::memcpy(urb.buffer(), r.data.data(), n);
            urb.finish(r.data.size() > cap ? -EOVERFLOW : 0, n);
        }
        complete_locked(std::move(urb), r.delay);
    }

    // Fails every URB not yet reaped (unplug, bus teardown) as a host controller fails the
    // transactions of a device that has gone: with a transaction error (EPROTO). Only the
    // submissions after it meet the disconnected device (ENODEV).
    void fail_all_locked() {
        for (auto* l : {&waiting_in, &held}) {
            while (!l->empty()) {
                Urb u = std::move(l->front());
                l->pop_front();
                u.finish(-EPROTO, 0);
                complete_locked(std::move(u), {});
            }
        }
        auto now = Clock::now();
        for (auto& u : done) {
            if (u.ready_at > now) { u.finish(-EPROTO, 0); u.ready_at = now; }
        }
    }

    // Drops URBs whose client closed its file descriptor.
    void forget_closed_clients_locked() {
        for (auto* l : {&waiting_in, &held, &done})
            l->remove_if([](const Urb& u) { return !umockdev_ioctl_client_get_connected(u.client()); });
    }

    bool in_drained_locked() const {
        if (!in_replies.empty()) return false;
        for (const auto& u : done)
            if (!u.is_control() && u.is_in()) return false;
        return true;
    }
};


// The bus's reaper thread: answers parked reaps and makes delayed completions reapable on time.
class Reaper {
public:
    Reaper() : thread_([this] { run(); }) {}
    ~Reaper() { stop(); }

    void add(std::shared_ptr<DeviceState> d) {
        std::lock_guard<std::mutex> l(m_);
        devices_.push_back(std::move(d));
    }
    void kick() {
        std::lock_guard<std::mutex> l(m_);
        kicked_ = true;
        cv_.notify_one();
    }
    // Read with the device's mutex held, before parking a reap there.
    bool running() const { return running_.load(); }

    // Answers every parked reap and ends the thread. Reaps that come later are answered at once.
    void stop() {
        {
            std::lock_guard<std::mutex> l(m_);
            if (!thread_.joinable()) return;
            stopping_ = true;
            cv_.notify_one();
        }
        thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_);
        while (!stopping_) {
            kicked_ = false;
            auto devices = devices_;
            l.unlock();
            Clock::time_point next = Clock::time_point::max();
            const auto now = Clock::now();
            for (auto& d : devices) {
                std::lock_guard<std::mutex> dl(d->m);
                next = std::min(next, d->service_parked_locked(now, false));
            }
            l.lock();
            if (kicked_ || stopping_) continue;
            if (next == Clock::time_point::max())
                cv_.wait(l, [&] { return kicked_ || stopping_; });
            else
                cv_.wait_until(l, next, [&] { return kicked_ || stopping_; });
        }
        running_.store(false);
        auto devices = devices_;
        l.unlock();
        for (auto& d : devices) {
            std::lock_guard<std::mutex> dl(d->m);
            d->service_parked_locked(Clock::now(), true);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool kicked_ = false;
    bool stopping_ = false;
    std::atomic<bool> running_{true};
    std::vector<std::shared_ptr<DeviceState>> devices_;
    std::thread thread_;                     // last: starts once the rest is built
};

void DeviceState::complete_locked(Urb&& urb, std::chrono::milliseconds delay) {
    urb.ready_at = Clock::now() + delay;
    done.push_back(std::move(urb));
    cv.notify_all();
    if (!parked.empty() || delay.count() > 0) {
        if (auto r = reaper.lock()) r->kick();
    }
}

namespace {

Reply builtin_control(DeviceState& d, const ControlRequest& rq) {
    const DeviceSpec& s = d.spec;
    const uint8_t type = static_cast<uint8_t>(rq.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(rq.wValue & 0xff);
    switch ((rq.bmRequestType << 8) | rq.bRequest) {
        case 0x8006:                                        // GET_DESCRIPTOR, device
            if (type == 0x01) return Reply::ok(descriptors::device(s));
            if (type == 0x02) return Reply::ok(descriptors::configuration(s));
            if (type == 0x03) {
                if (auto str = descriptors::string(s, index)) return Reply::ok(*str);
            }
            return Reply::stall();
        case 0x8106:                                        // GET_DESCRIPTOR, interface
            if (!s.has_interface || rq.wIndex != 0) return Reply::stall();
            if (type == 0x21) return Reply::ok(descriptors::hid(s));
            if (type == 0x22 && !s.report_descriptor.empty()) return Reply::ok(s.report_descriptor);
            return Reply::stall();
        case 0x2109:                                        // SET_REPORT
            if (type == 0x03) d.pending_feature = rq.data;
            return Reply::ok();
        case 0x0009:                                        // SET_CONFIGURATION
        case 0x210a:                                        // SET_IDLE
        case 0x210b:                                        // SET_PROTOCOL
            return Reply::ok();
        case 0xa101:                                        // GET_REPORT
            if (type == 0x03 && d.pending_feature) {
                auto it = s.feature_answers.find(*d.pending_feature);
                d.pending_feature.reset();
                if (it != s.feature_answers.end()) return Reply::ok(it->second);
            }
            return Reply::stall();
        default:
            return Reply::stall();
    }
}

class UrbHandler {
public:
    explicit UrbHandler(std::shared_ptr<DeviceState> d) : d_(std::move(d)) {}

    gboolean handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        {
            std::lock_guard<std::mutex> l(d_->m);
            d_->note_client_locked(client);
        }
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
                if (!caps) return fail(client, EFAULT);
                *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_ZERO_PACKET |
                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                umockdev_ioctl_data_unref(caps);
                return ok(client);
            }
            case USBDEVFS_GETDRIVER: return getdriver(client, arg);
            case USBDEVFS_IOCTL: return nested_ioctl(client, arg);
            case USBDEVFS_DISCONNECT_CLAIM: return fail(client, ENOTTY);  // libusb falls back
            case USBDEVFS_CLAIMINTERFACE: return claim(client, true);
            case USBDEVFS_RELEASEINTERFACE: return claim(client, false);
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESET:
            case USBDEVFS_RESETEP:
                return plugged() ? ok(client) : fail(client, ENODEV);
            case USBDEVFS_SUBMITURB: return submit(client, arg);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: return reap(client, arg);
            case USBDEVFS_DISCARDURB: return discard(client, arg);
            default: return fail(client, ENOTTY);
        }
    }

private:
    static gboolean ok(UMockdevIoctlClient* c) { umockdev_ioctl_client_complete(c, 0, 0); return TRUE; }
    static gboolean fail(UMockdevIoctlClient* c, int e) { umockdev_ioctl_client_complete(c, -1, e); return TRUE; }
    bool plugged() { std::lock_guard<std::mutex> l(d_->m); return d_->plugged; }

    gboolean getdriver(UMockdevIoctlClient* c, UMockdevIoctlData* arg) {
        std::lock_guard<std::mutex> l(d_->m);
        if (!d_->plugged) return fail(c, ENODEV);
        if (!d_->driver_bound) return fail(c, ENODATA);
        UMockdevIoctlData* gd = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        if (!gd) return fail(c, EFAULT);
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(gd->data);
        std::snprintf(g->driver, sizeof g->driver, "usbhid");
        umockdev_ioctl_data_unref(gd);
        return ok(c);
    }

    gboolean nested_ioctl(UMockdevIoctlClient* c, UMockdevIoctlData* arg) {
        UMockdevIoctlData* io = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        if (!io) return fail(c, EFAULT);
        const int code = reinterpret_cast<usbdevfs_ioctl*>(io->data)->ioctl_code;
        umockdev_ioctl_data_unref(io);
        std::lock_guard<std::mutex> l(d_->m);
        if (!d_->plugged) return fail(c, ENODEV);
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            if (!d_->driver_bound) return fail(c, ENODATA);
            if (d_->spec.detach_fails) return fail(c, EPERM);
            d_->driver_bound = false;
            return ok(c);
        }
        if (code == static_cast<int>(USBDEVFS_CONNECT)) {
            d_->driver_bound = d_->spec.kernel_driver_active;
            return ok(c);
        }
        return fail(c, ENOTTY);
    }

    gboolean claim(UMockdevIoctlClient* c, bool claim) {
        std::lock_guard<std::mutex> l(d_->m);
        if (!d_->plugged) return fail(c, ENODEV);
        if (claim && (d_->spec.claim_fails || d_->driver_bound)) return fail(c, EBUSY);
        d_->claimed = claim;
        d_->cv.notify_all();
        return ok(c);
    }

    gboolean submit(UMockdevIoctlClient* c, UMockdevIoctlData* arg) {
        UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!ud) return fail(c, EFAULT);
        auto* u = reinterpret_cast<usbdevfs_urb*>(ud->data);
        UMockdevIoctlData* bd = nullptr;
        if (u->buffer_length > 0) {
            bd = umockdev_ioctl_data_resolve(ud, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                             static_cast<gsize>(u->buffer_length), nullptr);
            if (!bd) { umockdev_ioctl_data_unref(ud); return fail(c, EFAULT); }
        }
        Urb urb(c, ud, bd);
        if (urb.is_control() && urb.buffer_length() < 8) return fail(c, EINVAL);

        std::unique_lock<std::mutex> l(d_->m);
        d_->forget_closed_clients_locked();
        if (!d_->plugged) return fail(c, ENODEV);
        urb.u().status = 0;
        urb.u().actual_length = 0;

        if (urb.is_control()) {
            const uint8_t* b = urb.buffer();
            ControlRequest rq;
            rq.bmRequestType = b[0];
            rq.bRequest = b[1];
            rq.wValue = static_cast<uint16_t>(b[2] | (b[3] << 8));
            rq.wIndex = static_cast<uint16_t>(b[4] | (b[5] << 8));
            rq.wLength = static_cast<uint16_t>(b[6] | (b[7] << 8));
            const size_t stage = std::min<size_t>(rq.wLength, urb.buffer_length() - 8);
            if (!(rq.bmRequestType & 0x80)) rq.data.assign(b + 8, b + 8 + stage);
            d_->controls.push_back(rq);
            auto handler = d_->on_control;

            // The test's handler may call back into the device: run it unlocked.
            std::optional<Reply> answer;
            if (handler) { l.unlock(); answer = handler(rq); l.lock(); }
            Reply reply = answer ? std::move(*answer) : builtin_control(*d_, rq);
            if (!d_->plugged) reply = Reply::fail(Reply::Kind::NoDevice);

            if (reply.kind == Reply::Kind::Never) {
                d_->held.push_back(std::move(urb));
            } else if (reply.kind != Reply::Kind::Ok) {
                urb.finish(errno_of(reply.kind), 0);
                d_->complete_locked(std::move(urb), reply.delay);
            } else if (rq.bmRequestType & 0x80) {
                const size_t n = std::min(stage, reply.data.size());
                if (n) std::memcpy(urb.buffer() + 8, reply.data.data(), n);
                urb.finish(0, n);
                d_->complete_locked(std::move(urb), reply.delay);
            } else {
                urb.finish(0, std::min<size_t>(stage, reply.accepted.value_or(stage)));
                d_->complete_locked(std::move(urb), reply.delay);
            }
            return ok(c);
        }

        if (urb.is_in()) {
            ++d_->in_submitted;
            if (d_->in_replies.empty()) {
                d_->waiting_in.push_back(std::move(urb));
            } else {
                Reply r = std::move(d_->in_replies.front());
                d_->in_replies.pop_front();
                d_->answer_in_locked(std::move(urb), r);
            }
            return ok(c);
        }

        const size_t len = urb.buffer_length();
        d_->outs.push_back(InterruptOut{urb.u().endpoint, Bytes(urb.buffer(), urb.buffer() + len)});
        Reply r;
        if (!d_->out_replies.empty()) {
            r = std::move(d_->out_replies.front());
            d_->out_replies.pop_front();
        }
        if (r.kind == Reply::Kind::Never) {
            d_->held.push_back(std::move(urb));
        } else {
            urb.finish(errno_of(r.kind), r.kind == Reply::Kind::Ok ? std::min<size_t>(len, r.accepted.value_or(len)) : 0);
            d_->complete_locked(std::move(urb), r.delay);
        }
        return ok(c);
    }

    gboolean reap(UMockdevIoctlClient* c, UMockdevIoctlData* arg) {
        std::lock_guard<std::mutex> l(d_->m);
        const auto now = Clock::now();
        if (d_->reap_locked(c, arg, now)) return TRUE;
        if (d_->client_finished_locked(c)) return fail(c, ENODEV);
        auto jr = std::find(d_->just_reaped.begin(), d_->just_reaped.end(), c);
        if (jr != d_->just_reaped.end()) {
            d_->just_reaped.erase(jr);
            return fail(c, EAGAIN);
        }
        auto reaper = d_->reaper.lock();
        if (!reaper || !reaper->running()) return fail(c, EAGAIN);
        g_object_ref(c);
        d_->parked.push_back(ParkedReap{c, umockdev_ioctl_data_ref(arg), now + kReapPark});
        reaper->kick();
        return TRUE;
    }

    gboolean discard(UMockdevIoctlClient* c, UMockdevIoctlData* arg) {
        const gulong addr = *reinterpret_cast<gulong*>(arg->data);
        std::lock_guard<std::mutex> l(d_->m);
        for (auto* lst : {&d_->waiting_in, &d_->held}) {
            for (auto it = lst->begin(); it != lst->end(); ++it) {
                if (it->client() != c || it->client_addr() != addr) continue;
                Urb u = std::move(*it);
                lst->erase(it);
                u.finish(-ENOENT, 0);
                d_->complete_locked(std::move(u), {});
                return ok(c);
            }
        }
        // A delayed completion not yet due is still "in flight" and can be cancelled.
        const auto now = Clock::now();
        for (auto& u : d_->done) {
            if (u.client() == c && u.client_addr() == addr && u.ready_at > now) {
                u.finish(-ENOENT, 0);
                u.ready_at = now;
                return ok(c);
            }
        }
        return fail(c, EINVAL);                  // already completed: libusb reaps it normally
    }

    std::shared_ptr<DeviceState> d_;
};

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UrbHandler*>(self)->handle(client);
}

void free_handler(gpointer self, GClosure*) { delete static_cast<UrbHandler*>(self); }

}  // namespace

// ---------------------------------------------------------------------------------------------

class DeviceImpl final : public VirtualDevice {
public:
    explicit DeviceImpl(std::shared_ptr<DeviceState> s) : s_(std::move(s)) {}
    DeviceState& s() const { return *s_; }
    const std::shared_ptr<DeviceState>& shared() const { return s_; }
    UMockdevIoctlBase* handler = nullptr;

private:
    std::shared_ptr<DeviceState> s_;
};

namespace {
DeviceState& S(const VirtualDevice* d) { return static_cast<const DeviceImpl*>(d)->s(); }
}  // namespace

const DeviceSpec& VirtualDevice::spec() const { return S(this).spec; }
std::string VirtualDevice::syspath() const { return S(this).syspath; }
std::string VirtualDevice::devnode() const { return S(this).devnode; }

void VirtualDevice::push_report(Bytes report) { push_in_reply(Reply::ok(std::move(report))); }

void VirtualDevice::push_in_reply(Reply reply) {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    if (!d.plugged) return;
    if (d.waiting_in.empty()) {
        d.in_replies.push_back(std::move(reply));
        return;
    }
    Urb u = std::move(d.waiting_in.front());
    d.waiting_in.pop_front();
    d.answer_in_locked(std::move(u), reply);
}

size_t VirtualDevice::pending_in() const {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    return d.in_replies.size();
}

bool VirtualDevice::wait_in_drained(std::chrono::milliseconds timeout) const {
    DeviceState& d = S(this);
    std::unique_lock<std::mutex> l(d.m);
    return d.cv.wait_for(l, timeout, [&] { return d.in_drained_locked(); });
}

size_t VirtualDevice::in_urbs_submitted() const {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    return d.in_submitted;
}

void VirtualDevice::queue_out_reply(Reply reply) {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    d.out_replies.push_back(std::move(reply));
}

void VirtualDevice::on_control(ControlHandler handler) {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    d.on_control = std::move(handler);
}

void VirtualDevice::set_feature_answer(Bytes command, Bytes answer) {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    d.spec.feature_answers[std::move(command)] = std::move(answer);
}

std::vector<ControlRequest> VirtualDevice::control_requests() const {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    return d.controls;
}

std::vector<InterruptOut> VirtualDevice::interrupt_out() const {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    return d.outs;
}

void VirtualDevice::clear_records() {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    d.controls.clear();
    d.outs.clear();
}

bool VirtualDevice::claimed() const {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    return d.claimed;
}

bool VirtualDevice::wait_claimed(bool claimed, std::chrono::milliseconds timeout) const {
    DeviceState& d = S(this);
    std::unique_lock<std::mutex> l(d.m);
    return d.cv.wait_for(l, timeout, [&] { return d.claimed == claimed; });
}

bool VirtualDevice::plugged() const {
    DeviceState& d = S(this);
    std::lock_guard<std::mutex> l(d.m);
    return d.plugged;
}

void VirtualDevice::unplug() {
    DeviceState& d = S(this);
    UMockdevTestbed* tb;
    {
        std::lock_guard<std::mutex> l(d.m);
        if (!d.plugged) return;
        tb = d.testbed;
    }
    // The order matters: libusb's hot-plug monitor must hear "remove" before the sysfs entry
    // disappears, or it keeps listing the device.
    if (tb) umockdev_testbed_uevent(tb, d.syspath.c_str(), "remove");
    {
        std::lock_guard<std::mutex> l(d.m);
        d.plugged = false;
        d.claimed = false;
        d.in_replies.clear();
        d.fail_all_locked();
    }
    if (tb) umockdev_testbed_remove_device(tb, d.syspath.c_str());
}

// ---------------------------------------------------------------------------------------------

struct VirtualUsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::mutex m;
    std::vector<std::unique_ptr<DeviceImpl>> devices;
    std::shared_ptr<Reaper> reaper = std::make_shared<Reaper>();
};

VirtualUsbBus::VirtualUsbBus() : impl_(std::make_unique<Impl>()) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev-preload"))
        throw std::runtime_error("VirtualUsbBus needs LD_PRELOAD=libumockdev-preload.so.0");
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
}

VirtualUsbBus::~VirtualUsbBus() {
    std::vector<std::unique_ptr<DeviceImpl>> devices;
    {
        std::lock_guard<std::mutex> l(impl_->m);
        devices.swap(impl_->devices);
    }
    for (auto& dev : devices) dev->unplug();
    impl_->reaper->stop();
    for (auto& dev : devices) {
        std::lock_guard<std::mutex> l(dev->s().m);
        dev->s().testbed = nullptr;
        dev->s().waiting_in.clear();
        dev->s().held.clear();
        dev->s().done.clear();
    }
    // umockdev learns that a client closed its device node on its own thread, a moment later (on
    // a loaded machine, seconds later): wait up to ten seconds.
    bool still_open = true;
    for (int attempt = 0; attempt < 1000 && still_open; ++attempt) {
        still_open = false;
        for (auto& dev : devices) {
            std::lock_guard<std::mutex> l(dev->s().m);
            still_open = still_open || dev->s().has_open_clients_locked();
        }
        if (still_open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (still_open) {
        // Someone (libusb) still has a device node open. Its next ioctl goes to the testbed's
        // worker thread; with the testbed gone that ioctl would wait forever. Keep the testbed
        // and the handlers (which now answer ENODEV to everything) for the rest of the process.
        static std::mutex kept_mutex;
        static auto* kept = new std::vector<GObject*>();
        std::lock_guard<std::mutex> l(kept_mutex);
        for (auto& dev : devices)
            if (dev->handler != nullptr) kept->push_back(G_OBJECT(dev->handler));
        kept->push_back(G_OBJECT(impl_->testbed));
        return;
    }
    for (auto& dev : devices) {
        if (dev->handler == nullptr) continue;  // taken over by a later device
        umockdev_testbed_detach_ioctl(impl_->testbed, dev->s().devnode.c_str(), nullptr);
        g_object_unref(dev->handler);
    }
    // Detaching only asks umockdev's thread to close the node's listening socket; it does so when
    // it next runs, and never if the testbed is gone by then (on a loaded machine that thread may
    // not have run at all yet). So the testbed goes only once the sockets are closed, and a test
    // may count its descriptors right after the bus.
    size_t open = ioctl_sockets_open(impl_->root);
    for (int attempt = 0; attempt < 3000 && open > 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = ioctl_sockets_open(impl_->root);
    }
    if (open > 0)
        std::fprintf(stderr, "virtual_usb: umockdev still has %zu sockets of device nodes open 30 s after they were detached\n", open);
    g_object_unref(impl_->testbed);
}

namespace {

void add_to_testbed(UMockdevTestbed* testbed, const std::string& text) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        std::string msg = error ? error->message : "add_from_string failed";
        g_clear_error(&error);
        throw std::runtime_error(msg);
    }
}

// Interface 0 of a device in sysfs, with the driver bound to it and, for a HID driver, the HID
// device below it with its report descriptor, as the kernel shows them.
void add_kernel_view(UMockdevTestbed* testbed, const std::string& devpath, const DeviceSpec& spec) {
    if (!spec.strings_in_sysfs && spec.interface_driver.empty()) return;
    const std::string name = devpath.substr(devpath.rfind('/') + 1);
    const std::string interface =
        devpath + "/" + name + ":" + std::to_string(spec.active_configuration) + ".0";
    std::string text = "P: " + interface + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    text += "A: bInterfaceNumber=00\\n\n";
    if (spec.strings_in_sysfs && !spec.interface_string.empty()) {
        text += "A: interface=" + spec.interface_string + "\\n\n";
    }
    if (!spec.interface_driver.empty()) {
        text += "E: DRIVER=" + spec.interface_driver + "\n";
        text += "L: driver=../../../../../../bus/usb/drivers/" + spec.interface_driver + "\n";
    }
    add_to_testbed(testbed, text);
    if (spec.interface_driver != "usbhid" || spec.report_descriptor.empty()) return;
    const std::string hid =
        interface + format("/0003:%04X:%04X.0001", spec.vendor, spec.product);
    add_to_testbed(testbed, "P: " + hid + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n" +
                                "H: report_descriptor=" + descriptors::hex(spec.report_descriptor) +
                                "\n");
}

}  // namespace

VirtualDevice& VirtualUsbBus::add(const DeviceSpec& spec) {
    auto state = std::make_shared<DeviceState>();
    state->spec = spec;
    state->testbed = impl_->testbed;
    state->driver_bound = spec.kernel_driver_active;
    state->reaper = impl_->reaper;
    state->devnode = format("/dev/bus/usb/%03u/%03u", spec.bus, spec.address);
    // Port number = address keeps sysfs names unique per bus.
    const std::string devpath =
        "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(spec.bus) + "/" +
        std::to_string(spec.bus) + "-" + std::to_string(spec.address);
    state->syspath = "/sys" + devpath;

    auto dev = std::make_unique<DeviceImpl>(state);
    dev->handler = umockdev_ioctl_base_new();
    g_signal_connect_data(dev->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl),
                          new UrbHandler(state), free_handler, GConnectFlags(0));

    // A device plugged in where an unplugged one was (same bus and address) takes over its
    // device node, once nobody has the old one open any more.
    {
        std::lock_guard<std::mutex> l(impl_->m);
        for (auto& old : impl_->devices) {
            if (old->s().devnode != state->devnode || old->handler == nullptr || old->plugged()) continue;
            bool open;
            {
                std::lock_guard<std::mutex> ol(old->s().m);
                open = old->s().has_open_clients_locked();
            }
            if (open) throw std::runtime_error("the device node of an unplugged device is still open");
            umockdev_testbed_detach_ioctl(impl_->testbed, state->devnode.c_str(), nullptr);
            g_object_unref(old->handler);
            old->handler = nullptr;
        }
    }

    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, state->devnode.c_str(), dev->handler, &error)) {
        std::string msg = error ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        g_object_unref(dev->handler);
        throw std::runtime_error(msg);
    }

    std::string text;
    text += "P: " + devpath + "\n";
    text += format("N: bus/usb/%03u/%03u\n", spec.bus, spec.address);
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    text += format("E: BUSNUM=%03u\nE: DEVNUM=%03u\n", spec.bus, spec.address);
    text += "E: DEVNAME=" + state->devnode + "\n";
    text += format("E: PRODUCT=%x/%x/", spec.vendor, spec.product) +
            format("%x\n", spec.bcd_device);
    text += format("A: busnum=%u\\n\nA: devnum=%u\\n\n", spec.bus, spec.address);
    text += format("A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", spec.vendor, spec.product);
    text += format("A: speed=12\\n\nA: bConfigurationValue=%u\\n\nA: bNumConfigurations=1\\n\n",
                   spec.active_configuration);
    if (spec.strings_in_sysfs) {
        const struct {
            const char* name;
            const std::string& value;
        } attributes[] = {{"manufacturer", spec.manufacturer},
                          {"product", spec.product_name},
                          {"serial", spec.serial}};
        for (const auto& a : attributes) {
            if (!a.value.empty()) text += format("A: %s=", a.name) + a.value + "\\n\n";
        }
    }
    if (!spec.descriptors_unreadable) {
        Bytes all = descriptors::device(spec);
        Bytes cfg = descriptors::configuration(spec);
        all.insert(all.end(), cfg.begin(), cfg.end());
        text += "H: descriptors=" + descriptors::hex(all) + "\n";
    }
    try {
        add_to_testbed(impl_->testbed, text);
        add_kernel_view(impl_->testbed, devpath, spec);
    } catch (...) {
        umockdev_testbed_detach_ioctl(impl_->testbed, state->devnode.c_str(), nullptr);
        g_object_unref(dev->handler);
        throw;
    }

    impl_->reaper->add(state);
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->devices.push_back(std::move(dev));
    return *impl_->devices.back();
}

std::string VirtualUsbBus::root_dir() const { return impl_->root; }

std::string VirtualUsbBus::udev_db_dir() {
    std::string dir = impl_->root + "/dev/.udev/db";
    g_mkdir_with_parents(dir.c_str(), 0755);
    return dir;
}

void VirtualUsbBus::touch_udev_entry(const std::string& name) {
    std::string path = udev_db_dir() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

void VirtualUsbBus::remove_udev_entry(const std::string& name) {
    std::string path = udev_db_dir() + "/" + name;
    ::unlink(path.c_str());
}

std::string device_key(const DeviceSpec& spec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%03u/%03u-%04x-%04x-%02x-%02x", spec.bus, spec.address,
                  static_cast<unsigned>(static_cast<int>(static_cast<int16_t>(spec.vendor))),
                  static_cast<unsigned>(static_cast<int>(static_cast<int16_t>(spec.product))),
                  spec.device_class, spec.device_subclass);
    return buf;
}

}  // namespace norvek::testing
