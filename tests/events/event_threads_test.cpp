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
#include <jvmti.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "growing_file.h"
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
    // The calls that service received (it has no counts of its own).
    static std::atomic<int>& serviceHotPlugCalls() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& serviceDisplayCalls() {
        static std::atomic<int> n{0};
        return n;
    }
    // Has `hook` run in a shutdown hook of the VM (on the hook's thread, with its environment).
    void addShutdownHook(std::function<void(JNIEnv*)> hook) {
        shutdownHook() = std::move(hook);
        jclass c = globalClass("norvek/hosted/ShutdownHook", NORVEK_LISTENER_JAR);
        JNINativeMethod native{const_cast<char*>("hook"), const_cast<char*>("()V"),
                               reinterpret_cast<void*>(&HostedVm::runShutdownHook)};
        env_->RegisterNatives(c, &native, 1);
        env_->CallStaticVoidMethod(c, env_->GetStaticMethodID(c, "install", "()V"));
    }
    // System.exit(status) on the calling thread; it returns only when the exit fails.
    static void exitTheVm(JNIEnv* env, int status) {
        jclass system = env->FindClass("java/lang/System");
        env->CallStaticVoidMethod(system, env->GetStaticMethodID(system, "exit", "(I)V"), status);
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
            JNINativeMethod hooks[] = {
                {const_cast<char*>("subscribe"), const_cast<char*>("()V"),
                 reinterpret_cast<void*>(&HostedVm::initialiserSubscribe)},
                {const_cast<char*>("called"), const_cast<char*>("(Z)V"), reinterpret_cast<void*>(&HostedVm::serviceCalled)},
            };
            env_->RegisterNatives(hook, hooks, 2);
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
    static void JNICALL serviceCalled(JNIEnv*, jclass, jboolean display) {
        (display ? serviceDisplayCalls() : serviceHotPlugCalls()).fetch_add(1);
    }
    static Handler& shutdownHook() {
        static Handler h;
        return h;
    }
    static void JNICALL runShutdownHook(JNIEnv* env, jclass) {
        if (shutdownHook()) shutdownHook()(env);
    }

    int count(const char* method) {
        return env_->CallStaticIntMethod(service(), env_->GetStaticMethodID(service(), method, "()I"));
    }

    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    jclass service_ = nullptr;
    jclass listener_ = nullptr;
};

// Holds one of the library's threads inside its attachment to the VM, through the JVMTI event
// ThreadStart, which the VM sends on the attaching thread before AttachCurrentThread returns:
// past every check the thread makes before a call into Java, before its lookups and the call.
class HoldAtAttach {
public:
    // The one of the VM; null (with the reason in `why`) when the VM gives no JVMTI environment.
    static HoldAtAttach* get(JavaVM* vm, std::string& why) {
        static HoldAtAttach* const hold = make(vm);
        if (hold == nullptr) why = "the VM gives no JVMTI environment (GetEnv JVMTI_VERSION_1_2)";
        return hold;
    }

