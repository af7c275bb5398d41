// SPDX-License-Identifier: MIT
// The one unpacker of downloaded archives, for the game and for the launcher's own updates. An archive is
// read as a whole before anything is written, and refused as a whole when any entry would land outside the
// destination (an absolute name, a ".." component, a write through a symbolic link, a hard link out, a
// symbolic link whose target leads out), is not
// a file, directory or link, or does not declare its size. While unpacking, no file may bring more bytes than
// it declares, every failed or short write fails the unpack (a full disk is never success), and whatever a
// failed unpack created is taken out again. Entry names are read as UTF-8 whatever the process locale.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"

namespace core {

enum class ArchiveFormat {
  zip,
  zip_streamed,  // a zip read front to back by its local headers: for parts of one cut from a whole archive
  tar_gz,        // a gzip-compressed tar archive
};

// Which bits of each entry's mode reach the disk. Set-user-ID and set-group-ID bits never do.
enum class KeptModes {
  execute_bits,  // what the umask allows: files keep whether they are executable
  permissions,   // every permission bit the archive gives
};

// The permission bits a file or folder from outside (an archive, or a record made from one) takes on the
// disk, by the one rule every unpack, record and repair follows: never a set-user-ID, set-group-ID or sticky
// bit; with execute_bits also nothing the process's umask takes away.
[[nodiscard]] std::uint32_t kept_mode(std::uint32_t mode, KeptModes modes);

// True when a symbolic link at `name` (relative to the top of its tree, "/" between components) pointing to
// `target` stays inside that tree: a relative target that never climbs above the top. The unpack refuses any
// other link, and a record of a tree never brings one back.
[[nodiscard]] bool link_stays_inside(std::string_view name, std::string_view target);

struct UnpackRules {
  ArchiveFormat format = ArchiveFormat::zip;
  unsigned strip_components = 0;  // leading name components dropped; entries left with no name are skipped
  KeptModes modes = KeptModes::execute_bits;
  // File data the unpack may write in all, below what the entries declare.
  std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
};

// An archive in a file or in memory (the memory must outlive every call that reads it).
struct ArchiveSource {
  static ArchiveSource file(std::filesystem::path path) { return {std::move(path), {}, false}; }
  static ArchiveSource memory(std::string_view bytes) { return {{}, bytes, true}; }

  std::filesystem::path path;
  std::string_view bytes;
  bool in_memory = false;
};

// What an archive declares about itself, read from its entry headers.
struct ArchiveSurvey {
  std::uint64_t file_bytes = 0;  // the declared sizes of its files, added up
  std::uint64_t entries = 0;     // files, directories and links that would be unpacked
  std::uint64_t disk_bytes = 0;  // the files rounded up to whole blocks, plus a block per directory
};

// Reads every entry header without writing anything, refusing what unpack_archive would refuse, and adds up
// what the archive declares for a disk of `block_size`-byte blocks. `destination` need not exist yet.
[[nodiscard]] Result<ArchiveSurvey> survey_archive(const ArchiveSource& archive,
                                                   const std::filesystem::path& destination,
                                                   const UnpackRules& rules, std::uint64_t block_size = 1);

// Unpacks the archive into `destination` (an existing directory) and answers what it wrote, for the caller
// to flush. Failures are texts for the log and the developer ("the entry "x" points outside the destination",
// libarchive's words for a write error with the system's); callers that show a player a fixed text map them.
// A raised `stop` (null: never) ends the unpack before the next entry or data block, as a failure
// (unpack_stopped) that takes out what it created like any other.
[[nodiscard]] Result<WrittenPaths> unpack_archive(const ArchiveSource& archive,
                                                  const std::filesystem::path& destination,
                                                  const UnpackRules& rules,
                                                  const std::atomic<bool>* stop = nullptr);

// The failure text of an unpack ended by its stop flag.
inline constexpr std::string_view unpack_stopped = "the unpack was stopped";

// A file or symbolic link of an archive as unpack_archive would write it.
struct ArchiveFile {
  std::string name;  // relative to the destination, with "/" between components
  bool is_link = false;
  std::string link_target;  // links only
  std::uint64_t size = 0;   // files only: declared bytes
  std::uint32_t mode = 0;   // files only: the permission bits the unpack gives it (kept_mode)
};

// Reads the archive's files and symbolic links without writing anything, checked and named as unpack_archive
// would unpack them: `begin` is told of each, then `data` receives a file's bytes block by block. Hard links
// and directories are left out. Fails as unpack_archive would, also when a file brings more or fewer bytes
// than it declares.
[[nodiscard]] Result<void> read_archive_files(const ArchiveSource& archive, const UnpackRules& rules,
                                              const std::function<void(const ArchiveFile&)>& begin,
                                              const std::function<void(std::string_view)>& data);

}  // namespace core
