// What the FunctionFS device programs of the guest share: starting a function with its
// descriptors and its one string, the descriptors of a HID interface's parts and the pen tablets'
// report descriptor, serving ep0's events, and the hex text of the bytes they record.
#pragma once

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

inline std::string hex(const unsigned char* data, size_t length) {
    std::string out;
    char byte[3];
    for (size_t i = 0; i < length; i++) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

// What a function writes to ep0 first: the header and the counts (filled in by startFunction),
// then the descriptors of full speed and those of high speed, a `Speed` each.
template <typename Speed>
struct __attribute__((packed)) FunctionDescriptors {
    usb_functionfs_descs_head_v2 header;
    uint32_t fs_count;
    uint32_t hs_count;
    Speed fs, hs;
};

// Interface 0 of the HID class with `endpoints` endpoints, named by the function's string.
inline usb_interface_descriptor hidInterface(uint8_t endpoints) {
    usb_interface_descriptor d{};
    d.bLength = USB_DT_INTERFACE_SIZE;
    d.bDescriptorType = USB_DT_INTERFACE;
    d.bNumEndpoints = endpoints;
    d.bInterfaceClass = 3;
    d.iInterface = 1;
    return d;
}

// The report descriptor of the guest's FunctionFS pen tablets: report ID 7, three buttons, X
// 0..maxX and Y 0..maxY (16 bits each), pressure 0..8191 (a logical maximum only); 8-byte reports.
inline std::vector<unsigned char> penReportDescriptor(uint16_t maxX, uint16_t maxY) {
    std::vector<unsigned char> d = {0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x07, 0x09, 0x20,
                                    0xa1, 0x00, 0x09, 0x42, 0x09, 0x44, 0x09, 0x45, 0x15, 0x00,
                                    0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05,
                                    0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26};
    const auto add = [&d](std::initializer_list<unsigned char> bytes) { d.insert(d.end(), bytes); };
    add({static_cast<unsigned char>(maxX), static_cast<unsigned char>(maxX >> 8)});
    add({0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0x09, 0x31, 0x26});
    add({static_cast<unsigned char>(maxY), static_cast<unsigned char>(maxY >> 8)});
    add({0x81, 0x02, 0x05, 0x0d, 0x09, 0x30, 0x26, 0xff, 0x1f, 0x81, 0x02, 0xc0, 0xc0});
    return d;
}

// The HID descriptor of an interface with one report descriptor (of wReportLength bytes).
struct __attribute__((packed)) HidDescriptor {
    uint8_t bLength = 9, bDescriptorType = 0x21;
    uint16_t bcdHID = 0x0111;
    uint8_t bCountryCode = 0, bNumDescriptors = 1, bReportType = 0x22;
    uint16_t wReportLength = 0;
};

inline usb_endpoint_descriptor_no_audio endpoint(uint8_t address, uint8_t type, uint16_t size,
                                                 uint8_t interval) {
    usb_endpoint_descriptor_no_audio e{};
    e.bLength = USB_DT_ENDPOINT_SIZE;
    e.bDescriptorType = USB_DT_ENDPOINT;
    e.bEndpointAddress = address;
    e.bmAttributes = type;
    e.wMaxPacketSize = size;
    e.bInterval = interval;
    return e;
}

// Reads ep0's next events into `events` (at most `count`), as read() does, but waits for them in
// poll() first. A read of ep0 that has to wait for events waits holding the function's mutex, and
// some kernels (seen with Debian 12's 6.1.0-50) take that mutex when the gadget is unbound, after queueing
// the unbind event: a device that is back in read() by then never lets the unbind finish (the
// write to the gadget's UDC hangs in functionfs_unbind). poll() waits without the mutex, and the
// read that follows it finds its events there.
inline ssize_t readEvents(int ep0, usb_functionfs_event* events, size_t count) {
    pollfd ready{ep0, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    return read(ep0, events, count * sizeof events[0]);
}

// Reads ep0's events and hands each to `handle`, until ep0 fails: a read that the host's giving up
// on a request (EIDRM) or a signal (EINTR) broke off is tried again.
template <typename Handler>
void serveEvents(int ep0, Handler handle) {
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = readEvents(ep0, events, std::size(events));
        if (n < 0) {
            if (errno == EIDRM || errno == EINTR) continue;
            return;
        }
        for (size_t e = 0; e < static_cast<size_t>(n) / sizeof events[0]; e++) handle(events[e]);
    }
}

// Opens the function's ep0 in the mounted FunctionFS instance `dir` and writes to it the
// descriptors (a usb_functionfs_descs_head_v2, the counts of full-speed and high-speed
// descriptors, then those descriptors; the header and counts are filled in here, with `count`
// descriptors for each speed) and a string table with the one string `text` (string 1,
// language en-US). Returns ep0, or -1 with the reason on stderr.
template <typename Descriptors>
int startFunction(const std::string& dir, Descriptors descriptors, uint32_t count,
                  const std::string& text) {
    const std::string path = dir + "/ep0";
    const int ep0 = open(path.c_str(), O_RDWR);
    if (ep0 < 0) {
        std::perror(path.c_str());
        return -1;
    }
    descriptors.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    descriptors.header.length = sizeof descriptors;
    descriptors.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
    descriptors.fs_count = descriptors.hs_count = count;
    usb_functionfs_strings_head head{};
    const uint16_t language = 0x0409;
    std::vector<unsigned char> strings(sizeof head + sizeof language + text.size() + 1);
    head.magic = FUNCTIONFS_STRINGS_MAGIC;
    head.length = static_cast<uint32_t>(strings.size());
    head.str_count = 1;
    head.lang_count = 1;
    std::memcpy(strings.data(), &head, sizeof head);
    std::memcpy(strings.data() + sizeof head, &language, sizeof language);
    std::memcpy(strings.data() + sizeof head + sizeof language, text.c_str(), text.size() + 1);
    if (write(ep0, &descriptors, sizeof descriptors) != static_cast<ssize_t>(sizeof descriptors) ||
        write(ep0, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
        std::perror("descriptors");
        close(ep0);
        return -1;
    }
    return ep0;
}
