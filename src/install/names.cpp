// SPDX-License-Identifier: MIT
#include "install/names.h"

#include <algorithm>

namespace install {

bool is_safe_content_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    // Without a further slash, find gives npos and min ends the part at the name's end; start then
    // passes size() and the loop stops.
    const std::size_t end = std::min(name.find('/', start), name.size());
    last = name.substr(start, end - start);
    if (last == "..") return false;
    start = end + 1;
  }
  // Only a final "." is refused: "a/./b" normalizes to "a/b", but "a/." would become "a".
  return last != ".";
}

std::string normalized_relative_name(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    // ".." is kept, not resolved: "a/../b" comes out unchanged, while "/a" loses its leading
    // slash.
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace install
