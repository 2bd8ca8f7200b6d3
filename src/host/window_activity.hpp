#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace murvek::host {

// Class on the page's <html> while nobody is looking at the window: it is not the active
// window, or it is minimised or hidden. The style sheet pauses the endless animations then.
inline constexpr const char* kInactiveClass = "window-inactive";

// Keeps the page's kInactiveClass in step with the window, across page loads. Main thread.
void follow_window_activity(GtkWindow* window, WebKitWebView* view);

}  // namespace murvek::host
