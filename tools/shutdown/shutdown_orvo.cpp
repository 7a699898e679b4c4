// ShutdownOrvo [port]
//
// Asks the Orvo service on this machine to shut down. An accepted TCP connection on port
// ORVO_PROBE_PORT means the service still runs; while it does, the shutdown message goes to the
// message port ORVO_SOCKET once by UDP and once by TCP, for at most three attempts half a
// second apart.
//
// Apart from its usage text and version the program prints nothing, and it always exits with
// status 0.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "command_line.h"
#include "shutdown_message.h"
#include "socket.h"

// The service's message port for both transports; the command line may set it.
int ORVO_SOCKET = 9999;

// The TCP port whose accepted connection tells that the service still runs.
const int ORVO_PROBE_PORT = 30101;

namespace {

// Not an IPv4 address, so every socket keeps its address 0.0.0.0, which Linux delivers to the
// local host.
const char* const ORVO_HOST = "local";

const int ORVO_MAX_ATTEMPTS = 3;
const useconds_t ORVO_ATTEMPT_PAUSE_US = 500000;

}  // namespace

void ShutdownOrvo() {
    int attempts = 0;

    for (;;) {
        // The three sockets of this attempt; their destructors release whatever is still open
        // when the attempt ends. Creation results are not examined: a socket without a
        // descriptor fails its connect.
        Socket probe;
        Socket datagram;
        Socket stream;
        probe.Create(Socket::Type::Stream);
        datagram.Create(Socket::Type::Datagram);
        stream.Create(Socket::Type::Stream);

        // No answer on the probe port: the service is gone.
        if (!probe.Connect(ORVO_HOST, ORVO_PROBE_PORT)) return;

        ++attempts;
        probe.Close();

        // Send results are ignored; the socket is closed all the same.
        if (datagram.ConnectUDP(ORVO_HOST, ORVO_SOCKET)) {
            datagram.Send(std::string(ORVO_SHUTDOWN_MESSAGE));
            datagram.Close();
        }

        if (stream.Connect(ORVO_HOST, ORVO_SOCKET)) {
            stream.Send(std::string(ORVO_SHUTDOWN_MESSAGE "\n"));
            stream.Close();
        }

        if (attempts == ORVO_MAX_ATTEMPTS) return;

        ::usleep(ORVO_ATTEMPT_PAUSE_US);
    }
}

int main(int argc, char* argv[]) {
    switch (readCommandLine(argc, argv, ORVO_SOCKET)) {
        case Request::Help: std::fputs(usageText(), stdout); return 0;
        case Request::Version: std::fputs(versionText(), stdout); return 0;
        case Request::Shutdown: break;
    }

    // A service that resets the stream connection must not end the program by SIGPIPE: the
    // exit status is 0 whatever happens on the wire.
    ::signal(SIGPIPE, SIG_IGN);

    ShutdownOrvo();
    return 0;
}
