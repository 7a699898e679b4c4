// What the code under test wrote to the system log, line by line and in order.
//
// The rig library defines the C library's syslog entry points (syslog, vsyslog, openlog,
// closelog and their fortified forms); as it comes before the C library in the process's
// symbol lookup (linked into the test program, or in LD_PRELOAD of a JVM), every line the
// library logs passes through here on its way to the real syslog.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace norvek::testing {

struct LogLine {
    int priority;      // LOG_INFO, LOG_DEBUG, ...
    std::string text;  // as formatted, prefix included
    bool operator==(const LogLine& o) const { return priority == o.priority && text == o.text; }
};

struct LogState {
    bool open = false;  // between openlog and closelog
    std::string ident;
    int option = 0;
    int facility = 0;
    int opens = 0;      // openlog calls so far
    int closes = 0;
};

std::vector<LogLine> captured_log();
std::vector<std::string> captured_texts();   // texts only
void clear_captured_log();
LogState log_state();

// Waits until a line with exactly this text has been logged (true), or the timeout passed.
bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout);
// The lines whose text starts with `prefix`.
std::vector<std::string> captured_starting_with(const std::string& prefix);

}  // namespace norvek::testing
