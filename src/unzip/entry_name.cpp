/*
 * Builds the name in one left-to-right pass, remembering where each kept component begins so that
 * `..` can cut it off.
 */
#include "unzip/entry_name.hpp"

#include <vector>

namespace murvek {

std::string normal_entry_name(std::string_view name) {
  std::string out;
  std::vector<std::size_t> marks;  // where each component taken so far begins in `out`
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (marks.empty()) return {};
      // A mark lies just past the joining slash, which must go too: in "a/b" mark 2 cuts to length
      // 1, leaving "a".
      out.resize(marks.back() == 0 ? 0 : marks.back() - 1);
      marks.pop_back();
    } else if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      marks.push_back(out.size());
      out += part;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace murvek
