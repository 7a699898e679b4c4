// The hot-plug and display threads with a real JVM hosted by this program: the natives are
// called the way Java calls them, the library's threads attach to the VM and call the stand-in
// DeviceDiscoveryService, and a sanitizer build of this program sees the library's side of all
// of it (the JVM tests cannot run under the sanitizers).
//
// Runs under the umockdev preload, whose testbed holds the watched udev database directory,
// and, for the display cases, under an Xvfb server in namespaces of its own (with_xvfb.sh
// --private), which one case kills and replaces; without DISPLAY those cases are skipped.
#include <gtest/gtest.h>
#include <jni.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_net.h"
#include "syslog_capture.h"
#include "virtual_usb.h"

extern "C" {
JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_subscribeUSBChangeEvents(JNIEnv*, jclass);
JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_unsubscribeUSBChangeEvents(JNIEnv*, jclass);
}

namespace {

using namespace std::chrono_literals;
using norvek::testing::Fd;
using norvek::testing::FullListener;
using norvek::testing::VirtualUsbBus;
using Clock = std::chrono::steady_clock;

const std::string CALL_BACK_CREATED = "NORVEK: startDisplayChangedEventThread(): call back created.\n";

// The one VM this process can have, created on first use by the test's main thread and left
// to end with the process. DeviceDiscoveryService is first looked up when a count is asked for
// (or by the library): a run with NORVEK_HOSTED_SERVICE_JAR, whose service subscribes from its
// static initialiser, leaves that lookup to the library.
class HostedVm {
public:
    static HostedVm& get() {
        static HostedVm vm;
        return vm;
    }

    JavaVM* vm() const { return vm_; }
    JNIEnv* env() const { return env_; }  // the main thread's

    // Has `handler` run inside each handleUSBHotPlugEvent (on the hot-plug thread, with its
    // environment) until listenToHotPlug(nullptr).
    void listenToHotPlug(std::function<void(JNIEnv*)> handler) {
        listen(hotPlugHandler(), std::move(handler));
    }
    // The same inside each handleDisplayChangedEvent, on the display thread.
    void listenToDisplay(std::function<void(JNIEnv*)> handler) {
        listen(displayHandler(), std::move(handler));
    }

    int hotPlugCalls() { return count("hotPlugCalls"); }
    int displayCalls() { return count("displayChangedCalls"); }
    void resetCounts() {
        env_->CallStaticVoidMethod(service(), env_->GetStaticMethodID(service(), "resetCounts", "()V"));
    }

    // Called by the service's static initialiser where NORVEK_HOSTED_SERVICE_JAR has it.
    static std::function<void(JNIEnv*)>& initialiserHook() {
        static std::function<void(JNIEnv*)> h;
        return h;
    }

private:
    using Handler = std::function<void(JNIEnv*)>;

    HostedVm() {
        const char* first = std::getenv("NORVEK_HOSTED_SERVICE_JAR");
        std::string classPath = std::string("-Djava.class.path=") + (first ? std::string(first) + ":" : "") +
                                NORVEK_STANDINS_JAR + ":" + NORVEK_LISTENER_JAR;
        JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr}};
        JavaVMInitArgs args{JNI_VERSION_1_8, 1, options, JNI_FALSE};
        if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env_), &args) != JNI_OK) {
            std::fprintf(stderr, "event_threads_test: no JVM\n");
            std::abort();
        }
        listener_ = globalClass("norvek/hosted/CallBackListener", NORVEK_LISTENER_JAR);
        JNINativeMethod natives[] = {
            {const_cast<char*>("hotPlug"), const_cast<char*>("()V"), reinterpret_cast<void*>(&HostedVm::hotPlug)},
            {const_cast<char*>("display"), const_cast<char*>("()V"), reinterpret_cast<void*>(&HostedVm::display)},
        };
        env_->RegisterNatives(listener_, natives, 2);
        if (first != nullptr) {
            jclass hook = globalClass("norvek/hosted/InitialiserHook", first);
            JNINativeMethod subscribe{const_cast<char*>("subscribe"), const_cast<char*>("()V"),
                                      reinterpret_cast<void*>(&HostedVm::initialiserSubscribe)};
            env_->RegisterNatives(hook, &subscribe, 1);
        }
    }

    jclass globalClass(const char* name, const char* jar) {
        jclass local = env_->FindClass(name);
        if (local == nullptr) {
            std::fprintf(stderr, "event_threads_test: no %s in %s\n", name, jar);
            std::abort();
        }
        return static_cast<jclass>(env_->NewGlobalRef(local));
    }

    jclass service() {
        if (service_ == nullptr) service_ = globalClass("marbeloquint/orvo/DeviceDiscoveryService", NORVEK_STANDINS_JAR);
        return service_;
    }

    void listen(Handler& slot, Handler handler) {
        bool any = false;
        {
            std::lock_guard<std::mutex> lock(handlerMutex());
            slot = std::move(handler);
            any = hotPlugHandler() || displayHandler();
        }
        const char* method = any ? "install" : "uninstall";
        env_->CallStaticVoidMethod(listener_, env_->GetStaticMethodID(listener_, method, "()V"));
    }

    static std::mutex& handlerMutex() {
        static std::mutex m;
        return m;
    }
    static Handler& hotPlugHandler() {
        static Handler h;
        return h;
    }
    static Handler& displayHandler() {
        static Handler h;
        return h;
    }
    static void call(Handler& slot, JNIEnv* env) {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex());
            handler = slot;
        }
        if (handler) handler(env);
    }
    static void JNICALL hotPlug(JNIEnv* env, jclass) { call(hotPlugHandler(), env); }
    static void JNICALL display(JNIEnv* env, jclass) { call(displayHandler(), env); }
    static void JNICALL initialiserSubscribe(JNIEnv* env, jclass) {
        if (initialiserHook()) initialiserHook()(env);
    }

    int count(const char* method) {
        return env_->CallStaticIntMethod(service(), env_->GetStaticMethodID(service(), method, "()I"));
    }

    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    jclass service_ = nullptr;
    jclass listener_ = nullptr;
};

