// Accelerated compositing follows the GL driver: none in a software rasteriser.
#include "host/renderer.hpp"

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

TEST(Renderer, SoftwareDriversAreKnownByName) {
  for (const char* name : {"swrast", "kms_swrast", "llvmpipe", "softpipe"})
    EXPECT_TRUE(host::is_software_gl_driver(name)) << name;
  for (const char* name : {"iris", "i965", "radeonsi", "nouveau", "virtio_gpu", "zink", "d3d12", "",
                           "swrast2", "llvmpipe "})
    EXPECT_FALSE(host::is_software_gl_driver(name)) << name;
}

// Xvfb offers no GPU: Mesa draws in software there, so the window never composites in GL.
TEST_F(PageTest, OnSoftwareGlTheViewNeverComposites) {
  PageHarness& page = open();
  EXPECT_EQ(host::gl_renderer(gtk_widget_get_display(GTK_WIDGET(page.view()))),
            host::GlRenderer::Software);
  EXPECT_EQ(
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(page.view())),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace
}  // namespace murvek::test
