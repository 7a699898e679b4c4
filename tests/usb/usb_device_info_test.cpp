// What an open reads of its device: strings, extents, the vendor rules and the device query.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "device_fixture.h"

namespace norvek::testing {
namespace {

const Bytes kTabletDescriptor = {0x05, 0x01, 0x09, 0x30, 0x26, 0xE8, 0x03,   // X: 1000
                                 0x09, 0x31, 0x26, 0xEE, 0x02};              // Y: 750

// The SET_REPORT(Feature 2) data the device received, in order.
std::vector<Bytes> featureCommands(const VirtualDevice& dev) {
    std::vector<Bytes> commands;
    for (const auto& r : dev.control_requests())
        if (r.bmRequestType == 0x21 && r.bRequest == 0x09 && r.wValue == 0x0302) commands.push_back(r.data);
    return commands;
}

using InfoTest = DeviceTest;

TEST_F(InfoTest, DoubledExtentsVendor) {
    DeviceSpec spec = DeviceSpec{}.at(1, 3).ids(0x5543, 0x0064);
    spec.report_descriptor = kTabletDescriptor;
    bus.add(spec);
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_EQ(device.GetMaxX(), 2000);
    EXPECT_EQ(device.GetMaxY(), 1500);
    device.close_Device();
}

TEST_F(InfoTest, DoubledExtentsVendorWithoutReportDescriptor) {
    DeviceSpec spec = DeviceSpec{}.at(1, 3).ids(0x5543, 0x0064);  // the request stalls
    bus.add(spec);
    USBDevice device;
    clear_captured_log();
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_EQ(device.GetMaxX(), 0);
    EXPECT_EQ(device.GetMaxY(), 0);
    const auto lines = captured_log();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogLine{LOG_DEBUG, "NORVEK:  get_Device_Info() Retrieving Report descriptor Failed..."}),
              lines.end());
    device.close_Device();
}

// Descriptors whose extents do not fit an int once doubled, or even as declared: the doubling
// and the scan both stop at the largest int (and the smallest).
struct DoublingCase {
    const char* name;
    Bytes descriptor;
    int maxX, maxY;
};

void PrintTo(const DoublingCase& c, std::ostream* os) { *os << c.name; }

class HostileDescriptor : public DeviceTest, public ::testing::WithParamInterface<DoublingCase> {};

TEST_P(HostileDescriptor, DoubledExtentsStopAtTheLargestInt) {
    const DoublingCase& c = GetParam();
    DeviceSpec spec = DeviceSpec{}.at(1, 3).ids(0x5543, 0x0064);
    spec.report_descriptor = c.descriptor;
    bus.add(spec);
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_EQ(device.GetMaxX(), c.maxX);
    EXPECT_EQ(device.GetMaxY(), c.maxY);
    device.close_Device();
}

constexpr int kIntMax = std::numeric_limits<int>::max();

INSTANTIATE_TEST_SUITE_P(
    Extents, HostileDescriptor,
    ::testing::Values(
        DoublingCase{"OrdinaryTablet", kTabletDescriptor, 2000, 1500},
        // 2^30 doubled is one more than the largest int.
        DoublingCase{"TwoToTheThirtieth", {0x05, 0x01, 0x09, 0x30, 0x27, 0x00, 0x00, 0x00, 0x40},
                     kIntMax, 0},
        // The largest value whose double still fits.
        DoublingCase{"LargestThatStillDoubles",
                     {0x05, 0x01, 0x09, 0x31, 0x27, 0xFF, 0xFF, 0xFF, 0x3F}, 0, 0x7FFFFFFE},
        // Unsigned values above the largest int are held as the largest int, for X and Y alike.
        DoublingCase{"TwoToTheThirtyFirst",
                     {0x05, 0x01, 0x09, 0x30, 0x27, 0x00, 0x00, 0x00, 0x80}, kIntMax, 0},
        DoublingCase{"AllBitsSet",
                     {0x05, 0x01, 0x09, 0x30, 0x27, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x31, 0x47, 0xFF,
                      0xFF, 0xFF, 0xFF},
                     kIntMax, kIntMax}),
    [](const auto& info) { return std::string(info.param.name); });

