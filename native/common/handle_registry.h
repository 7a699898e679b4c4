// The registry of live objects that Java names by handles: device objects and shared-memory
// segments. A handle is the object's address taken as a signed integer of pointer width and
// widened to 64 bits; a native finds the object again only through the registry, and never
// follows a handle that the registry does not hold.
//
// Java threads poll, create and destroy at the same time, and a poll costs little more than the
// JNI call itself, so looking a handle up and leasing its object take no lock, and cost the same
// however many objects are alive:
//
// - Every entry has a slot in a table that only grows (chunks are added, never moved or freed),
//   so a slot can be read at any time. The slot's address word says which object is there
//   (0: none); it changes only under the registry's mutex, on entry and on leaving.
// - An index, an open-addressed hash table (linear probing) from addresses to slots, finds the
//   slot of an address in a few reads. Only the registry's mutex changes it; readers take no
//   lock. A slot that the index gives counts only if its address word is the handle's, so a
//   lookup never dereferences the handle, and an index entry read in the middle of a change can
//   at worst give a miss.
// - A miss is believed only if the index did not change meanwhile: removing an entry can move
//   another one back along its probe run (no tombstones, so the index never fills with them),
//   and a lookup that ran beside such a move looks again. A change count (odd while a removal
//   runs) tells; lookups that find their object never look at it twice. A full index is
//   replaced by one of twice the size; the old one stays readable for lookups still in it.
// - A lease adds one to the slot's count, then checks that the slot still holds the object and
//   that the object is not withdrawn; if not, it gives the count back. A count taken on a slot
//   that has just changed hands is therefore harmless: it only ever lasts that long.
// - Destroying first withdraws the entry (a flag beside the count, so no new lease succeeds),
//   then sleeps on the count word until the leases on that object alone have been returned.
// - Each slot also holds an extra part of the type the registry is made for, storage that the
//   object uses for work done without a lease (a device keeps its report ring there, so that a
//   poll never touches the device object at all). Like the slot, it is never freed: a later
//   object in the same slot takes it over, and the extra part itself must make sure that work
//   begun for the object before keeps no effect for the one after (the ring's epoch does).
//
// Free slots are kept on a list, so entering and leaving take constant time, and the table stays
// as long as the most objects ever alive at once; a sequence number keeps the order of creation.
// The storage (slots and every index) is never freed: a native may still run on another thread
// while the library's statics are destroyed at exit.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace norvek {

// The one conversion between objects and handles.
inline int64_t handleFromAddress(const void* object) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(object));
}
// On a 32-bit build the address is the handle's low 32 bits.
inline uintptr_t addressFromHandle(int64_t handle) {
    return static_cast<uintptr_t>(static_cast<intptr_t>(handle));
}

// What a handle with bits beyond the pointer's width (only possible on a 32-bit build) names:
// the object at its low bits (device handles, as the reverse of the widening), or nothing
// (segment handles).
enum class HighBits { Ignored, NameNothing };

// Whether a new entry can be leased at once, or stays withdrawn until its creator admits it.
enum class Entry { Open, Withdrawn };

// The extra part of a registry whose objects need none.
struct NoExtra {};

template <typename T, typename Extra = NoExtra>
class HandleRegistry final {
    struct Slot;

public:
    class Lease;

