// SPDX-License-Identifier: MIT
#include "update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fixtures {

namespace fs = std::filesystem;

namespace {

// Builds what the self-update tests feed to the updater: tar.gz archives in memory, minisign keys
// and signatures, launcher bundles on disk and a small mounted disk. The entry makers fill
// TarEntry values, bundle_entries combines them into a bundle, and make_tar_gz serializes them
// while this callback collects the compressed bytes in a string. Key and signature helpers pass
// quoted paths to the minisign tool through run, then return the files it wrote as base64. A
// failing tool throws, whereas the SmallDisk constructor records its reason so that a test can go
// on without the disk.
la_ssize_t append_output(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Quoting "$@" keeps an argument with spaces on one line, and without arguments printf still
// writes a single newline. The shell creates the record file before printf fills it, so a reader
// has to wait for the content and not just for the file.
const std::string launcher_script =
    "#!/bin/sh\n"
    "# Records the arguments it was started with.\n"
    "printf '%s\\n' \"$@\" > \"$BRISVANE_TEST_RESTART_RECORD\"\n";

}  // namespace

// Inside single quotes a POSIX shell treats each character literally except the quote itself, so
// that one is written by closing the quotes, adding an escaped quote and reopening them: it's
// becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TarEntry file(std::string path, std::string content, int mode) {
  return {std::move(path), std::move(content), TarEntry::Kind::file, "", mode};
}
TarEntry directory(std::string path) {
  return {std::move(path), "", TarEntry::Kind::directory, "", 0755};
}
TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), "", TarEntry::Kind::symlink, std::move(target), 0777};
}
TarEntry hardlink(std::string path, std::string target) {
  return {std::move(path), "", TarEntry::Kind::hardlink, std::move(target), 0644};
}
TarEntry fifo(std::string path) {
  return {std::move(path), "", TarEntry::Kind::fifo, "", 0644};
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  // Declared after out, so it is destroyed first: when an exception leaves this function, freeing
  // the writer may still flush bytes through append_output into out.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  // Without this the compressed stream is padded with zeros to a 10 KiB block, and cutting bytes off the end
  // would only cut padding.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open(writer.get(), &out, nullptr, append_output, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.path.c_str());
    archive_entry_set_perm(entry.get(), item.mode);
    archive_entry_set_mtime(entry.get(), 1760000000, 0);
    switch (item.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header carries the size, so it has to be set before archive_write_header;
        // libarchive accepts no more data for an entry than its header announced.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case TarEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.link.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // libarchive has no file type for hard links: a regular entry becomes one through its
        // hardlink target, and its content stays empty.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.link.c_str());
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(writer.get()));
    if (!item.content.empty()) archive_write_data(writer.get(), item.content.data(), item.content.size());
  }
  // Writes the end of the archive and the gzip trailer into out. This cannot be left to the
  // writer's destructor, because the return value is set up before the locals are destroyed.
  archive_write_close(writer.get());
  return out;
}

std::string marker_text(const std::string& version) {
  return "# This directory is a Brisvane Launcher bundle.\nversion=" + version + "\n";
}

std::vector<TarEntry> bundle_entries(const std::string& version, const std::string& top) {
  return {
      directory(top + "/"),
      file(top + "/.brisvane-launcher-bundle", marker_text(version)),
      file(top + "/" + std::string(executable_name), launcher_script, 0755),
      file(top + "/VERSION", version + "\n"),
      directory(top + "/share/"),
      file(top + "/share/page.txt", "page of " + version + "\n"),
  };
}

// Creating "share" also creates dir and its missing parents. The script is given mode 0755
// explicitly, the mode it has in bundle_entries, since writing text to a file does not make it
// executable.
void make_bundle(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "share");
  write_file(dir / ".brisvane-launcher-bundle", marker_text(version));
  write_file(dir / executable_name, launcher_script);
  fs::permissions(dir / executable_name, fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  write_file(dir / "VERSION", version + "\n");
  write_file(dir / "share" / "page.txt", "page of " + version + "\n");
  // No archive from bundle_entries holds this file, so its absence after an update shows that the
  // directory was replaced and not merged.
  write_file(dir / "old-only.txt", "only in " + version + "\n");
}

Key make_key(const fs::path& dir, const std::string& name) {
  Key key{dir / (name + ".pub"), dir / (name + ".key"), ""};
  // -W makes a key without a password, so neither this command nor a later signature waits for a
  // prompt; -f overwrites an existing pair of the same name.
  run("minisign -G -f -W -p " + quote(key.public_file) + " -s " + quote(key.secret_file));
  key.public_base64 = base64(read_file(key.public_file));
  return key;
}

std::string sign(const Key& key, std::string_view data, SignatureKind kind, const fs::path& work_dir,
                 const std::string& trusted_comment) {
  // The file names are fixed, so a later call with the same work_dir overwrites them; calls
  // sharing a directory must not run at the same time.
  const fs::path message = work_dir / "message.bin";
  const fs::path signature = work_dir / "message.bin.minisig";
  write_file(message, data);
  run("minisign -S " + std::string(kind == SignatureKind::legacy ? "-l " : "") + "-s " +
      quote(key.secret_file) + " -m " + quote(message) + " -x " + quote(signature) + " -t " +
      quote(trusted_comment));
  return base64(read_file(signature));
}

std::string base64(std::string_view data) {
  // EVP_EncodeBlock writes a terminating NUL that its result does not count, hence the extra byte:
  // 4 input bytes need 4 * 2 + 1 = 9 bytes of room, and the resize then leaves 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("bad base64 in a fixture");
  out.resize(static_cast<size_t>(length));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each '=':
  // "QQ==" decodes to 3 bytes, of which 1 remains.
  while (text.ends_with('=')) {
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator yields dot files too, so hidden work directories show up in the list; its order
  // is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

SmallDisk::SmallDisk(std::uint64_t bytes) {
  if (geteuid() != 0) {
    m_why = "mounting a small tmpfs needs root";
    return;
  }
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string. m_dir is set only after
  // it succeeds, which keeps the destructor from removing a directory that was never made.
  std::string pattern = (fs::temp_directory_path() / "small-disk-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    m_why = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  m_dir = pattern;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    m_why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    return;
  }
  m_mounted = true;
}

SmallDisk::~SmallDisk() {
  // A busy disk refuses a plain unmount, so it is then detached lazily. The unmount comes before
  // rmdir because a mount point cannot be removed.
  if (m_mounted && umount(m_dir.c_str()) != 0) umount2(m_dir.c_str(), MNT_DETACH);
  if (!m_dir.empty()) rmdir(m_dir.c_str());
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs info {};
  if (statvfs(m_dir.c_str(), &info) != 0) throw std::runtime_error("statvfs failed");
  // statvfs counts f_bavail in units of f_frsize, not f_bsize; the cast makes the product 64 bits
  // wide.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void SmallDisk::fill_leaving(std::uint64_t left) const {
  const std::uint64_t available = free_bytes();
  if (available <= left) return;
  const fs::path filler = m_dir / ".filler";
  // O_EXCL makes a second fill of the same disk throw, unless the first call returned early
  // because no more than `left` bytes were free.
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler file");
  // Reserves real blocks, where merely extending the file would leave a hole that takes no space.
  // With 1048576 bytes free and left = 4096 it reserves 1044480. The error is the return value and
  // not errno, so closing first loses nothing.
  const int error = posix_fallocate(fd, 0, static_cast<off_t>(available - left));
  close(fd);
  if (error != 0) throw std::runtime_error(std::string("posix_fallocate: ") + std::strerror(error));
}

}  // namespace fixtures
