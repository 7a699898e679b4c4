// The reader thread and the input report queue of an open device.
#include <cstring>
#include <thread>

#include "device_fixture.h"
#include "usb/reader_failure_log.h"

namespace norvek::testing {
namespace {

// Each test starts with an open tablet whose reader thread has logged its start, so the reports a
// test pushes meet a running reader.
class ReaderTest : public DeviceTest {
protected:
    void SetUp() override {
        pen = &bus.add(familyPen(0x0701, 8));
        ASSERT_TRUE(open(device, device_key(pen->spec())));
        ASSERT_TRUE(wait_for_log("NORVEK: Read thread is starting for device: Pen Tablet 02.07", 10s));
    }
    void TearDown() override { device.close_Device(); }

    // Waits until `count` reports are queued (the reader has taken them from the device).
    void pushAndWait(std::vector<Bytes> reports) {
        // The vector is this function's own copy, so moving the reports out leaves a caller's
        // variable untouched.
        for (auto& r : reports) pen->push_report(std::move(r));
        ASSERT_TRUE(pen->wait_in_drained(10s));
        // Taken from the device is not yet queued: the pause lets the reader store the last report
        // before a test reads.
        std::this_thread::sleep_for(20ms);
    }

    // Returns just the bytes the call reports, and an empty result for zero or a negative value.
    // The 0x55 filling makes padding visible: a zero in the result was written by the call and not
    // left over.
    Bytes read() {
        char buffer[8];
        std::memset(buffer, 0x55, sizeof buffer);
        const int n = device.read_Device(buffer, sizeof buffer, 1);
        return Bytes(buffer, buffer + (n > 0 ? n : 0));
    }

