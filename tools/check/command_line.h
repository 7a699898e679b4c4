// The command line of norvek-check and its usage text (also the source of the manual page).
#pragma once

#include <string>

namespace norvek::check {

enum class Action { report, reportJson, help, version, usageError };

struct CommandLine {
    Action action = Action::report;
    std::string error;  // for usageError: what was wrong
};

CommandLine parseCommandLine(int argc, char** argv);
const std::string& usageText();

// The keys of the JSON report, as the usage text lists them (a test holds them to the report).
extern const char* const JSON_KEYS;
extern const char* const JSON_DEVICE_KEYS;

// Exit status of a usage error (EX_USAGE).
constexpr int USAGE_ERROR = 64;
// Exit status when the check itself failed (EX_SOFTWARE), the reason on standard error.
constexpr int CHECK_FAILED = 70;

}  // namespace norvek::check
