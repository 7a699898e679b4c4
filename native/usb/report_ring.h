// ReportRing: the lock-free part of a device's input report queue, a ring of report slots with
// one producer (the reader thread) and any number of takers, none of which waits for another.
//
// The ring lives in the device's registry slot (common/handle_registry.h), storage that is never
// freed and that a poll reaches without following the handle and without a lease; its slots'
// memory, once allocated, is never freed either. A later object in the same registry slot takes
// the ring over. So a poll may read the ring at any time, even while its object is destroyed; what
// keeps a poll from taking a report it must not take is the head word, below.
//
// Positions count reports (32 bits, wrapping): the producer writes the report of position p into
// slot p & mask, and `m_tail` is the position after the newest one. `m_head` holds the position of
// the oldest report in its low 32 bits and an epoch in its high 32 bits. Every report is taken by
// one compare-and-swap of the head from (epoch, p) to (epoch, p + 1); emptying the ring (clear)
// and reshaping it for a new open replace the epoch, so that a taker that read the head before
// either of them fails its swap and looks again. The epoch is odd while the ring is reshaped.
//
// A taker copies the report out of its slot first and swaps the head after: the swap decides
// whether the copy counts. The copy is of relaxed atomic words, so that a slot the producer is
// already writing again (after a wrap, which needs the head to have moved past it, which makes
// the swap fail) is a race the language allows.
//
// Memory orders, in one place:
// - Producer: writes a slot's words (relaxed), then stores the tail with release. A taker loads
//   the tail with acquire, so the words of every position below the tail are visible to it.
// - Taker: its copy is sequenced before its swap, which is a release; the producer loads the
//   head with acquire before it writes a slot again, and reads a value of that swap or of a
//   later one (every change of the head is a read-modify-write, so they form one release
//   sequence). The taker's loads therefore happen before the producer's next writes of that slot:
//   a successful swap always goes with a whole report of its own position, never a torn one.
// - Reshaping (no producer runs meanwhile) swaps the head to an odd epoch first, then stores the
//   geometry and the slots with release, then stores the head with release (even epoch, position
//   = tail). A taker loads the geometry and the slots with acquire: if it sees the new ones, the
//   odd epoch happened before its swap, which fails; if it sees the old ones with a head of the
//   old epoch, its swap succeeds only if no reshape began, and the old geometry is the right one.
// - `m_overflow` is the number of reports waiting behind the ring (in the queue's heap part);
//   it changes only under the queue's mutex and is read with acquire.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvek {

class ReportRing final {
public:
    // What poll found besides a report: nothing queued, or something only the queue's locked
    // part can answer (reports behind the ring, a reshape, or an object no longer held).
    static constexpr int EMPTY = 0;
    static constexpr int ASK_QUEUE = -1;

    // The most bytes the ring's slots take: 64 KiB (8,192 reports of 8 bytes, 64 of 1,024).
    static constexpr size_t MAX_BYTES = 64 * 1024;

    ReportRing() = default;
    ~ReportRing();  // only a ring of its own queue's dies; one in a registry slot never does
    ReportRing(const ReportRing&) = delete;
    ReportRing& operator=(const ReportRing&) = delete;

