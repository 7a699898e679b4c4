#include "events/hotplug_thread.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/full_sleep.h"
#include "events/event_globals.h"
#include "events/hotplug_signal.h"
#include "events/java_attachment.h"
#include "events/watch_signal.h"
#include "log/log.h"

namespace {

constexpr std::chrono::microseconds POLL_PERIOD{500};
constexpr time_t HOLD_OFF_SECONDS = 3;

// The start-up handshake between startHotPlugThread and the new thread.
std::mutex g_start_mutex;
std::condition_variable g_started;
bool g_redirected = false;

// The real-time signal of the watch is process-directed until it is given an owner: it would
// land on any thread that does not block it and cut short that thread's sleeps and waits. From
// now on it interrupts only this thread.
void directWatchAtThisThread() {
    norvek::events::setWatchSignalBlocked(false);
    if (g_USB_FileDir >= 0) {
        f_owner_ex owner{};
        owner.type = F_OWNER_TID;
        owner.pid = static_cast<pid_t>(syscall(SYS_gettid));
        fcntl(g_USB_FileDir, F_SETOWN_EX, &owner);
    }
    std::lock_guard<std::mutex> lock(g_start_mutex);
    g_redirected = true;
    g_started.notify_all();
}

void deliver(JavaVM* vm) {
    using norvek::addressForLog;
    using norvek::log;
    JNIEnv* env = nullptr;
    {
        norvek::events::JavaAttachment attachment(vm);
        env = attachment.env();
        log(LOG_INFO, "NORVEK: Native Java USB_Changed_Thread() Attached JNIEnv = %ld",
            addressForLog(env));
        if (env != nullptr && g_javaClass != nullptr && g_javaMethod != nullptr) {
            env->CallStaticVoidMethod(g_javaClass, g_javaMethod);
        }
    }
    log(LOG_INFO, "NORVEK: Native Java USB_Changed_Thread() Detached JNIEnv = %ld",
        addressForLog(env));
    const time_t now = time(nullptr);
    g_USB_Signal.store(0);
    g_time_t.store(now);
}

}  // namespace

void* USB_Changed_Thread(void*) {
    pthread_setname_np(pthread_self(), "norvek-hotplug");
    directWatchAtThisThread();
    JavaVM* vm = g_pjavaVM.load();
    while (vm != nullptr) {
        // The count first: every signal it includes has been recorded for the log already.
        const int32_t pending = g_USB_Signal.load();
        norvek::events::logCaughtSignals();
        if (pending > 0 && time(nullptr) >= g_time_t.load() + HOLD_OFF_SECONDS) deliver(vm);
        norvek::sleepFully(POLL_PERIOD);
        vm = g_pjavaVM.load();
    }
    norvek::events::logCaughtSignals();
    return nullptr;
}

namespace norvek::events {

bool startHotPlugThread(pthread_t& thread) {
    {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        g_redirected = false;
    }
    if (pthread_create(&thread, nullptr, USB_Changed_Thread, nullptr) != 0) return false;
    std::unique_lock<std::mutex> lock(g_start_mutex);
    g_started.wait_for(lock, std::chrono::seconds(5), [] { return g_redirected; });
    return true;
}

}  // namespace norvek::events
