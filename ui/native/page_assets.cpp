// SPDX-License-Identifier: MIT
#include "shell/page_assets.h"

#include <algorithm>
#include <cstddef>

namespace shell::detail {
// Written by embed_page_files from the page build, sorted by path.
extern const PageFile embedded_page_files[];
extern const std::size_t embedded_page_file_count;
}  // namespace shell::detail

namespace shell {

const PageFile* find_page_file(std::string_view path) {
  const auto files = page_files();
  const auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [](const PageFile& file, std::string_view wanted) { return file.path < wanted; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::span<const PageFile> page_files() {
  return {detail::embedded_page_files, detail::embedded_page_file_count};
}

}  // namespace shell