// The scan keeps a non-zero extent, so every open of the same object doubles it again: an
// ordinary tablet passes the largest int on its 22nd open. From then on it stays there.
TEST_F(InfoTest, ReopeningTheSameObjectDoublesUpToTheLargestInt) {
    DeviceSpec spec = DeviceSpec{}.at(1, 3).ids(0x5543, 0x0064);
    spec.report_descriptor = kTabletDescriptor;
    bus.add(spec);
    USBDevice device;
    int64_t expectedX = 1000, expectedY = 750;
    for (int open_count = 1; open_count <= 24; ++open_count) {
        ASSERT_TRUE(open(device, device_key(spec))) << "open " << open_count;
        expectedX = std::min<int64_t>(2 * expectedX, kIntMax);
        expectedY = std::min<int64_t>(2 * expectedY, kIntMax);
        EXPECT_EQ(device.GetMaxX(), expectedX) << "open " << open_count;
        EXPECT_EQ(device.GetMaxY(), expectedY) << "open " << open_count;
        device.close_Device();
    }
    EXPECT_EQ(device.GetMaxX(), kIntMax);
    EXPECT_EQ(device.GetMaxY(), kIntMax);
}

struct QueryCase {
    const char* name;
    Bytes versionAnswer, xAnswer, yAnswer;
    std::string version;
    int maxX, maxY;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class DeviceQuery : public DeviceTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(DeviceQuery, AsksForVersionAndExtentsInTheFixedOrder) {
    const QueryCase& c = GetParam();
    DeviceSpec spec = DeviceSpec{}.at(1, 3).ids(0x08ca, 0x0010).strings("Maker", "Tablet", "09.09");
    spec.report_descriptor = kTabletDescriptor;
    spec.feature_answers[{0x02, 0x04, 0x00}] = c.versionAnswer;
    spec.feature_answers[{0x02, 0x01, 0x00}] = c.xAnswer;
    spec.feature_answers[{0x02, 0x01, 0x01}] = c.yAnswer;
    auto& dev = bus.add(spec);
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_GE(lastOpenTime, 1450ms);  // the settle time and nine pauses of 50 ms
    EXPECT_EQ(device.GetFirmwareVersion(), c.version);
    EXPECT_EQ(device.GetMaxX(), c.maxX);
    EXPECT_EQ(device.GetMaxY(), c.maxY);
    EXPECT_EQ(featureCommands(dev), (std::vector<Bytes>{{2, 2, 0}, {2, 0x18, 4}, {2, 3, 0}, {2, 4, 0},
                                                        {2, 1, 0}, {2, 1, 1}, {2, 8, 0}, {2, 0x10, 1},
                                                        {2, 0x18, 4}}));
    // Three answers asked for, each right after its command, 256 bytes at most.
    int asks = 0;
    for (const auto& r : dev.control_requests()) {
        if (r.bmRequestType == 0xA1 && r.bRequest == 0x01) {
            EXPECT_EQ(r.wValue, 0x0302);
            EXPECT_EQ(r.wLength, 256);
            ++asks;
        }
    }
    EXPECT_EQ(asks, 3);
    device.close_Device();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceQuery,
    ::testing::Values(
        QueryCase{"VersionAndExtents", {2, 0x05, 0x01}, {2, 0x10, 0x27}, {2, 0x00, 0x50}, "01.05", 9999, 20479},
        QueryCase{"ThreeDigitMinorVersion", {2, 0x90, 0x01}, {2, 0x01, 0x00}, {2, 0x00, 0x00}, "01.144", 0, -1},
        // An empty answer (a zero-length data stage) counts as none: the descriptor's values stay.
        QueryCase{"EmptyAnswers", {}, {}, {}, "09.09", 1000, 750}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InfoTest, ADeviceThatNeverAnswersKeepsItsInterfaceStringAndDescriptorExtents) {
    DeviceSpec spec = DeviceSpec{}.at(1, 3).ids(0x172f, 0x0031).strings("Maker", "Tablet", "03.01");
    spec.report_descriptor = kTabletDescriptor;
    auto& dev = bus.add(spec);
    dev.on_control([](const ControlRequest& r) -> std::optional<Reply> {
        if (r.bmRequestType == 0xA1 && r.bRequest == 0x01) return Reply::never();
        return std::nullopt;
    });
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_GE(lastOpenTime, 1450ms);
    EXPECT_LT(lastOpenTime, 10s);  // 5 ms time-outs, however loaded the machine
    EXPECT_EQ(device.GetFirmwareVersion(), "03.01");
    EXPECT_EQ(device.GetMaxX(), 1000);
    EXPECT_EQ(device.GetMaxY(), 750);
    device.close_Device();
}

TEST_F(InfoTest, MissingStringsLeaveEmptyFields) {
    DeviceSpec spec = familyPen();
    spec.interface_string.clear();
    spec.serial.clear();
    bus.add(spec);
    USBDevice device;
    ASSERT_TRUE(open(device, device_key(spec)));
    EXPECT_EQ(device.GetFirmwareVersion(), "");
    EXPECT_EQ(device.GetSerialNumber(), "");
    EXPECT_EQ(device.GetProductName(), "Pen Tablet");
    device.close_Device();
}

}  // namespace
}  // namespace norvek::testing