// The natives do not use their class argument, so NativeUSB is never loaded here: its static
// System.loadLibrary is for Java programs, and this one has the library linked in.
void subscribe(JNIEnv* env) {
    Java_marbeloquint_orvo_connections_usb_NativeUSB_subscribeUSBChangeEvents(env, nullptr);
}

void unsubscribe(JNIEnv* env) {
    Java_marbeloquint_orvo_connections_usb_NativeUSB_unsubscribeUSBChangeEvents(env, nullptr);
}

// A thread of the test, attached to the VM for as long as it runs, as a Java thread would be.
template <typename F>
std::thread javaThread(F body) {
    return std::thread([body] {
        JavaVM* vm = HostedVm::get().vm();
        JNIEnv* env = nullptr;
        vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
        body(env);
        vm->DetachCurrentThread();
    });
}

template <typename P>
bool waitUntil(P done, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Runs `what` when the scope ends, however it ends (a failed ASSERT returns early).
template <typename F>
class AtScopeEnd {
public:
    explicit AtScopeEnd(F what) : what_(std::move(what)) {}
    ~AtScopeEnd() { what_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    F what_;
};

// Runs `body` on a Java thread of its own and waits for it. A call that has not returned after
// 20 s will not return: the process cannot go on, so the test ends it, failed, saying `hangs`.
void onJavaThreadOrEnd(void (*body)(JNIEnv*), const char* hangs) {
    std::atomic<bool> done{false};
    std::thread caller = javaThread([&](JNIEnv* env) {
        body(env);
        done.store(true);
    });
    if (!waitUntil([&] { return done.load(); }, 20s)) {
        std::fprintf(stderr, "event_threads_test: %s\n", hangs);
        std::_Exit(1);
    }
    caller.join();
}

// The threads of this process named `name`.
int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Starts a program with its output thrown away; its process ID, or -1. Spawned, not forked: a
// fork of this process, which has the JVM's threads (and maybe a sanitizer's), is not safe to
// run anything in.
pid_t start(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Runs a program and gives its exit status.
int run(std::vector<const char*> argv) {
    const pid_t pid = start(std::move(argv));
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether no thread named `name` is left. A joined thread can stay listed for a moment: the
// kernel wakes the joiner early in the thread's exit.
bool goneSoon(const std::string& name) {
    return waitUntil([&] { return threadsNamed(name) == 0; }, 2s);
}

// Busy threads on one CPU. Threads started by a thread inside pinned() run on that CPU too (a
// new thread inherits its creator's affinity) and get a small share of it.
class BusyCpu {
public:
    BusyCpu() {
        sched_getaffinity(0, sizeof all_, &all_);
        CPU_ZERO(&one_);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all_)) {
                CPU_SET(cpu, &one_);
                break;
            }
        }
        for (int i = 0; i < 12; ++i) {
            spinners_.emplace_back([this] {
                sched_setaffinity(0, sizeof one_, &one_);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCpu() {
        stop_.store(true);
        for (auto& t : spinners_) t.join();
    }
    template <typename F>
    void pinned(F f) {
        sched_setaffinity(0, sizeof one_, &one_);
        f();
        sched_setaffinity(0, sizeof all_, &all_);
    }

private:
    cpu_set_t all_{}, one_{};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

// Creates and removes entries of the watched directory until stopped.
class DirectoryChurn {
public:
    explicit DirectoryChurn(VirtualUsbBus& bus) : thread_([this, &bus] {
        for (int i = 0; !stop_.load(); ++i) {
            const std::string entry = "c189:" + std::to_string(i % 16);
            bus.touch_udev_entry(entry);
            bus.remove_udev_entry(entry);
            std::this_thread::sleep_for(2ms);
        }
    }) {}
    ~DirectoryChurn() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EventThreads : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.udev_db_dir();
        vm_.resetCounts();
        norvek::testing::clear_captured_log();
    }
    void TearDown() override {
        vm_.listenToHotPlug(nullptr);
        vm_.listenToDisplay(nullptr);
        unsubscribe(vm_.env());
        EXPECT_TRUE(goneSoon("norvek-hotplug"));
        EXPECT_TRUE(goneSoon("norvek-display"));
    }

    HostedVm& vm_ = HostedVm::get();
    VirtualUsbBus bus_;
};

TEST_F(EventThreads, DirectoryChangesReachJavaUntilTheUnsubscriptionEndsTheHotPlugThread) {
    subscribe(vm_.env());
    EXPECT_EQ(1, threadsNamed("norvek-hotplug"));
    {
        DirectoryChurn churn(bus_);
        // The first delivery comes once the hold-off after the subscription is over, the next
        // one three seconds later; the unsubscription lands while changes keep coming.
        EXPECT_TRUE(waitUntil([&] { return vm_.hotPlugCalls() >= 2; }, 12s)) << vm_.hotPlugCalls();
        unsubscribe(vm_.env());
    }
    EXPECT_TRUE(goneSoon("norvek-hotplug"));
    const int calls = vm_.hotPlugCalls();
    bus_.touch_udev_entry("c189:99");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls, vm_.hotPlugCalls()) << "a call after the unsubscription";
}

// With changes all the time, calls come three seconds after the subscription and three seconds
// after the end of the call before, on the dot: not anything from two to three seconds as whole
// seconds of a clock would give, and not much later either.
TEST_F(EventThreads, WithChangesAllTheTimeCallsComeThreeSecondsAfterTheEndOfTheLast) {
    std::mutex m;
    std::vector<Clock::time_point> starts, ends;
    vm_.listenToHotPlug([&](JNIEnv*) {
        std::lock_guard<std::mutex> lock(m);
        starts.push_back(Clock::now());
        std::this_thread::sleep_for(200ms);  // the end, not the start, counts
        ends.push_back(Clock::now());
    });
    DirectoryChurn churn(bus_);
    const auto subscribed = Clock::now();
    subscribe(vm_.env());
    EXPECT_TRUE(waitUntil([&] { return vm_.hotPlugCalls() >= 4; }, 20s)) << vm_.hotPlugCalls();
    unsubscribe(vm_.env());
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GE(starts.size(), 4u);
    const auto after = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    EXPECT_GE(starts[0] - subscribed, 3s) << after(subscribed, starts[0]) << " ms";
    for (size_t i = 1; i < 4; ++i) {
        // Measured inside the call, so a little less than the library's hold-off at the end and a
        // little more at the start: no slack is needed below, a generous one above.
        EXPECT_GE(starts[i] - ends[i - 1], 3s) << "call " << i << ": " << after(ends[i - 1], starts[i]) << " ms";
        EXPECT_LT(starts[i] - ends[i - 1], 4500ms) << "call " << i << ": " << after(ends[i - 1], starts[i]) << " ms";
    }
}

TEST_F(EventThreads, OverlappingSubscriptionsFromTwoJavaThreadsWhileTheDirectoryChanges) {
    DirectoryChurn churn(bus_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.push_back(javaThread([t](JNIEnv* env) {
            std::minstd_rand rng(t);
            for (int i = 0; i < 15; ++i) {
                subscribe(env);
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                unsubscribe(env);
            }
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(norvek::testing::log_state().open);
}

// Handlers that call the subscription natives from the hot-plug thread. The first call does
// what the case says; later calls do nothing. Afterwards one later change is one call, made by
// the one hot-plug thread left (or none, when the handler ended the subscription).
TEST_F(EventThreads, HandlersThatCallTheSubscriptionNativesFromTheHotPlugThread) {
    struct Case {
        const char* name;
        std::function<void(JNIEnv*)> first;
        bool subscribedAfter;
    };
    std::thread unsubscriber;
    const Case cases[] = {
        {"unsubscribes", [](JNIEnv* env) { unsubscribe(env); }, false},
        {"unsubscribes and subscribes again",
         [](JNIEnv* env) {
             unsubscribe(env);
             subscribe(env);
         },
         true},
        {"subscribes while another thread unsubscribes",
         [&](JNIEnv* env) {
             unsubscriber = javaThread([](JNIEnv* other) { unsubscribe(other); });
             std::this_thread::sleep_for(300ms);
             subscribe(env);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm_.resetCounts();
        std::atomic<int> calls{0};
        std::atomic<bool> firstDone{false};
        vm_.listenToHotPlug([&](JNIEnv* env) {
            if (calls.fetch_add(1) != 0) return;
            c.first(env);
            firstDone.store(true);
        });
        subscribe(vm_.env());
        bus_.touch_udev_entry("c189:1");
        ASSERT_TRUE(waitUntil([&] { return firstDone.load(); }, 6s + 10s));
        if (unsubscriber.joinable()) unsubscriber.join();
        EXPECT_TRUE(waitUntil(
            [&] { return threadsNamed("norvek-hotplug") == (c.subscribedAfter ? 1 : 0); }, 2s))
            << threadsNamed("norvek-hotplug");

        std::this_thread::sleep_for(3500ms);  // past every hold-off
        bus_.remove_udev_entry("c189:1");
        const int expected = c.subscribedAfter ? 2 : 1;
        waitUntil([&] { return calls.load() == expected; }, 2s);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(expected, calls.load());
        EXPECT_EQ(expected, vm_.hotPlugCalls());

        vm_.listenToHotPlug(nullptr);
        unsubscribe(vm_.env());
        EXPECT_TRUE(goneSoon("norvek-hotplug"));
        EXPECT_TRUE(goneSoon("norvek-display"));
    }
}

TEST_F(EventThreads, ScreenSizeChangesReachJavaAndTheUnsubscriptionEndsTheDisplayLoop) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    EXPECT_EQ(1, threadsNamed("norvek-display"));
    for (const char* size : {"1024x768", "1280x1024"}) {
        const int before = vm_.displayCalls();
        ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", size}));
        EXPECT_TRUE(waitUntil([&] { return vm_.displayCalls() == before + 1; }, 5s)) << size;
    }
    unsubscribe(vm_.env());
    EXPECT_TRUE(goneSoon("norvek-display"));

    // Unsubscriptions that come before, while and after the loop starts, half a millisecond
    // apart: none may find the thread on its way into a loop that nothing will end. The display
    // thread gets a small share of a busy CPU, so that its way into the loop takes as long as
    // on a loaded machine.
    BusyCpu busy;
    for (int delay = 0; delay <= 40; ++delay) {
        busy.pinned([&] { subscribe(vm_.env()); });
        std::this_thread::sleep_for(std::chrono::microseconds(delay * 500));
        unsubscribe(vm_.env());
        ASSERT_TRUE(goneSoon("norvek-display")) << delay * 500 << " us";
    }
}

// The local socket of display `number`.
sockaddr_un displayAddress(int number) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
    return address;
}

// Whether a stream connection to the local socket of display `number` is accepted.
bool acceptsConnections(int number) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to = displayAddress(number);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return accepted;
}

// An X server of the test's own on a display that must be free (by default DISPLAY, with
// with_xvfb.sh --private); it is killed, as a crash would end it, when the object goes. With
// `auth`, the server takes only the clients of that authority file.
class XServer {
public:
    explicit XServer(std::string display = std::getenv("DISPLAY"), const char* auth = nullptr, bool tcp = false)
        : display_(std::move(display)) {
        std::vector<const char*> argv = {"env", "-u", "LD_PRELOAD", "Xvfb", display_.c_str(), "-nolock",
                                         "-screen", "0", "1280x1024x24", "-noreset"};
        argv.insert(argv.end(), {tcp ? "-listen" : "-nolisten", "tcp"});
        if (auth != nullptr) argv.insert(argv.end(), {"-auth", auth});
        pid_ = start(argv);
        const std::string env_display = "DISPLAY=" + display_;
        if (auth != nullptr) {
            const int number = std::atoi(display_.c_str() + 1);
            answering_ = waitUntil([&] { return acceptsConnections(number); }, 10s);
            return;
        }
        answering_ = waitUntil(
            [&] { return run({"env", "-u", "LD_PRELOAD", env_display.c_str(), "xrandr", "-q"}) == 0; }, 10s);
        run({"env", "-u", "LD_PRELOAD", env_display.c_str(), "xrandr", "--output", "screen", "--off"});
    }
    ~XServer() {
        if (pid_ < 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool answering() const { return answering_; }
    pid_t pid() const { return pid_; }

private:
    std::string display_;
    pid_t pid_ = -1;
    bool answering_ = false;
};

TEST_F(EventThreads, TheProcessOutlivesItsXServerAndTheDisplayThreadReconnectsToTheNextOne) {
    const char* first_server = std::getenv("NORVEK_XVFB_PID");
    if (std::getenv("DISPLAY") == nullptr || first_server == nullptr ||
        std::getenv("NORVEK_XVFB_NAMESPACE") == nullptr) {
        GTEST_SKIP() << "no X display of this test's own (with_xvfb.sh --private)";
    }
    const std::string lost = "NORVEK: startDisplayChangedEventThread(): lost the X server";
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    kill(static_cast<pid_t>(std::atol(first_server)), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return norvek::testing::captured_starting_with(lost).size() == 1; }, 5s));
    EXPECT_EQ(1, threadsNamed("norvek-display"));

    for (int server = 0; server < 2; ++server) {
        XServer x;
        ASSERT_TRUE(x.answering());
        ASSERT_TRUE(waitUntil([&] {
            return norvek::testing::captured_starting_with(CALL_BACK_CREATED).size() ==
                   static_cast<size_t>(2 + server);
        }, 5s));
        const int before = vm_.displayCalls();
        ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", "1024x768"}));
        EXPECT_TRUE(waitUntil([&] { return vm_.displayCalls() == before + 1; }, 5s));
    }
    // Each server is gone again; the unsubscription ends the thread in its wait to retry.
    EXPECT_TRUE(waitUntil([&] { return norvek::testing::captured_starting_with(lost).size() == 3; }, 5s));
    const auto unsubscribed = Clock::now();
    unsubscribe(vm_.env());
    EXPECT_LT(Clock::now() - unsubscribed, 1s);
    EXPECT_TRUE(goneSoon("norvek-display"));
}

// Descriptors and threads of this process.
int entriesOf(const char* directory) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
    return n;
}

// Unsubscribes on a thread of its own and gives the time it took. An unsubscription that has not
// returned after 20 s will not return: the process cannot go on, so the test ends it, failed.
Clock::duration timedUnsubscribe() {
    const auto started = Clock::now();
    onJavaThreadOrEnd(unsubscribe, "the unsubscription hangs");
    return Clock::now() - started;
}

// DISPLAY for the display threads that the scope's subscriptions start.
class DisplayName {
public:
    explicit DisplayName(const std::string& name) {
        if (const char* before = std::getenv("DISPLAY")) before_ = before;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayName() {
        if (before_.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", before_.c_str(), 1);
        }
    }

private:
    std::string before_;
};

// The local socket of display `number`, for a listener of the test's: any earlier one is removed.
sockaddr_un displaySocket(int number) {
    const sockaddr_un address = displayAddress(number);
    unlink(address.sun_path);
    return address;
}

// A listener at `address` whose accept queue is full, with the clients that fill it; null when
// one cannot be made.
std::shared_ptr<void> listenerWithAFullQueue(const sockaddr* address, socklen_t length) {
    auto full = std::make_shared<FullListener>(norvek::testing::full_listener(address, length));
    return full->full ? std::static_pointer_cast<void>(full) : nullptr;
}

// A listener that accepts every connection and never writes a byte.
class SilentListener {
public:
    explicit SilentListener(int number) {
        const sockaddr_un address = displaySocket(number);
        fd_ = norvek::testing::stream_listener(reinterpret_cast<const sockaddr*>(&address), sizeof address, 8);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd incoming{fd_.get(), POLLIN, 0};
                if (poll(&incoming, 1, 50) > 0) {
                    accepted_.emplace_back(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    accepted_count_.fetch_add(1);
                }
            }
        });
    }
    ~SilentListener() {
        stop_.store(true);
        thread_.join();
    }
    bool listening() const { return fd_.valid(); }
    int accepted() const { return accepted_count_.load(); }

private:
    Fd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_count_{0};
    std::vector<Fd> accepted_;
    std::thread thread_;
};

// Passes the bytes of one client to the X server of `server` and back, but of the server's only
// its answer to the connection setup: from then on the server seems to have stopped answering.
class SetupOnlyRelay {
public:
    SetupOnlyRelay(int number, int server) {
        const sockaddr_un address = displaySocket(number);
        fd_ = norvek::testing::stream_listener(reinterpret_cast<const sockaddr*>(&address), sizeof address, 8);
        thread_ = std::thread([this, server] { relay(server); });
    }
    ~SetupOnlyRelay() {
        stop_.store(true);
        thread_.join();
    }
    bool listening() const { return fd_.valid(); }
    bool setupPassed() const { return setup_passed_.load(); }

private:
    void relay(int server) {
        int client = -1;
        while (client < 0 && !stop_.load()) {
            pollfd incoming{fd_.get(), POLLIN, 0};
            if (poll(&incoming, 1, 50) > 0) client = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0) return;
        const int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un to = displayAddress(server);
        connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::vector<unsigned char> answer;  // the server's bytes not yet passed on
        size_t setup_length = 0;            // known once its first 8 bytes are there
        size_t passed = 0;
        while (!stop_.load()) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            unsigned char buffer[4096];
            if (fds[0].revents != 0) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                if (write(upstream, buffer, n) != n) break;
            }
            if (fds[1].revents != 0) {
                const ssize_t n = read(upstream, buffer, sizeof buffer);
                if (n <= 0) break;
                answer.insert(answer.end(), buffer, buffer + n);
            }
            if (setup_length == 0 && answer.size() >= 8) {
                setup_length = 8 + 4 * static_cast<size_t>(answer[6] | answer[7] << 8);
            }
            const size_t upto = std::min(answer.size(), setup_length);
            if (upto > passed) {
                const size_t due = upto - passed;
                if (write(client, answer.data() + passed, due) != static_cast<ssize_t>(due)) break;
                passed = upto;
                if (passed == setup_length) setup_passed_.store(true);
            }
        }
        close(upstream);
        close(client);
    }

    Fd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> setup_passed_{false};
    std::thread thread_;
};

// The SYNs that TCP listeners of this network namespace dropped for a full accept queue (the
// kernel's ListenOverflows); -1 when unknown.
long listenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") return std::atol(value.c_str());
        }
    }
    return -1;
}