    // The next attachment of the thread named `name` is held until release().
    void arm(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = name;
        held_ = false;
        released_ = false;
    }
    bool waitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_.clear();
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    static HoldAtAttach* make(JavaVM* vm) {
        jvmtiEnv* jvmti = nullptr;
        if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return nullptr;
        jvmtiEventCallbacks callbacks{};
        callbacks.ThreadStart = &HoldAtAttach::threadStart;
        if (jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
            jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr) != JVMTI_ERROR_NONE) {
            return nullptr;
        }
        return instance();
    }
    static HoldAtAttach* instance() {
        static HoldAtAttach* const hold = new HoldAtAttach();
        return hold;
    }
    static void JNICALL threadStart(jvmtiEnv*, JNIEnv*, jthread) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        HoldAtAttach& h = *instance();
        std::unique_lock<std::mutex> lock(h.mutex_);
        if (h.armed_.empty() || h.armed_ != name) return;
        h.armed_.clear();
        h.held_ = true;
        h.changed_.notify_all();
        h.changed_.wait(lock, [&] { return h.released_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string armed_;
    bool held_ = false;
    bool released_ = false;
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

// A new directory of the test's own under the temporary directory (empty when none can be
// made). The tests that run in PID namespaces of their own share /tmp and have the same small
// process IDs, so a name made of the process ID may be another test's at the same time.
std::filesystem::path newTemporaryDirectory(const char* prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    return mkdtemp(name.data()) != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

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
    // The other thread's unsubscription ends the subscription in force and returns while the
    // handler still runs (its thread is inside the JVM); what the handler subscribes then is a
    // subscription of its own, which holds.
    std::atomic<bool> unsubscribedDuringTheCall{false};
    std::atomic<int> displayThreadsThen{-1};
    const Case cases[] = {
        {"unsubscribes", [](JNIEnv* env) { unsubscribe(env); }, false},
        {"unsubscribes and subscribes again",
         [](JNIEnv* env) {
             unsubscribe(env);
             subscribe(env);
         },
         true},
        {"subscribes after another thread unsubscribed",
         [&](JNIEnv* env) {
             const auto returned = std::make_shared<std::atomic<bool>>(false);
             unsubscriber = javaThread([returned](JNIEnv* other) {
                 unsubscribe(other);
                 returned->store(true);
             });
             unsubscribedDuringTheCall.store(waitUntil([&] { return returned->load(); }, 5s));
             displayThreadsThen.store(threadsNamed("norvek-display"));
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
        if (displayThreadsThen.load() >= 0) {
            EXPECT_TRUE(unsubscribedDuringTheCall.load()) << "the unsubscription waited for the handler";
            EXPECT_EQ(0, displayThreadsThen.load()) << "the unsubscription left the display thread running";
        }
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

// An event thread is held inside its attachment to the VM (past its checks, before its lookups
// and the call) while the subscription is ended: the display thread, from a hot-plug handler or
// from another Java thread, and the hot-plug thread, from another Java thread. The unsubscription
// returns while the thread is still held (it is inside the JVM, where it may wait for anything),
// and no call follows it.
TEST_F(EventThreads, NoCallAfterAnUnsubscriptionThatFoundAnEventThreadOnItsWayIntoJava) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    std::string why;
    HoldAtAttach* hold = HoldAtAttach::get(vm_.vm(), why);
    if (hold == nullptr) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        const char* held;
        bool fromHotPlugHandler;
        const char* size;
    };
    for (const Case& c : {Case{"display thread, from the hot-plug handler", "norvek-display", true, "1024x768"},
                          Case{"display thread, from another Java thread", "norvek-display", false, "1280x1024"},
                          Case{"hot-plug thread, from another Java thread", "norvek-hotplug", false, nullptr}}) {
        SCOPED_TRACE(c.name);
        vm_.resetCounts();
        norvek::testing::clear_captured_log();
        const auto unsubscribed = std::make_shared<std::atomic<bool>>(false);
        std::thread unsubscriber;
        const AtScopeEnd letGo([&] {
            hold->release();
            if (unsubscriber.joinable()) unsubscriber.join();
            vm_.listenToHotPlug(nullptr);
        });
        if (c.fromHotPlugHandler) {
            vm_.listenToHotPlug([unsubscribed](JNIEnv* env) {
                unsubscribe(env);
                unsubscribed->store(true);
            });
        }
        subscribe(vm_.env());
        ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
        hold->arm(c.held);
        if (c.size != nullptr) {
            ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", c.size}));
        } else {
            bus_.touch_udev_entry("c189:6");
        }
        // The hot-plug thread comes once the hold-off after the subscription is over.
        ASSERT_TRUE(hold->waitUntilHeld(3s + 5s));
        if (c.fromHotPlugHandler) {
            bus_.touch_udev_entry("c189:7");
        } else {
            unsubscriber = javaThread([unsubscribed](JNIEnv* env) {
                unsubscribe(env);
                unsubscribed->store(true);
            });
        }
        const bool returnedWhileHeld = waitUntil([&] { return unsubscribed->load(); }, 3s + 5s);
        hold->release();
        if (unsubscriber.joinable()) unsubscriber.join();
        EXPECT_TRUE(returnedWhileHeld) << "the unsubscription waited for a thread inside the JVM";
        EXPECT_TRUE(goneSoon("norvek-display"));
        EXPECT_TRUE(goneSoon("norvek-hotplug"));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(0, vm_.displayCalls()) << "a display call after the unsubscription had returned";
        EXPECT_EQ(c.fromHotPlugHandler ? 1 : 0, vm_.hotPlugCalls()) << "a hot-plug call after the unsubscription";
        if (c.fromHotPlugHandler) bus_.remove_udev_entry("c189:7");
        if (c.size == nullptr) bus_.remove_udev_entry("c189:6");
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
// `auth`, the server takes only the clients of that authority file; with `tcp`, it also listens on
// TCP, and without `local_sockets` only there.
class XServer {
public:
    explicit XServer(std::string display = std::getenv("DISPLAY"), const char* auth = nullptr, bool tcp = false,
                     bool local_sockets = true)
        : display_(std::move(display)) {
        std::vector<const char*> argv = {"env", "-u", "LD_PRELOAD", "Xvfb", display_.c_str(), "-nolock",
                                         "-screen", "0", "1280x1024x24", "-noreset"};
        argv.insert(argv.end(), {tcp ? "-listen" : "-nolisten", "tcp"});
        if (!local_sockets) argv.insert(argv.end(), {"-nolisten", "unix", "-nolisten", "local"});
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
    const std::filesystem::path directory = newTemporaryDirectory("norvek-auth-");
    ASSERT_FALSE(directory.empty());
    const std::string server_cookies = directory / "server";
    const std::string empty = directory / "client";
    const AtScopeEnd removeFiles([&] {
        unsetenv("XAUTHORITY");
        std::filesystem::remove_all(directory);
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
    const std::filesystem::path directory = newTemporaryDirectory("norvek-auth-");
    ASSERT_FALSE(directory.empty());
    const std::string cookies = directory / "cookies";
    const AtScopeEnd removeFile([&] {
        unsetenv("XAUTHORITY");
        std::filesystem::remove_all(directory);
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

class XConnection : public EventThreads {};

const std::string NO_DISPLAY =
    "NORVEK: startDisplayChangedEventThread(): no display, display change notification is off.\n";

// The display thread reaches a display wherever every X client reaches it, and takes no name for
// a display that no X client takes.
TEST_F(XConnection, TheDisplayThreadReachesWhatEveryXClientReaches) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    std::string why;
    if (!norvek::testing::bring_loopback_up(why)) GTEST_SKIP() << why;
    XServer both(":61", nullptr, true);
    XServer tcp_only(":62", nullptr, true, false);
    ASSERT_TRUE(both.answering());
    ASSERT_TRUE(tcp_only.answering());
    struct Form {
        const char* display;
        const std::string& line;  // logged once the thread reached the display, or not
    };
    const std::string cannot_open = "NORVEK: startDisplayChangedEventThread(): cannot open display ";
    const Form forms[] = {
        {"[::1]:61", CALL_BACK_CREATED},
        {"inet6/[::1]:61", CALL_BACK_CREATED},
        {":62", CALL_BACK_CREATED},  // no local socket: TCP to localhost
        {"tcp/:61", NO_DISPLAY},
        {"foo/localhost:61", NO_DISPLAY},
        {"localhost:2147483647", cannot_open},  // 6000 + display is past every int
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.display);
        norvek::testing::clear_captured_log();
        DisplayName display(f.display);
        subscribe(vm_.env());
        EXPECT_TRUE(waitUntil([&] { return !norvek::testing::captured_starting_with(f.line).empty(); }, 5s));
        unsubscribe(vm_.env());
        EXPECT_TRUE(goneSoon("norvek-display"));
        if (f.line != CALL_BACK_CREATED) {
            EXPECT_TRUE(norvek::testing::captured_starting_with(CALL_BACK_CREATED).empty());
        }
    }
}

// A display name with control characters is quoted with them escaped: the line stays one line,
// and nothing of the name can pass for a line of its own.
TEST_F(XConnection, ControlCharactersOfTheDisplayNameAreEscapedInTheLog) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    DisplayName display("nowhere\nNORVEK: forged\t\x1b[2J\\:95");
    subscribe(vm_.env());
    const std::string escaped = "NORVEK: startDisplayChangedEventThread(): cannot open display "
                                "nowhere\\nNORVEK: forged\\t\\x1b[2J\\\\:95, trying again every 2 seconds.\n";
    EXPECT_TRUE(norvek::testing::wait_for_log(escaped, 10s));
    unsubscribe(vm_.env());
    for (const std::string& line : norvek::testing::captured_texts()) {
        const std::string body = !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
        EXPECT_EQ(std::string::npos, body.find_first_of("\n\t\x1b")) << line;
    }
}

// XAUTHORITY names what cannot be read as an authority file: the thread offers no authorisation,
// so a server that wants a cookie refuses and one that takes every client is watched; neither
// holds the unsubscription past its bound.
TEST_F(XConnection, NoAuthorityFileHoldsTheDisplayThread) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    const std::filesystem::path directory = newTemporaryDirectory("norvek-authority-");
    ASSERT_FALSE(directory.empty());
    const AtScopeEnd removeFiles([&] {
        unsetenv("XAUTHORITY");
        std::filesystem::remove_all(directory);
    });
    const std::string cookies = directory / "cookies";
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xauth", "-f", cookies.c_str(), "add", ":63", "MIT-MAGIC-COOKIE-1",
                      "00112233445566778899aabbccddeeff"}));
    const std::string fifo = directory / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string huge = directory / "huge";  // 4 GiB of zeros, a sparse file
    std::ofstream(huge).close();
    ASSERT_EQ(0, truncate(huge.c_str(), 4LL << 30));
    const std::string growing = directory / "growing";
    std::ofstream(growing).close();
    const norvek::testing::GrowingFile grows(growing);

    XServer wants_cookie(":63", cookies.c_str());
    XServer takes_all(":64");
    ASSERT_TRUE(wants_cookie.answering());
    ASSERT_TRUE(takes_all.answering());
    StandardErrorCapture standard_error;  // libxcb's word on each refusal
    for (const std::string& file : {std::string("/dev/zero"), fifo, huge, growing}) {
        setenv("XAUTHORITY", file.c_str(), 1);
        for (const char* name : {":63", ":64"}) {
            SCOPED_TRACE("XAUTHORITY=" + file + " DISPLAY=" + name);
            norvek::testing::clear_captured_log();
            DisplayName display(name);
            const bool refuses = std::string(name) == ":63";
            const std::string reached =
                refuses ? "NORVEK: startDisplayChangedEventThread(): cannot open display :63" : CALL_BACK_CREATED;
            subscribe(vm_.env());
            EXPECT_TRUE(waitUntil([&] { return !norvek::testing::captured_starting_with(reached).empty(); }, 5s));
            const auto took = timedUnsubscribe();
            EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_TRUE(goneSoon("norvek-display"));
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
    // The last call's thread ends once its handler has returned, a little after the call count.
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("norvek-display") == 1; }, 5s))
        << threadsNamed("norvek-display") << " display threads";
    EXPECT_EQ(1, threadsNamed("norvek-hotplug"));
    EXPECT_TRUE(goneSoon("norvek-release"));
}

// The old display thread is held in its handler while other threads unsubscribe and subscribe
// again: neither waits for it (it is inside the JVM), and the new subscription's display call
// waits until the old call has returned, so that display calls never overlap.
TEST_F(HandlerRestarts, ANewSubscriptionsDisplayCallWaitsForTheOldDisplayThreadsCall) {
    if (!ownNamespaces()) GTEST_SKIP() << "no display of this test's own (with_xvfb.sh --private)";
    // The handler's state is its own, so that a display thread still in it after a failed case
    // has returned reads live values.
    struct Handler {
        std::atomic<int> entered{0};
        std::atomic<int> inside{0};
        std::atomic<int> mostAtOnce{0};
        std::atomic<bool> release{false};
    };
    const auto h = std::make_shared<Handler>();
    vm_.listenToDisplay([h](JNIEnv*) {
        const int now = h->inside.fetch_add(1) + 1;
        if (now > h->mostAtOnce.load()) h->mostAtOnce.store(now);
        if (h->entered.fetch_add(1) == 0) {
            while (!h->release.load()) std::this_thread::sleep_for(5ms);
        }
        h->inside.fetch_sub(1);
    });
    const AtScopeEnd letGo([h] { h->release.store(true); });
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", "1024x768"}));
    ASSERT_TRUE(waitUntil([&] { return h->entered.load() == 1; }, 5s));
    for (void (*call)(JNIEnv*) : {unsubscribe, subscribe}) {
        const auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread caller = javaThread([call, returned](JNIEnv* env) {
            call(env);
            returned->store(true);
        });
        const bool returnedWhileHeld = waitUntil([&] { return returned->load(); }, 5s);
        if (!returnedWhileHeld) h->release.store(true);
        caller.join();
        ASSERT_TRUE(returnedWhileHeld) << (call == unsubscribe ? "the unsubscription" : "the subscription")
                                       << " waited for a display thread inside the JVM";
    }
    ASSERT_TRUE(waitUntil(
        [] { return norvek::testing::captured_starting_with(CALL_BACK_CREATED).size() == 2; }, 5s));
    EXPECT_EQ(2, threadsNamed("norvek-display"));
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", "1280x1024"}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(1, h->entered.load()) << "a display call beside the one under way";
    h->release.store(true);
    EXPECT_TRUE(waitUntil([&] { return h->entered.load() == 2; }, 5s));
    EXPECT_EQ(1, h->mostAtOnce.load());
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

// The Wayland cases run beside a headless compositor of their own (with_compositor.sh weston,
// sway, mutter or kwin), with no X display: the compositor's name is in NORVEK_COMPOSITOR.
std::string compositor() {
    const char* kind = std::getenv("NORVEK_COMPOSITOR");
    return kind != nullptr && std::getenv("DISPLAY") == nullptr ? kind : "";
}

// Sets (value non-null) or unsets an environment variable for the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (before_) {
            setenv(name_.c_str(), before_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

// What a program writes to standard output (its errors are thrown away). The programs of these
// cases run as the X tools do, without the test's preload: env -u LD_PRELOAD first.
std::string outputOf(std::vector<const char*> argv) {
    const std::filesystem::path directory = newTemporaryDirectory("norvek-out-");
    if (directory.empty()) return "";
    const AtScopeEnd removeDirectory([&] { std::filesystem::remove_all(directory); });
    const std::string path = directory / "stdout";
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) == 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using Size = std::pair<long, long>;

// sway's own account of its layout (its IPC, not the Wayland protocol): the right and bottom
// edges furthest out over the active outputs, as Xwayland sizes its root there.
Size swayLayoutSize() {
    const nlohmann::json outputs =
        nlohmann::json::parse(outputOf({"env", "-u", "LD_PRELOAD", std::getenv("NORVEK_SWAYMSG"), "-r", "-t", "get_outputs"}));
    long right = 0, bottom = 0;
    for (const auto& o : outputs) {
        if (!o.value("active", false)) continue;
        const auto& rect = o["rect"];
        right = std::max(right, rect["x"].get<long>() + rect["width"].get<long>());
        bottom = std::max(bottom, rect["y"].get<long>() + rect["height"].get<long>());
    }
    return {right, bottom};
}

// mutter's own account of its layout (org.gnome.Mutter.DisplayConfig, not the Wayland protocol):
// the right and bottom edges furthest out over its logical monitors, each the size of its
// monitor's current mode, turned by its transform and, in the logical layout mode only, divided by
// its scale.
Size mutterLayoutSize() {
    const nlohmann::json state = nlohmann::json::parse(
        outputOf({"env", "-u", "LD_PRELOAD", std::getenv("NORVEK_MUTTER_MONITORS"), "state"}))["data"];
    std::map<std::string, std::pair<double, double>> modes;  // by connector
    for (const auto& monitor : state[1]) {
        for (const auto& mode : monitor[1]) {
            if (mode[6].contains("is-current") && mode[6]["is-current"]["data"].get<bool>()) {
                modes[monitor[0][0].get<std::string>()] = {mode[1].get<double>(), mode[2].get<double>()};
            }
        }
    }
    const bool logical = state[3].contains("layout-mode") && state[3]["layout-mode"]["data"].get<int>() == 1;
    long right = 0, bottom = 0;
    for (const auto& l : state[2]) {
        auto [width, height] = modes[l[5][0][0].get<std::string>()];
        if (l[3].get<int>() % 2 == 1) std::swap(width, height);  // by 90 or 270 degrees
        const double scale = logical ? l[2].get<double>() : 1.0;
        right = std::max(right, l[0].get<long>() + std::lround(width / scale));
        bottom = std::max(bottom, l[1].get<long>() + std::lround(height / scale));
    }
    return {right, bottom};
}

// kwin's own account of its layout (its output management, through kwin_outputs; not the
// Wayland protocol the display thread reads): the right and bottom edges furthest out over its
// enabled outputs.
Size kwinLayoutSize() {
    std::istringstream lines(outputOf({"env", "-u", "LD_PRELOAD", std::getenv("NORVEK_KWIN_OUTPUTS"), "list"}));
    long right = 0, bottom = 0;
    std::string name;
    long x, y, width, height;
    while (lines >> name >> x >> y >> width >> height) {
        right = std::max(right, x + width);
        bottom = std::max(bottom, y + height);
    }
    return {right, bottom};
}

// The size of the root window of the compositor's Xwayland (its display and authority file in
// NORVEK_XWAYLAND_DISPLAY_FILE), as xrandr reports it; (-1, -1) when it does not answer.
Size xwaylandRootSize() {
    std::ifstream file(std::getenv("NORVEK_XWAYLAND_DISPLAY_FILE"));
    std::string name, authority;
    if (!std::getline(file, name)) return {-1, -1};
    std::getline(file, authority);
    const std::string display = "DISPLAY=" + name;
    const std::string xauthority = "XAUTHORITY=" + authority;
    std::vector<const char*> argv = {"env", "-u", "LD_PRELOAD", display.c_str()};
    if (!authority.empty()) argv.push_back(xauthority.c_str());
    argv.insert(argv.end(), {"xrandr", "-q"});
    const std::string text = outputOf(argv);
    const size_t at = text.find(", current ");
    if (at == std::string::npos) return {-1, -1};
    const char* size = text.c_str() + at + std::strlen(", current ");
    return {std::atol(size), std::atol(std::strstr(size, " x ") + 3)};
}

// The size of the last delivery, from its log lines; (-1, -1) when there was none.
Size lastLoggedSize() {
    const auto widths = norvek::testing::captured_starting_with("NORVEK: resize_cb(): screen width ");
    const auto heights = norvek::testing::captured_starting_with("NORVEK: resize_cb(): screen height ");
    if (widths.empty() || heights.empty()) return {-1, -1};
    return {std::atol(widths.back().c_str() + widths.back().rfind(' ')),
            std::atol(heights.back().c_str() + heights.back().rfind(' '))};
}

// The context switches of the display thread so far; -1 when there is no such thread.
long displayThreadSwitches() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "norvek-display") continue;
        std::ifstream status(task.path() / "status");
        long switches = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                switches += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
        return switches;
    }
    return -1;
}

const std::string WAYLAND_LOST = "NORVEK: startDisplayChangedEventThread(): lost the compositor of Wayland display ";

class WaylandDisplay : public EventThreads {};

// The compositor's own account of its layout, for those whose outputs the cases change.
Size layoutSize(const std::string& kind) {
    if (kind == "sway") return swayLayoutSize();
    return kind == "mutter" ? mutterLayoutSize() : kwinLayoutSize();
}

struct OutputChange {
    const char* what;
    std::vector<std::string> command;  // run without the test's preload
};

// What the cases do to a compositor's outputs: sway's through swaymsg, mutter's through its
// DisplayConfig (whose layout has no gaps and starts at 0,0), kwin's through its output
// management (kwin_outputs, where it was built). None for weston.
std::vector<OutputChange> outputChangesOf(const std::string& kind) {
    if (kind == "sway") {
        const auto sway = [](const char* what, std::vector<std::string> args) {
            args.insert(args.begin(), std::getenv("NORVEK_SWAYMSG"));
            return OutputChange{what, args};
        };
        // sway 1.7 ignores "disable" for its headless outputs, those of create_output too (it
        // answers success and keeps them active): the last two changes leave the size as it is.
        return {
            sway("another mode", {"output", "HEADLESS-1", "mode", "1024x768"}),
            sway("scale 2", {"output", "HEADLESS-1", "scale", "2"}),
            sway("scale 1.5", {"output", "HEADLESS-1", "scale", "1.5"}),
            sway("scale 1", {"output", "HEADLESS-1", "scale", "1"}),
            sway("a second output", {"create_output"}),
            sway("rotated by 90 degrees", {"output", "HEADLESS-2", "transform", "90"}),
            sway("moved away, leaving a gap", {"output", "HEADLESS-2", "pos", "1500", "200"}),
            sway("moved to where it is", {"output", "HEADLESS-2", "pos", "1500", "200"}),
            sway("moved to a negative offset", {"--", "output", "HEADLESS-2", "pos", "-800", "-300"}),
            sway("rotated by 270 degrees", {"output", "HEADLESS-2", "transform", "270"}),
            sway("the first output placed at the origin", {"output", "HEADLESS-1", "pos", "0", "0"}),
            sway("the second output disabled", {"output", "HEADLESS-2", "disable"}),
            sway("the second output enabled again", {"output", "HEADLESS-2", "enable"}),
        };
    }
    if (kind == "mutter" && std::getenv("NORVEK_MUTTER_MONITORS") != nullptr) {
        // Logical monitors (x, y, scale, transform, primary, [monitor]) of its virtual monitors
        // Meta-0 (1024x768) and Meta-1 (1920x1200, scales 1 and 2); transform 1 is 90 degrees.
        const auto first = [](const char* x, const char* y, const char* transform) {
            return std::string("(") + x + "," + y + ",1.0," + transform +
                   ",true,[('Meta-0','1024x768@60.000',@a{sv} {})])";
        };
        const auto second = [](const char* x, const char* y, const char* scale, const char* transform) {
            return std::string("(") + x + "," + y + "," + scale + "," + transform +
                   ",false,[('Meta-1','1920x1200@60.000',@a{sv} {})])";
        };
        const auto mutter = [](const char* what, const std::string& monitors) {
            return OutputChange{what, {std::getenv("NORVEK_MUTTER_MONITORS"), "apply", "[" + monitors + "]"}};
        };
        return {
            mutter("side by side", first("0", "0", "0") + "," + second("1024", "0", "1.0", "0")),
            mutter("the second at scale 2", first("0", "0", "0") + "," + second("1024", "0", "2.0", "0")),
            mutter("the second rotated by 90 degrees", first("0", "0", "0") + "," + second("1024", "0", "1.0", "1")),
            mutter("the second rotated by 270 degrees", first("0", "0", "0") + "," + second("1024", "0", "1.0", "3")),
            mutter("the second below the first", first("0", "0", "0") + "," + second("0", "768", "1.0", "0")),
            mutter("the second at the origin, the first beside it",
                   first("1920", "0", "0") + "," + second("0", "0", "1.0", "0")),
            mutter("the second disabled", first("0", "0", "0")),
            mutter("the first rotated by 180 degrees", first("0", "0", "2")),
            mutter("the second enabled again", first("0", "0", "0") + "," + second("1024", "0", "1.0", "0")),
        };
    }
    if (kind == "kwin" && std::getenv("NORVEK_KWIN_OUTPUTS") != nullptr) {
        // Its outputs Virtual-0 and Virtual-1, side by side; transform 1 is 90 degrees.
        const auto kwin = [](const char* what, std::vector<std::string> args) {
            args.insert(args.begin(), std::getenv("NORVEK_KWIN_OUTPUTS"));
            return OutputChange{what, args};
        };
        return {
            kwin("the second at scale 2", {"Virtual-1", "scale", "2"}),
            kwin("the second at scale 1.5", {"Virtual-1", "scale", "1.5"}),
            kwin("the second rotated by 90 degrees", {"Virtual-1", "transform", "1"}),
            kwin("the second rotated by 270 degrees", {"Virtual-1", "transform", "3"}),
            kwin("the second moved away, leaving a gap", {"Virtual-1", "position", "1500", "200"}),
            kwin("the second moved to where it is", {"Virtual-1", "position", "1500", "200"}),
            kwin("the second moved to a negative offset", {"Virtual-1", "position", "-800", "-300"}),
            kwin("the second placed beside the first", {"Virtual-1", "position", "1024", "0"}),
            kwin("the second disabled", {"Virtual-1", "disable"}),
            kwin("the second enabled again", {"Virtual-1", "enable"}),
            kwin("the first rotated by 270 degrees", {"Virtual-0", "transform", "3"}),
            kwin("the first turned back", {"Virtual-0", "transform", "0"}),
        };
    }
    return {};
}

// Each change of the compositor's outputs that changes the size is one call, with the size its
// own layout has, and the size of its Xwayland's root where it runs one; a change that leaves the
// size as it was is none.
TEST_F(WaylandDisplay, OutputChangesReachJavaOnceForEachNewSize) {
    const std::string kind = compositor();
    const std::vector<OutputChange> changes = outputChangesOf(kind);
    if (changes.empty()) {
        GTEST_SKIP() << "needs sway, mutter with gdbus and busctl, or kwin with kwin_outputs "
                        "(with_compositor.sh), whose outputs the case changes";
    }
    // Where the compositor runs an Xwayland, its root window is the reference as well.
    const bool xwayland = std::getenv("NORVEK_XWAYLAND_DISPLAY_FILE") != nullptr;
    if (xwayland) {
        // The compositor starts its Xwayland after its own start; on a loaded machine that has
        // taken more than ten seconds.
        ASSERT_TRUE(waitUntil([] { return xwaylandRootSize().first > 0; }, 45s));
    }
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    Size size = layoutSize(kind);
    for (const OutputChange& change : changes) {
        SCOPED_TRACE(change.what);
        const int before = vm_.displayCalls();
        std::vector<const char*> argv = {"env", "-u", "LD_PRELOAD"};
        for (const std::string& arg : change.command) argv.push_back(arg.c_str());
        ASSERT_EQ(0, run(argv));
        const Size expected = layoutSize(kind);
        const int calls = expected != size ? 1 : 0;
        size = expected;
        waitUntil([&] { return vm_.displayCalls() == before + calls; }, 5s);
        std::this_thread::sleep_for(300ms);  // for a call too many
        EXPECT_EQ(before + calls, vm_.displayCalls());
        if (calls == 1) {
            EXPECT_EQ(expected, lastLoggedSize());
        }
        if (xwayland) {
            EXPECT_EQ(expected, xwaylandRootSize()) << "Xwayland's root";
        }
    }
    const auto unsubscribed = Clock::now();
    unsubscribe(vm_.env());
    EXPECT_LT(Clock::now() - unsubscribed, 1s);
}

// Connected and nothing changing, the display thread sleeps in its wait.
TEST_F(WaylandDisplay, TheThreadDoesNotWakeWhileNothingChanges) {
    if (compositor().empty()) GTEST_SKIP() << "needs a compositor of its own (with_compositor.sh)";
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    std::this_thread::sleep_for(500ms);  // the first states of the outputs
    const long before = displayThreadSwitches();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(before, displayThreadSwitches());
}

// A compositor killed (as a crash ends it) is logged once; the thread connects to the next one
// on the same name as soon as its socket is there, and calls Java when that one's size differs.
TEST_F(WaylandDisplay, TheProcessOutlivesItsCompositorAndFollowsTheNextOne) {
    const std::string kind = compositor();
    if (kind.empty()) GTEST_SKIP() << "needs a compositor of its own (with_compositor.sh)";
    const auto running = [] {
        std::ifstream file(std::getenv("NORVEK_COMPOSITOR_PID_FILE"));
        pid_t pid = -1;
        file >> pid;
        return pid;
    };
    const auto layout = [&kind](const char* started_size) {
        if (kind == "sway" || !outputChangesOf(kind).empty()) return layoutSize(kind);
        // Else the size the outputs were started with: weston's one, kwin's side by side.
        const char* outputs = std::getenv("NORVEK_COMPOSITOR_OUTPUTS");
        const long count = kind == "kwin" && outputs != nullptr ? std::atol(outputs) : 1;
        const std::string s = started_size;
        return Size{std::atol(s.c_str()) * count, std::atol(s.c_str() + s.find('x') + 1)};
    };
    subscribe(vm_.env());
    ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
    std::this_thread::sleep_for(500ms);
    // The compositor's own layout where the case reads it (sway starts anew with its own), else
    // the size its outputs were started with.
    Size known = layout("1024x768");
    for (const char* next : {"800x600", "800x600"}) {
        SCOPED_TRACE(next);
        const size_t lost = norvek::testing::captured_starting_with(WAYLAND_LOST).size();
        const size_t created = norvek::testing::captured_starting_with(CALL_BACK_CREATED).size();
        kill(running(), SIGKILL);
        ASSERT_TRUE(waitUntil([&] {
            return norvek::testing::captured_starting_with(WAYLAND_LOST).size() == lost + 1;
        }, 5s));
        EXPECT_EQ(1, threadsNamed("norvek-display"));
        const int before = vm_.displayCalls();
        ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", std::getenv("NORVEK_COMPOSITOR_START"), next}));
        ASSERT_TRUE(waitUntil([&] {
            return norvek::testing::captured_starting_with(CALL_BACK_CREATED).size() == created + 1;
        }, 10s));
        const Size now = layout(next);
        const int calls = now != known ? 1 : 0;
        known = now;
        waitUntil([&] { return vm_.displayCalls() == before + calls; }, 5s);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(before + calls, vm_.displayCalls());
        if (calls == 1) {
            EXPECT_EQ(now, lastLoggedSize());
        }
    }
    EXPECT_EQ(2u, norvek::testing::captured_starting_with(WAYLAND_LOST).size());
    kill(running(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return norvek::testing::captured_starting_with(WAYLAND_LOST).size() == 3; }, 5s));
    const auto unsubscribed = Clock::now();
    unsubscribe(vm_.env());
    EXPECT_LT(Clock::now() - unsubscribed, 1s);
    EXPECT_TRUE(goneSoon("norvek-display"));
    // The next test has its compositor again.
    ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", std::getenv("NORVEK_COMPOSITOR_START")}));
}

// Sockets at which no compositor answers: the unsubscription returns within a second, and a name
// where nothing accepts is logged once as a display that cannot be opened.
TEST_F(WaylandDisplay, TheUnsubscriptionReturnsWithinOneSecondWhateverTheSocketDoes) {
    if (compositor().empty()) GTEST_SKIP() << "needs a runtime directory of its own (with_compositor.sh)";
    struct Case {
        const char* what;
        std::function<std::shared_ptr<void>(const sockaddr_un&)> make;
        bool cannotOpen;
    };
    const Case cases[] = {
        {"a listener that accepts and never answers",
         [](const sockaddr_un& a) {
             return std::make_shared<Fd>(norvek::testing::stream_listener(
                 reinterpret_cast<const sockaddr*>(&a), sizeof a, 8));
         },
         false},
        {"a listener whose accept queue is full",
         [](const sockaddr_un& a) { return listenerWithAFullQueue(reinterpret_cast<const sockaddr*>(&a), sizeof a); },
         true},
        {"the socket file of a compositor that was killed",
         [](const sockaddr_un& a) {
             Fd gone = norvek::testing::stream_listener(reinterpret_cast<const sockaddr*>(&a), sizeof a, 8);
             return std::make_shared<int>(0);
         },
         true},
        {"no socket at all", [](const sockaddr_un&) { return std::make_shared<int>(0); }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        norvek::testing::clear_captured_log();
        const std::string name = "norvek-silent-" + std::to_string(n++);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", std::getenv("XDG_RUNTIME_DIR"), name.c_str());
        unlink(address.sun_path);
        const std::shared_ptr<void> socket = c.make(address);
        ASSERT_NE(nullptr, socket);
        const ScopedEnvironment wayland("WAYLAND_DISPLAY", name.c_str());
        subscribe(vm_.env());
        std::this_thread::sleep_for(300ms);  // into its attempt, or its wait for the next one
        EXPECT_LT(timedUnsubscribe(), 1s);
        EXPECT_TRUE(goneSoon("norvek-display"));
        const auto cannot = norvek::testing::captured_starting_with(
            "NORVEK: startDisplayChangedEventThread(): cannot open Wayland display " + name +
            ", trying again every 2 seconds and when its socket is made.");
        EXPECT_EQ(c.cannotOpen ? 1u : 0u, cannot.size());
        EXPECT_TRUE(norvek::testing::captured_starting_with(CALL_BACK_CREATED).empty());
        unlink(address.sun_path);
    }
}

// Which display the thread follows: X whenever DISPLAY is set, else WAYLAND_DISPLAY, else
// libwayland's default name where its socket is there, else none.
TEST_F(WaylandDisplay, ThePathFollowsTheEnvironment) {
    if (compositor().empty()) GTEST_SKIP() << "needs a compositor of its own (with_compositor.sh)";
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string socket = runtime + "/" + std::getenv("WAYLAND_DISPLAY");
    const std::string other = newTemporaryDirectory("norvek-runtime-");
    ASSERT_FALSE(other.empty());
    const AtScopeEnd removeOther([&] { std::filesystem::remove_all(other); });
    const std::string defaultSocket = other + "/wayland-0";
    struct Case {
        const char* what;
        const char* display;
        const char* wayland;
        std::string runtimeDir;
        bool defaultThere;
        std::string line;
    };
    const std::string opened = CALL_BACK_CREATED.substr(0, CALL_BACK_CREATED.size() - 1);
    const std::string none = "NORVEK: startDisplayChangedEventThread(): no display, display change notification is off.";
    const Case cases[] = {
        {"DISPLAY and WAYLAND_DISPLAY", ":97", std::getenv("WAYLAND_DISPLAY"), runtime, false,
         "NORVEK: startDisplayChangedEventThread(): cannot open display :97, trying again every 2 seconds."},
        {"WAYLAND_DISPLAY only", nullptr, std::getenv("WAYLAND_DISPLAY"), runtime, false, opened},
        {"WAYLAND_DISPLAY as a path", nullptr, socket.c_str(), other, false, opened},
        {"the default name, there", nullptr, nullptr, other, true, opened},
        {"the default name, not there", nullptr, nullptr, other, false, none},
        {"WAYLAND_DISPLAY without XDG_RUNTIME_DIR", nullptr, "wayland-0", "", true, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        norvek::testing::clear_captured_log();
        std::filesystem::remove(defaultSocket);
        if (c.defaultThere) std::filesystem::create_symlink(socket, defaultSocket);
        const ScopedEnvironment display("DISPLAY", c.display);
        const ScopedEnvironment wayland("WAYLAND_DISPLAY", c.wayland);
        const ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir.empty() ? nullptr : c.runtimeDir.c_str());
        subscribe(vm_.env());
        EXPECT_TRUE(norvek::testing::wait_for_log(c.line + "\n", 5s)) << c.line;
        unsubscribe(vm_.env());
        EXPECT_TRUE(goneSoon("norvek-display"));
    }
}

class DisplayLatency : public EventThreads {};

// Benchmark (prints, asserts only that each change arrives): from the start of a swaymsg that
// changes the scale of sway's output to the call into Java, on the Wayland path and on the X path
// through sway's Xwayland, 20 changes each. swaymsg's own start is in both figures alike.
TEST_F(DisplayLatency, OutputChangeToJavaCallOnWaylandAndThroughXwayland) {
    if (compositor() != "sway" || std::getenv("NORVEK_XWAYLAND_DISPLAY_FILE") == nullptr) {
        GTEST_SKIP() << "needs sway with its Xwayland (with_compositor.sh sway)";
    }
    ASSERT_TRUE(waitUntil([] { return xwaylandRootSize().first > 0; }, 45s));
    std::ifstream file(std::getenv("NORVEK_XWAYLAND_DISPLAY_FILE"));
    std::string xwayland;
    std::getline(file, xwayland);
    std::mutex mutex;
    std::vector<Clock::time_point> calls;
    vm_.listenToDisplay([&](JNIEnv*) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(Clock::now());
    });
    for (const char* path : {"Wayland", "X (Xwayland)"}) {
        SCOPED_TRACE(path);
        const bool x = std::string(path) != "Wayland";
        const ScopedEnvironment display("DISPLAY", x ? xwayland.c_str() : nullptr);
        norvek::testing::clear_captured_log();
        subscribe(vm_.env());
        ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
        std::this_thread::sleep_for(300ms);
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            const size_t before = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return calls.size();
            }();
            const auto started = Clock::now();
            ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", std::getenv("NORVEK_SWAYMSG"), "output", "HEADLESS-1",
                              "scale", i % 2 == 0 ? "2" : "1"}));
            ASSERT_TRUE(waitUntil([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return calls.size() > before;
            }, 5s));
            std::lock_guard<std::mutex> lock(mutex);
            ms.push_back(std::chrono::duration<double, std::milli>(calls[before] - started).count());
        }
        unsubscribe(vm_.env());
        ASSERT_TRUE(goneSoon("norvek-display"));
        std::sort(ms.begin(), ms.end());
        std::printf("display latency, %s path: output change to Java call, median %.2f ms, min %.2f ms, max %.2f ms (20 changes)\n",
                    path, ms[ms.size() / 2], ms.front(), ms.back());
    }
}

