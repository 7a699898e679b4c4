// What the FunctionFS device programs of the guest share: starting a function with its
// descriptors and its one string, the descriptors of a HID interface's parts, and the hex text
// of the bytes they record.
#pragma once

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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