bool ownNamespaces() { return std::getenv("NORVEK_XVFB_NAMESPACE") != nullptr && std::getenv("DISPLAY") != nullptr; }

class SilentXServers : public EventThreads {};

// Each case holds a display whose server never completes the connection, or stops answering
// after it; the display thread is inside its attempt when the unsubscription comes.
TEST_F(SilentXServers, TheUnsubscriptionReturnsWithinOneSecondWhateverTheXServerDoes) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    struct Case {
        const char* name;
        const char* display;
        // What the case holds while the subscription runs; null: the case cannot be set up.
        std::function<std::shared_ptr<void>()> hold;
        // Whether the display thread has reached the server by now.
        std::function<bool(const std::shared_ptr<void>&)> inside;
    };
    // A TCP listener with a full accept queue, and the overflows counted once it was full.
    struct DroppingListener {
        std::shared_ptr<void> listener;
        long overflows = -1;
    };
    const Case cases[] = {
        {"a socket that accepts and never answers", ":93",
         [] {
             auto listener = std::make_shared<SilentListener>(93);
             return listener->listening() ? std::static_pointer_cast<void>(listener) : nullptr;
         },
         [](const std::shared_ptr<void>& held) { return static_cast<SilentListener*>(held.get())->accepted() >= 1; }},
        // The local connect is refused at once; the thread waits to try again.
        {"a socket that never accepts (its queue is full)", ":94",
         [] {
             const sockaddr_un address = displaySocket(94);
             return listenerWithAFullQueue(reinterpret_cast<const sockaddr*>(&address), sizeof address);
         },
         [](const std::shared_ptr<void>&) {
             return !norvek::testing::captured_starting_with(
                         "NORVEK: startDisplayChangedEventThread(): cannot open display :94")
                         .empty();
         }},
        {"a TCP display whose SYNs are dropped (a full accept queue)", "127.0.0.1:95",
         [] {
             std::string why;
             if (!norvek::testing::bring_loopback_up(why)) return std::shared_ptr<void>();
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_port = htons(6095);
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             auto dropping = std::make_shared<DroppingListener>();
             dropping->listener = listenerWithAFullQueue(reinterpret_cast<const sockaddr*>(&address), sizeof address);
             dropping->overflows = listenOverflows();
             const bool ready = dropping->listener != nullptr && dropping->overflows >= 0;
             return ready ? std::static_pointer_cast<void>(dropping) : nullptr;
         },
         [](const std::shared_ptr<void>& held) {
             return listenOverflows() > static_cast<DroppingListener*>(held.get())->overflows;
         }},
        // Not the test's socket: the connection waits in the stopped server's queue unseen.
        {"an Xvfb stopped (SIGSTOP) before the connection", ":96",
         [] {
             auto server = std::make_shared<XServer>(":96");
             if (!server->answering()) return std::shared_ptr<void>();
             kill(server->pid(), SIGSTOP);
             return std::static_pointer_cast<void>(server);
         },
         [](const std::shared_ptr<void>&) { return true; }},
        {"a server that stops answering after the connection setup", ":97",
         [] {
             auto relay = std::make_shared<SetupOnlyRelay>(97, std::atoi(std::getenv("DISPLAY") + 1));
             return relay->listening() ? std::static_pointer_cast<void>(relay) : nullptr;
         },
         [](const std::shared_ptr<void>& held) { return static_cast<SetupOnlyRelay*>(held.get())->setupPassed(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        norvek::testing::clear_captured_log();
        std::shared_ptr<void> held = c.hold();
        ASSERT_NE(nullptr, held) << "cannot be set up";
        DisplayName display(c.display);
        subscribe(vm_.env());
        EXPECT_TRUE(waitUntil([&] { return c.inside(held); }, 15s)) << "the display thread never reached the server";
        std::this_thread::sleep_for(500ms);  // into the wait that follows
        const auto took = timedUnsubscribe();
        EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(goneSoon("norvek-display"));
        EXPECT_TRUE(norvek::testing::captured_starting_with(CALL_BACK_CREATED).empty());
    }
}

// Standard error of the process, read into memory while the object lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        saved_ = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        reader_ = std::thread([this, in = ends[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(in, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<size_t>(n));
            }
            close(in);
        });
    }
    ~StandardErrorCapture() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader ends
        close(saved_);
        reader_.join();
        std::fputs(text_.c_str(), stderr);
    }
    int count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
        return n;
    }

