#include "host/window_activity.hpp"

#include <string>

namespace murvek::host {

namespace {

// On the view: what the page last heard (0 nothing yet, 1 active, 2 inactive).
constexpr const char* kSentKey = "murvek-window-inactive";

bool nobody_looks(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (!gtk_widget_get_mapped(widget) || !gtk_window_is_active(window)) return true;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk && (gdk_window_get_state(gdk) &
                 (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
}

// Applies the class once the document has its root element; a script that runs before the
// new document exists waits for it.
void tell_page(WebKitWebView* view, bool inactive) {
  g_object_set_data(G_OBJECT(view), kSentKey, GINT_TO_POINTER(inactive ? 2 : 1));
  const std::string script =
      std::string("(() => { const apply = () => document.documentElement.classList.toggle(\"") +
      kInactiveClass + "\", " + (inactive ? "true" : "false") +
      "); if (document.documentElement) apply(); else document.addEventListener("
      "\"DOMContentLoaded\", apply, { once: true }); })();";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void on_window_change(GtkWindow* window, WebKitWebView* view) {
  const bool inactive = nobody_looks(window);
  if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kSentKey)) != (inactive ? 2 : 1))
    tell_page(view, inactive);
}

void on_notify(GObject* window, GParamSpec*, gpointer view) {
  on_window_change(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));
}

void on_widget(GtkWidget* window, gpointer view) {
  on_window_change(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));
}

gboolean on_state_event(GtkWidget* window, GdkEventWindowState*, gpointer view) {
  on_window_change(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));
  return FALSE;
}

// Every new document starts without the class: tell it again.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(toplevel)) tell_page(view, nobody_looks(GTK_WINDOW(toplevel)));
}

}  // namespace

void follow_window_activity(GtkWindow* window, WebKitWebView* view) {
  // Connected with the view as the object: the handlers go when the view goes.
  g_signal_connect_object(window, "notify::is-active", G_CALLBACK(on_notify), view,
                          GConnectFlags(0));
  g_signal_connect_object(window, "window-state-event", G_CALLBACK(on_state_event), view,
                          GConnectFlags(0));
  g_signal_connect_object(window, "map", G_CALLBACK(on_widget), view, GConnectFlags(0));
  g_signal_connect_object(window, "unmap", G_CALLBACK(on_widget), view, GConnectFlags(0));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace murvek::host
