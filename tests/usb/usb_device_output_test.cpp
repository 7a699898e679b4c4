// Output reports through real libusb against virtual devices: interrupt OUT (write_Device) and
// HID SET_REPORT (writeToControlTransfer).
#include <deque>
#include <mutex>
#include <numeric>

#include "device_fixture.h"

namespace norvek::testing {
namespace {

// 1, 2, 3, ... n: report bytes that tell their positions apart.
Bytes counting(size_t n) {
    // The values wrap after 255. Up to that length no byte is zero, so a zero in a sent report can
    // only be padding.
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{1});
    return b;
}

// The pointer refers to the vector's own storage and is valid only until `b` is resized or
// destroyed.
char* chars(Bytes& b) { return reinterpret_cast<char*>(b.data()); }

// A pen that declares both OUT endpoints, so the choice cannot come from its descriptors.
DeviceSpec withBothOutEndpoints(DeviceSpec spec) {
    // The length is read before the endpoint list is replaced, so `spec` must come with at least
    // one endpoint. All three new endpoints get that length, which keeps the report length the
    // caller asked for.
    const uint16_t length = spec.endpoints.front().max_packet;
    spec.endpoints = {EndpointSpec{0x81, 3, length, 1}, EndpointSpec{0x01, 3, length, 1},
                      EndpointSpec{0x02, 3, length, 1}};
    return spec;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shared by the tests below, so that their log and request comparisons can be exact and need not
// skip what opening produces.
class OutputTest : public DeviceTest {
protected:
    // Adds `spec`, opens it and forgets what the open logged and sent.
    VirtualDevice& openPen(USBDevice& device, const DeviceSpec& spec) {
        auto& pen = bus.add(spec);
        // EXPECT is used because ASSERT returns without a value, which a function returning a
        // reference does not allow. After a failed open the test therefore goes on.
        EXPECT_TRUE(open(device, device_key(spec)));
        pen.clear_records();
        clear_captured_log();
        return pen;
    }
};

// --- The OUT endpoint -------------------------------------------------------------------------

struct EndpointCase {
    // `endpoint` is the address expected both from get_Out_Endpoint() and on the transfer the
    // device received.
    const char* name;
    uint16_t vendor;
    uint16_t product;
    uint8_t endpoint;
};
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class OutEndpoint : public OutputTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(OutEndpoint, TheWholeReportGoesToTheEndpointOfTheIds) {
    const EndpointCase& c = GetParam();
    USBDevice device;
    // The spec keeps familyPen's defaults and changes only the ids, so a different endpoint
    // between two cases can come only from them.
    auto& pen = openPen(device, withBothOutEndpoints(familyPen().ids(c.vendor, c.product)));
    EXPECT_EQ(device.get_Out_Endpoint(), c.endpoint);

    Bytes report = counting(8);
    EXPECT_TRUE(device.write_Device(chars(report), 8, 200));
    const auto outs = pen.interrupt_out();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].endpoint, c.endpoint);
    EXPECT_EQ(outs[0].data, report);
    EXPECT_EQ(log(), std::vector<std::string>{"NORVEK: write_Device Succeeded.  Bytes written (8)."});
    device.close_Device();
}

// The cases cover 0x0700 to 0x0702 and the neighbour on each side, 0x06ff and 0x0703, which go to
// endpoint 1. The other vendor with product 0x0701 shows that the product alone does not decide.
INSTANTIATE_TEST_SUITE_P(
    Ids, OutEndpoint,
    ::testing::Values(EndpointCase{"Family06FF", FAMILY_VENDOR_ID, 0x06ff, 0x01},
                      EndpointCase{"Family0700", FAMILY_VENDOR_ID, 0x0700, 0x02},
                      EndpointCase{"Family0701", FAMILY_VENDOR_ID, 0x0701, 0x02},
                      EndpointCase{"Family0702", FAMILY_VENDOR_ID, 0x0702, 0x02},
                      EndpointCase{"Family0703", FAMILY_VENDOR_ID, 0x0703, 0x01},
                      EndpointCase{"OtherVendor0701", 0x5543, 0x0701, 0x01}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Nine-byte output reports -------------------------------------------------------------------

struct NineByteCase {
    // `sent` is the data expected on the wire: nine bytes, whether the report length is larger or
    // smaller than that.
    const char* name;
    uint16_t reportLength;
    Bytes sent;
};
void PrintTo(const NineByteCase& c, std::ostream* os) { *os << c.name; }

class NineByteOutput : public OutputTest, public ::testing::WithParamInterface<NineByteCase> {};

TEST_P(NineByteOutput, SendsNineBytesWhateverTheReportLength) {
    const NineByteCase& c = GetParam();
    USBDevice device;
    auto& pen = openPen(device, familyPen(0x040a, c.reportLength));
    ASSERT_EQ(device.GetOutputReportLength(), 9);

    Bytes report = counting(c.reportLength);
    // The caller passes the report length, not 9. With 64, bytes 10 to 64 are dropped; with 8, a
    // ninth byte of zero is added. Both return true and log nine bytes written.
    EXPECT_TRUE(device.write_Device(chars(report), c.reportLength, 200));
    const auto outs = pen.interrupt_out();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].endpoint, 0x01);
    EXPECT_EQ(outs[0].data, c.sent);
    EXPECT_EQ(log(), std::vector<std::string>{"NORVEK: write_Device Succeeded.  Bytes written (9)."});
    device.close_Device();
}

