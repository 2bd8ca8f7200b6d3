#include "host/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/build_config.hpp"
#include "common/child_env.hpp"
#include "host/command_table.hpp"
#include "host/early_answers.hpp"
#include "host/host_config.hpp"
#include "host/window.hpp"
#include "install/settings.hpp"
#include "update/self_update.hpp"

namespace murvek::host {

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "murvek-launcher: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

void run() {
  // Before any thread starts and before GTK or WebKit look at the environment.
  apply_launcher_env_defaults();
  // Platform services (opener, shell, dialogs) and the dispatcher are the bridge's built-ins
  // and command table; they are assembled with the window below.
  CommandTable commands = launcher_commands(DOWNLOAD_BASE_URL, built_in_release_trust());
  HostConfig config = build_host_config();

  // WM_CLASS (both parts) and the Wayland app_id are the identifier, as the desktop file's
  // name and StartupWMClass: that is how a panel ties the window to its entry and icon.
  g_set_prgname(APP_IDENTIFIER);
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    die("running the application failed: cannot open the display (no usable DISPLAY or "
        "WAYLAND_DISPLAY)");
  // After GTK's own start-up, which sets the class from the program name, capitalised.
  gdk_set_program_class(APP_IDENTIFIER);
  // WebKit needs most of a second to start its web process; the version checks that the page
  // makes first run meanwhile. Only now: GTK's start changes the environment that they read.
  // Work of the launcher's own that reports to no page.
  const AppHandle quiet(APP_IDENTIFIER, [](const std::string&, std::string) {});
  start_early_answers(commands, quiet);

  BridgeOptions options;
  options.commands = std::move(commands);
  HostWindow window = create_host_window(config.window, std::move(options), [] {
    // Closing the window ends the process at once; running tasks are abandoned with it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  });
  if (!window.window || !window.view) die("running the application failed: no window");
  // What interrupted runs left behind goes, off the main thread and without holding up the page.
  // A thread that cannot start only means no sweep this time.
  try {
    std::thread([quiet] {
      sweep_settings_leftovers(quiet);
      if (auto launcher = own_launcher(); launcher.ok())
        sweep_launcher_leftovers(launcher.value().path);
    }).detach();
  } catch (const std::system_error&) {
  }
  gtk_main();
  _exit(0);
}

}  // namespace murvek::host
