// Reference for the start-up benchmark: a bare WebKitGTK window showing the same embedded page
// through the same scheme, with nothing else (no bridge, no commands, no link handling).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/bench_probe.hpp"
#include "host/page_origin.hpp"
#include "host/uri_scheme.hpp"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, murvek::host::kPageScheme,
                                         murvek::host::serve_page_request, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  murvek::host::attach_bench_probe(ucm);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare Window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), murvek::host::kPageAddress);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
