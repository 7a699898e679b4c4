// unplug_probe PATH VID PID: opens the first device with these IDs through libusb, takes interface
// 0 from its kernel driver and keeps one kind of transfer going (PATH "in": interrupt IN reads,
// "out": interrupt OUT writes, "control": GET_DESCRIPTOR requests) until one fails with anything
// but a timeout, while the device is unplugged from outside. It prints "ready" once the transfers
// run, then "PATH first=E1 next=E2 later=E3": the error of the transfer under way at the unplug,
// of the call right after it, and of one made 2 s later, when the kernel has removed the device.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int interruptEndpoint(libusb_device* device, bool in) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return -1;
    int address = -1;
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; i++) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        if ((ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_INTERRUPT &&
            ((ep.bEndpointAddress & 0x80) != 0) == in)
            address = ep.bEndpointAddress;
    }
    libusb_free_config_descriptor(config);
    return address;
}

// One transfer of the path: 0, or the libusb error.
int transfer(libusb_device_handle* handle, const std::string& path, int endpoint) {
    unsigned char buffer[64] = {2};
    if (path == "control") {
        int n = libusb_control_transfer(handle, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0100, 0,
                                        buffer, 18, 1000);
        return n < 0 ? n : 0;
    }
    int done = 0;
    return libusb_interrupt_transfer(handle, static_cast<unsigned char>(endpoint), buffer,
                                     path == "in" ? 64 : 8, &done, 1000);
}

const char* name(int rc) { return rc == 0 ? "ok" : libusb_error_name(rc); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string path = argv[1];
    const auto vid = static_cast<uint16_t>(std::strtol(argv[2], nullptr, 16));
    const auto pid = static_cast<uint16_t>(std::strtol(argv[3], nullptr, 16));
    if (libusb_init(nullptr) != 0) return 1;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, vid, pid);
    if (!handle) {
        std::fprintf(stderr, "no device %04x:%04x\n", vid, pid);
        return 1;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    int rc = libusb_claim_interface(handle, 0);
    if (rc != 0) {
        std::fprintf(stderr, "claim: %s\n", libusb_error_name(rc));
        return 1;
    }
    const int endpoint =
        path == "control" ? 0 : interruptEndpoint(libusb_get_device(handle), path == "in");
    if (endpoint < 0) {
        std::fprintf(stderr, "no interrupt endpoint for %s\n", path.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    do rc = transfer(handle, path, endpoint);
    while (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT);
    const int next = transfer(handle, path, endpoint);
    sleep(2);
    const int later = transfer(handle, path, endpoint);
    std::printf("%s first=%s next=%s later=%s\n", path.c_str(), name(rc), name(next), name(later));
    libusb_close(handle);
    libusb_exit(nullptr);
    return 0;
}
