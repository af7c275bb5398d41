// SPDX-License-Identifier: MIT
// The log a player can send to support: one file of short lines (what each command did and how long it took,
// each failure's text, facts about the start), kept to a few megabytes. It never holds a password, a token,
// a key or a whole e-mail address: callers write only names and outcomes, and every line passes through
// redact_for_log on its way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The most bytes of text one entry keeps; a longer one is cut on a character boundary and ends in "…".
inline constexpr std::size_t log_line_limit = 4096;

// `text` as one line the log may hold, whoever wrote it: valid UTF-8 (bytes that are not become U+FFFD);
// every http and https URL without its query, fragment or user part ("https://cdn.example.com/game.zip?…");
// every e-mail address shortened to its first character and its domain ("p…@example.com"), quoted and
// non-ASCII ones too; control characters, Unicode line separators and bidirectional controls written as
// escapes ("\x1b", "\t", "\u0085"), line breaks as spaces, so one entry stays one line; at most
// log_line_limit bytes, cut on a character boundary.
[[nodiscard]] std::string redact_for_log(std::string_view text);

class SupportLog {
 public:
  // The file is "launcher.log"; when it passes this size it becomes "launcher.log.1" (replacing the one
  // before) and a new file begins, so the two together stay under twice this size.
  static constexpr std::uint64_t rotate_at = std::uint64_t{1} << 20;

  SupportLog() = default;
  SupportLog(const SupportLog&) = delete;
  SupportLog& operator=(const SupportLog&) = delete;

  // Starts writing into `dir` (made when missing). Until then, and when the folder cannot be made, lines go
  // nowhere: the log must never stop the launcher.
  void open(const std::filesystem::path& dir);

  // Appends one line, stamped with the UTC time. Safe from any thread.
  void write(std::string_view line);

  // The log file, once open.
  [[nodiscard]] std::optional<std::filesystem::path> file() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::filesystem::path> m_file;
};

}  // namespace core
