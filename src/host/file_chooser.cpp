// The native file chooser: the desktop portal's when the session has one, GTK's own otherwise.
#include "host/file_chooser.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>

#include "host/dialog_fit.hpp"

namespace murvek::host {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
// The answer arrives as a signal of this interface, on an object path made for the one request,
// not on kPortalPath.
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// A portal that is installed but does not answer must not keep the player waiting long.
constexpr int kPortalTimeoutMs = 3000;
// The portal's chooser picks folders from version 3 of its interface on.
constexpr guint32 kFolderChooserVersion = 3;

// One open request; it ends, and frees itself, with its one answer.
struct Pending {
  GtkWindow* parent = nullptr;  // cleared by GObject when the window goes
  ChooserRequest request;
  std::function<void(Reply)> done;
  // An owned reference, released in the destructor; nullptr until the session bus has answered,
  // and for good when there is none.
  GDBusConnection* bus = nullptr;
  // 0 while nothing is subscribed.
  guint response_subscription = 0;
  std::string handle;

  // The weak pointer registers the address of the `parent` member itself, so a Pending must stay
  // where it was created; hence no copies.
  Pending(GtkWindow* window, ChooserRequest r, std::function<void(Reply)> d)
      : parent(window), request(std::move(r)), done(std::move(d)) {
    if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
  }
  // A window that is already gone has cleared `parent` and its weak pointer with it. The
  // subscription is ended while `bus` is still held, as unsubscribing needs the connection.
  ~Pending() {
    if (parent)
      g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    if (response_subscription) g_dbus_connection_signal_unsubscribe(bus, response_subscription);
    if (bus) g_object_unref(bus);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // `done` runs while the members still exist; after this call the object is gone, so callers must
  // not touch it again.
  void finish(Reply reply) {
    done(std::move(reply));
    delete this;
  }
};

// The shape follows the request, not the number of paths: with `multiple` a cancelled chooser
// gives [] and one file gives an array of one; without it they give null and the plain path.
Reply chosen_reply(const std::vector<std::string>& paths, bool multiple) {
  if (multiple) {
    ojson all = ojson::array();
    for (const auto& p : paths) all.push_back(p);
    return Reply::success(all);
  }
  return paths.empty() ? Reply::success(nullptr) : Reply::success(paths.front());
}

// --- GTK's own dialog ---------------------------------------------------------------------

ScreenBox work_area_for(GtkWindow* parent, GtkWidget* dialog) {
  // Tries the monitor under the parent window, then the primary one, then the first. With no
  // monitor the box is empty, which dialog_room and place_dialog take as an unknown work area.
  GdkDisplay* display = gtk_widget_get_display(dialog);
  GdkWindow* parent_window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  GdkMonitor* monitor = parent_window ? gdk_display_get_monitor_at_window(display, parent_window)
                                      : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// Any response but accept, closing the window included, leaves `paths` empty and so gives the
// reply for "nothing chosen".
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // GTK hands over both the list and its strings; the paths are copied, then each string and
    // finally the list is freed.
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // The dialog holds `pending` as its signal data, so it goes before `finish` frees that.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->finish(chosen_reply(paths, pending->request.multiple));
}

// The fallback whenever the portal cannot serve: no session bus, too low a version or a refused
// request. From here the dialog's response handler is what ends `pending`.
void show_dialog(Pending* pending) {
  const ChooserRequest& r = pending->request;
  // GTK's own words for the buttons, in the player's language as before.
  const char* accept =
      g_dgettext("gtk30", r.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      r.title.c_str(), pending->parent, r.action, g_dgettext("gtk30", "_Cancel"),
      GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple);
  if (!r.folder.empty()) gtk_file_chooser_set_current_folder(chooser, r.folder.c_str());
  if (!r.name.empty()) gtk_file_chooser_set_current_name(chooser, r.name.c_str());

  // GTK sizes its chooser from the font and the last size used, whatever the screen: a small
  // or scaled monitor would lose the header or the buttons off its edge.
  const ScreenBox work = work_area_for(pending->parent, dialog);
  const Area room = dialog_room(work);
  // A width of 0 means the work area is unknown; a maximum taken from it would be meaningless, so
  // GTK's own size stands.
  if (room.width > 0) {
    GdkGeometry hints{};
    hints.max_width = room.width;
    hints.max_height = room.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &hints, GDK_HINT_MAX_SIZE);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_widget_show(dialog);

  Area size;
  gtk_window_get_size(GTK_WINDOW(dialog), &size.width, &size.height);
  // Without a parent the work area takes its place: a dialog 800 wide on an area 1920 wide at x =
  // 0 is centred at x = 560.
  ScreenBox parent{work.x, work.y, work.width, work.height};
  if (pending->parent) {
    gtk_window_get_position(pending->parent, &parent.x, &parent.y);
    gtk_window_get_size(pending->parent, &parent.width, &parent.height);
  }
  const ScreenBox box = place_dialog(size, parent, work);
  gtk_window_move(GTK_WINDOW(dialog), box.x, box.y);
}

// --- the portal ---------------------------------------------------------------------------

std::string parent_handle(GtkWindow* parent) {
#ifdef GDK_WINDOWING_X11
  // A window that is not realized yet has no GdkWindow, and the request then goes out with an
  // empty parent.
  GdkWindow* window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (window && GDK_IS_X11_WINDOW(window)) {
    char text[32];
    g_snprintf(text, sizeof text, "x11:%lx", gdk_x11_window_get_xid(window));
    return text;
  }
#endif
  // Elsewhere the portal's dialog just opens without a parent.
  (void)parent;
  return {};
}

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Only response 0 carries a choice. Other codes leave `paths` empty, so the page gets the same
  // reply as from a cancelled GTK dialog.
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  std::vector<std::string> paths;
  const gchar** uris = nullptr;
  // "^a&s" allocates only the array; its strings still belong to `results`, which is therefore
  // released after the loop.
  if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris)) {
    for (const gchar** u = uris; *u; ++u) {
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      if (path) paths.emplace_back(path);
      g_free(path);
    }
    g_free(uris);
  }
  g_variant_unref(results);
  pending->finish(chosen_reply(paths, pending->request.multiple));
}

