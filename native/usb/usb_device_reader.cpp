// The reader thread of an open device and its input report queue.
//
// The reader receives interrupt IN reports on endpoint 0x81 one after the other and appends
// each, as a heap buffer of m_report_length bytes, to the queue; Java threads take them with
// read_Device without ever waiting for the device.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include "log/log.h"
#include "usb/usb_device.h"

namespace {

constexpr unsigned char INTERRUPT_IN_ENDPOINT = 0x81;

// The reader's transfers end after this long without a report, so that it sees a cleared run
// flag soon and close_Device can join it; a timeout is neither logged nor fatal.
constexpr unsigned READER_TIMEOUT_MS = 100;

bool endsReader(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_ACCESS:
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_OTHER: return true;
        default: return false;
    }
}

class QueueLock final {
public:
    explicit QueueLock(pthread_mutex_t& m) : m_mutex(m) { pthread_mutex_lock(&m_mutex); }
    ~QueueLock() { pthread_mutex_unlock(&m_mutex); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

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
    // joins the reader before it changes them.
    libusb_device_handle* const handle = self->m_usb_handle;
    const int length = self->m_report_length;
    int result = 0;
    for (;;) {
        auto* report = static_cast<char*>(std::calloc(length > 0 ? length : 1, 1));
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
            QueueLock lock(self->m_queue_mutex);
            self->m_input_reports.push(report);
            self->publishQueueSize();
        } else {
            std::free(report);
            if (result != LIBUSB_ERROR_TIMEOUT) {
                log(LOG_DEBUG,
                    "NORVEK: libusb_interrupt_transfer failed. Bytes written (%d). Error Code (%s)",
                    received, getLibUSBErrorString(result).c_str());
            }
            if (endsReader(result)) break;
        }
        if (!self->m_read_thread_running) break;
    }
    log(LOG_DEBUG, "NORVEK: readThreadLoop has stopped. No IN transactions will be processed.");
    return nullptr;
}

// Under m_queue_mutex: what a poll reads before it takes the mutex.
void USBDevice::publishQueueSize() {
    const size_t size = std::min<size_t>(m_input_reports.size(), UINT32_MAX);
    m_queued_reports->store(static_cast<uint32_t>(size), std::memory_order_release);
}

int USBDevice::read_Device(char* buffer, int length, long /*timeout: polling never waits*/) {
    // Most polls find nothing: they take no lock. A report queued just after this look is
    // taken by the next poll.
    if (m_queued_reports->load(std::memory_order_acquire) == 0) return 0;
    char* report;
    int reportLength;
    {
        QueueLock lock(m_queue_mutex);
        if (m_input_reports.empty()) return 0;
        // A buffer too small for a whole report takes nothing: the report waits for a caller
        // that can hold it.
        reportLength = m_report_length;
        if (buffer == nullptr || length < reportLength) return 0;
        report = m_input_reports.front();
        m_input_reports.pop();
        publishQueueSize();
        // The reader wrote the next report on another core: start fetching it for the next poll.
        if (!m_input_reports.empty()) __builtin_prefetch(m_input_reports.front());
    }
    if (report == nullptr) return 0;
    std::memcpy(buffer, report, static_cast<size_t>(reportLength));
    std::free(report);
    return reportLength;
}

void USBDevice::clearQueue() {
    QueueLock lock(m_queue_mutex);
    while (!m_input_reports.empty()) {
        std::free(m_input_reports.front());
        m_input_reports.pop();
    }
    publishQueueSize();
}
