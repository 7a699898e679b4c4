// The SIGRTMIN handler of the directory watch, its wake-up of the hot-plug thread, and the log
// lines that report what it saw.
//
// The handler cannot write to the system log (the logger takes a lock that the interrupted thread
// may hold), so it only records the signal number and descriptor in lock-free variables, counts,
// and writes to the hot-plug thread's eventfd; the hot-plug thread writes the handler's two lines
// for each signal caught.
#pragma once

#include <signal.h>

void USB_Changed_Callback(int signalNumber, siginfo_t* information, void* context);

namespace norvek::events {

// Writes "NORVEK: sig= %ld" and "NORVEK: si->si_fd= %ld" for every signal caught since the last
// call. Called by hot-plug threads only, one at a time.
void logCaughtSignals();

// The eventfd the handler writes once per signal: that of the hot-plug thread of the
// subscription in force. A descriptor handed over is released again before it is closed:
// releaseSignalWake returns once no handler can still write to it (a closed number may be
// reused by any file of the process).
void setSignalWake(int eventFd);
void releaseSignalWake(int eventFd);

}  // namespace norvek::events
