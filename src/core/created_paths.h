// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <vector>

namespace core {

// What an unpack has created below its destination, so that a refused archive can be taken out again: each
// path is noted before it is written, and unless the unpack is kept, everything noted is removed (newest
// first) when the value goes away. Files that existed before are never touched.
class CreatedPaths {
 public:
  explicit CreatedPaths(std::filesystem::path root) : m_root(std::move(root)) {}
  ~CreatedPaths();
  CreatedPaths(const CreatedPaths&) = delete;
  CreatedPaths& operator=(const CreatedPaths&) = delete;

  // Notes the outermost part of `target` (a path below the root) that does not exist yet, if any.
  void note(const std::filesystem::path& target);

  // The unpack succeeded: what it created stays.
  void keep() { m_created.clear(); }

 private:
  std::filesystem::path m_root;
  std::vector<std::filesystem::path> m_created;
};

}  // namespace core
