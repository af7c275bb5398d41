// SPDX-License-Identifier: MIT
#include <archive.h>
#include <archive_entry.h>
#include <limits.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/created_paths.h"
#include "install/extract.h"

namespace install {

namespace {

struct ReaderDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriterDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

constexpr std::size_t read_block = 1 << 16;

core::Result<Reader> open_zip(const std::filesystem::path& path) {
  Reader reader(archive_read_new());
  if (!reader) return core::fail("extract failed: " + core::system_error_text(ENOMEM));
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), read_block) != ARCHIVE_OK)
    return core::fail(std::string(unpack_error));
  return reader;
}

// An entry name that stays inside the destination: relative, no ".." component, not empty.
bool is_contained(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Where an entry goes: the destination joined with its name, when the name is acceptable.
std::optional<std::string> target_of(const std::string& root, const char* name) {
  if (name == nullptr || !is_contained(name)) return std::nullopt;
  std::string target = root + "/" + name;
  // Paths this long make the disk writer change the process's working directory, which other threads rely on.
  if (target.size() >= PATH_MAX - 1) return std::nullopt;
  return target;
}

// The components of an entry name with empty and "." components dropped: "./a//b/" is "a/b".
std::string normalized(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

// True when a proper prefix of `name` is one of the archive's own symbolic links.
bool passes_through_link(const std::string& name, const std::set<std::string>& links) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (links.contains(name.substr(0, slash))) return true;
  }
  return false;
}

// Reads every entry header without writing anything, so a hostile archive is refused as a whole: names that
// leave the destination, entries that would be written through a link the archive itself creates, and
// entries that are not files, directories or links.
core::Result<void> check_names(const std::filesystem::path& archive_path, const std::string& root) {
  auto reader = open_zip(archive_path);
  if (!reader) return core::fail(reader.error());
  std::set<std::string> links;
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
    const char* name = archive_entry_pathname(entry);
    if (!target_of(root, name)) return core::fail(std::string(unpack_error));
    // Only what a game bundle is made of: device nodes, fifos and sockets have no business in it.
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return core::fail(std::string(unpack_error));
    const std::string clean = normalized(name);
    if (passes_through_link(clean, links)) return core::fail(std::string(unpack_error));
    if (archive_entry_filetype(entry) == AE_IFLNK) links.insert(clean);
    if (const char* link = archive_entry_hardlink(entry); link != nullptr && !target_of(root, link))
      return core::fail(std::string(unpack_error));
    if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
  }
}

core::Result<void> copy_data(archive* reader, archive* writer) {
  for (;;) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
    if (archive_write_data_block(writer, buffer, size, offset) < ARCHIVE_WARN)
      return core::fail(std::string(unpack_error));
  }
}

}  // namespace

core::Result<void> extract_archive(const std::filesystem::path& archive_path,
                                   const std::filesystem::path& destination) {
  // The disk writer works on full paths. A resolved destination holds no symbolic link of its own, so the
  // writer's refusal to pass through links applies only to what the archive itself brings.
  std::error_code error;
  const std::filesystem::path root_path = std::filesystem::canonical(destination, error);
  if (error) return core::fail(std::string(unpack_error));
  const std::string root = root_path.string();

  if (auto checked = check_names(archive_path, root); !checked) return checked;

  auto reader = open_zip(archive_path);
  if (!reader) return core::fail(reader.error());
  // Declared before the writer, so the writer is closed before a refused archive's files are taken out.
  core::CreatedPaths created(root_path);
  Writer writer(archive_write_disk_new());
  if (!writer) return core::fail("extract failed: " + core::system_error_text(ENOMEM));
  // No ARCHIVE_EXTRACT_PERM or _OWNER: modes are masked by the umask and lose set-id bits, owners are ours.
  // Absolute names are refused above, before the destination is prefixed to each name.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
    const auto target = target_of(root, archive_entry_pathname(entry));
    if (!target) return core::fail(std::string(unpack_error));
    archive_entry_set_pathname(entry, target->c_str());
    created.note(*target);
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const auto link_target = target_of(root, link);
      if (!link_target) return core::fail(std::string(unpack_error));
      archive_entry_set_hardlink(entry, link_target->c_str());
    }
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return core::fail(std::string(unpack_error));
    if (auto copied = copy_data(reader->get(), writer.get()); !copied) return copied;
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return core::fail(std::string(unpack_error));
  created.keep();
  return {};
}

}  // namespace install
