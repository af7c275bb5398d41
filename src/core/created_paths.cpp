// SPDX-License-Identifier: MIT
#include "core/created_paths.h"

#include <sys/stat.h>

#include <ranges>
#include <system_error>

namespace core {

CreatedPaths::~CreatedPaths() {
  for (const auto& path : m_created | std::views::reverse) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

void CreatedPaths::note(const std::filesystem::path& target) {
  const auto below = target.lexically_relative(m_root);
  if (below.empty() || *below.begin() == "..") return;
  std::filesystem::path path = m_root;
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    path /= part;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      m_created.push_back(path);
      return;
    }
    // Nothing is ever written through a file or a link, so what lies beyond one is not created here.
    if (!S_ISDIR(info.st_mode)) return;
  }
}

}  // namespace core
