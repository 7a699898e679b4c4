// Tests of the ShutdownOrvo program: it is run as a child process against a
// stand-in service on 127.0.0.1, with its connect calls traced.
//
// Every test here uses the fixed probe port 30101, so CTest runs them one at
// a time (resource lock probe_port_30101). Where it may, each test process
// takes a network namespace of its own, so that tests run elsewhere on the
// machine at the same time (another build's, a container's) neither answer
// nor are answered by this one's program; the tests of a service that never
// answers need that namespace.

#include "FakeOrvoService.h"
#include "LoopbackNet.h"
#include "TracedRun.h"
#include "loopback_net.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#ifndef SHUTDOWN_ORVO_PROGRAM
#error "SHUTDOWN_ORVO_PROGRAM must name the program under test"
#endif
#ifndef SHUTDOWN_ORVO_VERSION
#error "SHUTDOWN_ORVO_VERSION must be the project's version"
#endif

namespace
{

// Written out here rather than taken from the program's header, so that the
// test checks the bytes themselves.
const std::string MESSAGE =
    "<shutdownOrvo class=\"marbeloquint.orvo.deviceapi.xml.messages.ShutdownOrvoMessage\" serviceid=\"0\"/>";

const int PROBE_PORT = FakeOrvoService::PROBE_PORT;

// Moves this test process into a network namespace of its own, with its
// loopback interface up. Fills in why when that is not allowed.
bool EnterPrivateNetwork(std::string& why)
{
    if (::unshare(CLONE_NEWNET) != 0)
    {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    return norvek::testing::bring_loopback_up(why);
}

// Why this process uses the machine's network; empty when it has one of its own.
std::string sharedNetworkReason;

class PrivateNetworkEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!EnterPrivateNetwork(sharedNetworkReason))
            std::cout << "[   NOTE   ] on the machine's network: " << sharedNetworkReason << "\n";
    }
};

const ::testing::Environment* const privateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

// A test that finds the fixed probe port taken: in a network of its own that is a failure; on the
// machine's network the port is another process's (another test run's), which this test cannot
// have, and it is skipped.
#define REQUIRE_FREE_PROBE_PORT(free)                                        \
    do                                                                       \
    {                                                                        \
        const bool probePortFree = (free);                                   \
        if (!probePortFree && !sharedNetworkReason.empty())                  \
            GTEST_SKIP() << "port 30101 is taken on the machine's network, " \
                         << "and this test has none of its own ("            \
                         << sharedNetworkReason << ")";                      \
        ASSERT_TRUE(probePortFree) << "port 30101 is in use";                \
    } while (false)

traced::Run RunProgram(const std::vector<std::string>& args, double limit_seconds = 50)
{
    return traced::RunTraced(SHUTDOWN_ORVO_PROGRAM, args, limit_seconds);
}

// Exit status 0 and not a byte on either output stream.
void ExpectQuietSuccess(const traced::Run& run)
{
    EXPECT_TRUE(run.ExitedWith(0)) << "wait status " << run.wait_status;
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
}

// The ports of the program's connect calls, in order; every one of them is
// to 0.0.0.0, which the system takes as the local host. Without ptrace the
// calling test is skipped.
void ExpectConnects(const traced::Run& run, const std::vector<int>& ports)
{
    // Refused where ptrace is not to be had (Yama's ptrace_scope, qemu-user): the test's other
    // checks still run, and the test reports itself skipped.
    if (!run.traced)
        GTEST_SKIP() << "ptrace refused: the connect calls are not checked";
    std::vector<int> seen;
    for (const traced::ConnectCall& c : run.connects)
    {
        EXPECT_EQ(AF_INET, c.family);
        EXPECT_EQ("0.0.0.0", c.ip);
        seen.push_back(c.port);
    }
    EXPECT_EQ(ports, seen);
}

void ExpectMessagesOf(const FakeOrvoService& service, size_t attempts)
{
    ASSERT_EQ(attempts, service.Datagrams().size());
    for (const Received& d : service.Datagrams())
        EXPECT_EQ(MESSAGE, d.data);
    ASSERT_EQ(attempts, service.Streams().size());
    for (const Received& s : service.Streams())
    {
        EXPECT_EQ(MESSAGE + "\n", s.data);
        EXPECT_EQ(99u, s.data.size());
        EXPECT_TRUE(s.eof);
    }
}

void ExpectProbesWithoutData(const FakeOrvoService& service, size_t attempts)
{
    ASSERT_EQ(attempts, service.Probes().size());
    for (const Received& p : service.Probes())
    {
        EXPECT_EQ("", p.data);
        EXPECT_TRUE(p.eof);
    }
}

bool SomethingListensOnProbePort()
{
    return loopback::TcpClient("127.0.0.1", PROBE_PORT).valid();
}

} // namespace

