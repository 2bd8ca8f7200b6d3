/*
 * Gives a new window its size and icons. The size goes from the monitor's work area through
 * fit_to_work_area into GTK's default size and a minimum-size hint; the icons are pixbufs laid
 * over the kWindowIcons pixel data.
 */
#include "host/window_geometry.hpp"

#include "host/window_fit.hpp"
#include "host/window_icons.hpp"

namespace murvek::host {

namespace {

// The monitor a new window opens on: the primary one, else the first.
Area work_area_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  // A zero Area makes fit_to_work_area keep the record's sizes.
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

}  // namespace

void apply_window_size(GtkWindow* window, const WindowRecord& record) {
  const WindowSizes sizes = fit_to_work_area(record, work_area_of(window));
  gtk_window_set_default_size(window, sizes.width, sizes.height);
  GdkGeometry hints{};
  hints.min_width = sizes.min_width;
  hints.min_height = sizes.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void apply_window_icons(GtkWindow* window) {
  GList* list = nullptr;
  for (std::size_t i = 0; i < kWindowIconCount; ++i) {
    const WindowIcon& icon = kWindowIcons[i];
    // The pixbuf points at icon.rgba without copying, so those bytes must outlive it.
    list = g_list_append(
        list, gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                       icon.size * 4, nullptr, nullptr));
  }
  gtk_window_set_icon_list(window, list);
  // GTK holds its own references by now; this drops just the local ones.
  g_list_free_full(list, g_object_unref);
}

}  // namespace murvek::host
