#include "host/permissions.hpp"

#include <array>
#include <string>

namespace murvek::host {

namespace {

struct Rule {
  std::string_view operation;
  bool granted;
};

// Every built-in operation the host knows, granted or refused.
constexpr std::array kRules = {
    // events
    Rule{"event.subscribe", true},
    Rule{"event.unsubscribe", true},
    Rule{"event.emit", true},
    Rule{"event.emit_to", true},
    // application information
    Rule{"app.name", true},
    Rule{"app.version", true},
    Rule{"app.identifier", true},
    Rule{"app.packaging_type", true},
    Rule{"app.shell_version", true},
    Rule{"app.show", false},
    Rule{"app.hide", false},
    Rule{"app.set_theme", false},
    Rule{"app.set_dock_visibility", false},
    Rule{"app.default_window_icon", false},
    Rule{"app.list_data_stores", false},
    Rule{"app.remove_data_store", false},
    // windows: queries and the maximize toggle only
    Rule{"window.title", true},
    Rule{"window.inner_size", true},
    Rule{"window.outer_size", true},
    Rule{"window.inner_position", true},
    Rule{"window.outer_position", true},
    Rule{"window.scale_factor", true},
    Rule{"window.is_maximized", true},
    Rule{"window.is_minimized", true},
    Rule{"window.is_fullscreen", true},
    Rule{"window.is_focused", true},
    Rule{"window.is_visible", true},
    Rule{"window.is_resizable", true},
    Rule{"window.is_decorated", true},
    Rule{"window.theme", true},
    Rule{"window.monitors", true},
    Rule{"window.cursor_position", true},
    Rule{"window.toggle_maximize", true},
    Rule{"window.create", false},
    Rule{"window.close", false},
    Rule{"window.destroy", false},
    Rule{"window.show", false},
    Rule{"window.hide", false},
    Rule{"window.set_size", false},
    Rule{"window.set_min_size", false},
    Rule{"window.set_max_size", false},
    Rule{"window.set_position", false},
    Rule{"window.center", false},
    Rule{"window.minimize", false},
    Rule{"window.maximize", false},
    Rule{"window.unmaximize", false},
    Rule{"window.set_fullscreen", false},
    Rule{"window.set_title", false},
    Rule{"window.set_resizable", false},
    Rule{"window.set_decorations", false},
    Rule{"window.set_always_on_top", false},
    Rule{"window.start_dragging", false},
    Rule{"window.request_user_attention", false},
    // web views
    Rule{"webview.list", true},
    Rule{"webview.position", true},
    Rule{"webview.size", true},
    Rule{"webview.toggle_devtools", true},
    Rule{"webview.create", false},
    Rule{"webview.close", false},
    Rule{"webview.show", false},
    Rule{"webview.hide", false},
    Rule{"webview.set_size", false},
    Rule{"webview.set_position", false},
    Rule{"webview.set_zoom", false},
    Rule{"webview.set_focus", false},
    Rule{"webview.reparent", false},
    Rule{"webview.print", false},
    Rule{"webview.set_background_color", false},
    Rule{"webview.set_auto_resize", false},
    Rule{"webview.clear_browsing_data", false},
    // native dialogs
    Rule{"dialog.open", true},
    Rule{"dialog.save", true},
    Rule{"dialog.message", true},
    Rule{"dialog.ask", true},
    Rule{"dialog.confirm", true},
    // opening with the desktop
    Rule{"opener.open_url", true},
    Rule{"opener.reveal_item_in_dir", true},
    Rule{"opener.open_path", false},
    // shell: opening an address, and spawning against an empty allow list
    Rule{"shell.open", true},
    Rule{"shell.spawn", true},
    Rule{"shell.execute", true},
    Rule{"shell.kill", false},
    Rule{"shell.stdin_write", false},
};

// Namespaces granted whole.
constexpr std::array<std::string_view, 5> kOpenNamespaces = {"path.", "image.", "menu.", "tray.",
                                                             "resources."};

}  // namespace

Permission builtin_permission(std::string_view window_label, bool launcher_content,
                              std::string_view operation) {
  Permission known = Permission::Unknown;
  for (const Rule& r : kRules)
    if (r.operation == operation) known = r.granted ? Permission::Allowed : Permission::Refused;
  if (known == Permission::Unknown)
    for (auto ns : kOpenNamespaces)
      if (operation.starts_with(ns)) known = Permission::Allowed;
  if (known == Permission::Unknown) return known;
  if (window_label != "main" || !launcher_content) return Permission::Refused;
  return known;
}

bool url_may_be_opened(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view l = lower;
  return l.starts_with("mailto:") || l.starts_with("tel:") || l.starts_with("http://") ||
         l.starts_with("https://");
}

}  // namespace murvek::host