TEST(ShutdownOrvoProgram, NoServiceMeansOneProbeAndNothingElse)
{
    REQUIRE_FREE_PROBE_PORT(!SomethingListensOnProbePort());
    FakeOrvoService service;
    ASSERT_TRUE(service.OpenMessagePortAnywhere());
    service.Start(ProbeStop::Never);

    traced::Run run = RunProgram({std::to_string(service.MessagePort())});
    service.Stop();

    ExpectQuietSuccess(run);
    ExpectConnects(run, {PROBE_PORT});
    // No pause: a second probe would come only after half a second.
    EXPECT_LT(run.Seconds(), 0.4);
    EXPECT_TRUE(service.Datagrams().empty());
    EXPECT_TRUE(service.Streams().empty());
}

TEST(ShutdownOrvoProgram, ServiceThatStopsListeningGetsOneAttempt)
{
    FakeOrvoService service;
    ASSERT_TRUE(service.OpenMessagePortAnywhere());
    REQUIRE_FREE_PROBE_PORT(service.OpenProbePort());
    service.Start(ProbeStop::AfterFirstMessage);

    int port = service.MessagePort();
    traced::Run run = RunProgram({std::to_string(port)});
    service.Stop();

    ExpectQuietSuccess(run);
    ExpectConnects(run, {PROBE_PORT, port, port, PROBE_PORT});
    ExpectProbesWithoutData(service, 1);
    ExpectMessagesOf(service, 1);
    // The refused second probe comes after the pause.
    EXPECT_GE(run.Seconds(), 0.45);
    EXPECT_LT(run.Seconds(), 3.0);
}

TEST(ShutdownOrvoProgram, ServiceThatKeepsListeningGetsThreeAttemptsHalfASecondApart)
{
    FakeOrvoService service;
    ASSERT_TRUE(service.OpenMessagePortAnywhere());
    REQUIRE_FREE_PROBE_PORT(service.OpenProbePort());
    service.Start(ProbeStop::Never);

    int port = service.MessagePort();
    traced::Run run = RunProgram({std::to_string(port)});
    service.Stop();

    ExpectQuietSuccess(run);
    // Three attempts and no fourth probe.
    ExpectConnects(run, {PROBE_PORT, port, port, PROBE_PORT, port, port, PROBE_PORT, port, port});
    ExpectProbesWithoutData(service, 3);
    ExpectMessagesOf(service, 3);

    const std::vector<Received>& probes = service.Probes();
    for (size_t i = 0; i + 1 < probes.size(); ++i)
    {
        double gap = probes[i + 1].at - probes[i].at;
        EXPECT_GE(gap, 0.45) << "between probes " << i << " and " << i + 1;
        EXPECT_LT(gap, 1.5) << "between probes " << i << " and " << i + 1;
        // Both messages of an attempt come before the next probe.
        EXPECT_LT(service.Datagrams()[i].at, probes[i + 1].at);
        EXPECT_LT(service.Streams()[i].at, probes[i + 1].at);
    }
    EXPECT_GE(run.Seconds(), 0.95);
    EXPECT_LT(run.Seconds(), 4.0);
}

// The command line: which message port a given argument list selects.
struct ArgumentCase
{
    const char* name;
    std::vector<std::string> args;
    int port;   // the message port that the connects go to
};

class ShutdownOrvoArguments : public ::testing::TestWithParam<ArgumentCase>
{
};

TEST_P(ShutdownOrvoArguments, SelectMessagePort)
{
    const ArgumentCase& c = GetParam();
    FakeOrvoService service;
    // Port 0 cannot be listened on; for it only the traced connects tell.
    if (c.port != 0 && !service.OpenMessagePort(c.port))
        GTEST_SKIP() << "port " << c.port << " is in use by another process";
    REQUIRE_FREE_PROBE_PORT(service.OpenProbePort());
    service.Start(ProbeStop::AfterFirstProbe);

    traced::Run run = RunProgram(c.args);
    service.Stop();

    ExpectQuietSuccess(run);
    ExpectConnects(run, {PROBE_PORT, c.port, c.port, PROBE_PORT});
    ExpectProbesWithoutData(service, 1);
    if (c.port != 0)
        ExpectMessagesOf(service, 1);
}