// Keeps a single subscription: the old one is dropped before a new path is listened to, so the
// destructor has just one to end.
void listen_for_response(Pending* pending, const std::string& handle) {
  if (pending->response_subscription)
    g_dbus_connection_signal_unsubscribe(pending->bus, pending->response_subscription);
  pending->handle = handle;
  pending->response_subscription = g_dbus_connection_signal_subscribe(
      pending->bus, kPortalName, kRequestInterface, "Response", handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_portal_response, pending, nullptr);
}

void on_portal_opened(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) {
    // The portal refused: the player still gets a chooser.
    g_dbus_connection_signal_unsubscribe(pending->bus, pending->response_subscription);
    // Cleared so that the destructor does not end the same subscription twice, as `pending` lives
    // on behind the GTK dialog.
    pending->response_subscription = 0;
    return show_dialog(pending);
  }
  const gchar* handle = nullptr;
  // "&o" only borrows the text from `reply`, so the reply is released after the handle has been
  // compared and, if it differs, copied.
  g_variant_get(reply, "(&o)", &handle);
  // Older portals name the request themselves.
  if (pending->handle != handle) listen_for_response(pending, handle);
  g_variant_unref(reply);
}

// Works out the request's path in advance: the first request of connection ":1.42" gets
// ".../request/1_42/murvek1". The counter keeps choosers open at the same time on different paths.
void open_in_portal(Pending* pending) {
  static std::atomic<unsigned> counter{0};
  const std::string token = "murvek" + std::to_string(++counter);
  std::string sender = g_dbus_connection_get_unique_name(pending->bus) + 1;  // without ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  // Listening before asking, so that a quick answer is not missed.
  listen_for_response(pending, std::string(kPortalPath) + "/request/" + sender + "/" + token);

  const ChooserRequest& r = pending->request;
  const bool save = r.action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  // Sent as bytes, since a file name on Linux need not be valid UTF-8.
  if (!r.folder.empty())
    g_variant_builder_add(&options, "{sv}", "current_folder",
                          g_variant_new_bytestring(r.folder.c_str()));
  if (save) {
    if (!r.name.empty())
      g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(r.name.c_str()));
  } else {
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(r.multiple));
    g_variant_builder_add(&options, "{sv}", "directory",
                          g_variant_new_boolean(r.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER));
  }
  const std::string parent = parent_handle(pending->parent);
  // The reply is just the request's path; the player's choice comes later through
  // on_portal_response. The timeout thus limits how long the portal takes to accept, not how long
  // the player may choose.
  g_dbus_connection_call(
      pending->bus, kPortalName, kPortalPath, kChooserInterface, save ? "SaveFile" : "OpenFile",
      g_variant_new("(ssa{sv})", parent.c_str(), r.title.c_str(), &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, on_portal_opened, pending);
}

void on_portal_version(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  // Stays 0 when the portal is absent, too slow or answers with another type, which is below
  // either minimum and leads to GTK's dialog.
  guint32 version = 0;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  // With version 2, choosing a folder opens GTK's dialog while opening or saving a file still goes
  // through the portal.
  const guint32 needed =
      pending->request.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? kFolderChooserVersion : 1;
  if (version < needed) return show_dialog(pending);
  open_in_portal(pending);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->bus = g_bus_get_finish(result, nullptr);
  if (!pending->bus) return show_dialog(pending);
  // Asking the portal for its chooser's version starts it where the session can.
  g_dbus_connection_call(pending->bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kChooserInterface, "version"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr,
                         on_portal_version, pending);
}

}  // namespace

// Returns before any chooser is shown; `done` is called later from the main loop. The one Pending
// is handed from callback to callback: session bus, portal version, opened request, response, with
// show_dialog as the way out of the first three. A new step has to pass it on or call `finish`,
// otherwise the page's call is never answered and the object is never freed.
void open_file_chooser(GtkWindow* parent, ChooserRequest request, std::function<void(Reply)> done) {
  auto* pending = new Pending(parent, std::move(request), std::move(done));
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, pending);
}

}  // namespace murvek::host
