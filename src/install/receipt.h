// SPDX-License-Identifier: MIT
// The receipt of the installed game: what the last unpack put into the game directory (every file's path,
// size, mode and SHA-256, and every link) and the content files of the installed release, with where each can
// be fetched again. Kept beside the game directory, so the installed check never sees it; verify and repair
// compare against it and never depend on what the publisher serves today.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "install/manifest.h"

namespace install {

// One entry of the unpacked shell, by its path inside the game directory ("Game.app/Contents/MacOS/game").
struct ShellEntry {
  enum class Kind { file, link };
  std::string path;
  Kind kind = Kind::file;
  std::uint64_t size = 0;   // files: bytes
  std::uint32_t mode = 0;   // files: permission bits as unpacked
  std::string sha256;       // files: lower-case hex
  std::string link_target;  // links: what the link points to
};

// Where the shell's archive came from, so the same shell can be fetched again.
struct ShellSource {
  std::string url;
  std::optional<std::string> sha256;
  std::uint64_t size_bytes = 0;
};

struct Receipt {
  std::string shell_version;
  ShellSource shell_source;
  std::vector<ShellEntry> shell;
  // The release whose content files are recorded (nothing until a run completed).
  std::optional<std::string> version;
  std::vector<ContentFile> content;
};

// The receipt as its file holds it (pretty-printed JSON), and read back strictly: a damaged receipt is an
// error, never a shorter list.
[[nodiscard]] std::string encode_receipt(const Receipt& receipt);
[[nodiscard]] core::Result<Receipt> parse_receipt(std::string_view text);

// Reads the receipt at `path`: nothing when there is none, an error text when it is there but damaged.
[[nodiscard]] core::Result<std::optional<Receipt>> read_receipt(const std::filesystem::path& path);
// Replaces the receipt at `path` durably (temporary file, flush, rename).
[[nodiscard]] core::Result<void> write_receipt(const std::filesystem::path& path, const Receipt& receipt);

// Deletes what a receipt's write cut short left in the game folder (its temporary files). Best effort.
void tidy_receipt_leftovers(const std::filesystem::path& folder);

// Bytes digested so far, for a caller that reports progress while files are read on several cores.
using BytesDone = std::function<void(std::uint64_t)>;

// Lists every file and link under `dir` (links not followed) with its size, mode and SHA-256, digesting on
// every core. Paths are relative and use "/". Fails when the tree cannot be read, a file changes its size
// while it is digested, or a raised `stop` ends it.
[[nodiscard]] core::Result<std::vector<ShellEntry>> survey_shell(const std::filesystem::path& dir,
                                                                 const BytesDone& done = {},
                                                                 const std::atomic<bool>* stop = nullptr);

// A file of the installed game that is not as recorded, by its name in verify's answer: "game/<path>" or
// "content/<name>".
struct BrokenFile {
  std::string name;
  std::optional<std::size_t> shell_index;    // into Receipt::shell
  std::optional<std::size_t> content_index;  // into Receipt::content
};

// Compares the game directory and the content directory with the receipt on every core: a shell file that is
// missing, of another type, size, digest or executable bit, a link that points elsewhere, a content file that
// is missing or of another size or digest. Files the receipt does not name are never looked at. `total` is
// told the bytes to read first; `done` then how many were read so far.
[[nodiscard]] std::vector<BrokenFile> find_broken(const Receipt& receipt,
                                                  const std::filesystem::path& game_dir,
                                                  const std::filesystem::path& content_dir,
                                                  const std::function<void(std::uint64_t)>& total = {},
                                                  const BytesDone& done = {});

// The bytes verify reads for a receipt: every recorded shell file and content file.
[[nodiscard]] std::uint64_t receipt_bytes(const Receipt& receipt);

}  // namespace install
