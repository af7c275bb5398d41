// SPDX-License-Identifier: MIT
#include "install/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/http.h"
#include "install/content_check.h"
#include "install/download.h"
#include "install/extract.h"
#include "install/manifest.h"
#include "install/names.h"
#include "install/progress.h"
#include "install/state.h"
#include "store/config.h"
#include "store/paths.h"

namespace install {

namespace {

// Holds the process-wide "install running" flag for the length of one run.
class RunGuard {
 public:
  explicit RunGuard(std::atomic<bool>& flag) : m_flag(flag), m_owned(!flag.exchange(true)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (m_owned) m_flag.store(false);
  }
  bool owned() const { return m_owned; }

 private:
  std::atomic<bool>& m_flag;
  bool m_owned;
};

// Writes one installed-version key. The file is read again under the configuration lock, so accounts
// changed by other commands during a long run are kept; only this key changes.
core::Result<void> record(core::Context& ctx, std::optional<std::string> store::Config::*key,
                          const std::string& value) {
  return store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
    config.*key = value;
    return {};
  });
}

// Empties the game directory; entries that cannot be read or deleted are passed over.
core::Result<void> clear_directory(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return core::fail(core::system_error_text(error.value()));
  std::vector<std::filesystem::path> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    // remove_all deletes a symbolic link itself, never what it points to.
    std::error_code ignored;
    std::filesystem::remove_all(entry, ignored);
  }
  return {};
}

// Deletes top-level files of the content directory that look like patch files ("_P." in the name) and are
// not part of the release. Everything here is best effort.
void remove_stale_patches(const std::filesystem::path& content, const std::vector<ContentFile>& files) {
  std::set<std::string> wanted;
  for (const auto& file : files) wanted.insert(file.name);
  std::error_code error;
  std::filesystem::directory_iterator it(content, error);
  if (error) return;
  std::vector<std::filesystem::path> stale;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = lossy_utf8(it->path().filename().native());
    if (name.find("_P.") != std::string::npos && !wanted.contains(name)) stale.push_back(it->path());
  }
  // Deleted as files only: a directory with such a name stays.
  for (const auto& path : stale) ::unlink(path.c_str());
}

// Flushes everything written to the file system that holds `path` (data and directory entries) to the disk.
core::Result<void> flush_file_system(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::system_error_text(errno));
  const int error = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return core::fail(core::system_error_text(error));
  return {};
}

// Flushes directory entries to the disk, so that files renamed into them are found there after a power cut.
core::Result<void> flush_directories(const std::set<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::system_error_text(errno));
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0) return core::fail(core::system_error_text(error));
  }
  return {};
}

core::Result<void> install_shell(core::Context& ctx, core::http::Client& client, const Manifest& manifest,
                                 const std::string& shell_version) {
  auto cache = store::cache_dir(ctx);
  if (!cache) return core::fail(cache.error());
  const std::filesystem::path archive = *cache / "download.zip";

  // The archive is unpacked and deleted; after a crash the next run downloads it again, so it need not be
  // flushed to the disk.
  if (auto downloaded = download_verified(client, ctx, manifest.download_url, manifest.sha256, archive,
                                          "download", manifest.size_bytes, Durability::temporary);
      !downloaded)
    return downloaded;
  emit_progress(ctx, "install", 0, 0);

  auto game = store::game_dir(ctx);
  if (!game) return core::fail(game.error());
  if (auto cleared = clear_directory(*game); !cleared) return cleared;
  // On failure the archive stays in the cache directory; the next run downloads it again all the same.
  if (auto extracted = extract_archive(archive, *game); !extracted) return extracted;
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);

  // The unpacked files reach the disk before the version naming them is recorded; one flush of the file
  // system does it for all of them at once.
  if (auto flushed = flush_file_system(*game); !flushed) return flushed;
  return record(ctx, &store::Config::installed_shell_version, shell_version);
}

core::Result<void> update_content(core::Context& ctx, core::http::Client& client, const Manifest& manifest) {
  auto content = store::content_dir(ctx);
  if (!content) return core::fail(content.error());
  std::vector<std::optional<std::filesystem::path>> paths;
  for (const auto& file : manifest.content) {
    if (is_safe_content_name(file.name))
      paths.emplace_back(*content / file.name);
    else
      paths.emplace_back();
  }
  ContentCheck check(paths, manifest.content);
  std::set<std::filesystem::path> placed_in;
  for (std::size_t i = 0; i < manifest.content.size(); ++i) {
    const ContentFile& file = manifest.content[i];
    if (!paths[i])
      return core::fail("The content file name \"" + file.name +
                        "\" is not allowed: it must stay inside the " + "content directory.");
    if (check.is_current(i)) continue;
    check.forget_ahead_of(i);
    emit_progress(ctx, "content", 0, file.size_bytes);
    if (auto downloaded =
            download_verified(client, ctx, file.url, file.sha256, *paths[i], "content", file.size_bytes);
        !downloaded)
      return downloaded;
    placed_in.insert(paths[i]->parent_path());
  }
  // Each file was flushed before its rename; the renames themselves must be on the disk before the version
  // that names these files is recorded.
  if (auto flushed = flush_directories(placed_in); !flushed) return flushed;
  remove_stale_patches(*content, manifest.content);
  return {};
}

}  // namespace

core::Result<std::string> install_update(core::Context& ctx) {
  RunGuard guard(ctx.install_running);
  if (!guard.owned()) return core::fail(std::string(already_running));

  const store::Config config = store::read_config(ctx);
  if (!config.active_email) return core::fail(std::string(sign_in_first));

  auto manifest = fetch_manifest(ctx);
  if (!manifest) return core::fail(manifest.error());

  core::http::Options options;
  options.extra_ca_file = ctx.settings.extra_ca_file;
  auto client = core::http::Client::create(options);
  if (!client) return core::fail(client.error());

  // Versions are compared as bytes: "1.2" and "1.2.0" are different shells.
  const std::string shell_version = manifest->shell_version.value_or(manifest->version);
  const bool shell_current = game_installed(ctx) && config.installed_shell_version == shell_version;
  if (!shell_current) {
    if (auto installed = install_shell(ctx, *client, *manifest, shell_version); !installed)
      return core::fail(installed.error());
  }

  if (!manifest->content.empty()) {
    if (auto updated = update_content(ctx, *client, *manifest); !updated) return core::fail(updated.error());
  }

  if (auto recorded = record(ctx, &store::Config::installed_version, manifest->version); !recorded)
    return core::fail(recorded.error());
  emit_progress(ctx, "done", 0, 0);
  return manifest->version;
}

}  // namespace install
