// GTK+ 2 for the display thread, loaded at run time: libNorvek is not linked against it, so that
// a JVM whose AWT uses GTK 3 can load the library. GTK+ 2 and GTK 3 cannot live in one process (the
// one loaded second ends it), so GTK+ 2 is loaded only when a display thread starts and only when
// no GTK 3 is in the process. Once loaded it stays: it cannot be unloaded safely.
#pragma once

#include <gtk/gtk.h>

namespace norvek::events {

// The functions of GTK+ 2 (and the GObject ones reached through it) that the display thread uses;
// the types are those of the headers, only the symbols come from the loaded library.
struct Gtk2 {
    decltype(&::gtk_parse_args) parse_args;
    decltype(&::gtk_init_check) init_check;
    decltype(&::gtk_events_pending) events_pending;
    decltype(&::gtk_main_iteration_do) main_iteration_do;
    decltype(&::gtk_main) main;
    decltype(&::gtk_main_quit) main_quit;
    decltype(&::gtk_main_level) main_level;
    decltype(&::gtk_window_new) window_new;
    decltype(&::gtk_widget_destroy) widget_destroy;
    decltype(&::gdk_screen_get_default) screen_get_default;
    decltype(&::gdk_screen_get_width) screen_get_width;
    decltype(&::gdk_screen_get_height) screen_get_height;
    decltype(&::g_signal_connect_data) signal_connect_data;
    decltype(&::g_signal_handler_disconnect) signal_handler_disconnect;
};

enum class Gtk2Load { loaded, gtk3_present, unavailable };

// True when GTK 3 is already in the process, whoever loaded it and however (AWT loads it with
// RTLD_LOCAL, so its symbols are not in the global scope; the library is found by its name).
bool gtk3InProcess();

// Loads GTK+ 2 (once; later calls return the same table) unless GTK 3 is in the process. Thread
// safe. On success *table points at the functions; it is left alone otherwise.
Gtk2Load loadGtk2(const Gtk2** table);

// The table when GTK+ 2 has been loaded by loadGtk2, else nullptr.
const Gtk2* loadedGtk2();

}  // namespace norvek::events
