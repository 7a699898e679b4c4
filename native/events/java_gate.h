// The gate through which an event thread calls Java, and what an unsubscription waits for.
//
// An event thread calls Java in these steps: it takes the turn of its kind of call (calls of one
// kind never overlap in the process, also across subscriptions), goes inside the JVM (attaches),
// looks the class and method up, begins the call, comes back out (detaches) and gives the turn
// back. The lookup initialises the class: it waits for an initialisation under way in another
// thread, so that the call itself, once begun, waits for no initialiser.
//
// The unsubscription closes the gate (the threads' requestStop): no turn is taken and no call
// begins from then on. A thread that had gone inside before but not yet begun its call makes no
// call; a call begun before runs on. The unsubscription then waits only for a thread that is
// outside the JVM, which ends soon once its gate is closed; never for one inside, whose Java code
// (a class initialiser, System.exit waiting for a shutdown hook, any lock) may be waiting for the
// unsubscribing thread. Such a thread is let go (detached) and ends by itself when it comes out.
//
// All gates share one mutex, held only for a few instructions and never while waiting for
// anything but that mutex's condition; no other lock is taken under it.
#pragma once

#include <pthread.h>

namespace norvek::events {

enum class CallKind { hot_plug, display };

class JavaGate final {
public:
    explicit JavaGate(CallKind kind) : m_kind(kind) {}
    JavaGate(const JavaGate&) = delete;
    JavaGate& operator=(const JavaGate&) = delete;

    // For the event thread. takeTurn waits until no other thread holds the turn of this kind or
    // the gate closes; false (no turn) once closed. giveTurn gives a turn taken back.
    bool takeTurn();
    void giveTurn();
    // With the turn, right before attaching: false once closed (do not attach); from true on the
    // thread counts as inside the JVM until comeOutside, called after detaching.
    bool goInside();
    void comeOutside();
    // Inside, with the lookups done, right before the call: false once closed (no call).
    bool beginCall();
    // The thread's last act on its gate.
    void markEnded();

    // For any thread: closes the gate. Never blocks beyond the gates' mutex.
    void close();
    bool isClosed() const;
    // Once closed, for the one thread that lets go of the event thread: waits until that thread
    // has ended, then joins it, or is inside the JVM, then detaches it (it ends by itself).
    void joinUnlessInside(pthread_t thread) const;

    // The turn of the event thread's kind, given back when the scope ends.
    class Turn final {
    public:
        explicit Turn(JavaGate& gate) : m_gate(gate), m_taken(gate.takeTurn()) {}
        ~Turn() {
            if (m_taken) m_gate.giveTurn();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        explicit operator bool() const { return m_taken; }

    private:
        JavaGate& m_gate;
        const bool m_taken;
    };

private:
    const CallKind m_kind;
    // Under the gates' mutex.
    bool m_closed = false;
    bool m_inside = false;
    bool m_ended = false;
};

}  // namespace norvek::events
