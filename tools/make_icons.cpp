// Draws the launcher's icon art (a teal, violet and orange swirl on a dark ground) at any size.
//   make_icons --window-icon OUT.cpp   raw RGBA pixels as C++ source (built in): the 32x32
//                                      window icon and the list of every size a desktop shows
//   make_icons --hicolor DIR           DIR/hicolor/<size>/apps/<id>.png and the scalable SVG
//   make_icons --packaging DIR         the five packaging icon files
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Pixels = std::vector<std::uint8_t>;  // RGBA, rows top to bottom

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb sample(double x, double y) {
  const Rgb ground{11, 16, 32};
  const Rgb arms[3] = {{32, 196, 178}, {138, 80, 255}, {255, 140, 48}};
  double dx = x - 0.5, dy = y - 0.5;
  double r = std::sqrt(dx * dx + dy * dy) * 2.0;  // 0 centre, 1 edge midpoints
  if (r > 0.98) return ground;
  double theta = std::atan2(dy, dx) + 4.2 * r;  // the twist that makes it a swirl
  double arm = std::fmod(theta / (2 * M_PI) * 3.0 + 30.0, 3.0);
  int i = static_cast<int>(arm);
  double f = arm - i;
  Rgb colour = mix(arms[i], arms[(i + 1) % 3], f * f * (3 - 2 * f));
  double band = 0.5 + 0.5 * std::cos(f * 2 * M_PI);  // bright core of each arm
  double fade = std::clamp(1.0 - std::pow(r, 1.6), 0.0, 1.0);
  double glow = std::clamp(band * fade * 1.25, 0.0, 1.0);
  Rgb c = mix(ground, colour, glow);
  double core = std::clamp(1.0 - r * 5.0, 0.0, 1.0);
  return mix(c, {240, 236, 255}, core * 0.8);
}

Pixels draw(int size) {
  Pixels px(static_cast<size_t>(size) * size * 4);
  const int ss = 4;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      Rgb acc{0, 0, 0};
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          Rgb s = sample((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size);
          acc = {acc.r + s.r, acc.g + s.g, acc.b + s.b};
        }
      std::uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(acc.r / (ss * ss)));
      p[1] = static_cast<std::uint8_t>(std::lround(acc.g / (ss * ss)));
      p[2] = static_cast<std::uint8_t>(std::lround(acc.b / (ss * ss)));
      p[3] = 255;
    }
  return px;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (i * 8)) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string png(const Pixels& px, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&px[static_cast<size_t>(y) * size * 4]),
               static_cast<size_t>(size) * 4);
  }
  uLongf zsize = compressBound(raw.size());
  std::string z(zsize, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 9);
  z.resize(zsize);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, size);
  put32(ihdr, size);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

void le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}

