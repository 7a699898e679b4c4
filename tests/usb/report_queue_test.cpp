// The input report queue on its own: order across the ring and the heap behind it, slots
// reused, the published size, and one producer with many takers at once.
#include "usb/report_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace norvek {
namespace {

constexpr int LENGTH = 4;

using Bytes = std::vector<unsigned char>;

// What the reader thread does with one report.
void produce(ReportQueue& q, const Bytes& report) {
    char* buffer = q.receiveBuffer();
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, report.data(), report.size());
    q.queue(buffer, static_cast<int>(report.size()));
}

// A report that holds a number, so that order and loss show.
void produceNumber(ReportQueue& q, uint32_t n) {
    Bytes report(LENGTH);
    std::memcpy(report.data(), &n, sizeof n);
    produce(q, report);
}

// The oldest report, or nothing.
Bytes take(ReportQueue& q) {
    char out[LENGTH];
    std::memset(out, 0x55, sizeof out);
    const int n = q.take(out, sizeof out);
    return Bytes(out, out + n);
}

uint32_t takeNumber(ReportQueue& q) {
    const Bytes report = take(q);
    if (report.size() != LENGTH) return UINT32_MAX;
    uint32_t n;
    std::memcpy(&n, report.data(), sizeof n);
    return n;
}

class ReportQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue.publishSizeIn(&published);
        queue.reset(LENGTH, 4 * LENGTH);  // a ring of four reports
    }
    std::atomic<uint32_t> published{99};
    ReportQueue queue;
};

TEST_F(ReportQueueTest, OrderHoldsAcrossTheRingAndTheHeapBehindIt) {
    uint32_t next = 0, expected = 0;
    for (int i = 0; i < 10; ++i) produceNumber(queue, next++);  // four in the ring, six behind
    EXPECT_EQ(queue.size(), 10u);
    EXPECT_EQ(published.load(), 10u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(takeNumber(queue), expected++);
    // Room in the ring again, but older reports wait on the heap: these go behind them.
    for (int i = 0; i < 3; ++i) produceNumber(queue, next++);
    // Alternating, so that the ring wraps while it is in use.
    for (int i = 0; i < 40; ++i) {
        produceNumber(queue, next++);
        EXPECT_EQ(takeNumber(queue), expected++);
    }
    while (expected < next) ASSERT_EQ(takeNumber(queue), expected++);
    EXPECT_EQ(take(queue), Bytes{});
    EXPECT_EQ(published.load(), 0u);
}

TEST_F(ReportQueueTest, AShortReportInAReusedSlotIsPaddedWithZeros) {
    for (int round = 0; round < 6; ++round) {  // every slot of the ring, and around again
        produce(queue, {0xFF, 0xFF, 0xFF, 0xFF});
        EXPECT_EQ(take(queue), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
        produce(queue, {0x07});
        EXPECT_EQ(take(queue), (Bytes{0x07, 0, 0, 0}));
    }
}

TEST_F(ReportQueueTest, ABufferThatCannotHoldAReportTakesNothing) {
    produce(queue, {1, 2, 3, 4});
    char small[LENGTH - 1] = {};
    EXPECT_EQ(queue.take(small, sizeof small), 0);
    EXPECT_EQ(queue.take(nullptr, LENGTH), 0);
    EXPECT_EQ(take(queue), (Bytes{1, 2, 3, 4}));
}

TEST_F(ReportQueueTest, ClearDropsWhatIsQueuedNotWhatIsBeingReceived) {
    for (uint32_t i = 0; i < 3; ++i) produceNumber(queue, i);
    EXPECT_EQ(takeNumber(queue), 0u);
    char* receiving = queue.receiveBuffer();  // the ring's last slot
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(published.load(), 0u);
    const uint32_t late = 77;
    std::memcpy(receiving, &late, sizeof late);
    queue.queue(receiving, LENGTH);
    produceNumber(queue, 78);
    EXPECT_EQ(takeNumber(queue), 77u);
    EXPECT_EQ(takeNumber(queue), 78u);
    EXPECT_EQ(takeNumber(queue), UINT32_MAX);
}

TEST_F(ReportQueueTest, ADiscardedBufferQueuesNothing) {
    queue.discard(queue.receiveBuffer());  // a slot
    for (uint32_t i = 0; i < 4; ++i) produceNumber(queue, i);
    queue.discard(queue.receiveBuffer());  // the ring is full: a heap buffer
    EXPECT_EQ(queue.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(takeNumber(queue), i);
}

TEST(ReportQueue, WithoutARingEveryReportGoesToTheHeap) {
    ReportQueue queue;
    queue.reset(LENGTH, 0);
    for (uint32_t i = 0; i < 3; ++i) produceNumber(queue, i);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(takeNumber(queue), i);
    EXPECT_EQ(takeNumber(queue), UINT32_MAX);
}

// One producer and four takers on a ring of 16 reports, so that the heap comes and goes: every
// report is taken exactly once, and each taker sees its reports in the order they were queued.
TEST(ReportQueueThreads, EveryReportIsTakenOnceAndInOrder) {
    constexpr uint32_t REPORTS = 100000;
    constexpr int TAKERS = 4;
    ReportQueue queue;
    queue.reset(LENGTH, 16 * LENGTH);
    std::atomic<bool> produced{false};
    std::vector<std::vector<uint32_t>> taken(TAKERS);
    std::vector<std::thread> takers;
    for (int t = 0; t < TAKERS; ++t) {
        takers.emplace_back([&, t] {
            for (;;) {
                const bool last = produced.load();
                const uint32_t n = takeNumber(queue);
                if (n != UINT32_MAX) {
                    taken[t].push_back(n);
                } else if (last) {
                    return;
                }
            }
        });
    }
    for (uint32_t i = 0; i < REPORTS; ++i) {
        produceNumber(queue, i);
        if (i % 1000 == 0) std::this_thread::yield();
    }
    produced = true;
    for (auto& t : takers) t.join();

    std::vector<uint32_t> all;
    for (const auto& mine : taken) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), REPORTS);
    for (uint32_t i = 0; i < REPORTS; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace norvek
