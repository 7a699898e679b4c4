// ffs_bench_tablet FFS_DIR BINTERVAL: the benchmark's pen tablet made with FunctionFS, which,
// unlike f_hid, serves as many functions as there are controllers. One HID interface (class 3,
// a HID descriptor, the pen report descriptor of tablets.sh: report ID 7, 8-byte reports) with
// one interrupt IN endpoint 0x81 of 8-byte packets and the given bInterval (1 to 16) at both
// speeds: at full speed that many frames (1 ms each), at high speed 2^(BINTERVAL-1) microframes
// of 125 us, so bInterval 1 asks to be polled 1,000 or 8,000 times a second. Which one the host
// sees is the gadget's connection speed (its max_speed). FFS_DIR is the mounted functionfs
// instance; the descriptors are written to its ep0 and "ready" is printed, after which the
// gadget may be bound. Reports go out through the endpoint's file, FFS_DIR/ep1, from
// hidg_writer. The report descriptor request and the host-to-device requests (SET_IDLE) are
// served, any other device-to-host request is stalled.
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ffs_function.h"

namespace {

// The pen descriptor of the f_hid tablets (tablets.sh).
const std::vector<unsigned char> REPORT_DESCRIPTOR = penReportDescriptor(32767, 32767);
constexpr uint16_t PACKET_SIZE = 8;

struct __attribute__((packed)) SpeedDescriptors {
    usb_interface_descriptor interface;
    HidDescriptor hid;
    usb_endpoint_descriptor_no_audio in;
};

using Descriptors = FunctionDescriptors<SpeedDescriptors>;

SpeedDescriptors tablet(uint8_t interval) {
    SpeedDescriptors d{};
    d.interface = hidInterface(1);
    d.hid.wReportLength = static_cast<uint16_t>(REPORT_DESCRIPTOR.size());
    d.in = endpoint(0x81, USB_ENDPOINT_XFER_INT, PACKET_SIZE, interval);
    return d;
}

void serve(int ep0, const usb_ctrlrequest& r) {
    if ((r.bRequestType & USB_DIR_IN) == 0) {
        std::vector<unsigned char> data(r.wLength);
        (void)read(ep0, data.data(), data.size());  // with no data, the status stage
        return;
    }
    if (r.bRequestType == 0x81 && r.bRequest == USB_REQ_GET_DESCRIPTOR && r.wValue == 0x2200) {
        (void)write(ep0, REPORT_DESCRIPTOR.data(),
                    std::min<size_t>(r.wLength, REPORT_DESCRIPTOR.size()));
        return;
    }
    unsigned char none = 0;
    (void)read(ep0, &none, 0);  // a read against the direction stalls
}

}  // namespace

int main(int argc, char** argv) {
    const long interval = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (interval < 1 || interval > 16) {
        std::fprintf(stderr, "usage: ffs_bench_tablet FFS_DIR BINTERVAL (1 to 16)\n");
        return 2;
    }
    Descriptors descriptors{};
    descriptors.fs = descriptors.hs = tablet(static_cast<uint8_t>(interval));
    const int ep0 = startFunction(argv[1], descriptors, 3, "bench");
    if (ep0 < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    serveEvents(ep0, [ep0](const usb_functionfs_event& event) {
        if (event.type == FUNCTIONFS_SETUP) serve(ep0, event.u.setup);
    });
    return 1;
}