    VirtualDevice* pen = nullptr;
    USBDevice device;
};

TEST_F(ReaderTest, ReportsComeOutInOrderPaddedToTheReportLength) {
    pushAndWait({{1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2}, {3, 3, 3, 3, 3, 3, 3, 3}});
    EXPECT_EQ(read(), (Bytes{1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(read(), (Bytes{2, 2, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read(), (Bytes{3, 3, 3, 3, 3, 3, 3, 3}));
    EXPECT_EQ(read(), Bytes{});
}

TEST_F(ReaderTest, AnEmptyQueueAnswersAtOnceAndLeavesTheBufferAlone) {
    char buffer[8];
    std::memset(buffer, 0x55, sizeof buffer);
    const auto start = Clock::now();
    EXPECT_EQ(device.read_Device(buffer, sizeof buffer, 100000), 0);
    // The bound shows that the large last argument does not make an empty queue wait.
    EXPECT_LT(Clock::now() - start, 500ms);
    for (char c : buffer) EXPECT_EQ(c, 0x55);
}

TEST_F(ReaderTest, ABufferTooSmallForAReportTakesNothing) {
    pushAndWait({{9, 9, 9, 9, 9, 9, 9, 9}});
    char small[4] = {};
    EXPECT_EQ(device.read_Device(small, sizeof small, 1), 0);
    // The refused call must leave the report at the head of the queue, so a buffer of 8 bytes
    // still gets it whole.
    EXPECT_EQ(read(), (Bytes{9, 9, 9, 9, 9, 9, 9, 9}));
}

TEST_F(ReaderTest, ReportsWaitForAsLongAsNobodyReads) {
    std::vector<Bytes> reports;
    // The number stands at both ends, so a lost, swapped or shifted report shows up. 200 fits in
    // uint8_t, so the loop ends.
    for (uint8_t i = 0; i < 200; ++i) reports.push_back({i, 0, 0, 0, 0, 0, 0, i});
    pushAndWait(reports);
    for (uint8_t i = 0; i < 200; ++i) ASSERT_EQ(read(), (Bytes{i, 0, 0, 0, 0, 0, 0, i}));
    EXPECT_EQ(read(), Bytes{});
}

TEST_F(ReaderTest, AnOverflowIsLoggedAndTheReaderGoesOn) {
    clear_captured_log();
    Reply overflow;
    overflow.kind = Reply::Kind::Overflow;
    // The overflow goes in ahead of the report, so receiving the report proves that the reader
    // outlived the error.
    pen->push_in_reply(overflow);
    pushAndWait({{4, 4, 4, 4, 4, 4, 4, 4}});
    EXPECT_EQ(read(), (Bytes{4, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_TRUE(logged("NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code "
                       "(LIBUSB_ERROR_OVERFLOW)"));
    EXPECT_TRUE(device.readerRunning());
}

// A device that ends each report filling its packet with a zero-length packet: one line for the
// first empty transfer, the reports all queued, and the repeats counted in one line at the stop.
TEST_F(ReaderTest, ZeroLengthTransfersAreLoggedOnceAndCountedAtTheStop) {
    clear_captured_log();
    std::vector<Bytes> transfers;
    for (uint8_t i = 0; i < 100; ++i) {
        transfers.push_back({i, 1, 2, 3, 4, 5, 6, 7});
        transfers.push_back({});
    }
    pushAndWait(transfers);
    EXPECT_TRUE(device.readerRunning());
    for (uint8_t i = 0; i < 100; ++i) ASSERT_EQ(read(), (Bytes{i, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(read(), Bytes{});
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code ()"}));
    device.close_Device();
    const auto counts = captured_starting_with(
        "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code () repeated 99 "
        "times in the last ");
    EXPECT_EQ(counts.size(), 1u) << ::testing::PrintToString(log());
}

const std::string IO_LINE =
    "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code (LIBUSB_ERROR_IO)";
const std::string STOP_LINE =
    "NORVEK: readThreadLoop has stopped. No IN transactions will be processed.";

// As a kernel shows an unplug: the transfer under way fails with a transaction error, the next
// one finds the device gone.
TEST_F(ReaderTest, AnUnplugEndsTheReaderAndKeepsWhatWasQueued) {
    pushAndWait({{5, 5, 5, 5, 5, 5, 5, 5}});
    clear_captured_log();
    pen->unplug();
    ASSERT_TRUE(wait_for_log(STOP_LINE, 10s));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         IO_LINE,
                         "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code "
                         "(LIBUSB_ERROR_NO_DEVICE)",
                         STOP_LINE}));
    EXPECT_EQ(read(), (Bytes{5, 5, 5, 5, 5, 5, 5, 5}));
}

// A transaction error on a device that is still there passes; one that persists ends the reader.
TEST_F(ReaderTest, ATransactionErrorOnADeviceStillThereIsRetried) {
    clear_captured_log();
    for (int i = 0; i < 4; ++i) pen->push_in_reply(Reply::fail(Reply::Kind::TransferError));
    pushAndWait({{8, 8, 8, 8, 8, 8, 8, 8}});
    EXPECT_EQ(read(), (Bytes{8, 8, 8, 8, 8, 8, 8, 8}));
    EXPECT_TRUE(device.readerRunning());
    EXPECT_EQ(log(), std::vector<std::string>{IO_LINE});
}

TEST_F(ReaderTest, ATransactionErrorThatPersistsEndsTheReader) {
    clear_captured_log();
    for (int i = 0; i < 5; ++i) pen->push_in_reply(Reply::fail(Reply::Kind::TransferError));
    ASSERT_TRUE(wait_for_log(STOP_LINE, 10s));
    EXPECT_EQ(log(), (std::vector<std::string>{IO_LINE, IO_LINE + " repeated 4 times in the last 0 s",
                                               STOP_LINE}));
    EXPECT_EQ(pen->pending_in(), 0u);
}

TEST_F(ReaderTest, CloseDropsTheQueueAndEndsTheReaderPromptly) {
    pushAndWait({{6, 6, 6, 6, 6, 6, 6, 6}, {7, 7, 7, 7, 7, 7, 7, 7}});
    const auto start = Clock::now();
    // TearDown() closes the device again, so close_Device() has to bear a second call.
    device.close_Device();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(device.readerRunning());
    EXPECT_EQ(read(), Bytes{});
}

// The count of repeats comes at most once a minute, each kind of failure on its own.
TEST(ReaderFailureLog, RepeatsAreCountedOnceAMinutePerKindOfFailure) {
    using namespace std::chrono_literals;
    const auto t0 = ReaderFailureLog::Clock::time_point{} + 1000h;
    const std::string empty = "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code ()";
    const std::string overflow =
        "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code (LIBUSB_ERROR_OVERFLOW)";
    clear_captured_log();
    ReaderFailureLog failures;
    failures.failed(0, 0, t0);
    for (int i = 1; i <= 500; ++i) failures.failed(0, 0, t0 + i * 100ms);   // to 50 s
    failures.failed(0, LIBUSB_ERROR_OVERFLOW, t0 + 55s);
    failures.failed(0, 0, t0 + 59s);
    failures.failed(0, 0, t0 + 60s);                                         // a minute after the first
    failures.failed(0, 0, t0 + 61s);
    failures.failed(0, LIBUSB_ERROR_OVERFLOW, t0 + 70s);
    failures.flush(t0 + 90s);
    EXPECT_EQ(captured_texts(), (std::vector<std::string>{
                                    empty,
                                    overflow,
                                    empty + " repeated 502 times in the last 60 s",
                                    empty + " repeated 1 times in the last 30 s",
                                    overflow + " repeated 1 times in the last 35 s",
                                }));
    clear_captured_log();
    failures.flush(t0 + 100s);
    EXPECT_EQ(captured_texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace norvek::testing