class ClassInitialiser : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("NORVEK_HOSTED_SERVICE_JAR") == nullptr) {
            GTEST_SKIP() << "needs the service whose initialiser subscribes (NORVEK_HOSTED_SERVICE_JAR)";
        }
        bus_.udev_db_dir();
    }

    // Joins the case's other Java thread once its subscription has returned; one that has not
    // after 20 s will not, and the process is ended, failed.
    static void joinOrEnd(std::thread& other, const std::atomic<bool>& returned) {
        if (!waitUntil([&] { return returned.load(); }, 20s)) {
            std::fprintf(stderr, "event_threads_test: the other thread's subscription hangs\n");
            std::_Exit(1);
        }
        other.join();
    }
    // One subscription was made, which found the class: one hot-plug thread, one class logged.
    static void expectOneSubscriptionWithTheClass() {
        EXPECT_EQ(1, threadsNamed("norvek-hotplug"));
        const auto classes =
            norvek::testing::captured_starting_with("NORVEK: Native Java subscribeUSBChangeEvents() jclass = ");
        ASSERT_EQ(1u, classes.size());
        EXPECT_NE("NORVEK: Native Java subscribeUSBChangeEvents() jclass = 0", classes[0]);
    }

    VirtualUsbBus bus_;
};

// DeviceDiscoveryService's static initialiser subscribes: it runs inside the library's lookup of
// the class, on the subscribing thread, and its nested calls return at once. Of an unsubscription
// and a subscription made there, the later one holds. A subscription from another Java thread
// meanwhile returns only once the subscription under way is made.
TEST_F(ClassInitialiser, ASubscriptionFromTheServicesStaticInitialiserReturnsAtOnce) {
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
    joinOrEnd(other, otherReturned);
    expectOneSubscriptionWithTheClass();
    unsubscribe(vm.env());
    EXPECT_TRUE(goneSoon("norvek-hotplug"));
    EXPECT_TRUE(goneSoon("norvek-display"));
}


