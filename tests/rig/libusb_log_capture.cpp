/*
 * Keeps libusb's log lines in one process-wide list: the callback appends under a mutex, as libusb
 * may log from several threads, and the query returns copies of the matching lines.
 */
#include "libusb_log_capture.h"

#include <libusb.h>

#include <cstring>
#include <mutex>

namespace norvek::testing {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void record(libusb_context*, enum libusb_log_level, const char* line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Cuts at the first line feed, or takes the whole line if it has none.
    g_lines.emplace_back(line, std::strcspn(line, "\n"));
}

}  // namespace

void capture_libusb_warnings() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    libusb_set_log_cb(nullptr, record, LIBUSB_LOG_CB_GLOBAL);
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
}

std::vector<std::string> libusb_warnings_containing(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> found;
    for (const auto& line : g_lines)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace norvek::testing
