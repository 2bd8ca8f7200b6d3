// The demo game the local download server hands out: a small window saying that it runs, or a
// line on the terminal when there is no display.
#include <dirent.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The version.txt the launcher unpacked next to the game, so a repacked archive shows its own.
std::string own_version() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  std::ifstream in(dir / "version.txt");
  std::string v;
  if (!ec && std::getline(in, v) && !v.empty()) return v;
  return MURVEK_DEMO_VERSION;
}

// Tests name a file here to learn that the game was started, by whom and from where.
void note_start(const std::string& version) {
  const char* marker = std::getenv("MURVEK_DEMO_MARKER");
  if (!marker || !*marker) return;
  char cwd[PATH_MAX] = "?";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '?', cwd[1] = '\0';
  // The descriptors it was given, before it opens any itself.
  std::vector<int> open_fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir))
        open_fds.push_back(std::atoi(e->d_name));
    closedir(dir);
  }
  std::sort(open_fds.begin(), open_fds.end());
  std::string fds;
  for (int fd : open_fds) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  if (std::FILE* f = std::fopen(marker, "a")) {
    std::fprintf(f, "started pid=%d version=%s cwd=%s fds=%s\n", static_cast<int>(getpid()),
                 version.c_str(), cwd, fds.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version = own_version();
  note_start(version);
  if (!gtk_init_check(&argc, &argv)) {
    std::printf(
        "Murvek Lite (Demo) %s läuft. Kein Bildschirm gefunden, daher ohne Fenster; "
        "das Demo-Spiel ist damit beendet.\n",
        version.c_str());
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Murvek Lite (Demo)");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* label = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped(
      "<span size='x-large' weight='bold'>Murvek Lite (Demo)</span>\n\n"
      "Das Demo-Spiel läuft (Version %s).\nSchließe dieses Fenster, um es zu beenden.",
      version.c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