private:
    int saved_ = -1;
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

class XRefusal : public EventThreads {};

// A server that takes only the clients of its authority file, which has no entry: each attempt
// is refused, and libxcb writes the server's reason to standard error.
TEST_F(XRefusal, ARefusingServerIsTriedSeldomAndItsSuccessorAtOnce) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    const std::string base = std::filesystem::temp_directory_path() / ("norvek-auth-" + std::to_string(getpid()));
    const std::string server_cookies = base + "-server";
    const std::string empty = base + "-client";
    const AtScopeEnd removeFiles([&] {
        unsetenv("XAUTHORITY");
        std::filesystem::remove(empty);
        std::filesystem::remove(server_cookies);
    });
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xauth", "-f", server_cookies.c_str(), "add", ":98",
                      "MIT-MAGIC-COOKIE-1", "00112233445566778899aabbccddeeff"}));
    std::ofstream(empty).close();
    setenv("XAUTHORITY", empty.c_str(), 1);
    DisplayName display(":98");
    const std::string refusal = "Authorization required";
    {
        StandardErrorCapture standard_error;
        auto refusing = std::make_unique<XServer>(":98", server_cookies.c_str());
        ASSERT_TRUE(refusing->answering());
        subscribe(vm_.env());
        // Attempts at 0, 2, 6 and 14 s: four refusals in 20 s (one every 2 s would be ten).
        ASSERT_TRUE(waitUntil([&] { return standard_error.count(refusal) >= 1; }, 5s));
        std::this_thread::sleep_for(20s);
        const int refusals = standard_error.count(refusal);
        EXPECT_GE(refusals, 3);
        EXPECT_LE(refusals, 5);
        EXPECT_EQ(1u, norvek::testing::captured_starting_with(
                          "NORVEK: startDisplayChangedEventThread(): cannot open display :98").size());

        // The server ends, as a restart begins; its successor takes every client and is found
        // about as soon as it answers, whatever pause the refusals had reached.
        refusing.reset();
        std::this_thread::sleep_for(500ms);
        XServer successor(":98");
        ASSERT_TRUE(successor.answering());
        const auto answered = Clock::now();
        EXPECT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 10s));
        EXPECT_LT(Clock::now() - answered, 4s);
        unsubscribe(vm_.env());
    }
}

