// The firmware-update requests through real libusb against a virtual device in firmware-update
// mode.
#include <functional>
#include <mutex>

#include "device_fixture.h"

namespace norvek::testing {
namespace {

// Drives the firmware-update calls of USBDevice and checks both ends: the control request that
// reaches the virtual device, and the return value, log line and output bytes the caller gets. The
// fixture opens a device and then installs a handler that answers class requests, either with
// defaults or with what a test sets through answerWith. Tests read the traffic back with sent()
// and log(). Both records accumulate, so they are cleared before the step being measured.
constexpr uint8_t kOut = 0x21;
// Differs from kOut only in the top bit, the device-to-host direction; the handler masks that bit
// off to match both.
constexpr uint8_t kIn = 0xA1;
enum : uint8_t { DETACH = 0, DNLOAD = 1, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6 };

const Bytes kStatus = {0x00, 0x64, 0x00, 0x00, 0x05, 0x00};  // OK, poll 100 ms, dfuDNLOAD-IDLE

// A view, not a copy: calls that receive data write straight into the vector, which must already
// have its full size.
char* chars(Bytes& b) { return reinterpret_cast<char*>(b.data()); }

class DfuTest : public DeviceTest {
protected:
    // A marked device in firmware-update mode, opened; its answers come from `answer` (none
    // given: a six-byte status, state 2, everything else taken whole).
    void SetUp() override {
        DeviceSpec spec = DeviceSpec{}.at(1, 5).ids(0x0483, 0xdf11);
        spec.manufacturer = std::string("Maker ") + DFU_MARKER_TEXT;
        dfu = &bus.add(spec);
        ASSERT_TRUE(open(device, device_key(spec)));
        // Installed after the open, so the requests made by the open get the virtual device's own
        // answers. The mask keeps 0x21 and turns 0xA1 into 0x21, while a standard read, 0x80,
        // becomes 0 and is passed on with nullopt.
        dfu->on_control([this](const ControlRequest& r) -> std::optional<Reply> {
            if ((r.bmRequestType & 0x7f) != kOut) return std::nullopt;   // standard requests
            std::lock_guard<std::mutex> l(m);
            // Runs with m held, so an answer must not call answerWith itself; the mutex is not
            // recursive and would deadlock.
            if (answer) return answer(r);
            if (r.bRequest == GETSTATUS) return Reply::ok(kStatus);
            if (r.bRequest == GETSTATE) return Reply::ok({0x02});
            return Reply::ok();
        });
        // Drops what the open recorded and logged, so that a test's first sent() and log() show
        // only its own calls.
        dfu->clear_records();
        clear_captured_log();
    }
    // The handler uses m and answer, which are destroyed before device. Closing here means any
    // request the close brings still finds them alive.
    void TearDown() override { device.close_Device(); }

    void answerWith(std::function<std::optional<Reply>(const ControlRequest&)> a) {
        std::lock_guard<std::mutex> l(m);
        answer = std::move(a);
    }
    // The class requests sent since the last look, and forget them.
    std::vector<ControlRequest> sent() {
        // Reading and clearing are two steps, so call this only when no request is in flight; one
        // arriving in between would be lost unseen.
        auto r = dfu->control_requests();
        dfu->clear_records();
        return r;
    }

