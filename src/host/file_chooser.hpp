#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "host/command_table.hpp"

namespace murvek::host {

struct ChooserRequest {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  std::string folder;  // shown first; must exist, empty for the chooser's own choice
  std::string name;    // the suggested file name when saving
};

// Opens the desktop's file chooser portal where the session offers one, else GTK's own dialog
// fitted into the work area of the parent's monitor. `done` gets the chosen path (an array of
// them with `multiple`), or null when the player cancels; exactly once, on the main thread.
void open_file_chooser(GtkWindow* parent, ChooserRequest request, std::function<void(Reply)> done);

}  // namespace murvek::host