// ICO with PNG-compressed images.
std::string ico(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(png(draw(s), s));
  std::string out;
  le16(out, 0);
  le16(out, 1);
  le16(out, static_cast<std::uint16_t>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out += static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out += '\0';
    out += '\0';
    le16(out, 1);
    le16(out, 32);
    le32(out, static_cast<std::uint32_t>(images[i].size()));
    le32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (auto& im : images) out += im;
  return out;
}

// ICNS with PNG payloads: ic07 128, ic08 256, ic09 512.
std::string icns() {
  std::string body;
  for (auto [type, size] : {std::pair{"ic07", 128}, {"ic08", 256}, {"ic09", 512}}) {
    std::string p = png(draw(size), size);
    body += std::string(type, 4);
    put32(body, static_cast<std::uint32_t>(p.size() + 8));
    body += p;
  }
  std::string out = "icns";
  put32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

bool write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

// The sizes of the hicolor theme a desktop asks for, and of the window's icon list.
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr const char* kIconName = "example.korrin-games.murvek-launcher";

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The same swirl as vectors: each arm a band along the spiral the pixels follow (its bright core
// spans a sixth of a turn), fading outwards, over the dark ground, with the pale centre on top.
std::string svg() {
  const char* arms[3] = {"#20c4b2", "#8a50ff", "#ff8c30"};
  const double c = 128, twist = 4.2, half = M_PI / 6;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" "
      "viewBox=\"0 0 256 256\">\n<defs>\n"
      "<filter id=\"soft\" x=\"-10%\" y=\"-10%\" width=\"120%\" height=\"120%\">"
      "<feGaussianBlur stdDeviation=\"4\"/></filter>\n";
  for (int i = 0; i < 3; ++i)
    out += "<radialGradient id=\"arm" + std::to_string(i) +
           "\" gradientUnits=\"userSpaceOnUse\" cx=\"128\" cy=\"128\" r=\"125\">"
           "<stop offset=\"0\" stop-color=\"" +
           arms[i] + "\"/><stop offset=\"0.6\" stop-color=\"" + arms[i] +
           "\" stop-opacity=\"0.6\"/><stop offset=\"1\" stop-color=\"" + arms[i] +
           "\" stop-opacity=\"0\"/></radialGradient>\n";
  out +=
      "<radialGradient id=\"core\" gradientUnits=\"userSpaceOnUse\" cx=\"128\" cy=\"128\" "
      "r=\"26\"><stop offset=\"0\" stop-color=\"#f0ecff\" stop-opacity=\"0.8\"/>"
      "<stop offset=\"1\" stop-color=\"#f0ecff\" stop-opacity=\"0\"/></radialGradient>\n"
      "</defs>\n<rect width=\"256\" height=\"256\" fill=\"#0b1020\"/>\n<g filter=\"url(#soft)\">\n";
  for (int i = 0; i < 3; ++i) {
    const double base = 2 * M_PI * i / 3;
    std::string d;
    auto point = [&](double r, double a) {
      d += (d.empty() ? "M" : " L") + num(c + r * c * std::cos(a)) + "," +
           num(c + r * c * std::sin(a));
    };
    const int steps = 40;
    for (int k = 0; k <= steps; ++k) {
      double r = 0.98 * k / steps;
      point(r, base - twist * r + half);
    }
    for (int k = steps; k >= 0; --k) {
      double r = 0.98 * k / steps;
      point(r, base - twist * r - half);
    }
    out += "<path fill=\"url(#arm" + std::to_string(i) + ")\" d=\"" + d + " Z\"/>\n";
  }
  out += "</g>\n<circle cx=\"128\" cy=\"128\" r=\"26\" fill=\"url(#core)\"/>\n</svg>\n";
  return out;
}

bool write_hicolor(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (int s : kSizes) {
    std::string folder = dir + "/hicolor/" + std::to_string(s) + "x" + std::to_string(s) + "/apps";
    fs::create_directories(folder, ec);
    if (!write(folder + "/" + kIconName + ".png", png(draw(s), s))) return false;
  }
  std::string folder = dir + "/hicolor/scalable/apps";
  fs::create_directories(folder, ec);
  return write(folder + "/" + kIconName + ".svg", svg());
}

std::string window_icons_source() {
  std::string src =
      "// Generated by make_icons; do not edit.\n#include \"host/window_icons.hpp\"\n\n"
      "namespace murvek::host {\n\nnamespace {\n";
  auto array = [&](const std::string& name, const Pixels& px) {
    src += "const unsigned char " + name + "[" + std::to_string(px.size()) + "] = {";
    for (size_t i = 0; i < px.size(); ++i) {
      if (i % 16 == 0) src += "\n ";
      src += " " + std::to_string(px[i]) + ",";
    }
    src += "\n};\n";
  };
  for (int s : kSizes) array("kIcon" + std::to_string(s), draw(s));
  src += "}  // namespace\n\nconst WindowIcon kWindowIcons[] = {";
  for (int s : kSizes) src += "{" + std::to_string(s) + ", kIcon" + std::to_string(s) + "}, ";
  src += "};\nconst std::size_t kWindowIconCount = " + std::to_string(std::size(kSizes)) +
         ";\n\n}  // namespace murvek::host\n";
  return src;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "--window-icon") return write(argv[2], window_icons_source()) ? 0 : 1;
  if (mode == "--hicolor") return write_hicolor(argv[2]) ? 0 : 1;
  if (mode == "--packaging") {
    std::string dir = argv[2];
    bool ok = write(dir + "/32x32.png", png(draw(32), 32)) &&
              write(dir + "/128x128.png", png(draw(128), 128)) &&
              write(dir + "/128x128@2x.png", png(draw(256), 256)) &&
              write(dir + "/icon.ico", ico({16, 24, 32, 48, 64, 256})) &&
              write(dir + "/icon.icns", icns());
    return ok ? 0 : 1;
  }
  std::cerr << "usage: make_icons --window-icon OUT.cpp | --hicolor DIR | --packaging DIR\n";
  return 2;
}
