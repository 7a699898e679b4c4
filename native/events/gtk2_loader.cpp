#include "events/gtk2_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace norvek::events {

namespace {

constexpr const char* GTK2_LIBRARY = "libgtk-x11-2.0.so.0";
constexpr const char* GTK3_LIBRARIES[] = {"libgtk-3.so.0", "libgdk-3.so.0"};

std::mutex g_load_mutex;
Gtk2 g_table{};
std::atomic<const Gtk2*> g_loaded{nullptr};
bool g_unavailable = false;

template <typename F>
bool resolve(void* library, const char* name, F& slot) {
    void* symbol = dlsym(library, name);
    slot = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

bool resolveAll(void* library, Gtk2& t) {
    // Every one is resolved even after a failure: the result is only whether all were found.
    bool ok = true;
    ok &= resolve(library, "gtk_parse_args", t.parse_args);
    ok &= resolve(library, "gtk_init_check", t.init_check);
    ok &= resolve(library, "gtk_events_pending", t.events_pending);
    ok &= resolve(library, "gtk_main_iteration_do", t.main_iteration_do);
    ok &= resolve(library, "gtk_main", t.main);
    ok &= resolve(library, "gtk_main_quit", t.main_quit);
    ok &= resolve(library, "gtk_main_level", t.main_level);
    ok &= resolve(library, "gtk_window_new", t.window_new);
    ok &= resolve(library, "gtk_widget_destroy", t.widget_destroy);
    ok &= resolve(library, "gdk_screen_get_default", t.screen_get_default);
    ok &= resolve(library, "gdk_screen_get_width", t.screen_get_width);
    ok &= resolve(library, "gdk_screen_get_height", t.screen_get_height);
    ok &= resolve(library, "g_signal_connect_data", t.signal_connect_data);
    ok &= resolve(library, "g_signal_handler_disconnect", t.signal_handler_disconnect);
    return ok;
}

}  // namespace

bool gtk3InProcess() {
    for (const char* name : GTK3_LIBRARIES) {
        if (void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
            dlclose(library);  // only the reference RTLD_NOLOAD took
            return true;
        }
    }
    // Linked into the program itself rather than loaded under its usual name.
    using Version = unsigned (*)();
    if (auto version = reinterpret_cast<Version>(dlsym(RTLD_DEFAULT, "gtk_get_major_version"))) {
        return version() >= 3;
    }
    return false;
}

Gtk2Load loadGtk2(const Gtk2** table) {
    std::lock_guard<std::mutex> lock(g_load_mutex);
    if (const Gtk2* loaded = g_loaded.load()) {
        *table = loaded;
        return Gtk2Load::loaded;
    }
    // Checked under the lock and just before the load: nothing of this library loads GTK 3, and a
    // GTK 3 loaded by someone else after this point meets GTK+ 2, which is the other party's check.
    if (gtk3InProcess()) return Gtk2Load::gtk3_present;
    if (g_unavailable) return Gtk2Load::unavailable;
    // RTLD_LOCAL keeps its symbols out of the global scope; RTLD_NODELETE because it is never
    // unloaded (its types stay registered with GObject for the life of the process).
    void* library = dlopen(GTK2_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        g_unavailable = true;
        return Gtk2Load::unavailable;
    }
    Gtk2 t{};
    if (!resolveAll(library, t)) {
        g_unavailable = true;
        return Gtk2Load::unavailable;
    }
    g_table = t;
    g_loaded.store(&g_table);
    *table = &g_table;
    return Gtk2Load::loaded;
}

const Gtk2* loadedGtk2() { return g_loaded.load(); }

}  // namespace norvek::events
