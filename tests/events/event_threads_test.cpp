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

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
using norvek::testing::VirtualUsbBus;
using Clock = std::chrono::steady_clock;

const std::string CALL_BACK_CREATED = "NORVEK: startDisplayChangedEventThread(): call back created.\n";

// The one VM this process can have, created on first use by the test's main thread and left
// to end with the process.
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
        {
            std::lock_guard<std::mutex> lock(handlerMutex());
            handler_() = std::move(handler);
        }
        const char* method = handler_() ? "install" : "uninstall";
        env_->CallStaticVoidMethod(listener_, env_->GetStaticMethodID(listener_, method, "()V"));
    }

    int hotPlugCalls() const { return count("hotPlugCalls"); }
    int displayCalls() const { return count("displayChangedCalls"); }
    void resetCounts() const {
        env_->CallStaticVoidMethod(service_, env_->GetStaticMethodID(service_, "resetCounts", "()V"));
    }

private:
    HostedVm() {
        std::string classPath =
            std::string("-Djava.class.path=") + NORVEK_STANDINS_JAR + ":" + NORVEK_LISTENER_JAR;
        JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr}};
        JavaVMInitArgs args{JNI_VERSION_1_8, 1, options, JNI_FALSE};
        if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env_), &args) != JNI_OK) {
            std::fprintf(stderr, "event_threads_test: no JVM\n");
            std::abort();
        }
        jclass local = env_->FindClass("marbeloquint/orvo/DeviceDiscoveryService");
        if (local == nullptr) {
            std::fprintf(stderr, "event_threads_test: no DeviceDiscoveryService in %s\n", NORVEK_STANDINS_JAR);
            std::abort();
        }
        service_ = static_cast<jclass>(env_->NewGlobalRef(local));
        local = env_->FindClass("norvek/hosted/CallBackListener");
        if (local == nullptr) {
            std::fprintf(stderr, "event_threads_test: no CallBackListener in %s\n",
                         NORVEK_LISTENER_JAR);
            std::abort();
        }
        listener_ = static_cast<jclass>(env_->NewGlobalRef(local));
        JNINativeMethod hotPlug{const_cast<char*>("hotPlug"), const_cast<char*>("()V"),
                                reinterpret_cast<void*>(&HostedVm::hotPlug)};
        env_->RegisterNatives(listener_, &hotPlug, 1);
    }

    static std::mutex& handlerMutex() {
        static std::mutex m;
        return m;
    }
    static std::function<void(JNIEnv*)>& handler_() {
        static std::function<void(JNIEnv*)> h;
        return h;
    }
    static void JNICALL hotPlug(JNIEnv* env, jclass) {
        std::function<void(JNIEnv*)> handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex());
            handler = handler_();
        }
        if (handler) handler(env);
    }

    int count(const char* method) const {
        return env_->CallStaticIntMethod(service_, env_->GetStaticMethodID(service_, method, "()I"));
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

// An X server of the test's own on DISPLAY, which must be free (with_xvfb.sh --private); it is
// killed, as a crash would end it, when the object goes.
class XServer {
public:
    XServer()
        : pid_(start({"env", "-u", "LD_PRELOAD", "Xvfb", std::getenv("DISPLAY"), "-nolock", "-screen",
                      "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"})) {
        answering_ = waitUntil([] { return run({"env", "-u", "LD_PRELOAD", "xrandr", "-q"}) == 0; }, 10s);
        run({"env", "-u", "LD_PRELOAD", "xrandr", "--output", "screen", "--off"});
    }
    ~XServer() {
        if (pid_ < 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    bool answering() const { return answering_; }

private:
    pid_t pid_;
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

}  // namespace
