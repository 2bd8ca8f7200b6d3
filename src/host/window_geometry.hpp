#pragma once

#include <gtk/gtk.h>

#include "host/host_config.hpp"

namespace murvek::host {

// Initial and minimum size from the record, fitted to the work area of the monitor the window
// opens on (a HiDPI scale can leave fewer logical pixels than the record asks for).
void apply_window_size(GtkWindow* window, const WindowRecord& record);

// The icon in every built-in size, so task switchers and panels need not scale one up.
void apply_window_icons(GtkWindow* window);

}  // namespace murvek::host
