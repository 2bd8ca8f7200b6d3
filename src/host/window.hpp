#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "host/bridge.hpp"
#include "host/host_config.hpp"

namespace murvek::host {

struct HostWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Bridge> bridge;
};

// Creates the window with its web view and bridge and starts loading the page. GTK must be
// initialised. `on_destroy` runs when the window is gone.
HostWindow create_host_window(const WindowRecord& record, BridgeOptions options,
                              std::function<void()> on_destroy = {});

}  // namespace murvek::host
