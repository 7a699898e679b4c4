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

// How far ahead of the oldest report a take starts fetching the ring: four cache lines.
constexpr size_t PREFETCH_BYTES = 256;

}  // namespace

ReportQueue::ReportQueue() { pthread_mutex_init(&m_queue_mutex, nullptr); }

// Publishes nothing: the word it publishes in may belong to another queue by now.
ReportQueue::~ReportQueue() {
    for (char* report : m_heap) std::free(report);
    pthread_mutex_destroy(&m_queue_mutex);
}

void ReportQueue::publishSizeIn(std::atomic<uint32_t>* word) {
    QueueLock lock(m_queue_mutex);
    m_size = word;
    publishSize();
}

void ReportQueue::reset(int length, size_t ringBytes) {
    QueueLock lock(m_queue_mutex);
    const size_t heldBytes = m_slots * m_length;
    m_length = std::max(length, 0);
    const size_t slots = m_length > 0 ? ringBytes / static_cast<size_t>(m_length) : 0;
    if (slots * m_length != heldBytes || m_ring == nullptr)
        m_ring.reset(slots > 0 ? new (std::nothrow) char[slots * m_length] : nullptr);
    m_slots = m_ring != nullptr ? slots : 0;
    m_first = 0;
    m_in_ring = 0;
    for (char* report : m_heap) std::free(report);  // none: a new open finds the queue empty
    m_heap.clear();
    publishSize();
}

bool ReportQueue::inRing(const char* buffer) const {
    const char* ring = m_ring.get();
    return ring != nullptr && buffer >= ring && buffer < ring + m_slots * m_length;
}

// A slot index of up to twice the ring's length, brought into the ring (no division: a take
// passes here).
size_t ReportQueue::wrap(size_t index) const { return index >= m_slots ? index - m_slots : index; }

char* ReportQueue::receiveBuffer() {
    {
        QueueLock lock(m_queue_mutex);
        // A slot only while nothing waits on the heap: a report queued there is older than any
        // that the ring takes now.
        if (m_heap.empty() && m_in_ring < m_slots) {
            // The next free slot stays free: takers only ever remove reports before it.
            return &m_ring[wrap(m_first + m_in_ring) * m_length];
        }
    }
    return static_cast<char*>(std::calloc(m_length > 0 ? m_length : 1, 1));
}

void ReportQueue::queue(char* buffer, int received) {
    if (buffer == nullptr) return;
    // The ring is set only while no producer runs, so the producer reads it without the lock.
    const bool slot = inRing(buffer);
    if (slot) {
        // A slot is reused: zero what this report did not fill, as in a new buffer.
        const int filled = std::clamp(received, 0, m_length);
        std::memset(buffer + filled, 0, static_cast<size_t>(m_length - filled));
    }
    QueueLock lock(m_queue_mutex);
    if (slot) {
        ++m_in_ring;
    } else {
        m_heap.push_back(buffer);
    }
    publishSize();
}

void ReportQueue::discard(char* buffer) {
    if (!inRing(buffer)) std::free(buffer);
}

int ReportQueue::take(char* out, int capacity) {
    char* heapReport = nullptr;
    int length;
    {
        QueueLock lock(m_queue_mutex);
        length = m_length;
        if (m_in_ring + m_heap.size() == 0 || out == nullptr || capacity < length) return 0;
        if (m_in_ring > 0) {
            std::memcpy(out, &m_ring[m_first * m_length], static_cast<size_t>(length));
            m_first = wrap(m_first + 1);
            --m_in_ring;
            // The reader wrote the queued reports on another core: fetch a few lines ahead.
            const size_t ahead = PREFETCH_BYTES / m_length;
            if (ahead < m_slots) __builtin_prefetch(&m_ring[wrap(m_first + ahead) * m_length]);
        } else {
            heapReport = m_heap.front();
            m_heap.pop_front();
        }
        publishSize();
    }
    if (heapReport != nullptr) {
        std::memcpy(out, heapReport, static_cast<size_t>(length));
        std::free(heapReport);
    }
    return length;
}

void ReportQueue::clear() {
    std::deque<char*> heap;
    {
        QueueLock lock(m_queue_mutex);
        // The next free slot stays where it is: the producer may be receiving into it.
        m_first = wrap(m_first + m_in_ring);
        m_in_ring = 0;
        heap.swap(m_heap);
        publishSize();
    }
    for (char* report : heap) std::free(report);
}

int ReportQueue::length() const {
    QueueLock lock(m_queue_mutex);
    return m_length;
}

size_t ReportQueue::size() const {
    QueueLock lock(m_queue_mutex);
    return m_in_ring + m_heap.size();
}

void ReportQueue::publishSize() {
    const size_t size = std::min<size_t>(m_in_ring + m_heap.size(), UINT32_MAX);
    m_size->store(static_cast<uint32_t>(size), std::memory_order_release);
}

}  // namespace norvek
