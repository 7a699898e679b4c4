// ffs_vendor_device FFS_DIR RECORD BEHAVIOUR_FILE: a pen tablet of a vendor that the library asks
// for its firmware version and extents at open, made with FunctionFS: one HID interface (class
// 3, a HID descriptor, the report descriptor below: X 0..4000, Y 0..3000) with an interrupt IN
// endpoint 0x81 and an interrupt OUT endpoint 0x01 of 64 bytes (and three unused bulk
// endpoints, see FILLER_ENDPOINTS), and the interface string
// "03.01". FFS_DIR is the mounted functionfs instance; the descriptors are written to its ep0
// and "ready" is printed, after which the gadget may be bound.
//
// Every control request to the interface is appended to RECORD as a line "bmRequestType bRequest
// wValue wLength" (hex) when it arrives, followed by a line of what became of it: "  = DATA" (a
// host-to-device request's data stage, taken), "  -> DATA" (a device-to-host request's answer,
// delivered), "  = stall" or "  -> stall", or "  = error TEXT" / "  -> error TEXT" when the
// host had given up on it. Every packet received on the OUT endpoint is recorded as "out DATA".
// The program serves ep0 at a real-time priority, so that it answers within the host's 5 ms.
//
// Feature report 2 is the device query: a SET_REPORT carries a command, the GET_REPORT after it
// is answered by the command. BEHAVIOUR_FILE, read each time the host configures the device,
// holds one line that says how:
//   answers VERSION X Y  commands taken; after 02 04 00 the answer is 02 and VERSION, after
//                        02 01 00 X, after 02 01 01 Y (16-bit hex numbers, least significant
//                        byte first on the wire); any other asked command is stalled
//   stall                every feature report request is stalled
//   late                 every feature report request is served 150 ms late (an answer is the
//                        one byte 02), long after the host's 5 ms time-out: to the host a device
//                        that never answers
//   empty                commands taken, every answer has no data
//   short                commands taken, every answer is the one byte 02
// The report descriptor, SET_IDLE and output reports (SET_REPORT of an Output report) are served
// whatever the behaviour; any other device-to-host request is stalled.
#include <fcntl.h>
#include <sched.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffs_function.h"

