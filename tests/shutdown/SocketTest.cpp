// Tests of the Socket class with real sockets on the loopback interface.

#include "socket.h"
#include "LoopbackNet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using loopback::Fd;

namespace
{

// A TCP listener on a free port of ip.
struct Listener
{
    // Port 0 lets the kernel choose a free port, which is then read back from the open descriptor.
    explicit Listener(const char* ip = "127.0.0.1")
        : fd(loopback::TcpListener(ip, 0)), port(loopback::LocalPort(fd.get()))
    {
    }
    // Must stay declared before port: members are initialised in declaration order, and port is
    // computed from this descriptor.
    Fd fd;
    int port;
};

// Waits until fd has at least count bytes queued for reading.
bool WaitQueued(int fd, int count)
{
    // FIONREAD only reports the queue and takes nothing from it. At 200 rounds of 5 ms the wait
    // ends after about one second. Tests call this before a Recv whose exact count they check,
    // because TCP may deliver one send in pieces.
    for (int i = 0; i < 200; ++i)
    {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= count)
            return true;
        ::usleep(5000);
    }
    return false;
}

// On an accepted connection the local address is the one the client dialled, so this shows which
// address a Connect really used.
std::string LocalIp(int fd)
{
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return text;
}

// A Socket connected to a fresh listener, with the accepted end as peer.
struct ConnectedPair
{
    // Connect can finish before anyone accepts, because the kernel completes the handshake for a
    // listening socket. That is why one thread can play both ends here.
    ConnectedPair()
    {
        // The kernel hands out the lowest free descriptor, so the number noted here is the one
        // Create gets. Nothing may open a descriptor between this line and Create.
        fd = loopback::LowestFreeFd();
        EXPECT_TRUE(socket.Create(Socket::Type::Stream));
        EXPECT_TRUE(socket.Connect("127.0.0.1", listener.port));
        peer = loopback::AcceptWithin(listener.fd.get(), 2000);
        EXPECT_TRUE(peer.valid());
    }
    // Constructed before the constructor body runs, so the listener's descriptor is already taken
    // when the lowest free number is looked up.
    Listener listener;
    Socket socket;
    int fd = -1;   // the Socket's descriptor, for looking at its queue
    Fd peer;
};

// Makes `server` a stream Socket listening on a free loopback port: the port, or -1.
int ListenOnFreePort(Socket& server)
{
    // The temporary listener lives only until the end of this statement. Its port number is kept,
    // and the port is free again for the Bind below.
    int port = loopback::LocalPort(loopback::TcpListener("127.0.0.1", 0).get());
    if (!server.Create(Socket::Type::Stream) || !server.Bind(port) || !server.Listen())
        return -1;
    return port;
}

} // namespace

TEST(ShutdownSocket, WithoutDescriptorEveryOperationFails)
{
    Listener listener;
    Socket socket;
    char buffer[Socket::MAX_RECV_BYTES] = {};
    // Starts non-empty so that the later check proves a failed Recv clears the text instead of
    // leaving old content in it.
    std::string text = "old";

    EXPECT_FALSE(socket.Connect("127.0.0.1", listener.port));
    EXPECT_FALSE(socket.ConnectUDP("127.0.0.1", listener.port));
    // Port 0 would suit any real socket, so a failure here can only come from the missing
    // descriptor.
    EXPECT_FALSE(socket.Bind(0));
    EXPECT_FALSE(socket.Listen());
    EXPECT_FALSE(socket.Send(std::string("x")));
    EXPECT_FALSE(socket.Send(buffer, 1));
    EXPECT_EQ(0, socket.Recv(buffer, sizeof(buffer)));
    EXPECT_EQ(0, socket.Recv(buffer));
    EXPECT_EQ(0, socket.Recv(text));
    EXPECT_EQ("", text);
    // Set_Non_Blocking reports failure by a negative number and success by 0, unlike the bool
    // results above.
    EXPECT_LT(socket.Set_Non_Blocking(true), 0);

    // Nothing reached the listener.
    EXPECT_FALSE(loopback::Readable(listener.fd.get(), 50));
}

// One row per socket type: the value given to Create and the SO_TYPE the kernel must then report.
// The name becomes the suffix of the test's name.
struct CreateCase
{
    const char* name;
    Socket::Type type;
    int systemType;
};