INSTANTIATE_TEST_SUITE_P(
    ReportLengths, NineByteOutput,
    ::testing::Values(NineByteCase{"FirstNineOf64", 64, counting(9)},
                      NineByteCase{"EightAndAZero", 8, {1, 2, 3, 4, 5, 6, 7, 8, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Lengths, time-outs and short transfers -------------------------------------------------------

TEST_F(OutputTest, LengthsOutsideTheReportAreRefusedUnsent) {
    USBDevice device;
    auto& pen = openPen(device, familyPen(0x0701, 8));
    // Nine real bytes, so that the call with length 9 would not read past the buffer even if it
    // were not refused.
    Bytes report = counting(9);

    EXPECT_FALSE(device.write_Device(chars(report), 9, 200));
    EXPECT_FALSE(device.write_Device(chars(report), -1, 200));
    // write_Device refuses a bad length without logging. writeToControlTransfer logs the size
    // before it checks, so each of its refusals leaves one line.
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(device.writeToControlTransfer(chars(report), 9));
    EXPECT_FALSE(device.writeToControlTransfer(chars(report), -1));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "NORVEK: Getting ready to perform a control transfer. Size: (9)",
                         "NORVEK: Getting ready to perform a control transfer. Size: (-1)"}));
    EXPECT_TRUE(pen.interrupt_out().empty());
    EXPECT_TRUE(pen.control_requests().empty());

    // Fewer bytes than the report are padded with zeros.
    EXPECT_TRUE(device.write_Device(chars(report), 3, 200));
    ASSERT_EQ(pen.interrupt_out().size(), 1u);
    EXPECT_EQ(pen.interrupt_out()[0].data, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    device.close_Device();
}

TEST_F(OutputTest, ASlowDeviceIsWaitedForOnlyAsLongAsTheCallerSays) {
    USBDevice device;
    auto& pen = openPen(device, familyPen(0x0701, 8));
    Bytes report = counting(8);

    // The device answers after one second but the caller allows 200 ms. The limit of 900 ms below
    // proves that the call returned before the answer came.
    pen.queue_out_reply(Reply::ok().after(1s));
    auto start = Clock::now();
    EXPECT_FALSE(device.write_Device(chars(report), 8, 200));
    const auto shortWait = Clock::now() - start;
    EXPECT_GE(shortWait, 200ms);
    EXPECT_LT(shortWait, 900ms);
    EXPECT_EQ(log(), std::vector<std::string>{
                         "NORVEK: write_Device failed.  Bytes written (0). Error Code (LIBUSB_ERROR_TIMEOUT)."});

    clear_captured_log();
    pen.queue_out_reply(Reply::ok().after(1s));
    start = Clock::now();
    // With 5000 ms the same delay is waited out. The lower limit of 900 ms leaves some tolerance
    // below the one second, and the upper limit of 4 s shows that the call ends with the answer,
    // not with the time-out.
    EXPECT_TRUE(device.write_Device(chars(report), 8, 5000));
    const auto longWait = Clock::now() - start;
    EXPECT_GE(longWait, 900ms);
    EXPECT_LT(longWait, 4s);
    EXPECT_EQ(log(), std::vector<std::string>{"NORVEK: write_Device Succeeded.  Bytes written (8)."});
    device.close_Device();
}

TEST_F(OutputTest, AShortOrFailedInterruptTransferIsAFailure) {
    USBDevice device;
    auto& pen = openPen(device, familyPen(0x0701, 8));
    Bytes report = counting(8);

    // Five of eight bytes is no error to libusb, so the code is 0, which has no name and leaves
    // the parentheses empty. The call fails on the count alone. The stall brings an error code of
    // its own.
    pen.queue_out_reply(Reply::partial(5));
    EXPECT_FALSE(device.write_Device(chars(report), 8, 200));
    pen.queue_out_reply(Reply::stall());
    EXPECT_FALSE(device.write_Device(chars(report), 8, 200));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "NORVEK: write_Device failed.  Bytes written (5). Error Code ().",
                         "NORVEK: write_Device failed.  Bytes written (0). Error Code (LIBUSB_ERROR_PIPE)."}));
    // Two calls gave two transfers, so neither the short nor the stalled one was sent again.
    EXPECT_EQ(pen.interrupt_out().size(), 2u);
    device.close_Device();
}

// --- SET_REPORT -------------------------------------------------------------------------------

