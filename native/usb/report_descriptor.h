// The scan of a HID report descriptor for the extents it declares: bytes in, extents out.
#pragma once

#include <cstdint>
#include <limits>

namespace norvek {

// The library reads a device's report descriptor with one GET_DESCRIPTOR request of this many
// bytes and scans only what that gives: a longer descriptor is cut off there.
constexpr int REPORT_DESCRIPTOR_READ_LENGTH = 256;

struct ReportExtents {
    int maxX = 0;
    int maxY = 0;
    int physicalMinX = 0;
    int physicalMinY = 0;
    int maxPressure = 0;
};

// One pass over the short items of `length` bytes at `data`, following only the current usage
// page and usage. Starts from `known`: a largest X (Y) that is already non-zero stays as it is.
// Nothing is read for a null `data` or a `length` below 1.
ReportExtents scanReportDescriptor(const uint8_t* data, int length, ReportExtents known = {});

// A value held in an int field: beyond the range of int it is the largest (smallest) int.
inline int clampToInt(int64_t value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace norvek