// The same kind of server, with the user's authority file holding its cookie: the display thread
// offers it, over the local socket and over TCP to the loopback address.
TEST_F(XRefusal, AServerThatWantsACookieTakesTheUsersOne) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    std::string why;
    if (!norvek::testing::bring_loopback_up(why)) GTEST_SKIP() << why;
    const std::string cookies = std::filesystem::temp_directory_path() / ("norvek-auth-" + std::to_string(getpid()));
    const AtScopeEnd removeFile([&] {
        unsetenv("XAUTHORITY");
        std::filesystem::remove(cookies);
    });
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xauth", "-f", cookies.c_str(), "add", ":99", "MIT-MAGIC-COOKIE-1",
                      "00112233445566778899aabbccddeeff"}));
    setenv("XAUTHORITY", cookies.c_str(), 1);
    {
        XServer server(":99", cookies.c_str(), true);
        ASSERT_TRUE(server.answering());
        for (const char* name : {":99", "127.0.0.1:99"}) {
            SCOPED_TRACE(name);
            DisplayName display(name);
            norvek::testing::clear_captured_log();
            subscribe(vm_.env());
            EXPECT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
            unsubscribe(vm_.env());
        }
    }
}

class HandlerRestarts : public EventThreads {};

// A display handler that unsubscribes and subscribes again on every call: what the generations
// it ended held is released as soon as their threads have ended.
TEST_F(HandlerRestarts, RestartsInsideTheDisplayHandlerLeaveNoDescriptorsOrThreadsBehind) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    // The handler's count is its own: a call that comes after a failed case has returned finds
    // it still there (TearDown ends the handler and the subscription).
    const auto restarts = std::make_shared<std::atomic<int>>(0);
    vm_.listenToDisplay([restarts](JNIEnv* env) {
        unsubscribe(env);
        subscribe(env);
        restarts->fetch_add(1);
    });
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    std::this_thread::sleep_for(300ms);
    const int fds = entriesOf("/proc/self/fd");
    const int tasks = entriesOf("/proc/self/task");
    const char* sizes[] = {"1024x768", "1280x1024"};
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", sizes[i % 2]}));
        ASSERT_TRUE(waitUntil([&] { return restarts->load() == i + 1; }, 5s)) << i;
        // The next generation's display thread has its connection.
        ASSERT_TRUE(waitUntil(
            [&] { return norvek::testing::captured_starting_with(CALL_BACK_CREATED).size() == static_cast<size_t>(i + 2); },
            5s))
            << i;
    }
    // Only the current generation's descriptors and threads are left (the JVM may have made a
    // thread or two of its own meanwhile).
    EXPECT_TRUE(waitUntil([&] { return entriesOf("/proc/self/fd") <= fds + 2 && entriesOf("/proc/self/task") <= tasks + 3; },
                          5s))
        << entriesOf("/proc/self/fd") - fds << " more descriptors, " << entriesOf("/proc/self/task") - tasks
        << " more threads";
    EXPECT_EQ(1, threadsNamed("norvek-display"));
    EXPECT_EQ(1, threadsNamed("norvek-hotplug"));
    EXPECT_TRUE(goneSoon("norvek-release"));
}