namespace {

const std::vector<unsigned char> REPORT_DESCRIPTOR = penReportDescriptor(4000, 3000);
constexpr uint16_t PACKET_SIZE = 64;
constexpr uint16_t FEATURE_REPORT_2 = 0x0302;
constexpr uint16_t OUTPUT_REPORT_0 = 0x0200;
constexpr auto LATE = std::chrono::milliseconds(150);

// The controller (dummy_udc) hands out its endpoints in a fixed order, and the first three it has
// for OUT transfers are 0x02, 0x07 and 0x0C: three bulk endpoints, which nothing uses, take them,
// so that the OUT endpoint that comes after them is 0x01, as the library expects.
constexpr uint8_t FILLER_ENDPOINTS[] = {0x02, 0x07, 0x0c};

struct __attribute__((packed)) SpeedDescriptors {
    usb_interface_descriptor interface;
    HidDescriptor hid;
    usb_endpoint_descriptor_no_audio in, fillers[3], out;
};

using Descriptors = FunctionDescriptors<SpeedDescriptors>;

// Full speed counts bInterval in frames (1 ms), high speed as 2^(n-1) microframes: 1 ms both.
SpeedDescriptors tablet(bool highSpeed) {
    SpeedDescriptors d{};
    d.interface = hidInterface(5);
    d.hid.wReportLength = static_cast<uint16_t>(REPORT_DESCRIPTOR.size());
    const uint8_t interval = highSpeed ? 4 : 1;
    d.in = endpoint(0x81, USB_ENDPOINT_XFER_INT, PACKET_SIZE, interval);
    for (int i = 0; i < 3; i++) {
        d.fillers[i] =
            endpoint(FILLER_ENDPOINTS[i], USB_ENDPOINT_XFER_BULK, highSpeed ? 512 : 64, 0);
    }
    d.out = endpoint(0x01, USB_ENDPOINT_XFER_INT, PACKET_SIZE, interval);
    return d;
}

struct Behaviour {
    std::string mode = "answers";
    uint16_t version = 0, x = 0, y = 0;
};

Behaviour readBehaviour(const char* path) {
    Behaviour b;
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return b;
    std::istringstream words(line);
    words >> b.mode >> std::hex >> b.version >> b.x >> b.y;
    return b;
}

class Record {
public:
    explicit Record(const char* path) : m_file(std::fopen(path, "a")) {}
    bool ok() const { return m_file != nullptr; }
    void line(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fprintf(m_file, "%s\n", text.c_str());
        std::fflush(m_file);
    }

private:
    std::mutex m_mutex;
    FILE* m_file;
};

// The OUT endpoint's packets, one read a packet (a read of one packet's size ends with it), for
// as long as the program runs: between a disconnect and the next configuration a read fails and
// is tried again.
void receiveOutput(const std::string& dir, Record& record) {
    int fd = -1;
    unsigned char packet[PACKET_SIZE];
    for (;;) {
        if (fd < 0) fd = open((dir + "/ep5").c_str(), O_RDWR);  // the fifth endpoint
        const ssize_t n = fd < 0 ? -1 : read(fd, packet, sizeof packet);
        if (n >= 0) {
            record.line("out " + hex(packet, static_cast<size_t>(n)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::string setupText(const usb_ctrlrequest& r) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x %02x %04x %04x", r.bRequestType, r.bRequest, r.wValue,
                  r.wLength);
    return text;
}

// A read or write against the request's direction stalls it.
void stall(int ep0, bool in) {
    unsigned char none = 0;
    if (in)
        (void)read(ep0, &none, 0);
    else
        (void)write(ep0, &none, 1);
}

// Serves one control request to the interface. Its setup is recorded as it arrives, what became
// of it when the device is done with it: the host may have given up on it by then (its time-out
// is 5 ms, and this controller moves a control transfer on only at its timer's ticks), and then
// the data stage fails once the host's next request comes.
void serve(int ep0, const usb_ctrlrequest& r, const Behaviour& b,
           std::vector<unsigned char>& command, Record& record) {
    const bool in = (r.bRequestType & USB_DIR_IN) != 0;
    const bool feature =
        r.wValue == FEATURE_REPORT_2 && (r.bRequestType == 0xA1 || r.bRequestType == 0x21);
    record.line(setupText(r));
    const std::string done = in ? "  -> " : "  = ";
    if (feature && b.mode == "stall") {
        stall(ep0, in);
        record.line(done + "stall");
        return;
    }
    if (feature && b.mode == "late") std::this_thread::sleep_for(LATE);
    if (!in) {
        std::vector<unsigned char> data(r.wLength);
        ssize_t n = 0;
        if (r.wLength > 0)
            n = read(ep0, data.data(), data.size());
        else
            (void)read(ep0, nullptr, 0);  // the status stage
        if (n < 0) {
            record.line(done + "error " + std::strerror(errno));
            return;
        }
        data.resize(static_cast<size_t>(n));
        record.line(done + hex(data.data(), data.size()));
        if (feature) command = data;
        return;
    }
    std::vector<unsigned char> answer;
    bool answered = false;
    if (r.bRequestType == 0x81 && r.bRequest == USB_REQ_GET_DESCRIPTOR && r.wValue == 0x2200) {
        answer = REPORT_DESCRIPTOR;
        answered = true;
    } else if (feature && b.mode == "empty") {
        answered = true;
    } else if (feature && (b.mode == "short" || b.mode == "late")) {
        answer = {0x02};
        answered = true;
    } else if (feature && b.mode == "answers" && command.size() == 3 && command[0] == 2) {
        const int which = command[1] << 8 | command[2];
        const uint16_t value = which == 0x0400 ? b.version : which == 0x0100 ? b.x : b.y;
        if (which == 0x0400 || which == 0x0100 || which == 0x0101) {
            answer = {0x02, static_cast<unsigned char>(value & 0xff),
                      static_cast<unsigned char>(value >> 8)};
            answered = true;
        }
    }
    if (answer.size() > r.wLength) answer.resize(r.wLength);
    if (!answered) {
        stall(ep0, true);
        record.line(done + "stall");
        return;
    }
    const ssize_t n = write(ep0, answer.data(), answer.size());
    record.line(done + (n < 0 ? std::string("error ") + std::strerror(errno)
                              : hex(answer.data(), answer.size())));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ffs_vendor_device FFS_DIR RECORD BEHAVIOUR_FILE\n");
        return 2;
    }
    const std::string dir = argv[1];
    Descriptors descriptors{};
    descriptors.fs = tablet(false);
    descriptors.hs = tablet(true);
    const int ep0 = startFunction(dir, descriptors, 7, "03.01");
    if (ep0 < 0) return 1;
    Record record(argv[2]);
    if (!record.ok()) return 1;
    std::thread(receiveOutput, dir, std::ref(record)).detach();
    std::printf("ready\n");
    std::fflush(stdout);

    const sched_param priority{50};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) std::perror("SCHED_FIFO");
    Behaviour behaviour = readBehaviour(argv[3]);
    std::vector<unsigned char> command;
    serveEvents(ep0, [&](const usb_functionfs_event& event) {
        if (event.type == FUNCTIONFS_ENABLE) {
            behaviour = readBehaviour(argv[3]);
            command.clear();
        } else if (event.type == FUNCTIONFS_SETUP) {
            serve(ep0, event.u.setup, behaviour, command, record);
        }
    });
    return 1;
}
