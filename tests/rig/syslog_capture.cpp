#include "syslog_capture.h"

#include <dlfcn.h>
#include <syslog.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace norvek::testing {
namespace {

std::mutex mutex;
std::condition_variable logged;
std::vector<LogLine> lines;
LogState state;

void record(int priority, const char* format, va_list args) {
    char stack[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(stack, sizeof stack, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof stack) {
        text.assign(stack, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    // Notified under the lock: a reader that takes it later comes after the whole record, also
    // one of a thread that is never joined (a library thread let go inside the JVM).
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(LogLine{LOG_PRI(priority), std::move(text)});
    logged.notify_all();
}

using VsyslogFn = void (*)(int, const char*, va_list);
using OpenlogFn = void (*)(const char*, int, int);
using CloselogFn = void (*)();

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void forward(int priority, const char* format, va_list args) {
    static VsyslogFn real = next<VsyslogFn>("vsyslog");
    if (real != nullptr) real(priority, format, args);
}

}  // namespace

std::vector<LogLine> captured_log() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

std::vector<std::string> captured_texts() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    return texts;
}

std::vector<std::string> captured_starting_with(const std::string& prefix) {
    std::vector<std::string> texts;
    for (const auto& t : captured_texts())
        if (t.compare(0, prefix.size(), prefix) == 0) texts.push_back(t);
    return texts;
}

void clear_captured_log() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
}

LogState log_state() {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return logged.wait_for(lock, timeout, [&] {
        for (const auto& l : lines)
            if (l.text == text) return true;
        return false;
    });
}

}  // namespace norvek::testing

// The C library's entry points, passed on to the real ones after recording.
extern "C" {

__attribute__((visibility("default"))) void vsyslog(int priority, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    norvek::testing::record(priority, format, copy);
    va_end(copy);
    norvek::testing::forward(priority, format, args);
}

__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format,
                                                          va_list args) {
    vsyslog(priority, format, args);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void openlog(const char* ident, int option, int facility) {
    {
        std::lock_guard<std::mutex> lock(norvek::testing::mutex);
        auto& s = norvek::testing::state;
        s.open = true;
        s.ident = ident != nullptr ? ident : "";
        s.option = option;
        s.facility = facility;
        ++s.opens;
    }
    static auto real = norvek::testing::next<norvek::testing::OpenlogFn>("openlog");
    if (real != nullptr) real(ident, option, facility);
}

__attribute__((visibility("default"))) void closelog() {
    {
        std::lock_guard<std::mutex> lock(norvek::testing::mutex);
        norvek::testing::state.open = false;
        ++norvek::testing::state.closes;
    }
    static auto real = norvek::testing::next<norvek::testing::CloselogFn>("closelog");
    if (real != nullptr) real();
}

}  // extern "C"
