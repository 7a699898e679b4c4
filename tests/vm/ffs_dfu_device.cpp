// ffs_dfu_device FFS_DIR RECORD: a device in firmware-update mode made with FunctionFS: one
// interface of the DFU class (0xFE/1/2, no endpoint), whose control requests this program
// answers as a DFU 1.1 device does. FFS_DIR is the mounted functionfs instance; the descriptors
// are written to its ep0 and "ready" is printed, after which the gadget may be bound. Every
// request to the interface is appended to RECORD as one line "bmRequestType bRequest wValue
// wLength data" (hex, the data stage of host-to-device requests). DFU_GETSTATUS answers bStatus
// 0, bwPollTimeout 5, the state, iString 0; DFU_GETSTATE the state: dfuIDLE (2), dfuDNLOAD-IDLE
// (5) after a block, dfuMANIFEST-SYNC (6) after the download's end, dfuIDLE again after
// DFU_CLRSTATUS or DFU_ABORT, appDETACH (1) after DFU_DETACH. Any other device-to-host request is
// stalled; other host-to-device requests (SET_REPORT) are taken and recorded.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ffs_function.h"

namespace {

struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 header;
    uint32_t fs_count;
    uint32_t hs_count;
    usb_interface_descriptor fs;
    usb_interface_descriptor hs;
};

usb_interface_descriptor dfuInterface() {
    usb_interface_descriptor d{};
    d.bLength = USB_DT_INTERFACE_SIZE;
    d.bDescriptorType = USB_DT_INTERFACE;
    d.bNumEndpoints = 0;
    d.bInterfaceClass = 0xFE;
    d.bInterfaceSubClass = 1;
    d.bInterfaceProtocol = 2;
    d.iInterface = 1;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Descriptors descriptors{};
    descriptors.fs = descriptors.hs = dfuInterface();
    const int ep0 = startFunction(argv[1], descriptors, 1, "DFU");
    if (ep0 < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    FILE* record = std::fopen(argv[2], "a");
    if (!record) return 1;
    unsigned char state = 2;
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = read(ep0, events, sizeof events);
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
                    case 0: state = 1; break;
                    case 1: state = r.wLength > 0 ? 5 : 6; break;
                    case 4:
                    case 6: state = 2; break;
                    default: break;
                }
            }
        }
    }
}
