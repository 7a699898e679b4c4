// Fuzz target: the device query's answer handling (usb/device_query.h).
//
// The input gives a received count and the bytes a device would have answered with. They are
// placed, as the query does it, in a zero-filled 256-byte work buffer; the number read from it
// and the firmware version text made of it are checked against the answer's bytes. The text is
// also made from arbitrary ints, as firmwareVersionText accepts any.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usb/device_query.h"

namespace {

constexpr size_t WORK_BUFFER_SIZE = 256;

[[noreturn]] void fail(const char* what, int value, const std::string& text = {}) {
    std::fprintf(stderr, "device query: %s (value %d, text \"%s\")\n", what, value, text.c_str());
    std::abort();
}

// "MM.mm": at least two decimal digits each side of one point, nothing else, and the two
// numbers are the high and the low byte of the value.
void checkVersionText(int value) {
    const std::string text = norvek::firmwareVersionText(value);
    const size_t point = text.find('.');
    if (text.size() < 5 || text.size() > 7) fail("version text has a bad length", value, text);
    if (point == std::string::npos || point < 2 || point > 3 || text.size() - point - 1 < 2 ||
        text.size() - point - 1 > 3)
        fail("version text is not MM.mm", value, text);
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != point && !std::isdigit(static_cast<unsigned char>(text[i])))
            fail("version text holds a non-digit", value, text);
    }
    const int major = std::atoi(text.substr(0, point).c_str());
    const int minor = std::atoi(text.substr(point + 1).c_str());
    if (major != ((value >> 8) & 0xFF) || minor != (value & 0xFF))
        fail("version text does not give the value's bytes", value, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int received = input.ConsumeIntegral<int>();
    const int anyValue = input.ConsumeIntegral<int>();
    const std::string answer = input.ConsumeRemainingBytesAsString();

    // The work buffer on the heap and exactly 256 bytes long, so that a read past it is caught.
    char* work = new char[WORK_BUFFER_SIZE];
    std::memset(work, 0, WORK_BUFFER_SIZE);
    std::memcpy(work, answer.data(), std::min(answer.size(), WORK_BUFFER_SIZE));

    const int value = norvek::queryAnswerValue(work, received);
    if (received <= 0) {
        if (value != -1) fail("an unanswered ask gave a value", value);
    } else {
        const int expected = static_cast<unsigned char>(work[1]) | static_cast<unsigned char>(work[2]) << 8;
        if (value != expected) fail("the value is not bytes 1 and 2, little-endian", value);
        if (value < 0 || value > 0xFFFF) fail("the value is not 16-bit unsigned", value);
        checkVersionText(value);
    }
    delete[] work;

    checkVersionText(anyValue);
    return 0;
}
