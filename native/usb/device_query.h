// How the answers of the device query are read: the answer's bytes 1 and 2 form an unsigned
// little-endian 16-bit number; byte 0 (the report ID) is not looked at.
#pragma once

#include <cstdio>
#include <string>

namespace norvek {

// The number an answer carries, or -1 when the request brought nothing (`received` <= 0).
// `answer` is the zero-filled work buffer, at least 3 bytes.
inline int queryAnswerValue(const char* answer, int received) {
    if (received <= 0) return -1;
    return static_cast<unsigned char>(answer[1]) + 256 * static_cast<unsigned char>(answer[2]);
}

// The firmware version text of an answer's number: major (high byte) and minor (low byte), at
// least two digits each ("01.05", "01.144").
inline std::string firmwareVersionText(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%2.2d.%2.2d", (value >> 8) & 0xFF, value & 0xFF);
    return text;
}

}  // namespace norvek
