#include "events/java_gate.h"

#include <condition_variable>
#include <mutex>

namespace norvek::events {
namespace {

struct Gates {
    std::mutex mutex;
    // Notified at every change a waiter may be waiting for: a turn given back, a gate closed, a
    // thread gone inside or ended.
    std::condition_variable changed;
    // Whether a thread holds the turn of each kind of call.
    bool turn_taken[2] = {false, false};
};

// Never destroyed: event threads may still run while the library's statics are destroyed.
Gates& gates() {
    static Gates* const g = new Gates();
    return *g;
}

}  // namespace

bool JavaGate::takeTurn() {
    Gates& g = gates();
    std::unique_lock<std::mutex> lock(g.mutex);
    bool& taken = g.turn_taken[static_cast<int>(m_kind)];
    g.changed.wait(lock, [&] { return m_closed || !taken; });
    if (m_closed) return false;
    taken = true;
    return true;
}

void JavaGate::giveTurn() {
    Gates& g = gates();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.turn_taken[static_cast<int>(m_kind)] = false;
    }
    g.changed.notify_all();
}

bool JavaGate::goInside() {
    Gates& g = gates();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (m_closed) return false;
        m_inside = true;
    }
    g.changed.notify_all();
    return true;
}

void JavaGate::comeOutside() {
    std::lock_guard<std::mutex> lock(gates().mutex);
    m_inside = false;
}

bool JavaGate::beginCall() {
    std::lock_guard<std::mutex> lock(gates().mutex);
    return !m_closed;
}

void JavaGate::markEnded() {
    Gates& g = gates();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        m_ended = true;
    }
    g.changed.notify_all();
}

void JavaGate::close() {
    Gates& g = gates();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        m_closed = true;
    }
    g.changed.notify_all();
}

bool JavaGate::isClosed() const {
    std::lock_guard<std::mutex> lock(gates().mutex);
    return m_closed;
}

void JavaGate::joinUnlessInside(pthread_t thread) const {
    Gates& g = gates();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.changed.wait(lock, [&] { return m_ended || m_inside; });
    const bool ended = m_ended;
    lock.unlock();
    if (ended) {
        pthread_join(thread, nullptr);
    } else {
        pthread_detach(thread);
    }
}

}  // namespace norvek::events
