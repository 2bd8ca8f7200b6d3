// A launcher stand-in for self-update tests: a real program that writes its label and its
// argument count to the file named by MURVEK_STAND_IN_MARKER. Tests give each copy its label by
// appending "MURVEK-STAND-IN:<label>\n" to this program's file.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char**) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const std::string tag = "MURVEK-STAND-IN:";
  std::string label = "?";
  const std::size_t at = bytes.rfind(tag);
  if (at != std::string::npos) {
    const std::size_t begin = at + tag.size();
    label = bytes.substr(begin, bytes.find('\n', begin) - begin);
  }
  if (const char* marker = std::getenv("MURVEK_STAND_IN_MARKER"))
    std::ofstream(marker) << label << ' ' << (argc - 1) << '\n';
  return 0;
}
