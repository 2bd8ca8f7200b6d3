#pragma once

#include <chrono>
#include <functional>

namespace murvek::host {

// The one way back to the GTK main thread: runs `fn` there from the main loop, at `priority`
// (a GLib priority), and not before `delay` has passed. Safe to call from any thread.
void post_to_main(std::function<void()> fn, int priority = 0,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace murvek::host
