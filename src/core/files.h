// SPDX-License-Identifier: MIT
// Small file-system helpers every module shares: an owned file descriptor, a complete write, a tree removal
// and the flush that makes written files survive a power cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core {

// An open file descriptor, closed when the value goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  // Closes what it holds (errors ignored) and takes `fd` instead.
  void reset(int fd = -1);
  // Closes now and answers the error number of close itself (0 when none), which on some file systems is a
  // write's error that only shows there.
  [[nodiscard]] int close_checked();

 private:
  int m_fd = -1;
};

// Writes all of `bytes`, going on after short writes and interruptions; the system's error text on failure.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// Deletes a file or a directory tree (links are removed, never followed). Best effort: what cannot be
// removed stays behind.
void remove_tree(const std::filesystem::path& path);

// What a step wrote and must make durable: whole files and the directories whose entries it changed.
struct WrittenPaths {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> directories;
};

// Flushes exactly these files and directories to the disk (data and metadata), so they are found whole after
// a power cut. Unlike flushing the whole file system, it never waits for other programs' writes.
// A raised `stop` ends it between files with flush_stopped; what was flushed stays so.
[[nodiscard]] Result<void> flush_paths(const WrittenPaths& paths, const std::atomic<bool>* stop = nullptr);
inline constexpr std::string_view flush_stopped = "the flush was stopped";

// Flushes the entries of one directory: a file renamed into it stays there after a power cut.
[[nodiscard]] Result<void> flush_directory(const std::filesystem::path& dir);

// What a path stands for: a symbolic link's final target (a directory the player linked to another disk),
// else the path itself, also when the link cannot be followed.
[[nodiscard]] std::filesystem::path through_link(const std::filesystem::path& path);

// Reads a whole file of at most `max_bytes`; the system's error text, or "file too large", on failure.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Replaces the file at `path` with `bytes`: written to a private temporary file beside it, flushed, then
// renamed over it and the rename flushed, so a crash leaves either the old or the new file, never part of
// one. The system's error text on failure; nothing is left beside the file then.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace core
