// Fuzz target: the report descriptor scan, USBDevice::parse_Report_Data.
//
// The input is the descriptor. Besides running it under the sanitizers, each input is scanned
// by a small model of the rules here and the extents must agree with it; a second scan of the
// same bytes on the same object must change nothing (the largest X and Y are set only while
// they are 0, the other values are "last one wins").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "usb/USBDevice.h"

namespace {

struct Extents {
    int maxX = 0, maxY = 0, physicalMinX = 0, physicalMinY = 0, maxPressure = 0;
};

Extents extentsOf(const USBDevice& d) {
    return {d.GetMaxX(), d.GetMaxY(), d.GetPhysicalMinX(), d.GetPhysicalMinY(), d.GetMaxPressure()};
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
                if (tag == 0x34) e.physicalMinX = static_cast<int>(value);
                else if (e.maxX == 0) e.maxX = static_cast<int>(value);
            } else if (page == 1 && usage == 0x31) {
                if (tag == 0x34) e.physicalMinY = static_cast<int>(value);
                else if (e.maxY == 0) e.maxY = static_cast<int>(value);
            } else if (page == 0x0D && usage == 0x30 && tag == 0x44) {
                e.maxPressure = static_cast<int>(value);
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
    std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);
    const int length = static_cast<int>(size);

    USBDevice device;
    device.parse_Report_Data(bytes.get(), length);
    const Extents first = extentsOf(device);
    const Extents expected = model(data, size);
    if (!(first == expected)) fail("extents differ from the rules", first, expected);

    device.parse_Report_Data(bytes.get(), length);
    if (!(extentsOf(device) == first)) fail("a second scan changed the extents", extentsOf(device), first);

    // Lengths below 1 leave the object alone, whatever the buffer.
    USBDevice untouched;
    untouched.parse_Report_Data(bytes.get(), 0);
    untouched.parse_Report_Data(bytes.get(), -length - 1);
    untouched.parse_Report_Data(nullptr, length);
    if (!(extentsOf(untouched) == Extents{})) fail("a scan of nothing set extents", extentsOf(untouched), Extents{});

    // A shorter length over the same bytes is the shorter descriptor: nothing after it counts.
    if (size > 1) {
        const size_t cut = data[0] % size;
        USBDevice shorter;
        shorter.parse_Report_Data(bytes.get(), static_cast<int>(cut));
        if (!(extentsOf(shorter) == model(data, cut)))
            fail("bytes past the length were looked at", extentsOf(shorter), model(data, cut));
    }
    return 0;
}
