// The scan of a HID report descriptor for the largest X and Y (and tip pressure) it declares.
//
// The first Logical or Physical Maximum met while the usage is X (Y) sets the largest X (Y), and
// only when that extent is still 0. Values are unsigned; data bytes beyond the end count as zero;
// values above the largest int are held as the largest int.
#include "usb/report_descriptor.h"

namespace norvek {
namespace {

constexpr uint32_t NO_USAGE = 0xFFFF;
constexpr uint32_t GENERIC_DESKTOP_PAGE = 0x01;
constexpr uint32_t DIGITIZERS_PAGE = 0x0D;
constexpr uint32_t USAGE_X = 0x30;
constexpr uint32_t USAGE_Y = 0x31;
constexpr uint32_t USAGE_TIP_PRESSURE = 0x30;

constexpr uint8_t TAG_USAGE_PAGE = 0x04;
constexpr uint8_t TAG_USAGE = 0x08;
constexpr uint8_t TAG_UNIT_EXPONENT = 0x54;
constexpr uint8_t TAG_LOGICAL_MAXIMUM = 0x24;
constexpr uint8_t TAG_PHYSICAL_MINIMUM = 0x34;
constexpr uint8_t TAG_PHYSICAL_MAXIMUM = 0x44;

// A Unit Exponent of 13 stands for the X axis on the devices that declare it so.
constexpr uint32_t UNIT_EXPONENT_MEANING_X = 13;

void setIfUnset(int& extent, uint32_t value) {
    if (extent == 0) extent = clampToInt(value);
}

}  // namespace

ReportExtents scanReportDescriptor(const uint8_t* data, int length, ReportExtents known) {
    ReportExtents e = known;
    if (data == nullptr || length < 1) return e;
    uint32_t usagePage = NO_USAGE;
    uint32_t usage = NO_USAGE;
    int position = 0;
    while (position < length) {
        const uint8_t prefix = data[position++];
        const int sizeCode = prefix & 0x03;
        const int size = sizeCode == 3 ? 4 : sizeCode;
        uint32_t value = 0;
        for (int i = 0; i < size; ++i, ++position) {
            if (position < length) value |= static_cast<uint32_t>(data[position]) << (8 * i);
        }
        const uint8_t tag = prefix & 0xFC;
        switch (tag) {
            case TAG_USAGE_PAGE: usagePage = value; break;
            case TAG_USAGE: usage = value; break;
            case TAG_UNIT_EXPONENT:
                if (value == UNIT_EXPONENT_MEANING_X) {
                    usage = USAGE_X;
                    usagePage = GENERIC_DESKTOP_PAGE;
                }
                break;
            case TAG_LOGICAL_MAXIMUM:
            case TAG_PHYSICAL_MINIMUM:
            case TAG_PHYSICAL_MAXIMUM:
                if (usagePage == GENERIC_DESKTOP_PAGE && (usage == USAGE_X || usage == USAGE_Y)) {
                    const bool x = usage == USAGE_X;
                    if (tag == TAG_PHYSICAL_MINIMUM)
                        (x ? e.physicalMinX : e.physicalMinY) = clampToInt(value);
                    else
                        setIfUnset(x ? e.maxX : e.maxY, value);
                } else if (usagePage == DIGITIZERS_PAGE && usage == USAGE_TIP_PRESSURE &&
                           tag == TAG_PHYSICAL_MAXIMUM) {
                    e.maxPressure = clampToInt(value);
                }
                break;
            default: break;
        }
    }
    return e;
}

}  // namespace norvek
