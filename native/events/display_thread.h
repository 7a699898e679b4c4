// The display thread: runs the GTK+ 2 main loop and tells
// DeviceDiscoveryService.handleDisplayChangedEvent() when the default screen changes size.
// GTK+ 2 is loaded by the thread itself (gtk2_loader.h); only GLib is linked.
#pragma once

#include <gdk/gdk.h>
#include <glib.h>

void* startDisplayChangedEventThread(void* argument);
void resize_cb(GdkScreen* screen, gpointer userData);

namespace norvek::events {

// Lets the next display thread run its loop: called by the subscription before it starts one.
void allowDisplayLoop();

// Asks the display thread's main loop to quit, on that loop's own thread: an idle source on the
// default main context that calls gtk_main_quit, and a flag that keeps a loop not yet running
// from starting at all. The source is returned so that it can be discarded with
// forgetDisplayLoopQuit once the display thread has ended (a thread whose toolkit could not
// start never runs the loop, and the request must not reach a later one).
GSource* requestDisplayLoopQuit();
void forgetDisplayLoopQuit(GSource* request);

}  // namespace norvek::events
