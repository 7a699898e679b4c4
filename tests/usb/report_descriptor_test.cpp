// The report descriptor scan on its own: descriptors in, extents out.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "usb/usb_device.h"
#include "usb/report_descriptor.h"

namespace {

// Feeds small hand-written HID report descriptors to the scan and checks the extents it returns.
// Each table row runs through two tests: one calls scanReportDescriptor directly, the other goes
// through USBDevice::parse_Report_Data and reads the getters, so the two paths must agree on the
// same bytes. The two tests after the table cover what a scan starts from: extents handed in by
// the caller, and extents a device keeps from one call to the next.
struct DescriptorCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int maxX, maxY, physicalMinX, maxPressure;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DescriptorCase; failures then show the case name instead of a byte dump.
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class ReportDescriptorScan : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportDescriptorScan, FindsTheExtents) {
    const DescriptorCase& c = GetParam();
    // In the Empty case the length is 0 and data() may be null, so the scan has to accept that
    // pair.
    const norvek::ReportExtents e =
        norvek::scanReportDescriptor(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(e.maxX, c.maxX);
    EXPECT_EQ(e.maxY, c.maxY);
    EXPECT_EQ(e.physicalMinX, c.physicalMinX);
    EXPECT_EQ(e.maxPressure, c.maxPressure);
}

// The device's own scan is this scan: its fields take what the scan found.
TEST_P(ReportDescriptorScan, IsWhatTheDeviceScans) {
    const DescriptorCase& c = GetParam();
    USBDevice device;
    // parse_Report_Data takes a non-const pointer, while the parameter is const and shared, so the
    // device gets a copy.
    std::vector<uint8_t> bytes = c.bytes;
    device.parse_Report_Data(reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
    EXPECT_EQ(device.GetMaxX(), c.maxX);
    EXPECT_EQ(device.GetMaxY(), c.maxY);
    EXPECT_EQ(device.GetPhysicalMinX(), c.physicalMinX);
    EXPECT_EQ(device.GetMaxPressure(), c.maxPressure);
}

// Expected wherever a four-byte value does not fit an int: 00 00 00 80 is 0x80000000, one more
// than this.
constexpr int kIntMax = std::numeric_limits<int>::max();

// The four numbers after the bytes are maxX, maxY, physicalMinX and maxPressure. Data bytes are
// little-endian: 26 FF 7F gives 0x7FFF, 32767, for X, and 26 00 50 gives 0x5000, 20480, for Y. The
// lambda at the end makes the case name part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportDescriptorScan,
    ::testing::Values(
        // The first maximum met for X (Y) wins; the later Physical Maximum is ignored.
        DescriptorCase{"LogicalMaximaOfXAndY",
                       {0x05, 0x01, 0x09, 0x30, 0x26, 0xFF, 0x7F, 0x46, 0x10, 0x27, 0x09, 0x31, 0x26,
                        0x00, 0x50},
                       32767, 20480, 0, 0},
        DescriptorCase{"PhysicalMaximumBeforeLogical",
                       {0x05, 0x01, 0x09, 0x30, 0x35, 0x07, 0x46, 0x88, 0x13, 0x26, 0xFF, 0x0F},
                       5000, 0, 7, 0},
        DescriptorCase{"UnitExponent13MeansX", {0x55, 0x0D, 0x46, 0x88, 0x13}, 5000, 0, 0, 0},
        DescriptorCase{"OtherUnitExponentsMeanNothing", {0x55, 0x0E, 0x46, 0x88, 0x13}, 0, 0, 0, 0},
        DescriptorCase{"TipPressureTakesThePhysicalMaximumOnly",
                       {0x05, 0x0D, 0x09, 0x30, 0x46, 0xFF, 0x03, 0x26, 0x00, 0x10}, 0, 0, 0, 1023},
        DescriptorCase{"ValuesAreUnsigned", {0x05, 0x01, 0x09, 0x30, 0x25, 0xFF}, 255, 0, 0, 0},
        DescriptorCase{"FourByteValue",
                       {0x05, 0x01, 0x09, 0x31, 0x27, 0x00, 0x00, 0x01, 0x00}, 0, 65536, 0, 0},
        DescriptorCase{"MissingDataBytesCountAsZero", {0x05, 0x01, 0x09, 0x30, 0x26, 0x34}, 0x34, 0, 0, 0},
        // A usage with its page in the upper half is compared as a whole: not X.
        DescriptorCase{"ExtendedUsageIsNotRecognised",
                       {0x05, 0x01, 0x0B, 0x30, 0x00, 0x01, 0x00, 0x25, 0x10}, 0, 0, 0, 0},
        // A long item's prefix reads as a two-byte short item: 05 01 are swallowed.
        DescriptorCase{"LongItemPrefixSwallowsTwoBytes",
                       {0xFE, 0x05, 0x01, 0x09, 0x30, 0x25, 0x10}, 0, 0, 0, 0},
        // Main items do not clear the usage.
        DescriptorCase{"UsageSurvivesMainItems",
                       {0x05, 0x01, 0x09, 0x31, 0x81, 0x02, 0x26, 0x20, 0x03}, 0, 800, 0, 0},
        DescriptorCase{"Empty", {}, 0, 0, 0, 0},
        // Unsigned values above the largest int are held as the largest int.
        DescriptorCase{"LargestIntStaysAsItIs",
                       {0x05, 0x01, 0x09, 0x30, 0x27, 0xFF, 0xFF, 0xFF, 0x7F}, kIntMax, 0, 0, 0},
        DescriptorCase{"AboveTheLargestIntIsTheLargestInt",
                       {0x05, 0x01, 0x09, 0x30, 0x27, 0x00, 0x00, 0x00, 0x80, 0x09, 0x31, 0x47,
                        0xFF, 0xFF, 0xFF, 0xFF},
                       kIntMax, kIntMax, 0, 0},
        DescriptorCase{"PhysicalMinimumAndPressureAboveTheLargestInt",
                       {0x05, 0x01, 0x09, 0x30, 0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x0D, 0x09,
                        0x30, 0x47, 0x01, 0x00, 0x00, 0x80},
                       0, 0, kIntMax, kIntMax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportDescriptorScanState, StartsFromTheKnownExtents) {
    // Declares an X maximum of 0x2000, an X physical minimum of 5 and a Y maximum of 0x1000.
    const std::vector<uint8_t> bytes = {0x05, 0x01, 0x09, 0x30, 0x26, 0x00, 0x20, 0x35, 0x05,
                                        0x09, 0x31, 0x26, 0x00, 0x10};
    // maxY stays 0, which the scan takes as not yet known, so it is the one maximum this
    // descriptor can still fill.
    norvek::ReportExtents known;
    known.maxX = 7;
    known.physicalMinX = 3;
    known.maxPressure = 9;
    const norvek::ReportExtents e =
        norvek::scanReportDescriptor(bytes.data(), static_cast<int>(bytes.size()), known);
    EXPECT_EQ(e.maxX, 7);           // already known
    EXPECT_EQ(e.maxY, 0x1000);      // found
    EXPECT_EQ(e.physicalMinX, 5);   // the last one wins
    EXPECT_EQ(e.maxPressure, 9);    // nothing declared: as it was
    // A null pointer gives back the starting extents even though the length is positive.
    const norvek::ReportExtents none = norvek::scanReportDescriptor(nullptr, 14, known);
    EXPECT_EQ(none.maxX, 7);
    EXPECT_EQ(none.maxY, 0);
}

// The device starts each scan from its own fields, so the first X maximum, 0x1000, survives a
// second descriptor that declares 0x2000.
TEST(ReportDescriptorScanState, KnownExtentsAreKeptAndNegativeLengthsIgnored) {
    USBDevice device;
    std::vector<uint8_t> first = {0x05, 0x01, 0x09, 0x30, 0x26, 0x00, 0x10};
    std::vector<uint8_t> second = {0x05, 0x01, 0x09, 0x30, 0x26, 0x00, 0x20};
    device.parse_Report_Data(reinterpret_cast<char*>(first.data()), 7);
    device.parse_Report_Data(reinterpret_cast<char*>(second.data()), 7);
    EXPECT_EQ(device.GetMaxX(), 0x1000);
    // A negative length, and then a null pointer with a positive one, must both return with the
    // extent unchanged.
    device.parse_Report_Data(reinterpret_cast<char*>(second.data()), -1);
    device.parse_Report_Data(nullptr, 7);
    EXPECT_EQ(device.GetMaxX(), 0x1000);
}

}  // namespace
