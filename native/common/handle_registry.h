// The registry of live objects that Java names by handles: device objects and shared-memory
// segments. A handle is the object's address taken as a signed integer of pointer width and
// widened to 64 bits; a native finds the object again only through the registry, and never
// follows a handle that the registry does not hold.
//
// Java threads poll, create and destroy at the same time, and a poll costs little more than the
// JNI call itself, so looking a handle up and leasing its object take no lock that another
// object's natives take:
//
// - Every entry has a slot in a table that only grows (chunks are added, never moved or freed),
//   so a slot can be read at any time. The slot's address word says which object is there
//   (0: none); it changes only under the registry's mutex, on entry and on leaving.
// - A lookup compares the handle with the address words in slot order, never dereferencing it.
// - A lease adds one to the slot's count, then checks that the slot still holds the object and
//   that the object is not withdrawn; if not, it gives the count back. A count taken on a slot
//   that has just changed hands is therefore harmless: it only ever lasts that long.
// - Destroying first withdraws the entry (a flag beside the count, so no new lease succeeds),
//   then sleeps on the count word until the leases on that object alone have been returned.
// - Each slot also keeps a hint, a number the object maintains for lookups that need no lease:
//   a device keeps the number of its queued reports there, so an empty poll never touches the
//   device object at all.
//
// Slots are reused lowest first, so the table stays as short as the most objects ever alive at
// once; a sequence number keeps the order of creation. The storage is never freed: a native may
// still run on another thread while the library's statics are destroyed at exit.
#pragma once

#include <linux/futex.h>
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

template <typename T>
class HandleRegistry final {
public:
    class Lease;

