#pragma once

#include <string>

#include "host/page_origin.hpp"

namespace murvek::host {

// The one window the launcher opens.
struct WindowRecord {
  std::string label = "main";
  std::string title = "Murvek Launcher";
  std::string url = kPageAddress;
  int width = 1100;
  int height = 700;
  int min_width = 800;
  int min_height = 500;
  bool resizable = true;
  bool centered = true;
};

// Fixed description of the launcher, built once before the windowing system starts.
struct HostConfig {
  std::string product_name;
  WindowRecord window;
};

HostConfig build_host_config();

}  // namespace murvek::host
