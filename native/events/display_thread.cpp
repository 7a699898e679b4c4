#include "events/display_thread.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "events/event_globals.h"
#include "events/gtk2_loader.h"
#include "events/java_attachment.h"
#include "events/watch_signal.h"
#include "log/log.h"

using norvek::log;
using norvek::events::Gtk2;

namespace {

// Whether the unsubscription has asked the display loop to quit. The request's idle source can
// be dispatched before the loop runs (by the thread's own start-up iterations), when there is no
// loop to quit yet; so the thread also looks at this flag, under the lock, right before it
// enters the loop. The flag is set before the source is attached.
std::mutex g_loop_mutex;
bool g_loop_quit_requested = false;

// Only a running loop of GTK+ 2 is ever quit: where GTK+ 2 was never loaded (GTK 3 in the
// process) the request may be dispatched by somebody else's loop on the default context and
// must do nothing, and before the loop runs the flag above does the work.
gboolean quitDisplayLoop(gpointer) {
    const Gtk2* gtk = norvek::events::loadedGtk2();
    if (gtk != nullptr && gtk->main_level() > 0) gtk->main_quit();
    return G_SOURCE_REMOVE;
}

bool loopQuitRequested() {
    std::lock_guard<std::mutex> lock(g_loop_mutex);
    return g_loop_quit_requested;
}

void callDisplayChanged(JavaVM* vm) {
    {
        norvek::events::JavaAttachment attachment(vm);
        JNIEnv* env = attachment.env();
        // Looked up on every call: the class and method are local to this attachment and end
        // with the detachment.
        jclass service = env != nullptr ? env->FindClass(norvek::events::JAVA_CLASS_NAME) : nullptr;
        jmethodID method = nullptr;
        if (service != nullptr) {
            method = env->GetStaticMethodID(service, norvek::events::DISPLAY_METHOD,
                                            norvek::events::VOID_SIGNATURE);
        }
        if (service != nullptr && method != nullptr) env->CallStaticVoidMethod(service, method);
    }
    log(LOG_INFO, "Native Java sendJNIDisplayReconfigurationEvent() Detached JNIEnv\n");
}

}  // namespace

void resize_cb(GdkScreen* screen, gpointer userData);
void resize_cb(GdkScreen* screen, gpointer userData) {
    log(LOG_INFO, "NORVEK: resize_cb(): called.\n");
    // Only connected by a display thread that loaded GTK+ 2.
    const Gtk2* gtk = norvek::events::loadedGtk2();
    if (gtk == nullptr) return;
    const gint height = gtk->screen_get_height(screen);
    const gint width = gtk->screen_get_width(screen);
    log(LOG_INFO, "NORVEK: resize_cb(): screen width %ld", static_cast<long>(width));
    log(LOG_INFO, "NORVEK: resize_cb(): screen height %ld", static_cast<long>(height));
    JavaVM* vm = g_pjavaVM.load();
    if (vm == nullptr || static_cast<norvek::events::DisplayThread*>(userData)->stopRequested()) return;
    callDisplayChanged(vm);
}

void* startDisplayChangedEventThread(void* argument) {
    auto* self = static_cast<norvek::events::DisplayThread*>(argument);
    pthread_setname_np(pthread_self(), "norvek-display");
    norvek::events::setWatchSignalBlocked(true);
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
    // GTK+ 2 is loaded here and not with the library: with GTK 3 in the process (AWT's) either one
    // would end the process, so then this thread ends at once and the rest of the subscription
    // goes on without display change notification.
    const Gtk2* gtk = nullptr;
    switch (norvek::events::loadGtk2(&gtk)) {
        case norvek::events::Gtk2Load::loaded:
            break;
        case norvek::events::Gtk2Load::gtk3_present:
            log(LOG_INFO,
                "NORVEK: startDisplayChangedEventThread(): GTK 3 is in this process, display "
                "change notification is off.\n");
            return nullptr;
        case norvek::events::Gtk2Load::unavailable:
            log(LOG_INFO,
                "NORVEK: startDisplayChangedEventThread(): GTK+ 2 could not be loaded, display "
                "change notification is off.\n");
            return nullptr;
    }
    // The toolkit's argument parsing (the first time) sets SIGPIPE to be ignored; the JVM's own
    // disposition is put back at once. Then the checking form of the start-up: without a
    // display the toolkit would otherwise end the whole process.
    struct sigaction pipeAction {};
    sigaction(SIGPIPE, nullptr, &pipeAction);
    gtk->parse_args(nullptr, nullptr);
    sigaction(SIGPIPE, &pipeAction, nullptr);
    if (!gtk->init_check(nullptr, nullptr)) {
        log(LOG_INFO,
            "NORVEK: startDisplayChangedEventThread(): no display, display change notification "
            "is off.\n");
        return nullptr;
    }
    // Size changes made while no subscription was in force are still queued on the toolkit's
    // display connection; take them in before connecting, so that they are not delivered now.
    while (gtk->events_pending()) gtk->main_iteration_do(FALSE);
    GdkScreen* screen = gtk->screen_get_default();
    GtkWidget* window = gtk->window_new(GTK_WINDOW_TOPLEVEL);
    const gulong connection =
        gtk->signal_connect_data(screen, "size-changed", G_CALLBACK(resize_cb), self, nullptr,
                                 static_cast<GConnectFlags>(0));
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): call back created.\n");
    // A request that comes after this look is dispatched by the loop itself and ends it.
    if (!loopQuitRequested()) gtk->main();
    // A later subscription makes its own window and connection; leaving these would deliver
    // every later size change once more per earlier subscription.
    gtk->signal_handler_disconnect(screen, connection);
    gtk->widget_destroy(window);
    return nullptr;
}

namespace norvek::events {

bool DisplayThread::start() {
    {
        std::lock_guard<std::mutex> lock(g_loop_mutex);
        g_loop_quit_requested = false;
    }
    m_stop_requested.store(false);
    m_started = pthread_create(&m_thread, nullptr, startDisplayChangedEventThread, this) == 0;
    return m_started;
}

void DisplayThread::requestStop() {
    if (!m_started || m_stop_requested.exchange(true)) return;
    std::lock_guard<std::mutex> lock(g_loop_mutex);
    g_loop_quit_requested = true;
    GSource* request = g_idle_source_new();
    g_source_set_callback(request, quitDisplayLoop, nullptr, nullptr);
    g_source_attach(request, nullptr);
    m_quit_request = request;
}

void DisplayThread::join() {
    if (!m_started) return;
    pthread_join(m_thread, nullptr);
    m_started = false;
    // After the join the request has either ended the loop or found no loop to end; left in
    // place it would end the next subscription's loop.
    if (auto* request = static_cast<GSource*>(m_quit_request)) {
        g_source_destroy(request);
        g_source_unref(request);
        m_quit_request = nullptr;
    }
}

bool DisplayThread::isCurrentThread() const {
    return m_started && pthread_equal(m_thread, pthread_self());
}

}  // namespace norvek::events
