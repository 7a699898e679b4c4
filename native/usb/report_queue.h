// ReportQueue: the input report queue of one open device, first in, first out, with no size limit.
//
// Every report is `length` bytes. The reports lie in a ring of slots (report_ring.h) that the
// reader thread fills and that takers empty without a lock: a poll costs one compare-and-swap,
// and the reports of a burst lie side by side in memory. Only while the ring is full do further
// reports go to heap buffers behind it, in order; nothing is dropped. The ring is the device's
// registry slot's (attachRing), so that a poll reaches it without a lease.
//
// Threads. One producer, the device's reader thread, calls receiveBuffer and then queue or
// discard; any number of threads take reports at the same time. m_queue_mutex guards the heap
// part and every change of the ring's shape; the ring's own words order the rest. The buffer the
// producer receives into is its own (or a heap buffer) until it is queued, so no lock is held
// during a transfer and a taker never waits for the reader.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "usb/report_ring.h"

namespace norvek {

class ReportQueue final {
public:
    ReportQueue();
    ~ReportQueue();  // frees whatever is still queued on the heap
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    // The ring the queue uses from now on (at first, one of its own): it must outlive every
    // other call on the queue. Only while nothing is queued and no producer runs.
    void attachRing(ReportRing* ring);
    ReportRing& ring() const { return *m_ring; }

    // Makes the queue an empty one of reports of `length` bytes with a ring of at most
    // `ringSlots` reports (as many as fit ReportRing::MAX_BYTES, in a power of two). Only while
    // no producer runs (before a reader starts); takers may call at any time. A ring that cannot
    // be allocated leaves every report to the heap.
    void reset(int length, size_t ringSlots = SIZE_MAX);

    // The producer's side. receiveBuffer gives `length` bytes to receive the next report into
    // (the producer's own buffer while the ring has room and nothing waits behind it, otherwise
    // a new zeroed heap buffer; null when none can be allocated). queue takes that buffer into
    // the queue, its bytes past `received` zeroed; discard gives it back unqueued.
    char* receiveBuffer();
    void queue(char* buffer, int received);
    void discard(char* buffer);

    // Copies the oldest report to `out` and removes it, returning its length; 0, with `out`
    // untouched, when the queue is empty or `out` cannot hold a whole report (which stays queued).
    int take(char* out, int capacity);
    void clear();  // drops every queued report

    int length() const;
    size_t size() const;

private:
    int takeBehindRing(char* out);  // when the ring alone cannot answer (ReportRing::ASK_QUEUE)

    mutable pthread_mutex_t m_queue_mutex;
    int m_length = 0;                   // under m_queue_mutex; the producer reads it unlocked
    std::unique_ptr<char[]> m_receive;  // the producer's buffer for reports bound for the ring
    std::deque<char*> m_heap;  // reports behind a full ring, each a heap buffer of m_length bytes
    ReportRing m_own_ring;
    ReportRing* m_ring = &m_own_ring;
};

}  // namespace norvek
