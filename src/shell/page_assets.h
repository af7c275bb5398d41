// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string_view>

namespace shell {

// One file of the page, compiled into the program: its path from the site root ("/index.html",
// "/assets/..."), its media type and its bytes.
struct PageFile {
  std::string_view path;
  std::string_view media_type;
  std::string_view bytes;
};

// The page file at exactly `path`, or null; "/" is not mapped (the caller serves "/index.html" for it).
[[nodiscard]] const PageFile* find_page_file(std::string_view path);

// Every page file, in path order.
[[nodiscard]] std::span<const PageFile> page_files();

}  // namespace shell
