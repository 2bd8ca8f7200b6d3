/*
 * Finds out whether the display's EGL driver draws on a GPU and, if not, turns hardware
 * acceleration off in the web view's settings. apply_renderer_policy asks gl_renderer, which keeps
 * the result of a single probe; the probe maps the GDK display to an EGL one, initialises it and
 * judges the driver by name. Software and Missing lead to the same policy.
 */
#include "host/renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace murvek::host {

namespace {

// Matches whole words of a space-separated list: "EGL_foo" is not found in "EGL_foo_bar", which
// strstr alone would accept. The name must not be empty, or the loop would not advance. A null
// list, as eglQueryString returns on failure, has no extensions.
bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)); p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

EGLDisplay egl_display_of(GdkDisplay* display) {
  EGLenum platform = 0;
  void* native = nullptr;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    platform = EGL_PLATFORM_X11_KHR;
    native = gdk_x11_display_get_xdisplay(display);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    platform = EGL_PLATFORM_WAYLAND_KHR;
    native = gdk_wayland_display_get_wl_display(display);
  }
#endif
  if (!native) return EGL_NO_DISPLAY;
  // Asking with EGL_NO_DISPLAY lists the client extensions, which are needed before any display
  // exists.
  if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_platform_base")) {
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) return get_platform_display(platform, native, nullptr);
  }
  // The older call is not told which platform the pointer belongs to, so it is used for X11 alone;
  // Wayland without the extension ends as Missing.
  return platform == EGL_PLATFORM_X11_KHR
             ? eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(native))
             : EGL_NO_DISPLAY;
}

GlRenderer probe(GdkDisplay* display) {
  if (!display) return GlRenderer::Missing;
  EGLDisplay egl = egl_display_of(display);
  if (egl == EGL_NO_DISPLAY) return GlRenderer::Missing;
  // WebKit initialises this same display for its own drawing right after, so this costs no
  // more than a few milliseconds earlier; it stays initialised for WebKit.
  if (!eglInitialize(egl, nullptr, nullptr)) return GlRenderer::Missing;
  // Mesa names the driver without a GL context; other vendors' EGL (NVIDIA's) drives a GPU.
  if (!has_extension(eglQueryString(egl, EGL_EXTENSIONS), "EGL_MESA_query_driver"))
    return GlRenderer::Gpu;
  using DriverName = const char* (*)(EGLDisplay);
  auto driver_name = reinterpret_cast<DriverName>(eglGetProcAddress("eglGetDisplayDriverName"));
  const char* name = driver_name ? driver_name(egl) : nullptr;
  // A driver that gives no name counts as a GPU, which leaves acceleration as it was.
  if (!name) return GlRenderer::Gpu;
  return is_software_gl_driver(name) ? GlRenderer::Software : GlRenderer::Gpu;
}

}  // namespace

bool is_software_gl_driver(std::string_view driver_name) {
  // Names are compared whole and in this letter case.
  for (std::string_view software : {"swrast", "kms_swrast", "llvmpipe", "softpipe", "swr"})
    if (driver_name == software) return true;
  return false;
}

GlRenderer gl_renderer(GdkDisplay* display) {
  // The first call decides for the whole process; the display passed by later calls is ignored.
  static const GlRenderer renderer = probe(display);
  return renderer;
}

void apply_renderer_policy(WebKitSettings* settings, GdkDisplay* display) {
  if (gl_renderer(display) != GlRenderer::Gpu)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace murvek::host
