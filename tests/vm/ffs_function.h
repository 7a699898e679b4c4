// What the FunctionFS device programs of the guest share: writing a function's descriptors and
// its one string to ep0, and the hex text of the bytes they record.
#pragma once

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

// Writes the descriptors (a usb_functionfs_descs_head_v2 and what follows it, all filled in) and
// a string table with the one string `text` (string 1, language en-US) to ep0; false, with the
// reason on stderr, when FunctionFS refuses either.
template <typename Descriptors>
bool writeFunction(int ep0, const Descriptors& descriptors, const std::string& text) {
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
        return false;
    }
    return true;
}
