// The host's own operations that the page may call besides the launcher's commands.
#include "host/bridge_builtins.hpp"

#include <filesystem>

#include "common/build_config.hpp"
#include "common/player_text.hpp"
#include "host/file_chooser.hpp"

namespace murvek::host {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A missing key, a value of another type and arguments that are no object all give the fallback.
// The tests must come before the lookup, because operator[] on a const json requires the key to
// exist.
std::string string_arg(const json& args, const char* key, const std::string& fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return fallback;
}

// Only a JSON boolean counts; the string "true" or the number 1 gives the fallback.
bool bool_arg(const json& args, const char* key, bool fallback) {
  if (args.is_object() && args.contains(key) && args[key].is_boolean())
    return args[key].get<bool>();
  return fallback;
}

// Shared by the opener and shell built-ins. The address is checked before the desktop sees it, and
// a refused one is named in the failure text.
Reply open_with_desktop(const std::string& op, const std::string& url) {
  if (!url_may_be_opened(url)) return Reply::failure(not_allowed_text(op) + ": " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // GLib's own message when there is one, else a general reason.
    std::string message =
        error ? error->message : std::string(reason_form(ReasonKind::unknown_error));
    g_clear_error(&error);
    return Reply::failure(failure_text(FailureKind::open_failed, message));
  }
  return Reply::success(nullptr);
}

// GTK wants an existing folder to start in: the nearest one that exists.
std::string existing_folder(const std::string& path) {
  // With an error code the check does not throw; a path that cannot be examined counts as no
  // folder and the search moves up.
  std::error_code ec;
  std::filesystem::path p = path;
  while (!p.empty() && !std::filesystem::is_directory(p, ec)) {
    // The root is its own parent, so without this the loop would not end. A relative path with no
    // existing part runs out to an empty string instead.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return p.string();
}

// Created by show_message() for one dialog and deleted by on_message_response(), which is the only
// place that answers the call.
struct MessageState {
  std::function<void(Reply)> done;
  bool answers;  // a question answers yes or no; a message answers nothing
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  // Every other response counts as no, including the one GTK sends when the dialog is closed from
  // its title bar.
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  state->done(state->answers ? Reply::success(yes) : Reply::success(nullptr));
  // The first response frees the state, so the dialog is destroyed straight after it and cannot
  // respond again.
  delete state;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Serves both the open and the save dialog. The reply is null when the configured chooser returns
// nothing, and otherwise comes from open_file_chooser().
void choose(BuiltinCall& call, bool save) {
  const json& args = call.args;
  std::string title = string_arg(
      args, "title",
      std::string(notice_text(save ? NoticeKind::dialog_save : NoticeKind::dialog_open)));
  std::string start = string_arg(args, "defaultPath");
  // The configured chooser replaces the open dialog only; saving goes on to the real one.
  if (!save && call.folder_chooser) {
    auto chosen = call.folder_chooser(args);
    return call.reply(chosen ? Reply::success(*chosen) : Reply::success(nullptr));
  }
  bool directory = bool_arg(args, "directory", false);
  ChooserRequest request;
  request.title = title;
  request.multiple = !save && bool_arg(args, "multiple", false);
  // Saving wins over "directory", which matters only when opening.
  request.action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                   : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  if (!start.empty()) {
    // To open a file, the search starts at the folder holding the default path. A folder choice or
    // a save starts at the path itself: saving to /a/b.txt, where that file does not exist yet,
    // climbs to /a.
    request.folder = existing_folder(
        directory || save ? start : std::filesystem::path(start).parent_path().string());
    // For /a/b.txt the dialog proposes the name b.txt.
    if (save) request.name = std::filesystem::path(start).filename().string();
  }
  // The reply moves into the chooser, so call.reply must not be used after this.
  open_file_chooser(call.window, std::move(request), std::move(call.reply));
}

// Shows the dialog and returns at once; the page's call stays open until the response handler
// answers it. The reply is moved into the state, so callers must not reply themselves.
void show_message(BuiltinCall& call, GtkMessageType type, GtkButtonsType buttons, bool answers) {
  std::string text = string_arg(call.args, "message");
  std::string title = string_arg(call.args, "title", PRODUCT_NAME);
  // The text goes through "%s" because GTK reads this argument as a printf format, and a percent
  // sign in the message would otherwise be taken for a directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(call.window, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* state = new MessageState{std::move(call.reply), answers};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  gtk_widget_show(dialog);
}

// Window and view handlers answer "not found" once their widget is gone.
template <Reply (*query)(GtkWindow*)>
void on_window(BuiltinCall& call) {
  call.reply(call.window ? query(call.window) : Reply::failure(not_found_text(call.name)));
}

// The query is a template argument, so each query yields a plain function that the table can hold
// as its handler.
template <Reply (*query)(WebKitWebView*)>
void on_view(BuiltinCall& call) {
  call.reply(call.view ? query(call.view) : Reply::failure(not_found_text(call.name)));
}

// A window that has not been realized has no GdkWindow yet. It reports no flags, so it counts as
// neither minimized nor fullscreen.
GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// events

void event_subscribe(BuiltinCall& call) { call.reply(call.bridge.subscribe(call.args)); }

void event_unsubscribe(BuiltinCall& call) { call.reply(call.bridge.unsubscribe(call.args)); }

// The event only joins the bridge's queue, while the reply is sent directly, so the caller has its
// answer before its own listeners see the event. It succeeds even when nobody listens.
void event_emit(BuiltinCall& call) {
  std::string event = string_arg(call.args, "event");
  if (event.empty())
    return call.reply(Reply::failure(failure_text(FailureKind::arguments_invalid, call.name)));
  // A non-empty event name proves that the arguments are an object, so the key can be looked up
  // here. A missing payload becomes null.
  json payload = call.args.contains("payload") ? call.args["payload"] : json(nullptr);
  call.bridge.emit(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
  call.reply(Reply::success(nullptr));
}

// One window: whatever the target, it is this one.
void event_emit_to(BuiltinCall& call) { event_emit(call); }

// application information

void app_name(BuiltinCall& call) { call.reply(Reply::success(PRODUCT_NAME)); }

void app_version(BuiltinCall& call) { call.reply(Reply::success(LAUNCHER_VERSION)); }

void app_identifier(BuiltinCall& call) { call.reply(Reply::success(APP_IDENTIFIER)); }

// The AppImage runtime sets APPIMAGE for the program it starts; without it the launcher reports a
// plain binary.
void app_packaging_type(BuiltinCall& call) {
  call.reply(Reply::success(getenv("APPIMAGE") ? "appimage" : "binary"));
}

// The version of the WebKit library loaded at run time, as major.minor.micro, and not that of the
// headers used for the build.
void app_shell_version(BuiltinCall& call) {
  call.reply(Reply::success(std::to_string(webkit_get_major_version()) + "." +
                            std::to_string(webkit_get_minor_version()) + "." +
                            std::to_string(webkit_get_micro_version())));
}

// windows

Reply window_title(GtkWindow* w) {
  // GTK returns null for a window without a title, and the page gets an empty string.
  return Reply::success(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
}

// GTK counts in logical pixels: at a scale factor of 2, a width of 800 covers 1600 device pixels.
Reply window_size(GtkWindow* w) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return Reply::success({{"width", width}, {"height", height}});
}

// GTK reports one size and one position for a window, frame or not.
Reply window_inner_size(GtkWindow* w) { return window_size(w); }
Reply window_outer_size(GtkWindow* w) { return window_size(w); }

Reply window_position(GtkWindow* w) {
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  return Reply::success({{"x", x}, {"y", y}});
}

Reply window_inner_position(GtkWindow* w) { return window_position(w); }
Reply window_outer_position(GtkWindow* w) { return window_position(w); }

Reply window_scale_factor(GtkWindow* w) {
  return Reply::success(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
}

Reply window_is_maximized(GtkWindow* w) {
  // gboolean is an int, so without the comparison the page would get the number 1 instead of true.
  // The queries below compare for the same reason.
  return Reply::success(gtk_window_is_maximized(w) != FALSE);
}

Reply window_is_minimized(GtkWindow* w) {
  return Reply::success((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
}

Reply window_is_fullscreen(GtkWindow* w) {
  return Reply::success((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
}

Reply window_is_focused(GtkWindow* w) { return Reply::success(gtk_window_is_active(w) != FALSE); }

Reply window_is_visible(GtkWindow* w) {
  return Reply::success(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE);
}

Reply window_is_resizable(GtkWindow* w) {
  return Reply::success(gtk_window_get_resizable(w) != FALSE);
}

Reply window_is_decorated(GtkWindow* w) {
  return Reply::success(gtk_window_get_decorated(w) != FALSE);
}

// GTK passes the wish to the window manager and does not wait, so window.is_maximized may still
// give the old state right after this reply.
Reply window_toggle_maximize(GtkWindow* w) {
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
  return Reply::success(nullptr);
}

// web views

void webview_list(BuiltinCall& call) {
  // The braces build an array holding one object, such as [{"label":"main"}].
  call.reply(Reply::success(ojson::array({{{"label", call.bridge.window_label()}}})));
}

// The place of the view inside its window, not on the screen as for window_position().
Reply webview_position(WebKitWebView* view) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  return Reply::success({{"x", a.x}, {"y", a.y}});
}

Reply webview_size(WebKitWebView* view) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  return Reply::success({{"width", a.width}, {"height", a.height}});
}

// Developer tools stay as the web view's defaults have them (off).
void webview_toggle_devtools(BuiltinCall& call) { call.reply(Reply::success(nullptr)); }

// native dialogs

void dialog_open(BuiltinCall& call) { choose(call, false); }

void dialog_save(BuiltinCall& call) { choose(call, true); }

// The reply is null whichever way the dialog is closed; it only tells the page that the player is
// done with it.
void dialog_message(BuiltinCall& call) {
  show_message(call, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, false);
}

void dialog_ask(BuiltinCall& call) {
  show_message(call, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, true);
}

// Differs from dialog_ask() in its buttons only: OK here and Yes there both answer true.
void dialog_confirm(BuiltinCall& call) {
  show_message(call, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, true);
}

// opening with the desktop

void opener_open_url(BuiltinCall& call) {
  call.reply(open_with_desktop(call.name, string_arg(call.args, "url")));
}

// Opens the folder that holds the item, without selecting the item in it: /a/b.txt opens /a.
void opener_reveal_item_in_dir(BuiltinCall& call) {
  std::string path = string_arg(call.args, "path");
  gchar* uri =
      g_filename_to_uri(std::filesystem::path(path).parent_path().c_str(), nullptr, nullptr);
  // g_filename_to_uri() gives null for a relative path, so such a path ends in the failure below
  // without a launch.
  bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  call.reply(ok ? Reply::success(nullptr)
                : Reply::failure(failure_text(FailureKind::open_failed, path)));
}

// shell: opening an address, and running programs against an empty allow list

void shell_open(BuiltinCall& call) {
  // Here the address comes under "path", where opener.open_url takes it under "url"; the check is
  // the same.
  call.reply(open_with_desktop(call.name, string_arg(call.args, "path")));
}

// Runs nothing, whatever the program. The table still marks it as allowed, so the page is told
// that the program was refused and not that the operation is barred.
void shell_spawn(BuiltinCall& call) {
  call.reply(
      Reply::failure(failure_text(FailureKind::program_refused, string_arg(call.args, "program"))));
}

void shell_execute(BuiltinCall& call) { shell_spawn(call); }

}  // namespace

// Refused operations are listed too, so that the bridge answers "not allowed" for them and "not
// found" only for unknown names. A row with a null handler must be marked Refused, because the
// bridge looks at the permission and not at the pointer.
std::span<const Builtin> builtins() {
  using P = Permission;
  constexpr BuiltinHandler refused = nullptr;
  // Static, so the span and the pointers find_builtin() hands out stay valid until the process
  // ends.
  static const Builtin table[] = {
      {"event.subscribe", P::Allowed, event_subscribe},
      {"event.unsubscribe", P::Allowed, event_unsubscribe},
      {"event.emit", P::Allowed, event_emit},
      {"event.emit_to", P::Allowed, event_emit_to},
      {"app.name", P::Allowed, app_name},
      {"app.version", P::Allowed, app_version},
      {"app.identifier", P::Allowed, app_identifier},
      {"app.packaging_type", P::Allowed, app_packaging_type},
      {"app.shell_version", P::Allowed, app_shell_version},
      {"app.show", P::Refused, refused},
      {"app.hide", P::Refused, refused},
      {"app.set_theme", P::Refused, refused},
      {"app.set_dock_visibility", P::Refused, refused},
      {"app.default_window_icon", P::Refused, refused},
      {"app.list_data_stores", P::Refused, refused},
      {"app.remove_data_store", P::Refused, refused},
      // windows: queries and the maximize toggle only
      {"window.title", P::Allowed, on_window<window_title>},
      {"window.inner_size", P::Allowed, on_window<window_inner_size>},
      {"window.outer_size", P::Allowed, on_window<window_outer_size>},
      {"window.inner_position", P::Allowed, on_window<window_inner_position>},
      {"window.outer_position", P::Allowed, on_window<window_outer_position>},
      {"window.scale_factor", P::Allowed, on_window<window_scale_factor>},
      {"window.is_maximized", P::Allowed, on_window<window_is_maximized>},
      {"window.is_minimized", P::Allowed, on_window<window_is_minimized>},
      {"window.is_fullscreen", P::Allowed, on_window<window_is_fullscreen>},
      {"window.is_focused", P::Allowed, on_window<window_is_focused>},
      {"window.is_visible", P::Allowed, on_window<window_is_visible>},
      {"window.is_resizable", P::Allowed, on_window<window_is_resizable>},
      {"window.is_decorated", P::Allowed, on_window<window_is_decorated>},
      {"window.toggle_maximize", P::Allowed, on_window<window_toggle_maximize>},
      {"window.create", P::Refused, refused},
      {"window.close", P::Refused, refused},
      {"window.destroy", P::Refused, refused},
      {"window.show", P::Refused, refused},
      {"window.hide", P::Refused, refused},
      {"window.set_size", P::Refused, refused},
      {"window.set_min_size", P::Refused, refused},
      {"window.set_max_size", P::Refused, refused},
      {"window.set_position", P::Refused, refused},
      {"window.center", P::Refused, refused},
      {"window.minimize", P::Refused, refused},
      {"window.maximize", P::Refused, refused},
      {"window.unmaximize", P::Refused, refused},
      {"window.set_fullscreen", P::Refused, refused},
      {"window.set_title", P::Refused, refused},
      {"window.set_resizable", P::Refused, refused},
      {"window.set_decorations", P::Refused, refused},
      {"window.set_always_on_top", P::Refused, refused},
      {"window.start_dragging", P::Refused, refused},
      {"window.request_user_attention", P::Refused, refused},
      {"webview.list", P::Allowed, webview_list},
      {"webview.position", P::Allowed, on_view<webview_position>},
      {"webview.size", P::Allowed, on_view<webview_size>},
      {"webview.toggle_devtools", P::Allowed, webview_toggle_devtools},
      {"webview.create", P::Refused, refused},
      {"webview.close", P::Refused, refused},
      {"webview.show", P::Refused, refused},
      {"webview.hide", P::Refused, refused},
      {"webview.set_size", P::Refused, refused},
      {"webview.set_position", P::Refused, refused},
      {"webview.set_zoom", P::Refused, refused},
      {"webview.set_focus", P::Refused, refused},
      {"webview.reparent", P::Refused, refused},
      {"webview.print", P::Refused, refused},
      {"webview.set_background_color", P::Refused, refused},
      {"webview.set_auto_resize", P::Refused, refused},
      {"webview.clear_browsing_data", P::Refused, refused},
      {"dialog.open", P::Allowed, dialog_open},
      {"dialog.save", P::Allowed, dialog_save},
      {"dialog.message", P::Allowed, dialog_message},
      {"dialog.ask", P::Allowed, dialog_ask},
      {"dialog.confirm", P::Allowed, dialog_confirm},
      {"opener.open_url", P::Allowed, opener_open_url},
      {"opener.reveal_item_in_dir", P::Allowed, opener_reveal_item_in_dir},
      {"opener.open_path", P::Refused, refused},
      {"shell.open", P::Allowed, shell_open},
      {"shell.spawn", P::Allowed, shell_spawn},
      {"shell.execute", P::Allowed, shell_execute},
      {"shell.kill", P::Refused, refused},
      {"shell.stdin_write", P::Refused, refused},
  };
  return table;
}

// Compares whole names, case included, and the first match wins, so a second row of the same name
// would never be reached. Null means there is no such operation.
const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& b : builtins())
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace murvek::host