    constexpr explicit HandleRegistry(HighBits highBits) : m_high_bits(highBits) {}
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // Enters a new object: the last step of its constructor, since a stale handle of the same
    // value may lease it at once. `*extra` (when given) is set, before the object can be found,
    // to its slot's extra part, which is the object's to use until it leaves (what an earlier
    // object left there stays). Throws std::bad_alloc when no slot is left.
    void enter(T* object, Extra** extra = nullptr, Entry entry = Entry::Open) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(object);
        std::lock_guard<std::mutex> lock(m_mutex);
        reserveIndexEntry();  // first, so that nothing has changed if it throws
        Slot& s = takeFreeSlot();
        s.sequence = m_next_sequence++;
        if (extra != nullptr) *extra = &s.extra;
        // The flag before the address, and the address before the index entry: a lookup that
        // finds the entry sees them.
        if (entry == Entry::Withdrawn) s.state.fetch_or(WITHDRAWN);
        s.address.store(address);
        insert(*m_index.load(), address, &s);
        ++m_live;
    }

    // Takes a destroyed object out (its destructor's part); nothing happens if it is absent.
    void leave(const T* object) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(object);
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot* s = findLocked(address);
        if (s == nullptr) return;
        remove(address);
        s->address.store(0);
        s->state.fetch_and(~WITHDRAWN);
        s->nextFree = m_free;
        m_free = s;
        --m_live;
    }

    // True when the object at `address` is entered (withdrawn or not). Compares, never follows.
    bool contains(const void* address) const {
        return find(reinterpret_cast<uintptr_t>(address)) != nullptr;
    }

    // A lease on the object that `handle` names, or an empty lease when none is there or it is
    // withdrawn.
    Lease lease(int64_t handle) const {
        const uintptr_t address = addressOf(handle);
        Slot* s = find(address);
        if (s == nullptr) return Lease();
        return leaseAt(*s, address);
    }

    // For work that needs only the slot's extra part, without a lease: when `handle` names an
    // entered object, returns work(Extra&, const Holds&), otherwise missing(). `holds()` tells
    // whether the slot still holds that object, not withdrawn, at the moment it is asked (acquire
    // loads: what its destroyer did before withdrawing it is seen by a call that finds it
    // withdrawn). The handle is never followed. Inline: it is the whole of a poll.
    class Holds {
    public:
        [[gnu::always_inline]] bool operator()() const {
            return (m_slot->state.load(std::memory_order_acquire) & WITHDRAWN) == 0 &&
                   m_slot->address.load(std::memory_order_acquire) == m_address;
        }

    private:
        friend class HandleRegistry;
        Holds(const Slot& slot, uintptr_t address) : m_slot(&slot), m_address(address) {}
        const Slot* m_slot;
        uintptr_t m_address;
    };
    template <typename Work, typename Missing>
    [[gnu::always_inline]] auto unleased(int64_t handle, Work&& work, Missing&& missing) const {
        const uintptr_t address = addressOf(handle);
        Slot* s = find(address);
        if (s == nullptr) return std::forward<Missing>(missing)();
        return std::forward<Work>(work)(s->extra, Holds(*s, address));
    }

    // Withdraws the object that `handle` names from new leases and waits until every lease on
    // it has been returned. Returns the object, now the caller's alone (to delete, or to admit
    // again), or null when none is there or it is already withdrawn.
    T* withdraw(int64_t handle) {
        const uintptr_t address = addressOf(handle);
        Slot* s;
        {
            // Under the mutex the slot cannot change hands between the lookup and the flag.
            std::lock_guard<std::mutex> lock(m_mutex);
            s = findLocked(address);
            if (s == nullptr) return nullptr;
            if (s->state.fetch_or(WITHDRAWN) & WITHDRAWN) return nullptr;
        }
        std::atomic<uint32_t>& state = s->state;
        for (uint32_t now = state.load(); now != WITHDRAWN; now = state.load())
            futexWait(state, now);
        return reinterpret_cast<T*>(address);
    }

    // Makes a withdrawn object leasable again; only the thread that withdrew it calls this.
    void admit(const T* object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot* s = findLocked(reinterpret_cast<uintptr_t>(object));
        if (s != nullptr) s->state.fetch_and(~WITHDRAWN);
    }

    // The entered objects in order of creation.
    std::vector<T*> inOrder() const {
        std::vector<std::pair<uint64_t, T*>> entries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (uint32_t i = 0; i < m_used; ++i) {
                const Slot& s = slot(i);
                const uintptr_t address = s.address.load();
                if (address != 0) entries.emplace_back(s.sequence, reinterpret_cast<T*>(address));
            }
        }
        std::sort(entries.begin(), entries.end());
        std::vector<T*> objects;
        objects.reserve(entries.size());
        for (const auto& e : entries) objects.push_back(e.second);
        return objects;
    }

    // Keeps the object that a lookup found until it goes out of scope.
    class Lease {
    public:
        Lease() = default;
        ~Lease() {
            if (m_object != nullptr) giveBack(*m_slot);
        }
        Lease(Lease&& other) noexcept : m_slot(other.m_slot), m_object(other.m_object) {
            other.m_object = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;

        explicit operator bool() const { return m_object != nullptr; }
        T* operator->() const { return m_object; }
        T& operator*() const { return *m_object; }

    private:
        friend class HandleRegistry;
        Lease(Slot& slot, T* object) : m_slot(&slot), m_object(object) {}
        Slot* m_slot = nullptr;
        T* m_object = nullptr;
    };

private:
    static constexpr uint32_t WITHDRAWN = 1u << 31;  // beside the lease count in Slot::state
    static constexpr uint32_t SLOTS_PER_CHUNK = 64;
    static constexpr uint32_t CHUNKS = 1024;  // at most 65536 objects alive at once
    static constexpr uint32_t FIRST_INDEX_BITS = 6;

    // One cache line per slot: the natives of one object never write a line that those of
    // another object read.
    // The extra part shares the line (a device's ring is 32 bytes): an empty poll reads this
    // one line of the object's own.
    struct alignas(64) Slot {
        std::atomic<uintptr_t> address{0};       // the object here, 0: none
        mutable std::atomic<uint32_t> state{0};  // leases, and WITHDRAWN
        uint64_t sequence = 0;                   // order of creation; under m_mutex
        Slot* nextFree = nullptr;                // the free list; under m_mutex
        mutable Extra extra;
    };
    struct Chunk {
        Slot slots[SLOTS_PER_CHUNK];
    };

    // The index: 2^bits entries, at most half of them used. An entry's slot is written before
    // its address, so a reader that sees the address sees a slot (perhaps of a later entry).
    struct IndexEntry {
        std::atomic<uintptr_t> address{0};  // 0: empty
        std::atomic<Slot*> slot{nullptr};
    };
    struct Index {
        Index(uint32_t bits, const Index* previous)
            : bits(bits),
              mask((1u << bits) - 1),
              entries(new IndexEntry[size_t{1} << bits]),
              previous(previous) {}
        const uint32_t bits;
        const uint32_t mask;
        IndexEntry* const entries;
        const Index* const previous;  // replaced, still readable; kept reachable
    };

    uintptr_t addressOf(int64_t handle) const {
        const uintptr_t address = addressFromHandle(handle);
        if (m_high_bits == HighBits::NameNothing &&
            handleFromAddress(reinterpret_cast<void*>(address)) != handle)
            return 0;
        return address;
    }

    Slot& slot(uint32_t index) const {
        return m_chunks[index / SLOTS_PER_CHUNK].load()->slots[index % SLOTS_PER_CHUNK];
    }

    // Where the probe run of `address` starts: Fibonacci hashing of the address without the
    // low bits that every allocation shares.
    static uint32_t home(uintptr_t address, const Index& index) {
        const uint64_t h = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<uint32_t>(h >> (64 - index.bits));
    }

    // The slot that holds `address` according to `index`, or null. Reads only; ends at an empty
    // entry (or after every entry, if changes kept it from meeting one).
    static Slot* probe(const Index* index, uintptr_t address) {
        if (index == nullptr) return nullptr;
        for (uint32_t i = home(address, *index), n = 0; n <= index->mask;
             i = (i + 1) & index->mask, ++n) {
            const IndexEntry& e = index->entries[i];
            const uintptr_t a = e.address.load(std::memory_order_acquire);
            if (a == 0) return nullptr;
            if (a != address) continue;
            Slot* s = e.slot.load(std::memory_order_acquire);
            if (s != nullptr && s->address.load(std::memory_order_acquire) == address) return s;
        }
        return nullptr;
    }

    // The lock-free lookup: a hit is always right (the slot's address word says so); a miss
    // only if no removal ran meanwhile.
    Slot* find(uintptr_t address) const {
        if (address == 0) return nullptr;  // free slots hold 0
        for (unsigned attempt = 0;; ++attempt) {
            const uint32_t changes = m_changes.load(std::memory_order_acquire);
            Slot* s = probe(m_index.load(std::memory_order_acquire), address);
            if (s != nullptr) return s;
            if ((changes & 1) == 0 && m_changes.load(std::memory_order_acquire) == changes)
                return nullptr;
            if (attempt >= 8) sched_yield();  // the changing thread may have been preempted
        }
    }

    // Under m_mutex nothing changes the index.
    Slot* findLocked(uintptr_t address) const {
        if (address == 0) return nullptr;
        return probe(m_index.load(), address);
    }

    Slot& takeFreeSlot() {
        if (Slot* s = m_free) {
            m_free = s->nextFree;
            s->nextFree = nullptr;
            return *s;
        }
        if (m_used == CHUNKS * SLOTS_PER_CHUNK) throw std::bad_alloc();
        if (m_used % SLOTS_PER_CHUNK == 0) m_chunks[m_used / SLOTS_PER_CHUNK].store(new Chunk);
        return slot(m_used++);
    }

    // Makes room in the index for one more entry, replacing it by one twice the size when it
    // would be more than half full. Lookups still in the old one find what it held; a miss
    // there of an entry made later is a lookup that came before that entry.
    void reserveIndexEntry() {
        const Index* index = m_index.load();
        if (index != nullptr && 2 * (m_live + 1) <= (index->mask + 1)) return;
        if (m_live == CHUNKS * SLOTS_PER_CHUNK) throw std::bad_alloc();
        Index* bigger = new Index(index == nullptr ? FIRST_INDEX_BITS : index->bits + 1, index);
        if (index != nullptr) {
            for (uint32_t i = 0; i <= index->mask; ++i) {
                const uintptr_t a = index->entries[i].address.load();
                if (a != 0) insert(*bigger, a, index->entries[i].slot.load());
            }
        }
        m_index.store(bigger);
    }

    static void insert(const Index& index, uintptr_t address, Slot* s) {
        uint32_t i = home(address, index);
        while (index.entries[i].address.load() != 0) i = (i + 1) & index.mask;
        index.entries[i].slot.store(s);
        index.entries[i].address.store(address);
    }

    // Removes the entry of `address`, closing the gap by moving later entries of the run back
    // (each only towards its home), with the change count odd meanwhile.
    void remove(uintptr_t address) {
        const Index& index = *m_index.load();
        uint32_t gap = home(address, index);
        while (index.entries[gap].address.load() != address) gap = (gap + 1) & index.mask;
        m_changes.fetch_add(1);
        for (uint32_t next = (gap + 1) & index.mask;; next = (next + 1) & index.mask) {
            const uintptr_t a = index.entries[next].address.load();
            if (a == 0) break;
            // The entry at `next` may fill the gap if its home is not inside (gap, next].
            const uint32_t h = home(a, index);
            const bool homeAfterGap = gap <= next ? (gap < h && h <= next) : (gap < h || h <= next);
            if (homeAfterGap) continue;
            index.entries[gap].slot.store(index.entries[next].slot.load());
            index.entries[gap].address.store(a);
            gap = next;
        }
        index.entries[gap].address.store(0);
        m_changes.fetch_add(1);
    }

    Lease leaseAt(Slot& s, uintptr_t address) const {
        const uint32_t before = s.state.fetch_add(1);
        if ((before & WITHDRAWN) == 0 && s.address.load() == address) {
            return Lease(s, reinterpret_cast<T*>(address));
        }
        giveBack(s);
        return Lease();
    }

    static void giveBack(Slot& s) {
        if (s.state.fetch_sub(1) == (WITHDRAWN | 1)) futexWake(s.state);
    }

    // Sleeps while `word` still holds `seen` (or until a wake-up); the caller looks again.
    static void futexWait(std::atomic<uint32_t>& word, uint32_t seen) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
                nullptr, 0);
    }
    static void futexWake(std::atomic<uint32_t>& word) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
    }

    // What lookups read, on a line of its own: the index and the count of its removals.
    alignas(64) std::atomic<const Index*> m_index{nullptr};
    std::atomic<uint32_t> m_changes{0};  // odd while an entry is being removed
    const HighBits m_high_bits;
    alignas(64) mutable std::mutex m_mutex;  // entering, leaving, withdrawing, admitting
    mutable std::atomic<Chunk*> m_chunks[CHUNKS] = {};
    uint32_t m_used = 0;           // slots ever used; only grows; under m_mutex
    uint32_t m_live = 0;           // objects entered; under m_mutex
    Slot* m_free = nullptr;        // slots to use again; under m_mutex
    uint64_t m_next_sequence = 0;  // under m_mutex
};

}  // namespace norvek
