// The reader thread of an open device and its input report queue.
//
// The reader receives interrupt IN reports on endpoint 0x81 one after the other, each straight
// into the place it takes in the queue (report_queue.h), and queues it; Java threads take them
// with read_Device without ever waiting for the device.
#include <pthread.h>

#include <chrono>

#include "common/full_sleep.h"
#include "log/log.h"
#include "usb/reader_failure_log.h"
#include "usb/usb_device.h"

namespace {

constexpr unsigned char INTERRUPT_IN_ENDPOINT = 0x81;

// The reader's transfers end after this long without a report, so that it sees a cleared run
// flag soon and close_Device can join it; a timeout is neither logged nor fatal.
constexpr unsigned READER_TIMEOUT_MS = 100;

// An unplug fails the transfer under way with a transaction error of the host controller
// (LIBUSB_ERROR_IO) before the kernel has taken the device away; the transfer after it finds the
// device gone (LIBUSB_ERROR_NO_DEVICE). A transaction error on a device still attached (a noisy
// cable) is over by the next transfer. So an IO error ends the reader only when it persists: the
// reader pauses and tries again, up to this many IO errors in a row.
constexpr int IO_ERRORS_IN_A_ROW_TO_STOP = 5;
constexpr std::chrono::milliseconds IO_ERROR_PAUSE{20};

bool endsReader(int code) {
    switch (code) {
        case LIBUSB_ERROR_ACCESS:
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_OTHER: return true;
        default: return false;
    }
}

}  // namespace

void* USBDevice::readThreadLoop(void* argument) {
    using norvek::log;
    auto* self = static_cast<USBDevice*>(argument);
    // A name of its own, so that the service's engineers tell readers from JVM threads in top or
    // gdb.
    pthread_setname_np(pthread_self(), "norvek-reader");
    log(LOG_DEBUG, "NORVEK: Read thread is starting for device: %s %s",
        self->GetProductName().c_str(), self->GetFirmwareVersion().c_str());

    // The handle and the report length stay as they are while the reader runs: close_Device
    // joins the reader before it changes them. The queue was made for this open's length.
    libusb_device_handle* const handle = self->m_usb_handle;
    const int length = self->m_input_reports.length();
    int result = 0;
    norvek::ReaderFailureLog failures;
    int ioErrorsInARow = 0;
    for (;;) {
        if (ioErrorsInARow > 0) norvek::sleepFully(IO_ERROR_PAUSE);
        char* report = self->m_input_reports.receiveBuffer();
        if (report == nullptr) {
            log(LOG_DEBUG, "NORVEK: readThreadLoop could not allocate a report buffer of %d bytes.",
                length);
            break;
        }
        int received = 0;
        if (handle != nullptr) {
            result = libusb_interrupt_transfer(handle, INTERRUPT_IN_ENDPOINT,
                                               reinterpret_cast<unsigned char*>(report), length,
                                               &received, READER_TIMEOUT_MS);
        }
        if (result == 0 && received > 0) {
            self->m_input_reports.queue(report, received);
        } else {
            self->m_input_reports.discard(report);
            // A transfer that delivered no byte (a zero-length packet) queues nothing.
            if (result != LIBUSB_ERROR_TIMEOUT) failures.failed(received, result);
            if (endsReader(result)) break;
        }
        ioErrorsInARow = result == LIBUSB_ERROR_IO ? ioErrorsInARow + 1 : 0;
        if (ioErrorsInARow == IO_ERRORS_IN_A_ROW_TO_STOP) break;
        if (!self->m_read_thread_running) break;
    }
    failures.flush();
    log(LOG_DEBUG, "NORVEK: readThreadLoop has stopped. No IN transactions will be processed.");
    return nullptr;
}

int USBDevice::read_Device(char* buffer, int length, long /*timeout: polling never waits*/) {
    // A buffer too small for a whole report takes nothing: the report waits for a caller that can
    // hold it.
    return m_input_reports.take(buffer, length);
}

void USBDevice::clearQueue() { m_input_reports.clear(); }
