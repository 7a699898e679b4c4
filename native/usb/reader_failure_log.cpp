#include "usb/reader_failure_log.h"

#include <algorithm>

#include "log/log.h"
#include "usb/usb_device.h"

namespace norvek {

namespace {

void logFirst(int received, int code) {
    log(LOG_DEBUG, "NORVEK: libusb_interrupt_transfer failed. Bytes written (%d). Error Code (%s)",
        received, getLibUSBErrorString(code).c_str());
}

}  // namespace

void ReaderFailureLog::logRepeats(Kind& kind, Clock::time_point now) {
    if (kind.repeats > 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - kind.lastLine);
        log(LOG_DEBUG,
            "NORVEK: libusb_interrupt_transfer failed. Bytes written (%d). Error Code (%s) "
            "repeated %llu times in the last %lld s",
            kind.received, getLibUSBErrorString(kind.code).c_str(),
            static_cast<unsigned long long>(kind.repeats),
            static_cast<long long>(seconds.count()));
    }
    kind.repeats = 0;
    kind.lastLine = now;
}

void ReaderFailureLog::failed(int received, int code, Clock::time_point now) {
    for (Kind& kind : m_kinds) {
        if (!kind.used || kind.received != received || kind.code != code) continue;
        ++kind.repeats;
        if (now - kind.lastLine >= COUNT_INTERVAL) logRepeats(kind, now);
        return;
    }
    auto free = std::find_if(m_kinds.begin(), m_kinds.end(), [](const Kind& k) { return !k.used; });
    if (free == m_kinds.end()) {
        free = std::min_element(m_kinds.begin(), m_kinds.end(), [](const Kind& a, const Kind& b) {
            return a.lastLine < b.lastLine;
        });
        logRepeats(*free, now);
    }
    *free = Kind{received, code, 0, now, true};
    logFirst(received, code);
}

void ReaderFailureLog::flush(Clock::time_point now) {
    for (Kind& kind : m_kinds) {
        if (kind.used) logRepeats(kind, now);
    }
}

}  // namespace norvek