    constexpr explicit HandleRegistry(HighBits highBits) : m_high_bits(highBits) {}
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // Enters a new object: the last step of its constructor, since a stale handle of the same
    // value may lease it at once. `*hint` (when given) is set, before the object can be found,
    // to its slot's hint, which starts at 0 and is the object's to set until it leaves. Throws
    // std::bad_alloc when no slot is left.
    void enter(T* object, std::atomic<uint32_t>** hint = nullptr, Entry entry = Entry::Open) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint32_t used = m_used.load();
        uint32_t index = 0;
        while (index < used && addressWord(index).load() != 0) ++index;
        if (index == used) {
            if (index == CHUNKS * SLOTS_PER_CHUNK) throw std::bad_alloc();
            if (index % SLOTS_PER_CHUNK == 0) m_chunks[index / SLOTS_PER_CHUNK].store(new Chunk);
        }
        Slot& s = slot(index);
        s.sequence = m_next_sequence++;
        s.hint.store(0);
        if (hint != nullptr) *hint = &s.hint;
        // The flag and the hint before the address: a lookup that sees the address sees them.
        if (entry == Entry::Withdrawn) s.state.fetch_or(WITHDRAWN);
        addressWord(index).store(reinterpret_cast<uintptr_t>(object));
        if (index == used) m_used.store(used + 1);
    }

    // Takes a destroyed object out (its destructor's part); nothing happens if it is absent.
    void leave(const T* object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int index = find(reinterpret_cast<uintptr_t>(object));
        if (index < 0) return;
        addressWord(index).store(0);
        slot(index).state.fetch_and(~WITHDRAWN);
    }

    // True when the object at `address` is entered (withdrawn or not). Compares, never follows.
    bool contains(const void* address) const {
        return find(reinterpret_cast<uintptr_t>(address)) >= 0;
    }

    // A lease on the object that `handle` names, or an empty lease when none is there or it is
    // withdrawn.
    Lease lease(int64_t handle) const {
        const uintptr_t address = addressOf(handle);
        const int index = find(address);
        if (index < 0) return Lease();
        return leaseAt(index, address);
    }

    // For a caller that has nothing to do when the hint is 0: sets `idle` and takes no lease
    // when `handle` names an object that could be leased now and whose hint is 0, learned
    // without following the handle; otherwise it is lease(handle). Inline: it is the whole of an
    // empty poll.
    [[gnu::always_inline]] Lease leaseUnlessIdle(int64_t handle, bool& idle) const {
        idle = false;
        const uintptr_t address = addressOf(handle);
        const int index = find(address);
        if (index < 0) return Lease();
        const Slot& s = slot(index);
        const uint32_t state = s.state.load();
        const uint32_t hint = s.hint.load(std::memory_order_acquire);
        // Still this object's slot: the hint read belongs to the object that the handle names.
        if ((state & WITHDRAWN) == 0 && hint == 0 && addressWord(index).load() == address) {
            idle = true;
            return Lease();
        }
        return leaseAt(index, address);
    }

    // Withdraws the object that `handle` names from new leases and waits until every lease on
    // it has been returned. Returns the object, now the caller's alone (to delete, or to admit
    // again), or null when none is there or it is already withdrawn.
    T* withdraw(int64_t handle) {
        const uintptr_t address = addressOf(handle);
        int index;
        {
            // Under the mutex the slot cannot change hands between the lookup and the flag.
            std::lock_guard<std::mutex> lock(m_mutex);
            index = find(address);
            if (index < 0) return nullptr;
            if (slot(index).state.fetch_or(WITHDRAWN) & WITHDRAWN) return nullptr;
        }
        std::atomic<uint32_t>& state = slot(index).state;
        for (uint32_t now = state.load(); now != WITHDRAWN; now = state.load())
            futexWait(state, now);
        return reinterpret_cast<T*>(address);
    }

    // Makes a withdrawn object leasable again; only the thread that withdrew it calls this.
    void admit(const T* object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int index = find(reinterpret_cast<uintptr_t>(object));
        if (index >= 0) slot(index).state.fetch_and(~WITHDRAWN);
    }

    // The entered objects in order of creation.
    std::vector<T*> inOrder() const {
        std::vector<std::pair<uint64_t, T*>> entries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const uint32_t used = m_used.load();
            for (uint32_t i = 0; i < used; ++i) {
                const uintptr_t address = addressWord(i).load();
                if (address != 0)
                    entries.emplace_back(slot(i).sequence, reinterpret_cast<T*>(address));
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
            if (m_object != nullptr) m_registry->giveBack(m_index);
        }
        Lease(Lease&& other) noexcept
            : m_registry(other.m_registry), m_index(other.m_index), m_object(other.m_object) {
            other.m_object = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;

        explicit operator bool() const { return m_object != nullptr; }
        T* operator->() const { return m_object; }
        T& operator*() const { return *m_object; }

    private:
        friend class HandleRegistry;
        Lease(const HandleRegistry* registry, int index, T* object)
            : m_registry(registry), m_index(index), m_object(object) {}
        const HandleRegistry* m_registry = nullptr;
        int m_index = 0;
        T* m_object = nullptr;
    };

private:
    static constexpr uint32_t WITHDRAWN = 1u << 31;  // beside the lease count in Slot::state
    static constexpr uint32_t SLOTS_PER_CHUNK = 64;
    static constexpr uint32_t CHUNKS = 1024;  // at most 65536 objects alive at once

    // One cache line per slot: the natives of one object never write a line that those of
    // another object read.
    struct alignas(64) Slot {
        mutable std::atomic<uint32_t> state{0};  // leases, and WITHDRAWN
        std::atomic<uint32_t> hint{0};
        uint64_t sequence = 0;  // order of creation; under m_mutex
    };
    // The address words lie together, apart from the slots: a lookup reads them in a row, and
    // they change only when objects come and go.
    struct Chunk {
        std::atomic<uintptr_t> addresses[SLOTS_PER_CHUNK] = {};
        Slot slots[SLOTS_PER_CHUNK];
    };

    uintptr_t addressOf(int64_t handle) const {
        const uintptr_t address = addressFromHandle(handle);
        if (m_high_bits == HighBits::NameNothing &&
            handleFromAddress(reinterpret_cast<void*>(address)) != handle)
            return 0;
        return address;
    }

    std::atomic<uintptr_t>& addressWord(uint32_t index) const {
        return m_chunks[index / SLOTS_PER_CHUNK].load()->addresses[index % SLOTS_PER_CHUNK];
    }
    Slot& slot(uint32_t index) const {
        return m_chunks[index / SLOTS_PER_CHUNK].load()->slots[index % SLOTS_PER_CHUNK];
    }

    int find(uintptr_t address) const {
        if (address == 0) return -1;  // free slots hold 0
        const uint32_t used = m_used.load();
        for (uint32_t first = 0; first < used; first += SLOTS_PER_CHUNK) {
            const Chunk* chunk = m_chunks[first / SLOTS_PER_CHUNK].load();
            const uint32_t count = std::min(SLOTS_PER_CHUNK, used - first);
            for (uint32_t i = 0; i < count; ++i) {
                if (chunk->addresses[i].load() == address) return static_cast<int>(first + i);
            }
        }
        return -1;
    }

    Lease leaseAt(int index, uintptr_t address) const {
        const uint32_t before = slot(index).state.fetch_add(1);
        if ((before & WITHDRAWN) == 0 && addressWord(index).load() == address) {
            return Lease(this, index, reinterpret_cast<T*>(address));
        }
        giveBack(index);
        return Lease();
    }

    void giveBack(int index) const {
        std::atomic<uint32_t>& state = slot(index).state;
        if (state.fetch_sub(1) == (WITHDRAWN | 1)) futexWake(state);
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

    const HighBits m_high_bits;
    mutable std::mutex m_mutex;  // entering, leaving, withdrawing, admitting
    mutable std::atomic<Chunk*> m_chunks[CHUNKS] = {};
    std::atomic<uint32_t> m_used{0};  // slots ever used; only grows
    uint64_t m_next_sequence = 0;     // under m_mutex
};

}  // namespace norvek
