// ffs_dfu_device FFS_DIR RECORD [--detach COMMAND]: a device in firmware-update mode made with
// FunctionFS: one interface of the DFU class (0xFE/1/2, no endpoint), whose control requests
// this program answers as a DFU 1.1 device does. FFS_DIR is the mounted functionfs instance; the
// descriptors are written to its ep0 and "ready" is printed, after which the gadget may be bound.
// Every request to the interface is appended to RECORD as one line "bmRequestType bRequest wValue
// wLength data" (hex, the data stage of host-to-device requests). DFU_GETSTATUS answers bStatus
// 0, bwPollTimeout 5, the state, iString 0; DFU_GETSTATE the state: dfuIDLE (2), dfuDNLOAD-IDLE
// (5) after a block, dfuMANIFEST-SYNC (6) after the download's end, dfuIDLE again after
// DFU_CLRSTATUS or DFU_ABORT, appDETACH (1) after DFU_DETACH. Any other device-to-host request is
// stalled; other host-to-device requests (SET_REPORT) are taken and recorded.
//
// With --detach it is instead a pen tablet in its normal mode, as the family's tablets are before
// a firmware update: interface 0 of the HID class (without a HID descriptor, so that no kernel
// driver takes it) with an interrupt IN endpoint 0x81 of 64 bytes, on which it sends nothing. It
// answers the same requests from appIDLE (0), and once it has answered a DFU_DETACH (its status
// stage done) it runs COMMAND with /bin/sh, which takes the tablet off the bus and brings it back
// in firmware-update mode (gadget_reenumerate in tests/vm/guest/gadget.sh).
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ffs_function.h"

namespace {

struct __attribute__((packed)) TabletSpeed {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in;
};

// Interface 0 of the DFU class (application-specific 0xFE, subclass 1, protocol 2: DFU mode),
// with no endpoint.
usb_interface_descriptor dfuInterface() {
    usb_interface_descriptor d = hidInterface(0);
    d.bInterfaceClass = 0xFE;
    d.bInterfaceSubClass = 1;
    d.bInterfaceProtocol = 2;
    return d;
}

// Full speed counts bInterval in frames (1 ms), high speed as 2^(n-1) microframes: 1 ms both.
TabletSpeed tablet(bool highSpeed) {
    TabletSpeed d{};
    d.interface = hidInterface(1);
    d.in = endpoint(0x81, USB_ENDPOINT_XFER_INT, 64, highSpeed ? 4 : 1);
    return d;
}

int startDfu(const std::string& dir) {
    FunctionDescriptors<usb_interface_descriptor> descriptors{};
    descriptors.fs = descriptors.hs = dfuInterface();
    return startFunction(dir, descriptors, 1, "DFU");
}

int startTablet(const std::string& dir) {
    FunctionDescriptors<TabletSpeed> descriptors{};
    descriptors.fs = tablet(false);
    descriptors.hs = tablet(true);
    return startFunction(dir, descriptors, 2, "01.00");
}

// Runs the command in the background at normal priority; the child is reaped by the kernel
// (SIGCHLD ignored).
void runDetached(const char* command) {
    if (fork() == 0) {
        const sched_param normal{0};
        (void)sched_setscheduler(0, SCHED_OTHER, &normal);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool runtime = argc == 5 && std::strcmp(argv[3], "--detach") == 0;
    if (argc != 3 && !runtime) {
        std::fprintf(stderr, "usage: ffs_dfu_device FFS_DIR RECORD [--detach COMMAND]\n");
        return 2;
    }
    const int ep0 = runtime ? startTablet(argv[1]) : startDfu(argv[1]);
    if (ep0 < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    signal(SIGCHLD, SIG_IGN);
    // Served at a real-time priority, so that a loaded machine does not make the host's 200 ms
    // time-out run out before the answer.
    const sched_param priority{50};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) std::perror("SCHED_FIFO");

    FILE* record = std::fopen(argv[2], "a");
    if (!record) return 1;
    unsigned char state = runtime ? 0 : 2;
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = readEvents(ep0, events, std::size(events));
        if (n < 0) return 1;
        for (size_t e = 0; e < static_cast<size_t>(n) / sizeof events[0]; e++) {
            if (events[e].type != FUNCTIONFS_SETUP) continue;
            const usb_ctrlrequest& r = events[e].u.setup;
            const bool in = (r.bRequestType & USB_DIR_IN) != 0;
            std::vector<unsigned char> data(r.wLength);
            if (!in && r.wLength > 0) {
                if (read(ep0, data.data(), data.size()) < 0) continue;
            }
            std::fprintf(record, "%02x %02x %04x %04x %s\n", r.bRequestType, r.bRequest, r.wValue,
                         r.wLength, in ? "" : hex(data.data(), data.size()).c_str());
            std::fflush(record);
            if (in) {
                if (r.bRequestType == 0xA1 && r.bRequest == 3) {
                    const unsigned char status[6] = {0, 5, 0, 0, state, 0};
                    (void)write(ep0, status, r.wLength < 6 ? r.wLength : 6);
                } else if (r.bRequestType == 0xA1 && r.bRequest == 5) {
                    (void)write(ep0, &state, 1);
                } else {
                    (void)read(ep0, nullptr, 0);  // a read against the direction stalls
                }
                continue;
            }
            if (r.wLength == 0) (void)read(ep0, nullptr, 0);  // the status stage
            if (r.bRequestType == 0x21) {
                switch (r.bRequest) {
                    case 0:
                        state = 1;
                        if (runtime) runDetached(argv[4]);
                        break;
                    case 1: state = r.wLength > 0 ? 5 : 6; break;
                    case 4:
                    case 6: state = runtime ? 0 : 2; break;
                    default: break;
                }
            }
        }
    }
}
