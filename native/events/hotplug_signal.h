// The SIGRTMIN handler of the directory watch and the log lines that report what it saw.
//
// The handler cannot write to the system log (the logger takes a lock that the interrupted thread
// may hold), so it only records the signal number and descriptor in lock-free variables and
// counts; the hot-plug thread writes the handler's two lines for each signal caught.
#pragma once

#include <signal.h>

void USB_Changed_Callback(int signalNumber, siginfo_t* information, void* context);

namespace norvek::events {

// Writes "NORVEK: sig= %ld" and "NORVEK: si->si_fd= %ld" for every signal caught since the last
// call. Called by the hot-plug thread only.
void logCaughtSignals();

}  // namespace norvek::events
