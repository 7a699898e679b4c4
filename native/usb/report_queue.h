// ReportQueue: the input report queue of one open device, first in, first out, with no size limit.
//
// Every report is `length` bytes. The reports lie in a ring of slots made once per open, and the
// reader thread receives each one straight into the slot it will occupy, so queuing and taking a
// report allocate and free nothing and the reports of a burst lie side by side in memory (a
// poller draining them reads on, instead of chasing buffers written on another core). Only while
// the ring is full do further reports go to heap buffers behind it, in order; nothing is dropped.
//
// Threads. One producer, the device's reader thread, calls receiveBuffer and then queue or
// discard; any number of threads take reports at the same time. m_queue_mutex guards every
// position; the slot the producer is receiving into is outside the queue until it is queued, so
// no lock is held during a transfer. The number of queued reports is also published in a word
// that lookups read without the lock (publishSizeIn).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace norvek {

class ReportQueue final {
public:
    // The ring of one open: 64 KiB of reports (8,192 reports of 8 bytes, 64 of the longest).
    static constexpr size_t RING_BYTES = 64 * 1024;

    ReportQueue();
    ~ReportQueue();  // frees whatever is still queued, publishing nothing
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    // Where the number of queued reports is published from now on (at first, a word of the
    // queue's own). The word must outlive every other call on the queue.
    void publishSizeIn(std::atomic<uint32_t>* word);

    // Makes the queue an empty one of reports of `length` bytes with a ring of `ringBytes`. Only
    // while no producer runs (before a reader starts); takers may call at any time. A ring that
    // cannot be allocated leaves every report to the heap.
    void reset(int length, size_t ringBytes = RING_BYTES);

    // The producer's side. receiveBuffer gives `length` bytes to receive the next report into (a
    // free slot, or a new zeroed heap buffer while the ring is full or behind the heap; null when
    // none can be allocated). queue takes that buffer into the queue, its bytes past `received`
    // zeroed; discard gives it back unqueued.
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
    bool inRing(const char* buffer) const;
    size_t wrap(size_t index) const;
    void publishSize();  // under m_queue_mutex

    mutable pthread_mutex_t m_queue_mutex;
    int m_length = 0;
    std::unique_ptr<char[]> m_ring;
    size_t m_slots = 0;        // ring capacity, in reports
    size_t m_first = 0;        // slot of the oldest report in the ring
    size_t m_in_ring = 0;      // reports in the ring
    std::deque<char*> m_heap;  // reports behind a full ring, each a heap buffer of m_length bytes
    std::atomic<uint32_t> m_own_size{0};
    std::atomic<uint32_t>* m_size = &m_own_size;
};

}  // namespace norvek
