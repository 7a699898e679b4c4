#include "outside_text.h"

namespace norvek::check {
namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), 0 when the byte there starts
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t sequenceLength(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    size_t length = 0;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (!inRange(byte(1), low, high)) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!inRange(byte(i), 0x80, 0xBF)) return 0;
    }
    return length;
}

bool isControl(const std::string& text, size_t at, size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead < 0x20 || lead == 0x7F;
    return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

void appendEscaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

std::string escaped(const std::string& text, bool controls) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length == 0 || text[at] == '\\' || (controls && isControl(text, at, length))) {
            const size_t count = length == 0 ? 1 : length;
            for (size_t i = 0; i < count; ++i) {
                appendEscaped(out, static_cast<unsigned char>(text[at + i]));
            }
            at += count;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace

std::string escapedUtf8(const std::string& text) { return escaped(text, false); }

std::string escapedForText(const std::string& text) { return escaped(text, true); }

}  // namespace norvek::check
