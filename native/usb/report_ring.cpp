#include "usb/report_ring.h"

#include <algorithm>
#include <new>

namespace norvek {

ReportRing::~ReportRing() { delete[] m_slots.load(); }

bool ReportRing::hasRoom() const {
    // Acquire: the takers' copies of the slot written next came before their swaps of the head.
    const uint32_t oldest = static_cast<uint32_t>(m_head.load(std::memory_order_acquire));
    return m_tail.load(std::memory_order_relaxed) - oldest < m_slot_count;
}

void ReportRing::push(const char* report, int received) {
    const uint32_t geometry = m_geometry.load(std::memory_order_relaxed);  // the producer's own
    const uint32_t length = geometry & 0xFFFF;
    const uint32_t position = m_tail.load(std::memory_order_relaxed);
    char* slot = m_slots.load(std::memory_order_relaxed) +
                 size_t(position & (geometry >> 16)) * strideOf(length);
    const uint32_t filled = static_cast<uint32_t>(std::clamp(received, 0, int(length)));
    auto* words = reinterpret_cast<std::atomic<Word>*>(slot);
    for (uint32_t i = 0; i * sizeof(Word) < length; ++i) {
        Word w = 0;
        const uint32_t at = i * sizeof(Word);
        if (at < filled) std::memcpy(&w, report + at, std::min<size_t>(sizeof w, filled - at));
        words[i].store(w, std::memory_order_relaxed);
    }
    m_tail.store(position + 1, std::memory_order_release);  // the words before the position
}

size_t ReportRing::reshape(int length, size_t slots) {
    // An odd epoch first: a taker that sees the new geometry fails its swap.
    uint64_t head = m_head.load();
    while (!m_head.compare_exchange_weak(head, head | (uint64_t{1} << 32))) {
    }
    const uint32_t reportLength = static_cast<uint32_t>(std::clamp(length, 0, 0xFFFF));
    size_t count = 0;
    if (reportLength > 0) {
        if (m_slots.load() == nullptr)
            m_slots.store(new (std::nothrow) char[MAX_BYTES], std::memory_order_release);
        if (m_slots.load() != nullptr) {
            const size_t fit = std::min(slots, MAX_BYTES / strideOf(reportLength));
            count = 1;
            while (count * 2 <= fit) count *= 2;
            if (fit == 0) count = 0;
        }
    }
    m_slot_count = static_cast<uint32_t>(count);
    m_geometry.store(reportLength | uint32_t(count > 0 ? count - 1 : 0) << 16,
                     std::memory_order_release);
    // The next even epoch, empty: the oldest position is the producer's next.
    const uint64_t epoch = ((head >> 32) | 1) + 1;
    m_head.store(epoch << 32 | m_tail.load(), std::memory_order_release);
    return count;
}

void ReportRing::clear() {
    uint64_t head = m_head.load();
    for (;;) {
        // A new epoch, so that a taker that read the head before fails; what the producer queues
        // after the tail was read stays queued.
        const uint64_t epoch = ((head >> 32) + 2) & 0xFFFFFFFE;
        const uint64_t emptied = epoch << 32 | m_tail.load(std::memory_order_acquire);
        if (m_head.compare_exchange_weak(head, emptied)) return;
    }
}

size_t ReportRing::size() const {
    const uint64_t head = m_head.load(std::memory_order_acquire);
    return m_tail.load(std::memory_order_acquire) - static_cast<uint32_t>(head);
}

void ReportRing::setOverflow(size_t count) {
    m_overflow.store(static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)),
                     std::memory_order_release);
}

}  // namespace norvek
