// The report for people (plain text) and for bug reports (JSON).
#pragma once

#include <ostream>

#include "check_report.h"

namespace norvek::check {

void printText(const Report& report, std::ostream& out);
void printJson(const Report& report, std::ostream& out);

// How the X server answered, as one word for JSON ("randr", "no_randr", "no_answer", "refused",
// "not_watchable", "timeout", "not_a_display_name"; "" when DISPLAY was not set and nothing was
// asked).
const char* xServerWord(XServer answer);

}  // namespace norvek::check