class ShutdownSocketCreate : public ::testing::TestWithParam<CreateCase>
{
};

TEST_P(ShutdownSocketCreate, OpensIpv4SocketWithReuseAddress)
{
    const CreateCase& c = GetParam();
    // Socket does not show its descriptor here, so the number is predicted before Create and then
    // used to question the kernel directly.
    int fd = loopback::LowestFreeFd();
    {
        // The inner scope ends the Socket's life before the last check, which still needs the
        // descriptor number.
        Socket socket;
        ASSERT_TRUE(socket.Create(c.type));
        ASSERT_TRUE(loopback::IsOpen(fd));

        int value = 0;
        socklen_t len = sizeof(value);
        ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len));
        EXPECT_EQ(AF_INET, value);
        ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len));
        EXPECT_EQ(c.systemType, value);
        ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len));
        EXPECT_EQ(1, value);
    }
    // The destructor released the descriptor.
    EXPECT_FALSE(loopback::IsOpen(fd));
}

INSTANTIATE_TEST_SUITE_P(, ShutdownSocketCreate,
                         ::testing::Values(CreateCase{"Stream", Socket::Type::Stream, SOCK_STREAM},
                                           CreateCase{"Datagram", Socket::Type::Datagram, SOCK_DGRAM}),
                         [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

TEST(ShutdownSocket, HostTextThatIsNoAddressGoesToLocalHost)
{
    Listener listener;
    Socket socket;
    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    EXPECT_TRUE(socket.Connect("local", listener.port));
    EXPECT_TRUE(loopback::AcceptWithin(listener.fd.get(), 2000).valid());

    // Nothing listens there any more: the connect is refused.
    int port = listener.port;
    // The port number was copied first, since it is still needed after the listening descriptor is
    // gone.
    listener.fd.reset();
    Socket refused;
    ASSERT_TRUE(refused.Create(Socket::Type::Stream));
    EXPECT_FALSE(refused.Connect("local", port));
}

TEST(ShutdownSocket, KeepsAddressOfEarlierParsableConnect)
{
    // A listener on 127.0.0.2 only: 0.0.0.0 (which goes to 127.0.0.1) cannot
    // reach it, the address kept from an earlier connect can.
    Listener listener("127.0.0.2");
    ASSERT_TRUE(listener.fd.valid());

    Socket socket;
    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    // Sets the baseline: with no earlier address to fall back on, the unparsable text cannot reach
    // 127.0.0.2. Without this step the success at the end would prove nothing about a kept
    // address.
    EXPECT_FALSE(socket.Connect("local", listener.port));
    // A new descriptor is made for each attempt, so the address that carries over has to live in
    // the object and survive both Close and Create.
    socket.Close();

    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    ASSERT_TRUE(socket.Connect("127.0.0.2", listener.port));
    ASSERT_TRUE(loopback::AcceptWithin(listener.fd.get(), 2000).valid());
    socket.Close();

    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    ASSERT_TRUE(socket.Connect("local", listener.port));
    Fd accepted = loopback::AcceptWithin(listener.fd.get(), 2000);
    ASSERT_TRUE(accepted.valid());
    // The accepted end's local address equals the destination of the third connect, which confirms
    // that "local" left the address of the second one in place.
    EXPECT_EQ("127.0.0.2", LocalIp(accepted.get()));
}

// The parameter is added to a real port. The values are multiples of 65536, so the low 16 bits do
// not change: for port 40000, adding 0x10000 gives 105536 and subtracting it gives -25536, and
// both reduce to 40000.
class ShutdownSocketPortBits : public ::testing::TestWithParam<int>
{
};

TEST_P(ShutdownSocketPortBits, ConnectUsesLow16Bits)
{
    Listener listener;
    Socket socket;
    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    EXPECT_TRUE(socket.Connect("127.0.0.1", listener.port + GetParam()));
    EXPECT_TRUE(loopback::AcceptWithin(listener.fd.get(), 2000).valid());
}

TEST_P(ShutdownSocketPortBits, ConnectUDPUsesLow16Bits)
{
    Fd receiver = loopback::UdpSocket("127.0.0.1", 0);
    int port = loopback::LocalPort(receiver.get());
    Socket socket;
    ASSERT_TRUE(socket.Create(Socket::Type::Datagram));
    ASSERT_TRUE(socket.ConnectUDP("127.0.0.1", port + GetParam()));
    // ConnectUDP has fixed the destination, so the same Send that serves streams needs no address
    // for a datagram.
    ASSERT_TRUE(socket.Send(std::string("ping")));

    char buffer[16] = {};
    ASSERT_TRUE(loopback::Readable(receiver.get(), 2000));
    // Exactly 4 bytes show that no terminator travels with the text. The zero-filled buffer
    // supplies the one that the string comparison below relies on.
    EXPECT_EQ(4, ::recv(receiver.get(), buffer, sizeof(buffer), 0));
    EXPECT_EQ("ping", std::string(buffer));
}

TEST_P(ShutdownSocketPortBits, BindUsesLow16BitsOnLoopbackOnly)
{
    // Find a free port, then bind the Socket to it by a value with higher bits.
    int port = loopback::LocalPort(loopback::TcpListener("127.0.0.1", 0).get());
    Socket server;
    ASSERT_TRUE(server.Create(Socket::Type::Stream));
    ASSERT_TRUE(server.Bind(port + GetParam()));
    ASSERT_TRUE(server.Listen());

    // The handshake completes in the listen queue, so the client connects although the server
    // never calls Accept.
    EXPECT_TRUE(loopback::TcpClient("127.0.0.1", port).valid());
    // Bound to 127.0.0.1, not to every local address.
    EXPECT_FALSE(loopback::TcpClient("127.0.0.2", port).valid());
}

INSTANTIATE_TEST_SUITE_P(, ShutdownSocketPortBits, ::testing::Values(0, 0x10000, 0x30000, -0x10000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // A minus sign is not allowed in a test name, so the sign is spelled
                             // out: -0x10000 becomes Minus65536 and 0x30000 becomes Plus196608.
                             return std::string(info.param < 0 ? "Minus" : "Plus") +
                                    std::to_string(info.param < 0 ? -info.param : info.param);
                         });

TEST(ShutdownSocket, SendTextSendsItsBytesWithoutTerminator)
{
    ConnectedPair pair;
    // The length is passed explicitly because building the string from the literal alone would
    // stop at the embedded zero byte and send only "ab".
    ASSERT_TRUE(pair.socket.Send(std::string("ab\0cd", 5)));
    pair.socket.Close();

    bool eof = false;
    EXPECT_EQ(std::string("ab\0cd", 5), loopback::ReadToEnd(pair.peer.get(), 2000, &eof));
    EXPECT_TRUE(eof);
}

TEST(ShutdownSocket, SendBytesUpTo3000AndRefusesMore)
{
    ConnectedPair pair;
    // One byte more than the limit, so the same buffer serves both the refused size and the
    // largest accepted one.
    std::vector<char> data(Socket::MAX_SEND_BYTES + 1);
    // Stepping by 7 runs through all 256 byte values before repeating, so lost, shifted or
    // repeated bytes would show in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 1);

    // The oversized send comes first: had it been cut to the limit instead of refused, its bytes
    // would reach the peer ahead of the accepted ones and make the result too long.
    EXPECT_FALSE(pair.socket.Send(data.data(), data.size()));
    EXPECT_TRUE(pair.socket.Send(data.data(), Socket::MAX_SEND_BYTES));
    // An empty send counts as success and adds nothing to the stream.
    EXPECT_TRUE(pair.socket.Send(data.data(), 0));
    pair.socket.Close();

    // Only the 3000 bytes of the accepted send arrived.
    bool eof = false;
    std::string received = loopback::ReadToEnd(pair.peer.get(), 2000, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(std::string(data.data(), Socket::MAX_SEND_BYTES), received);
}

TEST(ShutdownSocket, RecvIntoTextStopsAtZeroByteButCountsAll)
{
    ConnectedPair pair;
    ASSERT_EQ(5, ::send(pair.peer.get(), "ab\0cd", 5, 0));
    ASSERT_TRUE(WaitQueued(pair.fd, 5));

    std::string text = "old";
    // The result counts received bytes, not the text's length: 5 bytes arrive, but the text holds
    // only the 2 before the zero byte. Callers must not use the result as the text's size.
    EXPECT_EQ(5, pair.socket.Recv(text));
    EXPECT_EQ("ab", text);

    // End of stream: the text is emptied and 0 comes back.
    pair.peer.reset();
    text = "old";
    EXPECT_EQ(0, pair.socket.Recv(text));
    EXPECT_EQ("", text);
}

TEST(ShutdownSocket, RecvWithoutSizeTakesAt500AndCopiesOnlyWhatArrived)
{
    ConnectedPair pair;
    std::string sent(600, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('A' + i % 26);
    ASSERT_EQ(600, ::send(pair.peer.get(), sent.data(), sent.size(), 0));
    ASSERT_TRUE(WaitQueued(pair.fd, 600));

    // The filler '#' lies outside the A to Z pattern that is sent, so any byte the receive writes
    // past its data is visible.
    std::vector<char> buffer(700, '#');
    ASSERT_EQ(500, pair.socket.Recv(buffer.data()));
    EXPECT_EQ(sent.substr(0, 500), std::string(buffer.data(), 500));
    // Positions 500 to 699 still hold the filler, so this overload adds no terminator. A caller
    // has to use the returned count to find the end of the data.
    EXPECT_EQ(std::string(200, '#'), std::string(buffer.data() + 500, 200));

    // The other 100 bytes wait for the next receive.
    std::vector<char> rest(1000, '#');
    ASSERT_EQ(100, pair.socket.Recv(rest.data(), rest.size()));
    EXPECT_EQ(sent.substr(500), std::string(rest.data(), 100));

    // End of stream leaves the caller's buffer untouched.
    pair.peer.reset();
    std::fill(buffer.begin(), buffer.end(), '#');
    EXPECT_EQ(0, pair.socket.Recv(buffer.data()));
    EXPECT_EQ(std::string(700, '#'), std::string(buffer.data(), buffer.size()));
}

TEST(ShutdownSocket, RecvIntoTextTakesAt500)
{
    ConnectedPair pair;
    // The letter changes exactly at byte 500, so the two receives must return pure runs of x and
    // y. The second also shows that the text is replaced, not appended to.
    std::string sent = std::string(500, 'x') + std::string(100, 'y');
    ASSERT_EQ(600, ::send(pair.peer.get(), sent.data(), sent.size(), 0));
    ASSERT_TRUE(WaitQueued(pair.fd, 600));

    std::string text;
    EXPECT_EQ(500, pair.socket.Recv(text));
    EXPECT_EQ(std::string(500, 'x'), text);
    EXPECT_EQ(100, pair.socket.Recv(text));
    EXPECT_EQ(std::string(100, 'y'), text);
}

TEST(ShutdownSocket, RecvWithSizeGivesZeroForError)
{
    ConnectedPair pair;
    ASSERT_EQ(0, pair.socket.Set_Non_Blocking(true));
    char buffer[8];
    // Nothing queued on a non-blocking socket: the call fails at once.
    EXPECT_EQ(0, pair.socket.Recv(buffer, sizeof(buffer)));
}

TEST(ShutdownSocket, AcceptHandsConnectionToClient)
{
    Socket server;
    const int port = ListenOnFreePort(server);
    ASSERT_GT(port, 0);

    // The connection waits in the server's queue, so the Accept below finds it at once and the
    // test needs no second thread.
    Fd peer = loopback::TcpClient("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());
    Socket client;
    ASSERT_TRUE(server.Accept(client));
    ASSERT_TRUE(client.Send(std::string("hello")));
    char buffer[16] = {};
    ASSERT_TRUE(loopback::Readable(peer.get(), 2000));
    EXPECT_EQ(5, ::recv(peer.get(), buffer, sizeof(buffer), 0));

    // A failed accept leaves the client without a descriptor.
    client.Close();
    Socket notListening;
    // Created but never set listening, so the accept fails immediately instead of waiting for a
    // connection.
    ASSERT_TRUE(notListening.Create(Socket::Type::Stream));
    EXPECT_FALSE(notListening.Accept(client));
    EXPECT_FALSE(client.Send(std::string("x")));
}

TEST(ShutdownSocket, AcceptOfDescriptorZeroIsFalseButKept)
{
    // Keep standard input aside, and make sure descriptor 0 is taken while
    // the sockets below are opened.
    int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    // The duplicate is requested at number 3 or above, so it cannot occupy a standard descriptor.
    // It fails when descriptor 0 is closed, and the open below then fills that gap as the lowest
    // free number.
    if (savedStdin < 0)
    {
        ASSERT_EQ(0, ::open("/dev/null", O_RDONLY));
    }

    Socket server;
    const int port = ListenOnFreePort(server);
    ASSERT_GT(port, 0);
    Fd peer = loopback::TcpClient("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());

    // Free descriptor 0 so that the accepted connection gets it.
    ::close(0);
    {
        Socket client;
        // False here does not mean that no connection was taken. The checks below show that the
        // client owns the new descriptor, so its destructor still has to close it.
        EXPECT_FALSE(server.Accept(client));
        // The client holds descriptor 0 and uses it.
        EXPECT_EQ(loopback::LocalPort(peer.get()), [] {
            // Asks descriptor 0 itself for its remote port. A match with the peer's local port
            // proves that 0 is this very connection, while -1 stands for a failed query.
            sockaddr_in addr;
            socklen_t len = sizeof(addr);
            return ::getpeername(0, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : -1;
        }());
        EXPECT_TRUE(client.Send(std::string("zero")));
        char buffer[8] = {};
        EXPECT_TRUE(loopback::Readable(peer.get(), 2000));
        EXPECT_EQ(4, ::recv(peer.get(), buffer, sizeof(buffer), 0));
    }
    // Its destructor closed descriptor 0.
    EXPECT_FALSE(loopback::IsOpen(0));

    // Gives later tests in this process their standard input back. If descriptor 0 was closed at
    // the start, it simply stays closed.
    if (savedStdin >= 0)
    {
        ::dup2(savedStdin, 0);
        ::close(savedStdin);
    }
}

TEST(ShutdownSocket, SetNonBlockingTouchesOnlyNonBlockFlag)
{
    int fd = loopback::LowestFreeFd();
    Socket socket;
    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    // O_APPEND serves as a marker: a Set_Non_Blocking that wrote only its own flag, without first
    // reading the existing ones, would erase it.
    ASSERT_EQ(0, ::fcntl(fd, F_SETFL, O_APPEND));
    int before = ::fcntl(fd, F_GETFL);
    ASSERT_NE(0, before & O_APPEND);
    ASSERT_EQ(0, before & O_NONBLOCK);

    EXPECT_EQ(0, socket.Set_Non_Blocking(true));
    EXPECT_EQ(before | O_NONBLOCK, ::fcntl(fd, F_GETFL));
    // Repeating the call must change nothing, which rules out an implementation that toggles the
    // flag.
    EXPECT_EQ(0, socket.Set_Non_Blocking(true));
    EXPECT_EQ(before | O_NONBLOCK, ::fcntl(fd, F_GETFL));
    EXPECT_EQ(0, socket.Set_Non_Blocking(false));
    EXPECT_EQ(before, ::fcntl(fd, F_GETFL));
}

TEST(ShutdownSocket, CloseThenDestructorClosesOnce)
{
    Listener listener;
    int fd = loopback::LowestFreeFd();
    // Declared outside the inner scope so that it outlives the Socket. The check after the scope
    // depends on it still holding the descriptor.
    Fd reused;
    {
        Socket socket;
        ASSERT_TRUE(socket.Create(Socket::Type::Stream));
        ASSERT_TRUE(loopback::IsOpen(fd));
        socket.Close();
        EXPECT_FALSE(loopback::IsOpen(fd));

        // Closed: the object behaves as one without a descriptor.
        EXPECT_FALSE(socket.Connect("127.0.0.1", listener.port));
        EXPECT_FALSE(socket.Bind(0));
        EXPECT_FALSE(socket.Listen());
        EXPECT_FALSE(socket.Send(std::string("x")));

        // The number is taken by another descriptor before the destructor runs.
        reused = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The reuse has to be certain: only if the new file has the Socket's old number would a
        // second close by the destructor hit it and be noticed below.
        ASSERT_EQ(fd, reused.get());
    }
    EXPECT_TRUE(loopback::IsOpen(fd));

    // A closed object may be given a new descriptor.
    Socket again;
    ASSERT_TRUE(again.Create(Socket::Type::Stream));
    again.Close();
    ASSERT_TRUE(again.Create(Socket::Type::Stream));
    EXPECT_TRUE(again.Connect("127.0.0.1", listener.port));
}

TEST(ShutdownSocket, CreateClosesTheDescriptorItHeld)
{
    for (Socket::Type type : {Socket::Type::Stream, Socket::Type::Datagram})
    {
        ConnectedPair pair;
        // The pair is still connected here, so Create has to deal with an open descriptor for
        // either new type.
        ASSERT_TRUE(pair.socket.Create(type));
        // The earlier connection was closed, not left open with nothing to close it.
        bool eof = false;
        EXPECT_EQ("", loopback::ReadToEnd(pair.peer.get(), 2000, &eof));
        EXPECT_TRUE(eof);
    }
}

TEST(ShutdownSocket, AcceptClosesTheClientsEarlierConnection)
{
    Socket server;
    const int port = ListenOnFreePort(server);
    ASSERT_GT(port, 0);

    // Connections leave the listen queue in the order they arrived, so the first Accept below
    // yields first and the next one second.
    Fd first = loopback::TcpClient("127.0.0.1", port);
    Fd second = loopback::TcpClient("127.0.0.1", port);
    ASSERT_TRUE(first.valid() && second.valid());
    Socket client;
    ASSERT_TRUE(server.Accept(client));
    // Accepting into a client that already holds a connection replaces it. The old descriptor has
    // to be closed, or the first peer would never see its stream end.
    ASSERT_TRUE(server.Accept(client));

    // The first connection ended; the client now speaks on the second.
    bool eof = false;
    EXPECT_EQ("", loopback::ReadToEnd(first.get(), 2000, &eof));
    EXPECT_TRUE(eof);
    ASSERT_TRUE(client.Send(std::string("two")));
    char buffer[8] = {};
    ASSERT_TRUE(loopback::Readable(second.get(), 2000));
    EXPECT_EQ(3, ::recv(second.get(), buffer, sizeof(buffer), 0));
    EXPECT_EQ("two", std::string(buffer));
}

TEST(ShutdownSocket, AcceptIntoItselfIsRefusedAndKeepsListening)
{
    Socket server;
    const int port = ListenOnFreePort(server);
    ASSERT_GT(port, 0);
    Fd peer = loopback::TcpClient("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());

    // The refusal must come before a connection is taken from the queue. Only one is waiting, and
    // the following Accept succeeds only if it is still there.
    EXPECT_FALSE(server.Accept(server));
    Socket client;
    EXPECT_TRUE(server.Accept(client));
}

TEST(ShutdownSocket, ConnectToAListenerThatNeverAnswersGivesUpAfterItsTimeOut)
{
    // With the listener's queue full, the handshake is left unanswered rather than refused, so
    // Connect can end only by its own time limit.
    loopback::FullListener silent = loopback::FullTcpListener("127.0.0.1", 0);
    ASSERT_TRUE(silent.full);
    int fd = loopback::LowestFreeFd();
    Socket socket;
    ASSERT_TRUE(socket.Create(Socket::Type::Stream));
    // Read before the attempt, so the check at the end can show that even a connect that timed out
    // leaves the descriptor's flags as they were.
    int flags = ::fcntl(fd, F_GETFL);

    // The steady clock is used because a change of the system time during the wait would falsify
    // the measured duration.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.Connect("127.0.0.1", silent.port));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The kernel alone would wait about two minutes.
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(flags, ::fcntl(fd, F_GETFL)) << "the blocking mode changed";
}

TEST(ShutdownSocket, ConnectKeepsTheBlockingMode)
{
    for (bool nonBlocking : {false, true})
    {
        Listener listener;
        int fd = loopback::LowestFreeFd();
        Socket socket;
        ASSERT_TRUE(socket.Create(Socket::Type::Stream));
        ASSERT_EQ(0, socket.Set_Non_Blocking(nonBlocking));
        int flags = ::fcntl(fd, F_GETFL);
        // On a non-blocking descriptor a plain connect usually reports that it is still in
        // progress. The expected true means that Connect waits for the outcome in both modes.
        EXPECT_TRUE(socket.Connect("127.0.0.1", listener.port)) << "non-blocking " << nonBlocking;
        EXPECT_EQ(flags, ::fcntl(fd, F_GETFL)) << "non-blocking " << nonBlocking;
        EXPECT_TRUE(loopback::AcceptWithin(listener.fd.get(), 2000).valid());
    }
}
