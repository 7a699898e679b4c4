// Runs a program as a child process, with its standard output and standard
// error captured, and traces its connect calls with ptrace so that tests can
// count connection attempts even to ports where nothing listens.

#ifndef NORVEK_TESTS_SHUTDOWN_TRACEDRUN_H
#define NORVEK_TESTS_SHUTDOWN_TRACEDRUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace traced
{

// Seconds on the steady clock, the time base of every time stamp here.
double Now();

struct ConnectCall
{
    int family;          // sa_family of the address given to connect
    std::string ip;      // dotted-decimal address, for IPv4
    int port;            // host byte order, for IPv4
    double at;           // Now() at the call
};

struct Run
{
    int wait_status = -1;         // as from waitpid
    std::string out;              // everything written to standard output
    std::string err;              // everything written to standard error
    bool traced = false;          // false when ptrace was refused
    bool killed = false;          // the run outlasted its time limit and was killed
    std::vector<ConnectCall> connects;
    double started_at = 0;
    double ended_at = 0;

    bool ExitedWith(int code) const;
    double Seconds() const { return ended_at - started_at; }
};

// Runs program with the arguments (argv[0] is added) and waits for its end, or kills it once
// it has run for limit_seconds.
Run RunTraced(const std::string& program, const std::vector<std::string>& args,
              double limit_seconds = 50);

} // namespace traced

#endif // NORVEK_TESTS_SHUTDOWN_TRACEDRUN_H