INSTANTIATE_TEST_SUITE_P(
    , ShutdownOrvoArguments,
    ::testing::Values(
        ArgumentCase{"None", {}, 9999},
        ArgumentCase{"Empty", {""}, 9999},
        ArgumentCase{"Decimal", {"12000"}, 12000},
        ArgumentCase{"TrailingLetters", {"12000abc"}, 12000},
        ArgumentCase{"NoDigits", {"abc"}, 0},
        ArgumentCase{"Above16Bits", {"70000"}, 4464},
        ArgumentCase{"BlanksAndSign", {" \t+12004"}, 12004},
        ArgumentCase{"SeveralHundredCharacters", {std::string(600, '0') + "12003" + std::string(300, 'x')}, 12003},
        ArgumentCase{"FurtherArgumentsIgnored", {"12000", "13000", ""}, 12000},
        ArgumentCase{"EmptyFirstOfSeveral", {"", "12000"}, 9999},
        // Only a first argument that is exactly an option is one.
        ArgumentCase{"HelpAfterPort", {"12000", "--help"}, 12000},
        ArgumentCase{"VersionAfterPort", {"12000", "--version"}, 12000},
        ArgumentCase{"LongerThanAnOption", {"--helpful"}, 0},
        ArgumentCase{"UnknownOption", {"-v"}, 0}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

// --help, -h and --version: a text on standard output, exit status 0, and not
// a single connect.
struct OptionCase
{
    const char* name;
    std::vector<std::string> args;
    bool usage;   // the usage text, else the version line
};

class ShutdownOrvoOptions : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(ShutdownOrvoOptions, PrintWithoutSending)
{
    const OptionCase& c = GetParam();
    // A listening service shows that nothing at all is sent.
    FakeOrvoService service;
    ASSERT_TRUE(service.OpenMessagePortAnywhere());
    REQUIRE_FREE_PROBE_PORT(service.OpenProbePort());
    service.Start(ProbeStop::Never);

    traced::Run run = RunProgram(c.args);
    service.Stop();

    EXPECT_TRUE(run.ExitedWith(0)) << "wait status " << run.wait_status;
    EXPECT_EQ("", run.err);
    if (c.usage)
    {
        EXPECT_EQ(0u, run.out.find("Usage: ShutdownOrvo [PORT]\n")) << run.out;
        for (const char* part : {"30101", "9999", "--version", "Exit status:", "Examples:",
                                 "See also:", "Report bugs to " NORVEK_BUG_ADDRESS})
            EXPECT_NE(std::string::npos, run.out.find(part)) << "no \"" << part << "\" in\n" << run.out;
    }
    else
    {
        EXPECT_EQ(std::string("ShutdownOrvo ") + SHUTDOWN_ORVO_VERSION + "\n", run.out);
    }
    ExpectConnects(run, {});
    EXPECT_TRUE(service.Probes().empty());
    EXPECT_TRUE(service.Datagrams().empty());
    EXPECT_TRUE(service.Streams().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , ShutdownOrvoOptions,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, true},
        OptionCase{"H", {"-h"}, true},
        OptionCase{"HelpWithPort", {"--help", "12000"}, true},
        OptionCase{"Version", {"--version"}, false}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// A service that never answers a connect (its accept queue is full, so the
// kernel drops every SYN) costs each connect about one second, not the two
// minutes of the kernel's SYN retries: the program still makes its attempts
// in their order, and ends within a few seconds.
struct SilentCase
{
    const char* name;
    bool probeSilent;                 // else the message port's stream is
    std::vector<int> connects;
    size_t datagrams;
    double atMostSeconds;
};

class ShutdownOrvoSilentService : public ::testing::TestWithParam<SilentCase>
{
};

TEST_P(ShutdownOrvoSilentService, EndsWithinSeconds)
{
    const SilentCase& c = GetParam();
    if (!sharedNetworkReason.empty())
        GTEST_SKIP() << "needs a private network namespace: " << sharedNetworkReason;

    FakeOrvoService service;
    loopback::FullListener silentProbe;
    ASSERT_TRUE(service.OpenMessagePort(9999, c.probeSilent ? MessageStream::Accepting : MessageStream::QueueFull));
    if (c.probeSilent)
    {
        silentProbe = loopback::FullTcpListener("127.0.0.1", PROBE_PORT);
        ASSERT_TRUE(silentProbe.full);
    }
    else
    {
        ASSERT_TRUE(service.OpenProbePort());
    }
    service.Start(ProbeStop::Never);

    traced::Run run = RunProgram({}, 30);
    service.Stop();

    EXPECT_FALSE(run.killed) << "still running after 30 s";
    ExpectQuietSuccess(run);
    ExpectConnects(run, c.connects);
    EXPECT_LT(run.Seconds(), c.atMostSeconds);
    EXPECT_EQ(c.datagrams, service.Datagrams().size());
    for (const Received& d : service.Datagrams())
        EXPECT_EQ(MESSAGE, d.data);
    EXPECT_TRUE(service.Streams().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , ShutdownOrvoSilentService,
    ::testing::Values(
        // The probe goes unanswered: the service is taken to be gone.
        SilentCase{"Probe", true, {PROBE_PORT}, 0, 5.0},
        // Three attempts of about 1.5 s each: probe, datagram, a stream
        // connect that waits its second out, the pause.
        SilentCase{"MessageStream", false,
                   {PROBE_PORT, 9999, 9999, PROBE_PORT, 9999, 9999, PROBE_PORT, 9999, 9999}, 3, 12.0}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });
