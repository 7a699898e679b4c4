// bare_loop COUNT BUS/ADDRESS...: the bare libusb loop the library's reading is measured against.
// For each device (bus and address in decimal) one thread takes interface 0 from its kernel
// driver and reads interrupt IN endpoint 0x81 with synchronous transfers of the endpoint's packet
// size, as the library's reader does, until COUNT reports (transfers of at least 5 bytes) came.
// Report n carries n in bytes 1 to 4 (hidg_writer); the CLOCK_MONOTONIC time of its arrival is
// written to /tmp/recv-I (I: the device's place in the arguments, from 0) as 64-bit numbers.
// Prints "ready" once every device is claimed.
#include <libusb.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

libusb_device_handle* openAt(int bus, int address) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n; i++)
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
            if (libusb_open(list[i], &handle) != 0) handle = nullptr;
    libusb_free_device_list(list, 1);
    return handle;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || libusb_init(nullptr) != 0) return 2;
    const unsigned long count = std::strtoul(argv[1], nullptr, 10);
    std::vector<libusb_device_handle*> handles;
    for (int i = 2; i < argc; i++) {
        int bus = 0, address = 0;
        if (std::sscanf(argv[i], "%d/%d", &bus, &address) != 2) return 2;
        libusb_device_handle* h = openAt(bus, address);
        if (!h || libusb_set_auto_detach_kernel_driver(h, 1) < 0 || libusb_claim_interface(h, 0)) {
            std::fprintf(stderr, "cannot open and claim %s\n", argv[i]);
            return 1;
        }
        handles.push_back(h);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> readers;
    for (size_t d = 0; d < handles.size(); d++) {
        readers.emplace_back([&, d] {
            const int packet = libusb_get_max_packet_size(libusb_get_device(handles[d]), 0x81);
            std::vector<unsigned char> buffer(packet > 0 ? packet : 64);
            std::vector<int64_t> arrival(count, 0);
            unsigned long got = 0;
            while (got < count) {
                int done = 0;
                const int rc = libusb_interrupt_transfer(handles[d], 0x81, buffer.data(),
                                                         static_cast<int>(buffer.size()), &done, 0);
                if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) break;
                if (done < 5) continue;
                const uint32_t n = buffer[1] | buffer[2] << 8 | buffer[3] << 16 |
                                   static_cast<uint32_t>(buffer[4]) << 24;
                if (n < count) arrival[n] = now();
                got++;
            }
            const std::string path = "/tmp/recv-" + std::to_string(d);
            FILE* out = std::fopen(path.c_str(), "wb");
            if (out) {
                std::fwrite(arrival.data(), sizeof(int64_t), arrival.size(), out);
                std::fclose(out);
            }
        });
    }
    for (auto& t : readers) t.join();
    for (auto* h : handles) {
        libusb_release_interface(h, 0);
        libusb_close(h);
    }
    libusb_exit(nullptr);
    return 0;
}