    // Takes the oldest report into `out` (which holds at least the report length) and returns its
    // length, or EMPTY, or ASK_QUEUE. `held()` tells whether the ring still belongs to the object
    // asked for; it is asked after the head has been read, so that a swap that succeeds was made
    // by a poll that found its object held (a destroy changes the epoch after it withdraws the
    // object). Inline: it is the whole of a poll.
    template <typename Held>
    [[gnu::always_inline]] int poll(char* out, const Held& held) {
        for (;;) {
            uint64_t head = m_head.load(std::memory_order_acquire);
            if (!held()) return ASK_QUEUE;
            const uint32_t position = static_cast<uint32_t>(head);
            if (position == m_tail.load(std::memory_order_acquire)) {
                return m_overflow.load(std::memory_order_acquire) == 0 ? EMPTY : ASK_QUEUE;
            }
            if ((head >> 32) & 1) return ASK_QUEUE;  // being reshaped
            const uint32_t geometry = m_geometry.load(std::memory_order_acquire);
            const char* slots = m_slots.load(std::memory_order_acquire);
            const uint32_t length = geometry & 0xFFFF;
            copyOut(out, slotAt(slots, geometry, position), length);
            const uint64_t next = (head & ~uint64_t{0xFFFFFFFF}) | uint32_t(position + 1);
            if (m_head.compare_exchange_weak(head, next, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
                // The reader wrote the queued reports on another core: fetch a few lines ahead
                // (a hint only; the slot may be past the newest report, or be written again).
                __builtin_prefetch(slotAt(slots, geometry, position + PREFETCH_SLOTS));
                return static_cast<int>(length);
            }
        }
    }

    // True when nothing is queued in the ring or behind it (whatever a poll would then say of
    // the object). Inline: the whole of an empty poll, beside the registry's lookup.
    [[gnu::always_inline]] bool empty() const {
        return static_cast<uint32_t>(m_head.load(std::memory_order_acquire)) ==
                   m_tail.load(std::memory_order_acquire) &&
               m_overflow.load(std::memory_order_acquire) == 0;
    }

    // The producer's side: whether the next report has a slot, and writing it there (the bytes
    // past `received` zeroed; `report` holds at least `received` bytes).
    bool hasRoom() const;
    void push(const char* report, int received);

    // Only while no producer runs: makes the ring an empty one of at most `slots` reports of
    // `length` bytes, as many as fit MAX_BYTES, in a power of two (or of none, when its memory
    // cannot be allocated or `length` is 0). Returns the number of slots.
    size_t reshape(int length, size_t slots);
    // Drops every queued report (the producer may run meanwhile; what it queues later stays).
    void clear();

    size_t size() const;  // reports in the ring now
    int length() const { return static_cast<int>(m_geometry.load() & 0xFFFF); }

    // Under the queue's mutex: the number of reports behind the ring.
    void setOverflow(size_t count);
    uint32_t overflow() const { return m_overflow.load(std::memory_order_acquire); }

private:
    using Word = uintptr_t;  // one load per word: 8 bytes on 64-bit builds, 4 on 32-bit ones
    static constexpr uint32_t PREFETCH_SLOTS = 32;  // four lines of 8-byte reports

    // A slot is the report length rounded up to a power of two from 8 to 64 bytes, then to
    // whole cache lines: a report never straddles two lines it need not.
    static uint32_t strideOf(uint32_t length) {
        if (length > 64) return (length + 63) & ~uint32_t{63};
        uint32_t stride = 8;
        while (stride < length) stride *= 2;
        return stride;
    }
    static const char* slotAt(const char* slots, uint32_t geometry, uint32_t position) {
        return slots + size_t(position & (geometry >> 16)) * strideOf(geometry & 0xFFFF);
    }
    static void copyOut(char* out, const char* slot, uint32_t length) {
        const auto* words = reinterpret_cast<const std::atomic<Word>*>(slot);
        uint32_t i = 0;
        for (; (i + 1) * sizeof(Word) <= length; ++i) {
            const Word w = words[i].load(std::memory_order_relaxed);
            std::memcpy(out + i * sizeof(Word), &w, sizeof w);
        }
        if (i * sizeof(Word) < length) {
            const Word w = words[i].load(std::memory_order_relaxed);
            std::memcpy(out + i * sizeof(Word), &w, length - i * sizeof(Word));
        }
    }

    // One line, read by every poll and empty poll; a registry slot adds its own words to it.
    std::atomic<uint64_t> m_head{0};      // epoch << 32 | position of the oldest report
    std::atomic<uint32_t> m_tail{0};      // position after the newest; written by the producer
    std::atomic<uint32_t> m_overflow{0};  // reports behind the ring; under the queue's mutex
    std::atomic<char*> m_slots{nullptr};  // MAX_BYTES, allocated once, never freed in a slot
    std::atomic<uint32_t> m_geometry{0};  // report length | (slot count - 1) << 16
    uint32_t m_slot_count = 0;  // 0: no ring; set while no producer runs, read by the producer
};

// Beside the registry's own words in one cache line.
static_assert(sizeof(ReportRing) <= 32, "a report ring fits half a cache line");

}  // namespace norvek
