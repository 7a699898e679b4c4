// A stand-in for the Orvo service on the loopback interface: a TCP listener
// on the probe port and, on the message port, a UDP socket and a TCP
// listener. A thread records everything that arrives, with time stamps.

#ifndef NORVEK_TESTS_SHUTDOWN_FAKEORVOSERVICE_H
#define NORVEK_TESTS_SHUTDOWN_FAKEORVOSERVICE_H

#include "LoopbackNet.h"

#include <string>
#include <thread>
#include <vector>

// When the service stops listening on the probe port.
enum class ProbeStop
{
    Never,
    AfterFirstProbe,     // right after it accepted the first probe
    AfterFirstMessage,   // right after the first message arrived
};

// How the message port's TCP listener answers.
enum class MessageStream
{
    Accepting,
    QueueFull,   // never accepts, and its accept queue is full: a connect gets no answer
};

struct Received
{
    double at;           // traced::Now() on arrival or acceptance
    std::string data;    // all bytes, for a connection up to its end
    bool eof;            // a connection: its end of stream was seen
};

class FakeOrvoService
{
public:
    static const int PROBE_PORT = 30101;

    FakeOrvoService() = default;
    ~FakeOrvoService();
    FakeOrvoService(const FakeOrvoService&) = delete;
    FakeOrvoService& operator=(const FakeOrvoService&) = delete;

    // Opens the message sockets on a free port (both UDP and TCP free).
    bool OpenMessagePortAnywhere();
    // Opens the message sockets on the given port.
    bool OpenMessagePort(int port, MessageStream stream = MessageStream::Accepting);
    int MessagePort() const { return m_message_port; }

    // Opens the probe listener on 127.0.0.1:30101.
    bool OpenProbePort();

    // Starts recording.
    void Start(ProbeStop stop);
    // Waits until nothing more arrives, then stops the thread. The results
    // below may be read afterwards.
    void Stop();

    const std::vector<Received>& Probes() const { return m_probes; }
    const std::vector<Received>& Datagrams() const { return m_datagrams; }
    const std::vector<Received>& Streams() const { return m_streams; }

private:
    void Loop();

    ProbeStop m_stop = ProbeStop::Never;
    int m_message_port = 0;
    loopback::Fd m_probe_listener;
    loopback::Fd m_udp;
    loopback::Fd m_tcp_listener;
    loopback::FullListener m_full_tcp_listener;
    loopback::Fd m_wake_read;
    loopback::Fd m_wake_write;
    std::thread m_thread;

    std::vector<Received> m_probes;
    std::vector<Received> m_datagrams;
    std::vector<Received> m_streams;
};

#endif // NORVEK_TESTS_SHUTDOWN_FAKEORVOSERVICE_H