// The old display thread is held in its handler while another thread's unsubscription waits for
// it, and a thread made after the old hot-plug thread was joined subscribes: it waits until the
// old display thread has ended, however its thread ID compares.
TEST_F(HandlerRestarts, ASubscriptionAfterAnotherThreadsUnsubscriptionWaitsForTheOldDisplayThread) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    // The handler's flags are its own, so that a display thread still in it after a failed case
    // has returned reads live ones.
    const auto inHandler = std::make_shared<std::atomic<bool>>(false);
    const auto release = std::make_shared<std::atomic<bool>>(false);
    vm_.listenToDisplay([inHandler, release](JNIEnv*) {
        inHandler->store(true);
        while (!release->load()) std::this_thread::sleep_for(5ms);
    });
    std::thread unsubscriber;
    std::thread subscriber;
    std::atomic<bool> subscribed{false};
    // However the case ends, the held display thread is let go and both threads are joined
    // (a joinable thread at return ends the process).
    const AtScopeEnd letGo([&] {
        release->store(true);
        if (unsubscriber.joinable()) unsubscriber.join();
        if (subscriber.joinable()) subscriber.join();
    });
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", "1024x768"}));
    ASSERT_TRUE(waitUntil([&] { return inHandler->load(); }, 5s));
    unsubscriber = javaThread([](JNIEnv* env) { unsubscribe(env); });
    ASSERT_TRUE(goneSoon("norvek-hotplug"));
    subscriber = javaThread([&](JNIEnv* env) {
        subscribe(env);
        subscribed.store(true);
    });
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(subscribed.load()) << "a subscription beside its predecessor's display thread";
    EXPECT_EQ(1, threadsNamed("norvek-display"));
    release->store(true);
    unsubscriber.join();
    subscriber.join();
    EXPECT_TRUE(subscribed.load());
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("norvek-display") == 1; }, 2s));
}