    USBDevice device;
    VirtualDevice* dfu = nullptr;
    std::mutex m;
    std::function<std::optional<Reply>(const ControlRequest&)> answer;
};

// The result is an int so that one column holds both the yes/no calls, as 1, and the calls that
// return a byte count. The expected request lists type, request, value, index, length and data in
// that order.
struct RequestCase {
    const char* name;
    std::function<int(USBDevice&)> call;
    ControlRequest expected;
    int result;
    std::string line;
};

TEST_F(DfuTest, EveryRequestGoesOutWithItsSetupAndData) {
    // The lambdas below capture these by reference. The fillers 0xAA and 0x55 differ from the
    // default answers, so the checks after the loop prove that the replies were written.
    Bytes block = {0xDE, 0xAD, 0xBE, 0xEF};
    Bytes status(6, 0xAA);
    char state = 0x55;
    const std::vector<RequestCase> cases = {
        {"detach", [](USBDevice& d) { return int(d.dfuDetach()); },
         {kOut, DETACH, 0, 0, 0, {}}, 1, "NORVEK: DFU Detach Succeeded."},
        {"download", [&](USBDevice& d) { return int(d.dfuDownload(7, chars(block), 4)); },
         {kOut, DNLOAD, 7, 0, 4, block}, 1, "NORVEK: DFU Download Succeeded.  Bytes written (4)"},
        {"status", [&](USBDevice& d) { return d.dfuGetStatus(chars(status)); },
         {kIn, GETSTATUS, 0, 0, 6, {}}, 6, "NORVEK: DFU GetStatus Succeeded.  Bytes received (6)"},
        {"clear", [](USBDevice& d) { return int(d.dfuClearStatus()); },
         {kOut, CLRSTATUS, 0, 0, 0, {}}, 1, "NORVEK: DFU ClearStatus Succeeded."},
        {"state", [&](USBDevice& d) { return d.dfuGetState(&state); },
         {kIn, GETSTATE, 0, 0, 1, {}}, 1, "NORVEK: DFU GetState Succeeded.  Bytes received (1)"},
        {"abort", [](USBDevice& d) { return int(d.dfuAbort()); },
         {kOut, ABORT, 0, 0, 0, {}}, 1, "NORVEK: DFU Abort Succeeded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_captured_log();
        EXPECT_EQ(c.call(device), c.result);
        EXPECT_EQ(log(), std::vector<std::string>{c.line});
        const auto requests = sent();
        // Exactly one request per call, so a retry would show; the assert also guards the index
        // below.
        ASSERT_EQ(requests.size(), 1u);
        const ControlRequest& r = requests[0];
        EXPECT_EQ(r.bmRequestType, c.expected.bmRequestType);
        EXPECT_EQ(r.bRequest, c.expected.bRequest);
        EXPECT_EQ(r.wValue, c.expected.wValue);
        EXPECT_EQ(r.wIndex, c.expected.wIndex);
        EXPECT_EQ(r.wLength, c.expected.wLength);
        EXPECT_EQ(r.data, c.expected.data);
    }
    EXPECT_EQ(status, kStatus);
    EXPECT_EQ(state, 0x02);
    EXPECT_EQ(block, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(DfuTest, DownloadsSendTheLowBitsOfTheBlockAndJudgeTheCount) {
    Bytes block = {1, 2, 3, 4};
    // Blocks travel in 16 bits: 70000 goes out as 4464.
    EXPECT_TRUE(device.dfuDownload(70000, chars(block), 4));
    // The end of a download: no data stage, nothing written, still a success.
    EXPECT_TRUE(device.dfuDownload(9, nullptr, 0));
    auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    // 70000 - 65536 = 4464, the low 16 bits.
    EXPECT_EQ(requests[0].wValue, 4464);
    EXPECT_EQ(requests[0].data, block);
    EXPECT_EQ(requests[1].wValue, 9);
    EXPECT_EQ(requests[1].wLength, 0);
    EXPECT_TRUE(requests[1].data.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{"NORVEK: DFU Download Succeeded.  Bytes written (4)",
                                               "NORVEK: DFU Download Succeeded.  Bytes written (0)"}));

    // Part of a block taken is a success; none of it, or a stall, a failure.
    struct Case {
        Reply reply;
        bool written;
        std::string line;
    };
    // Writing 0 bytes fails here because 4 were asked for, while the zero-length download above
    // succeeded with the same count.
    for (const Case& c : {Case{Reply::partial(2), true, "NORVEK: DFU Download Succeeded.  Bytes written (2)"},
                          Case{Reply::partial(0), false, "NORVEK: DFU Download Failed."},
                          Case{Reply::stall(), false, "NORVEK: DFU Download Failed."}}) {
        SCOPED_TRACE(c.line);
        // The answer refers to c, so a request sent after the loop needs a new answerWith first.
        answerWith([&c](const ControlRequest&) { return c.reply; });
        clear_captured_log();
        EXPECT_EQ(device.dfuDownload(1, chars(block), 4), c.written);
        EXPECT_EQ(log(), std::vector<std::string>{c.line});
    }

    // Blocks the request cannot carry are refused unsent.
    clear_captured_log();
    // Discards the requests of the loop, so that the emptiness check covers only the two refused
    // calls.
    sent();
    EXPECT_FALSE(device.dfuDownload(1, chars(block), -1));
    // One more than the 16-bit length field can hold. Cut to 16 bits it would be 0, which is the
    // request that ends a download.
    EXPECT_FALSE(device.dfuDownload(1, chars(block), 65536));
    EXPECT_TRUE(sent().empty());
}

TEST_F(DfuTest, ShortOrRefusedRepliesLeaveTheCallersBytesAlone) {
    // Five bytes are one short of a full status, so the call returns 0 and none of them may show
    // up in the caller's buffer.
    answerWith([](const ControlRequest& r) -> std::optional<Reply> {
        if (r.bRequest == GETSTATUS) return Reply::ok({1, 2, 3, 4, 5});
        return Reply::stall();
    });
    Bytes status(6, 0xAA);
    char state = 0x55;
    EXPECT_EQ(device.dfuGetStatus(chars(status)), 0);
    EXPECT_EQ(device.dfuGetState(&state), 0);
    EXPECT_FALSE(device.dfuDetach());
    EXPECT_FALSE(device.dfuClearStatus());
    EXPECT_FALSE(device.dfuAbort());
    EXPECT_EQ(status, Bytes(6, 0xAA));
    EXPECT_EQ(state, 0x55);

    answerWith([](const ControlRequest&) { return Reply::ok(); });   // an empty state reply
    EXPECT_EQ(device.dfuGetState(&state), 0);
    EXPECT_EQ(state, 0x55);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "NORVEK: DFU GetStatus Failed.", "NORVEK: DFU GetState Failed.",
                         "NORVEK: DFU Detach Failed.", "NORVEK: DFU ClearStatus Failed.",
                         "NORVEK: DFU Abort Failed.", "NORVEK: DFU GetState Failed."}));
    // Five calls and then one more: a failed request still reached the device, and was sent only
    // once.
    EXPECT_EQ(sent().size(), 6u);
}

// Every request without an open handle, in the order of the header: the handle-null lines.
const std::vector<std::string> kHandleNullLines = {
    "NORVEK: DFU Detach Failed. m_usb_handle was NULL.",
    "NORVEK: DFU Download Failed. m_usb_handle was NULL.",
    "NORVEK: DFU GetStatus Failed. m_usb_handle was NULL.",
    "NORVEK: DFU ClearStatus Failed. m_usb_handle was NULL.",
    "NORVEK: DFU GetState Failed. m_usb_handle was NULL.",
    "NORVEK: DFU Abort Failed. m_usb_handle was NULL.",
};

std::vector<int> allWithoutHandle(USBDevice& d) {
    Bytes block = {1, 2, 3};
    Bytes status(6, 0xAA);
    char state = 0x55;
    // A braced list is evaluated left to right, so the log lines come out in the order of
    // kHandleNullLines.
    std::vector<int> results = {d.dfuDetach(), d.dfuDownload(1, chars(block), 3),
                                d.dfuGetStatus(chars(status)), d.dfuClearStatus(),
                                d.dfuGetState(&state), d.dfuAbort()};
    EXPECT_EQ(status, Bytes(6, 0xAA));
    EXPECT_EQ(state, 0x55);
    return results;
}

TEST_F(DfuTest, WithoutAnOpenHandleNothingIsSent) {
    USBDevice never;
    clear_captured_log();
    EXPECT_EQ(allWithoutHandle(never), std::vector<int>(6, 0));
    EXPECT_EQ(log(), kHandleNullLines);

    // TearDown closes this device again, so close_Device has to accept a device that is already
    // closed.
    device.close_Device();
    dfu->clear_records();
    clear_captured_log();
    EXPECT_EQ(allWithoutHandle(device), std::vector<int>(6, 0));
    EXPECT_EQ(log(), kHandleNullLines);
    EXPECT_TRUE(dfu->control_requests().empty());
}

}  // namespace
}  // namespace norvek::testing
