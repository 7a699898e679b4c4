// Text from outside this program (the environment, sysfs, the device, user, group and file
// names) as the reports write it. Such text may hold any byte at all; a JSON string holds
// UTF-8 only, and a control character in the text report could start a line of its own or drive
// the terminal.
#pragma once

#include <string>

namespace norvek::check {

// `text` as well-formed UTF-8, kept as it is where it is well-formed: each byte that is not part
// of a well-formed UTF-8 sequence, and each backslash, becomes the four characters \xHH (HH the
// byte in upper-case hexadecimal). Every "\x" of the result is such an escape, so the bytes can
// be read back.
std::string escapedUtf8(const std::string& text);

// The same, and every byte of a control character (U+0000 to U+001F, U+007F to U+009F) written
// as \xHH too: for the text report, where outside text is one line and says nothing to the
// terminal.
std::string escapedForText(const std::string& text);

}  // namespace norvek::check