// Every thread of this process blocks the watch's real-time signal but the hot-plug threads
// (which unblock it) and the sleepers of the case: the JVM's threads inherit the mask of the
// thread that creates the VM, which the suite blocks first.
class WatchSignal : public EventThreads {
public:
    static void SetUpTestSuite() { blockWatchSignal(SIG_BLOCK); }
    static void TearDownTestSuite() { blockWatchSignal(SIG_UNBLOCK); }
    static void blockWatchSignal(int how) {
        sigset_t rtmin;
        sigemptyset(&rtmin);
        sigaddset(&rtmin, SIGRTMIN);
        pthread_sigmask(how, &rtmin, nullptr);
    }
};

// The watch's real-time signal reaches the hot-plug thread alone, from the first change of every
// subscription on: a signal sent to the process would land on one of the sleepers, which count
// the sleeps it cuts short.
TEST_F(WatchSignal, DirectoryChangesNeverInterruptOtherThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> interrupted{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 2; ++i) {
        sleepers.emplace_back([&] {
            blockWatchSignal(SIG_UNBLOCK);
            while (!stop.load()) {
                const timespec pause{0, 1000000};
                if (nanosleep(&pause, nullptr) != 0 && errno == EINTR) interrupted.fetch_add(1);
            }
        });
    }
    {
        DirectoryChurn churn(bus_);
        // The hot-plug threads, made on a busy CPU, take a while to start: changes meanwhile
        // must wait for them all the same.
        BusyCpu busy;
        for (int i = 0; i < 30; ++i) {
            busy.pinned([&] { subscribe(vm_.env()); });
            std::this_thread::sleep_for(20ms);
            unsubscribe(vm_.env());
        }
    }
    stop.store(true);
    for (auto& t : sleepers) t.join();
    EXPECT_GT(norvek::testing::captured_starting_with("NORVEK: sig= ").size(), 30u)
        << "the directory changes were not noticed";
    EXPECT_EQ(0, interrupted.load());
}

