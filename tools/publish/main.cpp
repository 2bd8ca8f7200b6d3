// murvek-publish: turns a game build and a launcher AppImage into the four files the download
// server holds, and checks such a folder the way the launcher will meet it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "publish/appimage.hpp"
#include "publish/check.hpp"
#include "publish/pack_game.hpp"

namespace {

using namespace murvek::publish;

constexpr const char* kUsage =
    "usage:\n"
    "  murvek-publish game --from GAME_BUILD --version VERSION --out RELEASE\n"
    "                      [--method deflate|zstd] [--level N]\n"
    "      packs the game build (its content at the archive's root) into\n"
    "      RELEASE/MurvekLite_linux.zip with a version.txt inside, then writes\n"
    "      RELEASE/version.txt\n"
    "  murvek-publish launcher --appimage FILE --out RELEASE\n"
    "      copies the launcher AppImage to RELEASE/MurvekLauncher_linux.AppImage, writes its\n"
    "      .zsync for AppImage update tools (zsyncmake) and RELEASE/launcher-version.txt from\n"
    "      the version built into it\n"
    "  murvek-publish check RELEASE\n"
    "      says what a player would meet with the release folder\n"
    "Each command ends with the check; the exit status is 0 only when nothing was found.\n";

constexpr int kUsageError = 2;
constexpr int kFailed = 1;

int usage(const std::string& problem) {
  std::fprintf(stderr, "murvek-publish: %s\n%s", problem.c_str(), kUsage);
  return kUsageError;
}

// "--name value" pairs; false (with `problem`) for anything else.
bool parse_options(int argc, char** argv, const std::vector<std::string>& known,
                   std::map<std::string, std::string>& values, std::string& problem) {
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      problem = "unknown option " + name;
      return false;
    }
    if (i + 1 >= argc) {
      problem = name + " needs a value";
      return false;
    }
    values[name] = argv[i + 1];
  }
  return true;
}

int report(const std::string& folder, const std::vector<std::string>& findings) {
  if (findings.empty()) {
    std::printf("%s: no problems found\n", folder.c_str());
    return 0;
  }
  for (const std::string& finding : findings) std::printf("problem: %s\n", finding.c_str());
  std::printf("%s: %zu problem%s found\n", folder.c_str(), findings.size(),
              findings.size() == 1 ? "" : "s");
  return kFailed;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "murvek-publish: %s\n", message.c_str());
  return kFailed;
}

int run_game(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem;
  if (!parse_options(argc, argv, {"--from", "--version", "--out", "--method", "--level"}, v,
                     problem)) {
    return usage(problem);
  }
  for (const char* required : {"--from", "--version", "--out"}) {
    if (!v.count(required)) return usage(std::string(required) + " is missing");
  }
  PackOptions options{v["--from"], v["--version"], v["--out"]};
  if (v.count("--method")) {
    if (v["--method"] == "zstd") {
      options.method = Method::zstd;
    } else if (v["--method"] == "deflate") {
      options.method = Method::deflate;
    } else {
      return usage("--method is deflate or zstd");
    }
  }
  if (v.count("--level")) {
    char* end = nullptr;
    long level = std::strtol(v["--level"].c_str(), &end, 10);
    int most = options.method == Method::zstd ? 22 : 9;
    if (*end != '\0' || level < 1 || level > most) {
      return usage("--level is a number from 1 to " + std::to_string(most));
    }
    options.level = static_cast<int>(level);
  }
  if (murvek::Status packed = pack_game(options); !packed) return fail_with(packed.error());
  std::printf("wrote %s/MurvekLite_linux.zip and version.txt (%s)\n", v["--out"].c_str(),
              options.version.c_str());
  return report(v["--out"], check_release(options.out, Scope::game));
}

int run_launcher(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem;
  if (!parse_options(argc, argv, {"--appimage", "--out"}, v, problem)) return usage(problem);
  for (const char* required : {"--appimage", "--out"}) {
    if (!v.count(required)) return usage(std::string(required) + " is missing");
  }
  if (murvek::Status copied = publish_launcher(v["--appimage"], v["--out"]); !copied) {
    return fail_with(copied.error());
  }
  std::printf("wrote %s/MurvekLauncher_linux.AppImage, its .zsync and launcher-version.txt\n",
              v["--out"].c_str());
  return report(v["--out"], check_release(v["--out"], Scope::launcher));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  std::string command = argv[1];
  if (command == "game") return run_game(argc, argv);
  if (command == "launcher") return run_launcher(argc, argv);
  if (command == "check") {
    if (argc != 3) return usage("check takes the release folder and nothing else");
    return report(argv[2], check_release(argv[2]));
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command " + command);
}
