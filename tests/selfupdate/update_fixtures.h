// SPDX-License-Identifier: MIT
// Test material for the self-updater: tar.gz archives built in memory, minisign keys and signatures made with
// the minisign tool, and launcher bundles on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace fixtures {

struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink, fifo };
  std::string path;
  std::string content;  // files only
  Kind kind = Kind::file;
  std::string link;  // symlink or hardlink target
  int mode = 0644;
};

TarEntry file(std::string path, std::string content, int mode = 0644);
TarEntry directory(std::string path);
TarEntry symlink(std::string path, std::string target);
TarEntry hardlink(std::string path, std::string target);  // target: the archive path of an earlier entry
TarEntry fifo(std::string path);

// A gzip-compressed tar archive of the entries, in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The text of a bundle marker naming `version`, as the build writes it.
std::string marker_text(const std::string& version);

// The entries of a launcher bundle archive under the top-level directory `top`: the marker naming
// `version`, an executable script, a VERSION file holding `version`, and a nested file.
std::vector<TarEntry> bundle_entries(const std::string& version,
                                     const std::string& top = "Brisvane Launcher");

// The name of the bundle's executable.
inline constexpr std::string_view executable_name = "brisvane-launcher";

// Writes an installed launcher bundle at `dir` with the same files as bundle_entries plus `old-only.txt`.
void make_bundle(const std::filesystem::path& dir, const std::string& version);

// A minisign key pair made with the minisign tool.
struct Key {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_base64;  // base64 of the public-key file, as the launcher's settings hold it
};
Key make_key(const std::filesystem::path& dir, const std::string& name);

enum class SignatureKind { prehashed, legacy };

// Base64 of the minisign signature file of `data`, made with the minisign tool.
std::string sign(const Key& key, std::string_view data, SignatureKind kind,
                 const std::filesystem::path& work_dir,
                 const std::string& trusted_comment = "timestamp:1760000000\tfile:update.tar.gz");

std::string base64(std::string_view data);
std::string unbase64(std::string_view text);
using testsupport::read_file;
using testsupport::write_file;
// The text quoted for a POSIX shell.
std::string quote(const std::string& text);
// Runs a shell command; throws when it fails.
void run(const std::string& command);
// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// A small disk: a tmpfs of `bytes` mounted on a fresh directory for the life of the value and unmounted
// with it. Mounting needs root; when it is not possible, mounted() is false and why() says so.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return m_mounted; }
  const std::string& why() const { return m_why; }
  const std::filesystem::path& path() const { return m_dir; }
  // Bytes free for files on the disk.
  std::uint64_t free_bytes() const;
  // Takes up space with a filler file until only `left` bytes (rounded to whole blocks) are free.
  void fill_leaving(std::uint64_t left) const;

 private:
  std::filesystem::path m_dir;
  bool m_mounted = false;
  std::string m_why;
};

}  // namespace fixtures
