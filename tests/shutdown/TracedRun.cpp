#include "TracedRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace traced
{

namespace
{

// Reads size bytes at addr in the traced process, word by word.
bool PeekBytes(pid_t pid, uint64_t addr, void* out, size_t size)
{
    unsigned char* dst = static_cast<unsigned char*>(out);
    for (size_t done = 0; done < size; done += sizeof(long))
    {
        errno = 0;
        long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(addr + done), nullptr);
        if (errno != 0)
            return false;
        std::memcpy(dst + done, &word, size - done < sizeof(long) ? size - done : sizeof(long));
    }
    return true;
}

// connect(fd, address, len) in the traced process: records the address it asked for.
void RecordConnect(pid_t pid, uint64_t address, uint64_t length, Run& run)
{
    ConnectCall call{-1, "", -1, Now()};
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    size_t len = static_cast<size_t>(length);
    if (PeekBytes(pid, address, &addr, len < sizeof(addr) ? len : sizeof(addr)))
    {
        call.family = addr.sin_family;
        if (addr.sin_family == AF_INET)
        {
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
            call.ip = text;
            call.port = ntohs(addr.sin_port);
        }
    }
    run.connects.push_back(call);
}

// The C library of 32-bit x86 connects through socketcall(SYS_CONNECT, args), its three
// arguments being words of the process's memory; elsewhere connect is a system call of its own.
void RecordIfConnect(pid_t pid, const __ptrace_syscall_info& info, Run& run)
{
    if (info.entry.nr == SYS_connect)
    {
        RecordConnect(pid, info.entry.args[1], info.entry.args[2], run);
        return;
    }
#ifdef SYS_socketcall
    constexpr uint64_t kSocketcallConnect = 3;  // SYS_CONNECT of <linux/net.h>
    if (info.entry.nr == SYS_socketcall && info.entry.args[0] == kSocketcallConnect)
    {
        unsigned long args[3];
        if (PeekBytes(pid, info.entry.args[1], args, sizeof(args)))
            RecordConnect(pid, args[1], args[2], run);
    }
#endif
}

std::string Drain(int fd)
{
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        data.append(buffer, static_cast<size_t>(n));
    return data;
}

} // namespace

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool Run::ExitedWith(int code) const
{
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

Run RunTraced(const std::string& program, const std::vector<std::string>& args,
              double limit_seconds)
{
    Run run;

    // Everything the child needs is made before fork: the test process may
    // have other threads, so the child calls only async-signal-safe functions.
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // A sanitizer build of the program cannot run its leak check under a
    // tracer; switch that check off for the child only.
    std::vector<std::string> envStrings;
    std::string asanOptions = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e != nullptr; ++e)
    {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asanOptions = std::string(*e) + ":detect_leaks=0";
        else
            envStrings.push_back(*e);
    }
    envStrings.push_back(asanOptions);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    run.started_at = Now();
    pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Refused tracing is not fatal: the run then only lacks its connects.
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(devNull);

    // A program that hangs is killed, so that the test fails instead of waiting for CTest's
    // time-out.
    std::mutex watchMutex;
    std::condition_variable watchDone;
    bool ended = false;
    std::atomic<bool> killed{false};
    std::thread watchdog;
    if (pid > 0)
    {
        watchdog = std::thread([&] {
            std::unique_lock<std::mutex> lock(watchMutex);
            if (!watchDone.wait_for(lock, std::chrono::duration<double>(limit_seconds), [&] { return ended; }))
            {
                killed = true;
                ::kill(pid, SIGKILL);
            }
        });
    }

    if (pid > 0)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A traced child stops with SIGTRAP once its exec has succeeded.
        if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP)
        {
            run.traced = true;
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                     reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
            int deliver = 0;
            for (;;)
            {
                if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0)
                {
                    ::waitpid(pid, &status, 0);
                    break;
                }
                deliver = 0;
                if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
                    break;
                if (!WIFSTOPPED(status))
                    continue;
                int sig = WSTOPSIG(status);
                if (sig == (SIGTRAP | 0x80))
                {
                    __ptrace_syscall_info info;
                    std::memset(&info, 0, sizeof(info));
                    long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof(info)), &info);
                    if (got > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY)
                        RecordIfConnect(pid, info, run);
                }
                else
                {
                    deliver = sig;   // a real signal for the child
                }
            }
        }
        run.wait_status = status;
    }
    run.ended_at = Now();
    if (watchdog.joinable())
    {
        {
            std::lock_guard<std::mutex> lock(watchMutex);
            ended = true;
        }
        watchDone.notify_one();
        watchdog.join();
    }
    run.killed = killed;

    run.out = Drain(outPipe[0]);
    run.err = Drain(errPipe[0]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
}

} // namespace traced
