// The hot-plug thread: polls the signal count of the directory watch every 500 microseconds and
// calls DeviceDiscoveryService.handleUSBHotPlugEvent() when changes are pending, at most once per
// 3 seconds.
#pragma once

#include <pthread.h>

void* USB_Changed_Thread(void* argument);

namespace norvek::events {

// Starts the hot-plug thread and returns once it runs and the watch's signal is directed at it
// (false if the thread could not be created).
bool startHotPlugThread(pthread_t& thread);

}  // namespace norvek::events