class ClassInitialiser : public ::testing::Test {};

// DeviceDiscoveryService's static initialiser subscribes: it runs inside the library's lookup of
// the class, on the subscribing thread, and its nested calls return at once. Of an unsubscription
// and a subscription made there, the later one holds. A subscription from another Java thread
// meanwhile returns only once the subscription under way is made.
TEST_F(ClassInitialiser, ASubscriptionFromTheServicesStaticInitialiserReturnsAtOnce) {
    if (std::getenv("NORVEK_HOSTED_SERVICE_JAR") == nullptr) {
        GTEST_SKIP() << "needs the service whose initialiser subscribes (NORVEK_HOSTED_SERVICE_JAR)";
    }
    HostedVm& vm = HostedVm::get();
    std::atomic<int> nested{0};
    std::atomic<bool> otherReturned{false};
    bool otherReturnedEarly = true;
    std::thread other;
    HostedVm::initialiserHook() = [&](JNIEnv* env) {
        other = javaThread([&](JNIEnv* otherEnv) {
            subscribe(otherEnv);
            otherReturned.store(true);
        });
        // Time for the other thread to reach the library, which must hold it.
        otherReturnedEarly = waitUntil([&] { return otherReturned.load(); }, 300ms);
        unsubscribe(env);
        subscribe(env);
        nested.fetch_add(1);
    };
    onJavaThreadOrEnd(subscribe, "the subscription from the class initialiser hangs");
    EXPECT_EQ(1, nested.load());
    EXPECT_FALSE(otherReturnedEarly) << "another thread's subscription returned before it was made";
    if (!waitUntil([&] { return otherReturned.load(); }, 20s)) {
        std::fprintf(stderr, "event_threads_test: the other thread's subscription hangs\n");
        std::_Exit(1);
    }
    other.join();
    EXPECT_EQ(1, threadsNamed("norvek-hotplug"));
    const auto classes = norvek::testing::captured_starting_with("NORVEK: Native Java subscribeUSBChangeEvents() jclass = ");
    ASSERT_EQ(1u, classes.size());
    EXPECT_NE("NORVEK: Native Java subscribeUSBChangeEvents() jclass = 0", classes[0]);
    unsubscribe(vm.env());
    EXPECT_TRUE(goneSoon("norvek-hotplug"));
    EXPECT_TRUE(goneSoon("norvek-display"));
}

}  // namespace
