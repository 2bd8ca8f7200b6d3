#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/bridge.hpp"
#include "host/command_table.hpp"
#include "host/permissions.hpp"

namespace murvek::host {

// What a built-in's handler gets: its call and the window it came from. The handler answers
// through `reply`, at once or later (a dialog), exactly once; everything else here lives only
// while the handler runs.
struct BuiltinCall {
  const std::string& name;  // the row's name, for the texts
  const nlohmann::json& args;
  GtkWindow* window;    // nullptr once the window is gone
  WebKitWebView* view;  // likewise
  Bridge& bridge;       // the page's event listeners
  const FolderChooser& folder_chooser;
  std::function<void(Reply)> reply;
};

using BuiltinHandler = void (*)(BuiltinCall& call);

// The host's own operations, one row each. Refused rows have no handler: they exist so that the
// page gets "not allowed" rather than "not found".
struct Builtin {
  std::string_view name;
  Permission permission;
  BuiltinHandler handler;
};

std::span<const Builtin> builtins();

// Exact lookup; nullptr when the host has no such operation.
const Builtin* find_builtin(std::string_view name);

}  // namespace murvek::host
