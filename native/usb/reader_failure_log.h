// The reader's lines for failed interrupt IN transfers, kept from flooding the log.
//
// Some failures repeat at the rate of the device's reports: a device that ends every report
// filling its packet with a zero-length packet makes every other transfer deliver no byte, a
// thousand a second from a 1 kHz tablet. Each kind of failure (its byte count and error code) is
// logged in full the first time; its repeats are counted, and the count is logged at most once a
// minute, and once more for what is left when the reader stops.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace norvek {

class ReaderFailureLog final {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds COUNT_INTERVAL{60};

    // One failed transfer: `received` bytes, libusb result `code` (0: success with no byte).
    void failed(int received, int code, Clock::time_point now = Clock::now());
    // Logs the repeats not yet counted in a line; the reader calls it as it stops.
    void flush(Clock::time_point now = Clock::now());

private:
    struct Kind {
        int received = 0;
        int code = 0;
        uint64_t repeats = 0;                // since the last line of this kind
        Clock::time_point lastLine{};
        bool used = false;
    };
    static void logRepeats(Kind& kind, Clock::time_point now);

    // A handful of kinds at a time is plenty: a reader meets one or two. When a new one finds
    // them all taken, the one logged longest ago makes way, its count logged first.
    std::array<Kind, 4> m_kinds{};
};

}  // namespace norvek
