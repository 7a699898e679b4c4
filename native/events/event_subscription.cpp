// The natives subscribeUSBChangeEvents and unsubscribeUSBChangeEvents of NativeUSB: the start-up
// and shut-down point of the event threads, the system log and libusb's default context.
#include <fcntl.h>
#include <jni.h>
#include <libusb.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "common/full_sleep.h"
#include "events/display_thread.h"
#include "events/event_globals.h"
#include "events/hotplug_signal.h"
#include "events/hotplug_thread.h"
#include "log/log.h"

std::atomic<JavaVM*> g_pjavaVM{nullptr};
jclass g_javaClass = nullptr;
jmethodID g_javaMethod = nullptr;
int g_USB_FileDir = -1;
std::atomic<int32_t> g_USB_Signal{0};
std::atomic<time_t> g_time_t{0};

namespace {

using norvek::addressForLog;
using norvek::log;

constexpr const char* WATCHED_DIRECTORY = "/dev/.udev/db/.";
constexpr unsigned long WATCH_MASK = DN_CREATE | DN_DELETE | DN_MULTISHOT;
constexpr std::chrono::microseconds UNSUBSCRIBE_PAUSE{5000};

// Subscription and unsubscription run one at a time.
std::mutex g_subscription_mutex;

// The event threads of the subscription in force, to be ended by the unsubscription.
struct EventThread {
    pthread_t id{};
    bool running = false;
};
EventThread g_hotplug_thread;
norvek::events::DisplayThread g_display_thread;
// Whether the subscription in force initialised libusb's default context.
bool g_holds_default_context = false;

void watchDirectory() {
    g_USB_FileDir = open(WATCHED_DIRECTORY, O_RDONLY | O_CLOEXEC);
    if (g_USB_FileDir < 0) return;
    struct sigaction action {};
    action.sa_sigaction = USB_Changed_Callback;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN, &action, nullptr);
    fcntl(g_USB_FileDir, F_SETSIG, SIGRTMIN);
    fcntl(g_USB_FileDir, F_NOTIFY, WATCH_MASK);
}

// Joins the thread; a thread that unsubscribes from inside its own call into Java is detached
// instead and ends when that call returns.
void endThread(EventThread& thread) {
    if (!thread.running) return;
    if (pthread_equal(thread.id, pthread_self())) {
        pthread_detach(thread.id);
    } else {
        pthread_join(thread.id, nullptr);
    }
    thread.running = false;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_subscribeUSBChangeEvents(JNIEnv* env, jclass) {
    std::lock_guard<std::mutex> lock(g_subscription_mutex);
    if (g_pjavaVM.load() != nullptr) return;

    openlog("libNorvek", LOG_PID | LOG_PERROR, 0);
    g_time_t.store(time(nullptr));
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) vm = nullptr;
    g_pjavaVM.store(vm);

    // A failed lookup leaves its exception pending for the caller; no JNI call follows it.
    g_javaClass = nullptr;
    g_javaMethod = nullptr;
    if (jclass local = env->FindClass(norvek::events::JAVA_CLASS_NAME)) {
        g_javaClass = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        g_javaMethod = env->GetStaticMethodID(g_javaClass, norvek::events::HOT_PLUG_METHOD,
                                              norvek::events::VOID_SIGNATURE);
    }
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() JavaVM* = %ld",
        addressForLog(vm));
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() JNIEnv = %ld",
        addressForLog(env));
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() jclass = %ld",
        addressForLog(g_javaClass));
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() jmethodID = %ld",
        addressForLog(g_javaMethod));

    watchDirectory();

    g_hotplug_thread.running = norvek::events::startHotPlugThread(g_hotplug_thread.id);
    g_display_thread.start();

    g_holds_default_context = libusb_init(nullptr) == 0;
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
}

JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_unsubscribeUSBChangeEvents(JNIEnv* env, jclass) {
    std::lock_guard<std::mutex> lock(g_subscription_mutex);
    log(LOG_INFO, "NORVEK: Native Java unsubscribeUSBChangeEvents()");
    g_pjavaVM.store(nullptr);
    norvek::sleepFully(UNSUBSCRIBE_PAUSE);

    // The hot-plug thread finishes a delivery under way (through the VM it attached with) and
    // returns; only then is the watch closed, so that its signal never goes astray.
    endThread(g_hotplug_thread);
    if (g_USB_FileDir >= 0) {
        close(g_USB_FileDir);
        g_USB_FileDir = -1;
    }

    g_display_thread.requestStop();
    if (!g_display_thread.isCurrentThread()) g_display_thread.join();

    if (g_javaClass != nullptr) {
        env->DeleteGlobalRef(g_javaClass);
        g_javaClass = nullptr;
    }
    g_javaMethod = nullptr;

    closelog();
    if (g_holds_default_context) {
        g_holds_default_context = false;
        libusb_exit(nullptr);
    }
}

}  // extern "C"
