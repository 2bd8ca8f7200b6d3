#include "host/main_thread.hpp"

#include <glib.h>

namespace murvek::host {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn, int priority, std::chrono::milliseconds delay) {
  // Always queued, never run inline, even when called on the main thread itself.
  GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count()))
                                      : g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace murvek::host
