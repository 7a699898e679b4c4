#include "usb/report_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace norvek {

namespace {

class QueueLock final {
public:
    explicit QueueLock(pthread_mutex_t& m) : m_mutex(m) { pthread_mutex_lock(&m_mutex); }
    ~QueueLock() { pthread_mutex_unlock(&m_mutex); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

}  // namespace

ReportQueue::ReportQueue() { pthread_mutex_init(&m_queue_mutex, nullptr); }

ReportQueue::~ReportQueue() {
    for (char* report : m_heap) std::free(report);
    pthread_mutex_destroy(&m_queue_mutex);
}

void ReportQueue::attachRing(ReportRing* ring) {
    QueueLock lock(m_queue_mutex);
    m_ring = ring;
    // A ring taken over from an earlier object of the registry slot: empty, of no report yet.
    m_ring->reshape(0, 0);
    m_ring->setOverflow(0);
}

void ReportQueue::reset(int length, size_t ringSlots) {
    QueueLock lock(m_queue_mutex);
    m_length = std::max(length, 0);
    m_receive.reset(new (std::nothrow) char[std::max(m_length, 1)]);
    m_ring->reshape(m_length, m_receive != nullptr ? ringSlots : 0);
    for (char* report : m_heap) std::free(report);  // none: a new open finds the queue empty
    m_heap.clear();
    m_ring->setOverflow(0);
}

char* ReportQueue::receiveBuffer() {
    // Into the ring only while nothing waits behind it: a report on the heap is older than any
    // that the ring takes now. Only this thread adds to the heap, so neither check can turn false
    // before the report is queued.
    if (m_ring->overflow() == 0 && m_ring->hasRoom()) return m_receive.get();
    return static_cast<char*>(std::calloc(m_length > 0 ? m_length : 1, 1));
}

void ReportQueue::queue(char* buffer, int received) {
    if (buffer == nullptr) return;
    if (buffer == m_receive.get()) {
        m_ring->push(buffer, received);
        return;
    }
    QueueLock lock(m_queue_mutex);
    m_heap.push_back(buffer);
    m_ring->setOverflow(m_heap.size());
}

void ReportQueue::discard(char* buffer) {
    if (buffer != m_receive.get()) std::free(buffer);
}

int ReportQueue::take(char* out, int capacity) {
    if (out == nullptr || capacity < m_ring->length()) return 0;
    const int taken = m_ring->poll(out, [] { return true; });
    return taken == ReportRing::ASK_QUEUE ? takeBehindRing(out) : taken;
}

int ReportQueue::takeBehindRing(char* out) {
    char* heapReport = nullptr;
    int length;
    for (;;) {
        {
            QueueLock lock(m_queue_mutex);
            length = m_length;
            // Under the mutex nothing reshapes the ring, and while a report waits on the heap
            // the producer queues none in the ring: the ring's reports come first.
            if (m_ring->size() == 0) {
                if (m_heap.empty()) return 0;
                heapReport = m_heap.front();
                m_heap.pop_front();
                m_ring->setOverflow(m_heap.size());
                break;
            }
        }
        const int taken = m_ring->poll(out, [] { return true; });
        if (taken != ReportRing::ASK_QUEUE) return taken;
    }
    std::memcpy(out, heapReport, static_cast<size_t>(length));
    std::free(heapReport);
    return length;
}

void ReportQueue::clear() {
    std::deque<char*> heap;
    {
        QueueLock lock(m_queue_mutex);
        m_ring->clear();
        heap.swap(m_heap);
        m_ring->setOverflow(0);
    }
    for (char* report : heap) std::free(report);
}

int ReportQueue::length() const {
    QueueLock lock(m_queue_mutex);
    return m_length;
}

size_t ReportQueue::size() const {
    QueueLock lock(m_queue_mutex);
    return m_ring->size() + m_heap.size();
}

}  // namespace norvek
