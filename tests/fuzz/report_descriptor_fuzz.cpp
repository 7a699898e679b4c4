// Fuzz target: the report descriptor scan, norvek::scanReportDescriptor (usb/report_descriptor.h),
// which USBDevice::parse_Report_Data runs.
//
// The input is the descriptor. Besides running it under the sanitizers, each input is scanned
// by a small model of the rules here and the extents must agree with it; a second scan of the
// same bytes from the first one's extents must change nothing (the largest X and Y are set only
// while they are 0, the other values are "last one wins").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

#include "usb/report_descriptor.h"

namespace {

using Extents = norvek::ReportExtents;

// Values above the largest int are held as the largest int.
int held(uint32_t value) {
    return value > static_cast<uint32_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(value);
}

// The scan as the rules state it, written out step by step.
Extents model(const uint8_t* bytes, size_t length) {
    Extents e;
    uint32_t page = 0xFFFF, usage = 0xFFFF;
    size_t at = 0;
    while (at < length) {
        const uint8_t prefix = bytes[at++];
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            const uint32_t b = at + i < length ? bytes[at + i] : 0;
            value |= b << (8 * i);
        }
        at += size;
        const uint8_t tag = prefix & 0xFC;
        if (tag == 0x04) {
            page = value;
        } else if (tag == 0x08) {
            usage = value;
        } else if (tag == 0x54) {
            if (value == 13) { usage = 0x30; page = 1; }
        } else if (tag == 0x24 || tag == 0x34 || tag == 0x44) {
            if (page == 1 && usage == 0x30) {
                if (tag == 0x34) e.physicalMinX = held(value);
                else if (e.maxX == 0) e.maxX = held(value);
            } else if (page == 1 && usage == 0x31) {
                if (tag == 0x34) e.physicalMinY = held(value);
                else if (e.maxY == 0) e.maxY = held(value);
            } else if (page == 0x0D && usage == 0x30 && tag == 0x44) {
                e.maxPressure = held(value);
            }
        }
    }
    return e;
}

bool operator==(const Extents& a, const Extents& b) {
    return a.maxX == b.maxX && a.maxY == b.maxY && a.physicalMinX == b.physicalMinX &&
           a.physicalMinY == b.physicalMinY && a.maxPressure == b.maxPressure;
}

[[noreturn]] void fail(const char* what, const Extents& got, const Extents& want) {
    std::fprintf(stderr,
                 "report descriptor scan: %s\n  got  maxX %d maxY %d minX %d minY %d pressure %d\n"
                 "  want maxX %d maxY %d minX %d minY %d pressure %d\n",
                 what, got.maxX, got.maxY, got.physicalMinX, got.physicalMinY, got.maxPressure,
                 want.maxX, want.maxY, want.physicalMinX, want.physicalMinY, want.maxPressure);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized heap copy, so that AddressSanitizer sees any read past the end.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);
    const int length = static_cast<int>(size);

    const Extents first = norvek::scanReportDescriptor(bytes.get(), length);
    const Extents expected = model(data, size);
    if (!(first == expected)) fail("extents differ from the rules", first, expected);

    const Extents again = norvek::scanReportDescriptor(bytes.get(), length, first);
    if (!(again == first)) fail("a second scan changed the extents", again, first);

    // Lengths below 1 leave the known extents alone, whatever the buffer.
    const Extents known = {1, 2, 3, 4, 5};
    for (const Extents& e : {norvek::scanReportDescriptor(bytes.get(), 0, known),
                             norvek::scanReportDescriptor(bytes.get(), -length - 1, known),
                             norvek::scanReportDescriptor(nullptr, length, known)}) {
        if (!(e == known)) fail("a scan of nothing changed the extents", e, known);
    }

    // A shorter length over the same bytes is the shorter descriptor: nothing after it counts.
    if (size > 1) {
        const size_t cut = data[0] % size;
        const Extents shorter = norvek::scanReportDescriptor(bytes.get(), static_cast<int>(cut));
        if (!(shorter == model(data, cut)))
            fail("bytes past the length were looked at", shorter, model(data, cut));
    }
    return 0;
}
