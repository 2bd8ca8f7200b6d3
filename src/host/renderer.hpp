#pragma once

#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace murvek::host {

// Named apart from X11's None macro.
enum class GlRenderer { Gpu, Software, Missing };

// Whether a GL driver, as EGL names it, rasterises on the CPU.
bool is_software_gl_driver(std::string_view driver_name);

// What GL the web view would draw with on `display`: the EGL driver of that display (the one
// WebKit opens too), worked out once per process. No EGL at all counts as Missing.
GlRenderer gl_renderer(GdkDisplay* display);

// Accelerated compositing only on a real GPU: in a software GL driver it costs several cores
// while the page sits idle.
void apply_renderer_policy(WebKitSettings* settings, GdkDisplay* display);

}  // namespace murvek::host
