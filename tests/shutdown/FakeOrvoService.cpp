/*
 * Records what reaches a set of loopback sockets, using one background thread around poll(). The
 * sockets are opened first, Start() then hands them to the thread, and Stop() wakes it through a
 * pipe and joins it. Nothing is locked: the record vectors and the sockets belong to the thread
 * while it runs, so results are to be read only after Stop().
 */
#include "FakeOrvoService.h"
#include "TracedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// An accepted connection being read to its end.
struct Open
{
    // A record is named by vector and index, not by pointer, because a later push_back may move
    // the vector's elements.
    loopback::Fd fd;
    std::vector<Received>* into;
    size_t index;
};

} // namespace

FakeOrvoService::~FakeOrvoService()
{
    Stop();
}

bool FakeOrvoService::OpenMessagePort(int port, MessageStream stream)
{
    bool tcp = false;
    if (stream == MessageStream::QueueFull)
    {
        // m_tcp_listener stays invalid in this case, so Loop() polls -1 in its slot and never
        // accepts from the full queue.
        m_full_tcp_listener = loopback::FullTcpListener("127.0.0.1", port);
        tcp = m_full_tcp_listener.full;
    }
    else
    {
        m_tcp_listener = loopback::TcpListener("127.0.0.1", port);
        tcp = m_tcp_listener.valid();
    }
    m_udp = loopback::UdpSocket("127.0.0.1", port);
    if (!tcp || !m_udp.valid())
    {
        // TCP and UDP are kept only as a pair; when either fails, both are released so that a
        // retry starts with none.
        m_tcp_listener.reset();
        m_full_tcp_listener = loopback::FullListener();
        m_udp.reset();
        return false;
    }
    m_message_port = port;
    return true;
}

bool FakeOrvoService::OpenMessagePortAnywhere()
{
    for (int i = 0; i < 50; ++i)
    {
        // The temporary listener on port 0 makes the kernel pick a free TCP port and is closed
        // before OpenMessagePort binds that number. The number may still be taken for UDP, or by
        // another process meanwhile, hence the retries.
        int port = loopback::LocalPort(loopback::TcpListener("127.0.0.1", 0).get());
        if (port > 0 && OpenMessagePort(port))
            return true;
    }
    return false;
}

bool FakeOrvoService::OpenProbePort()
{
    m_probe_listener = loopback::TcpListener("127.0.0.1", PROBE_PORT);
    return m_probe_listener.valid();
}

void FakeOrvoService::Start(ProbeStop stop)
{
    // Set before the thread exists, since Loop() reads it without a lock.
    m_stop = stop;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return;
    m_wake_read = loopback::Fd(wake[0]);
    m_wake_write = loopback::Fd(wake[1]);
    m_thread = std::thread(&FakeOrvoService::Loop, this);
}

void FakeOrvoService::Stop()
{
    // Makes a second call harmless, such as the destructor's after a test's own Stop().
    if (!m_thread.joinable())
        return;
    char c = 's';
    (void)!::write(m_wake_write.get(), &c, 1);
    m_thread.join();
}

void FakeOrvoService::Loop()
{
    std::vector<Open> open;
    bool stopping = false;

    for (;;)
    {
        // Slot order: wake pipe, probe listener, UDP, TCP listener, then the
        // open connections. Closed sockets stay in their slot as -1.
        std::vector<pollfd> fds;
        fds.push_back({m_wake_read.get(), POLLIN, 0});
        fds.push_back({m_probe_listener.get(), POLLIN, 0});
        fds.push_back({m_udp.get(), POLLIN, 0});
        fds.push_back({m_tcp_listener.get(), POLLIN, 0});
        for (const Open& o : open)
            fds.push_back({o.fd.get(), POLLIN, 0});

        // Once asked to stop, go on until nothing has arrived for a while,
        // so that what the program sent last is not lost.
        int ready = ::poll(fds.data(), fds.size(), stopping ? 300 : 1000);
        // Only a full 300 ms without an event ends the loop; each arrival restarts that wait.
        if (ready == 0 && stopping)
            break;
        if (ready <= 0)
            continue;
        double now = traced::Now();
        bool message = false;
        // Connections accepted below have no slot in this round's poll set.
        const size_t polled = open.size();

        if (fds[0].revents)
        {
            stopping = true;
            // The byte is never read, so the pipe would stay readable and poll() would never time
            // out. As -1 the slot is ignored.
            m_wake_read.reset();
        }
        if (fds[1].revents)
        {
            loopback::Fd fd(::accept4(m_probe_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd.valid())
            {
                m_probes.push_back({now, "", false});
                open.push_back({std::move(fd), &m_probes, m_probes.size() - 1});
                // Closing the listener makes later connects to the probe port refused, while the
                // accepted connection is still read to its end.
                if (m_stop == ProbeStop::AfterFirstProbe)
                    m_probe_listener.reset();
            }
        }
        if (fds[2].revents)
        {
            char buffer[65536];
            ssize_t n = ::recv(m_udp.get(), buffer, sizeof(buffer), 0);
            if (n >= 0)
            {
                m_datagrams.push_back({now, std::string(buffer, static_cast<size_t>(n)), false});
                message = true;
            }
        }
        if (fds[3].revents)
        {
            loopback::Fd fd(::accept4(m_tcp_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd.valid())
            {
                m_streams.push_back({now, "", false});
                open.push_back({std::move(fd), &m_streams, m_streams.size() - 1});
            }
        }
        for (size_t i = 0; i < polled; ++i)
        {
            if (!fds[4 + i].revents)
                continue;
            Received& r = (*open[i].into)[open[i].index];
            char buffer[4096];
            ssize_t n = ::recv(open[i].fd.get(), buffer, sizeof(buffer), 0);
            if (n > 0)
            {
                r.data.append(buffer, static_cast<size_t>(n));
                // Bytes on a probe connection do not count as a message.
                message = message || open[i].into == &m_streams;
            }
            else
            {
                // A receive error also ends the connection, but leaves eof false.
                r.eof = (n == 0);
                open[i].fd.reset();
            }
        }
        if (message && m_stop == ProbeStop::AfterFirstMessage)
            m_probe_listener.reset();

        // Closed connections are dropped only now, because open[i] must match fds[4 + i]
        // throughout the loop above.
        std::vector<Open> still;
        for (Open& o : open)
            if (o.fd.valid())
                still.push_back(std::move(o));
        open.swap(still);
    }
}