// Initialises DeviceDiscoveryService on the calling thread, as a Java thread's first use of the
// class would, whose initialiser then runs there.
void initialiseService(JNIEnv* env) {
    jclass service = env->FindClass("marbeloquint/orvo/DeviceDiscoveryService");
    if (service != nullptr) env->DeleteLocalRef(service);
}

// A Java thread initialises the service's class, whose initialiser subscribes and, once a screen
// change and a directory change have reached the event threads, which then wait for the class's
// initialisation, unsubscribes. The unsubscription must not wait for them, and no call follows it
// (none is made to a class whose initialisation has not finished).
TEST_F(ClassInitialiser, AnInitialiserThatUnsubscribesWhileBothEventThreadsWaitForTheClass) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    std::atomic<bool> displayWaits{false}, hotPlugWaits{false};
    HostedVm::initialiserHook() = [&](JNIEnv* env) {
        subscribe(env);
        if (norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s)) {
            run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", "1024x768"});
            displayWaits.store(norvek::testing::wait_for_log("NORVEK: resize_cb(): screen height 768", 5s));
        }
        bus_.touch_udev_entry("c189:3");
        // The hot-plug thread attaches once the hold-off after the subscription is over.
        hotPlugWaits.store(waitUntil(
            [] { return !norvek::testing::captured_starting_with("NORVEK: Native Java USB_Changed_Thread() Attached").empty(); },
            3s + 5s));
        std::this_thread::sleep_for(300ms);  // into the lookups, where they wait for this initialiser
        unsubscribe(env);
    };
    onJavaThreadOrEnd(initialiseService, "the initialiser's unsubscription hangs");
    EXPECT_TRUE(displayWaits.load()) << "the screen change did not reach the display thread";
    EXPECT_TRUE(hotPlugWaits.load()) << "the directory change did not reach the hot-plug thread";
    EXPECT_TRUE(goneSoon("norvek-hotplug"));
    EXPECT_TRUE(goneSoon("norvek-display"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(0, HostedVm::serviceHotPlugCalls().load()) << "a hot-plug call after the unsubscription";
    EXPECT_EQ(0, HostedVm::serviceDisplayCalls().load()) << "a display call after the unsubscription";
    // Both threads came out of the JVM, each after its one attachment.
    EXPECT_EQ(1u, norvek::testing::captured_starting_with("NORVEK: Native Java USB_Changed_Thread() Detached").size());
    EXPECT_EQ(1u, norvek::testing::captured_starting_with("Native Java sendJNIDisplayReconfigurationEvent() Detached").size());
}

// Thread A initialises the service's class, whose initialiser subscribes after 500 ms; thread B
// subscribes meanwhile, and its lookup of the class waits for A's initialiser. Neither waits for
// the other: both return, with one subscription made, which delivers.
TEST_F(ClassInitialiser, ASubscriptionWhileAnotherThreadsInitialiserIsAboutToSubscribe) {
    HostedVm& vm = HostedVm::get();
    const auto bReturned = std::make_shared<std::atomic<bool>>(false);
    std::thread b;
    HostedVm::initialiserHook() = [&](JNIEnv* env) {
        b = javaThread([bReturned](JNIEnv* bEnv) {
            subscribe(bEnv);
            bReturned->store(true);
        });
        std::this_thread::sleep_for(500ms);
        subscribe(env);
    };
    onJavaThreadOrEnd(initialiseService, "the initialiser's subscription hangs");
    joinOrEnd(b, *bReturned);
    expectOneSubscriptionWithTheClass();
    bus_.touch_udev_entry("c189:4");
    EXPECT_TRUE(waitUntil([] { return HostedVm::serviceHotPlugCalls().load() == 1; }, 3s + 5s));
    unsubscribe(vm.env());
    EXPECT_TRUE(goneSoon("norvek-hotplug"));
    EXPECT_TRUE(goneSoon("norvek-display"));
}

// A handler calls System.exit while the service has a shutdown hook that unsubscribes: the exit
// waits for the hook, and the hook's unsubscription must not wait for the thread in the exit.
// The process ends there, with the status given to the exit (0); the hook checks what the
// unsubscription left. A watchdog ends a process that hangs, failed.
void exitInAHandlerWithAnUnsubscribingShutdownHook(bool display) {
    HostedVm& vm = HostedVm::get();
    VirtualUsbBus bus;
    bus.udev_db_dir();
    const char* other = display ? "norvek-hotplug" : "norvek-display";
    vm.addShutdownHook([other](JNIEnv* env) {
        unsubscribe(env);
        std::fprintf(stderr, "event_threads_test: the shutdown hook's unsubscription returned\n");
        if (!goneSoon(other) || norvek::testing::log_state().open) {
            std::fprintf(stderr, "event_threads_test: the unsubscription left %s running or the log open\n", other);
            std::_Exit(1);
        }
    });
    const auto exitInside = [](JNIEnv* env) { HostedVm::exitTheVm(env, 0); };
    if (display) {
        vm.listenToDisplay(exitInside);
    } else {
        vm.listenToHotPlug(exitInside);
    }
    std::thread([] {
        std::this_thread::sleep_for(20s);
        std::fprintf(stderr, "event_threads_test: the exit inside the handler hangs\n");
        std::_Exit(1);
    }).detach();
    subscribe(vm.env());
    if (display) {
        ASSERT_TRUE(norvek::testing::wait_for_log(CALL_BACK_CREATED, 5s));
        ASSERT_EQ(0, run({"env", "-u", "LD_PRELOAD", "xrandr", "--fb", "1024x768"}));
    } else {
        bus.touch_udev_entry("c189:5");
    }
    std::this_thread::sleep_for(30s);
    ADD_FAILURE() << "the handler was not called, or its exit returned";
}

TEST(ExitInAHandler, HotPlug) { exitInAHandlerWithAnUnsubscribingShutdownHook(false); }

TEST(ExitInAHandler, Display) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    exitInAHandlerWithAnUnsubscribingShutdownHook(true);
}

}  // namespace