TEST_F(OutputTest, SetReportCarriesTheWholePaddedReport) {
    USBDevice device;
    auto& pen = openPen(device, familyPen(0x0701, 8));
    // How the device answers the next SET_REPORTs, in order; afterwards it takes everything.
    std::mutex m;
    // The handler holds these locals by reference, so they must outlive every request sent. The
    // mutex is there because the handler may run on a thread other than the test's.
    std::deque<Reply> answers = {Reply::ok(), Reply::partial(3), Reply::partial(0), Reply::stall()};
    pen.on_control([&](const ControlRequest& r) -> std::optional<Reply> {
        std::lock_guard<std::mutex> l(m);
        // Requests other than SET_REPORT do not use up an answer, which keeps the answers in step
        // with the four calls below.
        if (r.bRequest != 0x09 || answers.empty()) return std::nullopt;
        Reply a = answers.front();
        answers.pop_front();
        return a;
    });
    Bytes report = {0xA1, 0xB2, 0xC3};

    EXPECT_TRUE(device.writeToControlTransfer(chars(report), 3));   // all taken
    // Unlike an interrupt transfer, a control transfer succeeds as soon as one byte is taken: 3 of
    // 8 returns true, 0 of 8 returns false.
    EXPECT_TRUE(device.writeToControlTransfer(chars(report), 3));   // three of eight taken
    EXPECT_FALSE(device.writeToControlTransfer(chars(report), 3));  // none taken
    EXPECT_FALSE(device.writeToControlTransfer(chars(report), 3));  // stalled
    const std::string ready = "NORVEK: Getting ready to perform a control transfer. Size: (3)";
    EXPECT_EQ(log(), (std::vector<std::string>{
                         ready, "NORVEK: Control Transfer Succeeded.  Bytes written (8).",
                         ready, "NORVEK: Control Transfer Succeeded.  Bytes written (3).",
                         ready, "NORVEK: Control Transfer Failed.",
                         ready, "NORVEK: Control Transfer Failed."}));

    const auto requests = pen.control_requests();
    ASSERT_EQ(requests.size(), 4u);
    // 0x21 is a class request to an interface, and 0x0200 in wValue means an output report with id
    // 0. wLength is 8 for a caller's 3 bytes, so the padding is part of the transfer, also in the
    // calls that failed.
    for (const auto& r : requests) {
        EXPECT_EQ(r.bmRequestType, 0x21);
        EXPECT_EQ(r.bRequest, 0x09);
        EXPECT_EQ(r.wValue, 0x0200);
        EXPECT_EQ(r.wIndex, 0);
        EXPECT_EQ(r.wLength, 8);
        EXPECT_EQ(r.data, (Bytes{0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(pen.interrupt_out().empty());
    // The padding is done in a copy; the caller's buffer keeps its three bytes.
    EXPECT_EQ(report, (Bytes{0xA1, 0xB2, 0xC3}));
    device.close_Device();
}

// --- Without an open handle ---------------------------------------------------------------------

TEST_F(OutputTest, ANeverOpenedOrClosedDeviceSendsNothing) {
    // Its report length is 0, so the natives hand over no bytes at all.
    USBDevice never;
    char byte = 0x11;
    clear_captured_log();
    // Length 0 passes the length check because the report length is 0 too, so the missing handle
    // is what stops the call. A null pointer gives the same result and the same lines.
    EXPECT_FALSE(never.write_Device(&byte, 0, 200));
    EXPECT_FALSE(never.writeToControlTransfer(&byte, 0));
    EXPECT_FALSE(never.write_Device(nullptr, 0, 200));
    EXPECT_FALSE(never.writeToControlTransfer(nullptr, 0));
    // One line from write_Device, then two from writeToControlTransfer. The closed device below
    // reuses the first and third, since only the size in the second differs.
    const std::vector<std::string> handleNull = {
        "NORVEK: write_Device failed.  m_usb_handle was NULL.",
        "NORVEK: Getting ready to perform a control transfer. Size: (0)",
        "NORVEK: Control Transfer Failed.  m_usb_handle was NULL."};
    EXPECT_EQ(log(), concat(handleNull, handleNull));

    // A closed device keeps its report length but has no handle.
    USBDevice closed;
    auto& pen = openPen(closed, familyPen(0x0701, 8));
    closed.close_Device();
    pen.clear_records();
    clear_captured_log();
    Bytes report = counting(8);
    // Length 8 still equals the report length kept after the close. These calls therefore fail at
    // the handle check and log it, where a bad length would have made write_Device fail silently.
    EXPECT_FALSE(closed.write_Device(chars(report), 8, 200));
    EXPECT_FALSE(closed.writeToControlTransfer(chars(report), 8));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         handleNull[0], "NORVEK: Getting ready to perform a control transfer. Size: (8)",
                         handleNull[2]}));
    EXPECT_TRUE(pen.interrupt_out().empty());
    EXPECT_TRUE(pen.control_requests().empty());
}

}  // namespace
}  // namespace norvek::testing
