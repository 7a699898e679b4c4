// The input report queue on its own: order across the ring and the heap behind it, slots
// reused, what a poll sees without the lock, and one producer with many takers at once, the ring
// wrapping all along.
#include "usb/report_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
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

// What takers took of `reports` numbered reports: each one once, and by any one taker in order.
void expectEachTakenOnceInOrder(const std::vector<std::vector<uint32_t>>& taken, uint32_t reports) {
    std::vector<uint32_t> all;
    for (const auto& mine : taken) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), reports);
    for (uint32_t i = 0; i < reports; ++i) ASSERT_EQ(all[i], i);
}

class ReportQueueTest : public ::testing::Test {
protected:
    void SetUp() override { queue.reset(LENGTH, 4); }  // a ring of four reports
    ReportQueue queue;
};

TEST_F(ReportQueueTest, OrderHoldsAcrossTheRingAndTheHeapBehindIt) {
    uint32_t next = 0, expected = 0;
    for (int i = 0; i < 10; ++i) produceNumber(queue, next++);  // four in the ring, six behind
    EXPECT_EQ(queue.size(), 10u);
    EXPECT_FALSE(queue.ring().empty());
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
    EXPECT_TRUE(queue.ring().empty());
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
    EXPECT_TRUE(queue.ring().empty());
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
    queue.reset(LENGTH, 16);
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

    expectEachTakenOnceInOrder(taken, REPORTS);
}

// Takers that poll the ring without the queue's lock, as a poll of the native does, beside
// takers through take, while one producer keeps the ring wrapping: with reports longer than a
// word (every 4-byte group holding the report's number) none is torn, lost, duplicated or
// taken out of order by any one taker; the heap behind a full ring comes and goes meanwhile.
struct RingCase {
    int length;
    size_t slots;
};

class ReportRingThreads : public ::testing::TestWithParam<RingCase> {};

TEST_P(ReportRingThreads, ReportsAreWholeAndEachIsTakenOnceInOrder) {
    const int length = GetParam().length;
    constexpr uint32_t REPORTS = 60000;
    constexpr int TAKERS = 4;
    ReportQueue queue;
    queue.reset(length, GetParam().slots);
    std::atomic<bool> produced{false};
    std::atomic<long> torn{0};
    std::vector<std::vector<uint32_t>> taken(TAKERS);
    std::vector<std::thread> takers;
    for (int t = 0; t < TAKERS; ++t) {
        takers.emplace_back([&, t] {
            char out[64];
            for (;;) {
                const bool last = produced.load();
                int n = t % 2 == 0 ? queue.ring().poll(out, [] { return true; })
                                   : queue.take(out, sizeof out);
                if (n == ReportRing::ASK_QUEUE) n = queue.take(out, sizeof out);
                if (n > 0) {
                    uint32_t first;
                    std::memcpy(&first, out, sizeof first);
                    for (int at = 4; at + 4 <= n; at += 4)
                        if (std::memcmp(out + at, &first, 4) != 0) ++torn;
                    taken[t].push_back(first);
                } else if (last) {
                    return;
                }
            }
        });
    }
    std::vector<char> report(static_cast<size_t>(length));
    for (uint32_t i = 0; i < REPORTS; ++i) {
        for (int at = 0; at + 4 <= length; at += 4) std::memcpy(&report[at], &i, 4);
        char* buffer = queue.receiveBuffer();
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer, report.data(), report.size());
        queue.queue(buffer, length);
        if (i % 500 == 0) std::this_thread::yield();
    }
    produced = true;
    for (auto& t : takers) t.join();

    EXPECT_EQ(torn.load(), 0);
    expectEachTakenOnceInOrder(taken, REPORTS);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReportRingThreads,
                         ::testing::Values(RingCase{8, 4}, RingCase{24, 8}, RingCase{64, 2},
                                           RingCase{12, 1024}),
                         [](const ::testing::TestParamInfo<RingCase>& info) {
                             return "Length" + std::to_string(info.param.length) + "Ring" +
                                    std::to_string(info.param.slots);
                         });

// A poll that read the ring before it was emptied or reshaped takes nothing from the ring
// after: its swap fails, it looks again and finds the new state.
TEST(ReportRing, ClearingAndReshapingEndWhatAPollReadBefore) {
    ReportQueue queue;
    queue.reset(LENGTH, 4);
    produceNumber(queue, 1);
    char out[64];
    int asked = 0;
    // The poll asks whether its object is still held after it has read the head: clear there.
    const int n = queue.ring().poll(out, [&] {
        if (asked++ == 0) queue.clear();
        return true;
    });
    EXPECT_EQ(n, ReportRing::EMPTY);
    EXPECT_EQ(asked, 2);
    produceNumber(queue, 2);
    asked = 0;
    const int m = queue.ring().poll(out, [&] {
        if (asked++ == 0) queue.reset(LENGTH, 4);
        return true;
    });
    EXPECT_EQ(m, ReportRing::EMPTY);
    produceNumber(queue, 3);
    EXPECT_EQ(takeNumber(queue), 3u);
    // An object no longer held: the poll leaves the report to the queue's locked part.
    produceNumber(queue, 4);
    EXPECT_EQ(queue.ring().poll(out, [] { return false; }), ReportRing::ASK_QUEUE);
    EXPECT_EQ(takeNumber(queue), 4u);
}

}  // namespace
}  // namespace norvek
