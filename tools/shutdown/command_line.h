// What the command line of ShutdownOrvo asks for.
#pragma once

enum class Request { Shutdown, Help, Version };

// Only the first argument counts. "--help" and "-h" ask for the usage text, "--version" for the
// version; any other non-empty first argument is the message port, read as atoi reads it (no
// further validation: the socket class keeps its low 16 bits). Without a first argument, or
// with an empty one, `port` keeps its value.
Request readCommandLine(int argc, char* argv[], int& port);

// The text that --help prints, and the one line of --version.
const char* usageText();
const char* versionText();
