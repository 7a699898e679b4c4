// Which threads are the library's event threads. Each hot-plug and display thread marks itself
// as its first act; the mark lives in the thread's own storage, so a thread made later starts
// unmarked even when it is given the ID or the stack of an event thread that has ended.
#pragma once

namespace norvek::events {

inline thread_local bool t_event_thread = false;

inline void markEventThread() { t_event_thread = true; }
inline bool isEventThread() { return t_event_thread; }

}  // namespace norvek::events
