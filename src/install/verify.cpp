// SPDX-License-Identifier: MIT
#include "install/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/sha256.h"
#include "core/unpack.h"
#include "install/download.h"
#include "install/extract.h"
#include "install/move.h"
#include "install/names.h"
#include "install/pipeline.h"
#include "install/progress.h"
#include "install/receipt.h"
#include "install/shell_patch.h"
#include "store/config.h"
#include "store/paths.h"

namespace install {

namespace {

// Broken files named in a repair's failure text; the rest are counted.
constexpr std::size_t named_in_text = 3;

std::string no_longer_served_text(const std::string& version) {
  return "The publisher no longer serves version " + version +
         " of the game, so it cannot be checked or repaired. Update the game instead.";
}

// The installed game: where it lives and what its receipt says it holds.
struct InstalledGame {
  std::filesystem::path game;
  std::filesystem::path content;
  Receipt receipt;
};

// The shell as the archive would unpack it, each file digested as it is read.
core::Result<std::vector<ShellEntry>> shell_in_archive(const std::filesystem::path& archive) {
  std::vector<ShellEntry> entries;
  std::optional<core::Sha256> digest;
  std::optional<std::string> failure;
  const auto finish_file = [&] {
    if (!digest) return;
    auto text = digest->finish();
    if (text)
      entries.back().sha256 = *text;
    else
      failure = "the archive's files could not be digested";
    digest.reset();
  };
  auto read = core::read_archive_files(
      core::ArchiveSource::file(archive), shell_archive_rules,
      [&](const core::ArchiveFile& file) {
        finish_file();
        ShellEntry entry;
        entry.path = file.name;
        if (file.is_link) {
          entry.kind = ShellEntry::Kind::link;
          entry.link_target = file.link_target;
        } else {
          entry.size = file.size;
          entry.mode = file.mode;
          digest.emplace();
        }
        entries.push_back(std::move(entry));
      },
      [&](std::string_view bytes) { digest->update(bytes); });
  if (!read) return core::fail(std::string(unpack_error));
  finish_file();
  if (failure) return core::fail(*failure);
  // The last of several entries with one name is the one an unpack leaves.
  std::ranges::stable_sort(entries, {}, &ShellEntry::path);
  std::vector<ShellEntry> unique;
  for (auto& entry : entries) {
    if (!unique.empty() && unique.back().path == entry.path)
      unique.back() = std::move(entry);
    else
      unique.push_back(std::move(entry));
  }
  return unique;
}

// The receipt of a shell installed before receipts were kept, made from the publisher's download of that
// very shell, while the manifest still names it.
core::Result<void> adopt_shell(core::Context& ctx, core::http::Client& client,
                               const std::optional<Manifest>& manifest, const std::string& shell_version,
                               Receipt& receipt) {
  if (!manifest || manifest->shell_version.value_or(manifest->version) != shell_version)
    return core::fail(no_longer_served_text(shell_version));
  auto cache = store::cache_dir(ctx);
  if (!cache) return core::fail(cache.error());
  const auto archive = *cache / installed_archive_name;
  TRY(download_verified(client, ctx, manifest->download_url, manifest->sha256, archive, "download",
                        manifest->size_bytes, std::nullopt, Durability::temporary, manifest->size_bytes));
  auto entries = shell_in_archive(archive);
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  if (!entries) return core::fail(entries.error());
  receipt.shell_version = shell_version;
  receipt.shell_source = {manifest->download_url, manifest->sha256, manifest->size_bytes};
  receipt.shell = std::move(*entries);
  return {};
}

// Finds the installed game and its receipt. What the receipt lacks (a game installed before receipts were
// kept, a receipt that is damaged, a release whose content was never recorded) is taken from the manifest
// while it still names the installed versions, and the receipt is written for the next time.
core::Result<InstalledGame> installed_game(core::Context& ctx, core::http::Client& client) {
  const store::Config config = store::read_config(ctx);
  if (!config.installed_shell_version) return core::fail(std::string(not_installed_error));
  auto places = store::game_places(ctx);
  if (!places) return core::fail(places.error());
  InstalledGame installed{places->game, places->content, {}};

  const auto path = store::receipt_path_in(places->folder);
  auto stored = read_receipt(path);
  if (!stored) ctx.log.write("verify: " + stored.error() + "; it is made again");
  if (stored && *stored) installed.receipt = std::move(**stored);
  Receipt& receipt = installed.receipt;
  const bool shell_known = stored && *stored && receipt.shell_version == *config.installed_shell_version;
  const bool content_known = shell_known && receipt.version == config.installed_version;
  if (shell_known && content_known) return installed;

  // Asked once, and only when needed; a manifest that cannot be fetched just names nothing.
  std::optional<Manifest> manifest;
  if (auto fetched = fetch_manifest(ctx)) manifest = std::move(*fetched);
  if (!shell_known) {
    receipt = Receipt{};
    TRY(adopt_shell(ctx, client, manifest, *config.installed_shell_version, receipt));
  }
  if (receipt.version != config.installed_version) {
    if (!config.installed_version) {
      receipt.version.reset();
      receipt.content.clear();
    } else if (manifest && manifest->version == *config.installed_version) {
      receipt.version = manifest->version;
      receipt.content = manifest->content;
    } else {
      return core::fail(no_longer_served_text(*config.installed_version));
    }
  }
  TRY(write_receipt(path, receipt));
  return installed;
}

std::vector<BrokenFile> check(const InstalledGame& installed, CheckProgress& progress) {
  auto broken = find_broken(
      installed.receipt, installed.game, installed.content,
      [&](std::uint64_t total) { progress.start(total); }, [&](std::uint64_t bytes) { progress.add(bytes); });
  progress.finish();
  return broken;
}

std::vector<std::string> names_of(const std::vector<BrokenFile>& broken) {
  std::vector<std::string> names;
  names.reserve(broken.size());
  for (const auto& file : broken) names.push_back(file.name);
  return names;
}

// A download of the installed release failed: when the server says the file is not there and the publisher
// has moved on to another release, that is the reason to give; any other failure (a pause, a busy server, a
// full disk) gives its own text.
std::string download_failure(core::Context& ctx, const Receipt& receipt, DownloadError error) {
  if (error.kind != DownloadError::Kind::gone) return std::move(error.text);
  auto manifest = fetch_manifest(ctx);
  const std::string installed = receipt.version.value_or(receipt.shell_version);
  if (manifest && manifest->version != installed) return no_longer_served_text(installed);
  return std::move(error.text);
}

// Makes the way to a content file below the content folder plain folders again: a link there leads out of
// the folder (verify counts what lies behind it as broken), so the link itself is taken out, never followed,
// and what it led to stays as it was. The content folder itself may be a link.
core::Result<void> unlink_links_on_the_way(const std::filesystem::path& content, const std::string& name) {
  std::filesystem::path at = content;
  const std::filesystem::path relative(name);
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    at /= *it;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return {};  // the rest is made by the download
    if (S_ISLNK(info.st_mode) && ::unlink(at.c_str()) != 0) return core::fail(core::system_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return {};
  }
  return {};
}

core::Result<void> repair_content(core::Context& ctx, core::http::Client& client,
                                  const InstalledGame& installed, const std::vector<BrokenFile>& broken) {
  const auto parts = content_part_paths(installed.content, installed.receipt.content);
  for (const auto& file : broken) {
    if (!file.content_index) continue;
    const ContentFile& entry = installed.receipt.content[*file.content_index];
    if (!is_safe_content_name(entry.name))
      return core::fail("The content file name \"" + entry.name + "\" is not allowed.");
    const auto destination = installed.content / normalized_relative_name(entry.name);
    TRY(unlink_links_on_the_way(installed.content, normalized_relative_name(entry.name)));
    emit_progress(ctx, "content", 0, entry.size_bytes);
    auto downloaded = download_verified_typed(client, ctx, entry.url, entry.sha256, destination, "content",
                                              entry.size_bytes, parts[*file.content_index],
                                              Durability::flushed, entry.size_bytes);
    if (!downloaded)
      return core::fail(download_failure(ctx, installed.receipt, std::move(downloaded.error())));
  }
  return {};
}

// The shell's damaged files back: by range where the server serves ranges, else the whole shell through the
// staged swap.
core::Result<void> repair_shell(core::Context& ctx, core::http::Client& client,
                                const InstalledGame& installed, const std::vector<BrokenFile>& broken) {
  std::vector<const ShellEntry*> damaged;
  for (const auto& file : broken)
    if (file.shell_index) damaged.push_back(&installed.receipt.shell[*file.shell_index]);
  if (damaged.empty()) return {};
  const Receipt& receipt = installed.receipt;
  auto ranged = patch_shell(ctx, client, receipt, installed.game, damaged);
  if (!ranged) return core::fail(download_failure(ctx, receipt, std::move(ranged.error())));
  if (*ranged) return {};
  DownloadError::Kind download = DownloadError::Kind::other;
  auto placed = fetch_and_place_shell(ctx, client, receipt.shell_source, receipt.shell_version,
                                      &receipt.shell, &download);
  if (!placed) return core::fail(download_failure(ctx, receipt, {download, std::move(placed.error())}));
  return {};
}

// The part of a receipt that names the given files.
Receipt only(const Receipt& receipt, const std::vector<BrokenFile>& files) {
  Receipt part{receipt.shell_version, receipt.shell_source, {}, receipt.version, {}};
  for (const auto& file : files) {
    if (file.shell_index) part.shell.push_back(receipt.shell[*file.shell_index]);
    if (file.content_index) part.content.push_back(receipt.content[*file.content_index]);
  }
  return part;
}

std::string still_broken_text(const std::vector<BrokenFile>& left) {
  std::string text = "Some files of the game could not be repaired: ";
  for (std::size_t i = 0; i < left.size() && i < named_in_text; ++i)
    text += (i > 0 ? ", " : "") + left[i].name;
  if (left.size() > named_in_text) text += " and " + std::to_string(left.size() - named_in_text) + " more";
  return text + ".";
}

// What a verify or a repair starts from, once it holds the run: a pause meant for an earlier run is dropped,
// a move cut short is settled, and the run's HTTP client and the installed game are at hand.
struct CareStart {
  core::http::Client client;
  InstalledGame installed;
};

core::Result<CareStart> start_care(core::Context& ctx) {
  ctx.install_paused.store(false);
  settle_game_move(ctx);
  tidy_game_folder(ctx);
  auto client = download_client(ctx);
  if (!client) return core::fail(client.error());
  auto installed = installed_game(ctx, *client);
  if (!installed) return core::fail(installed.error());
  return CareStart{std::move(*client), std::move(*installed)};
}

}  // namespace

core::Result<std::vector<std::string>> verify_game(core::Context& ctx) {
  const RunGuard guard(ctx.install_running);
  if (!guard.owned()) return core::fail(std::string(already_running));
  auto start = start_care(ctx);
  if (!start) return core::fail(start.error());
  CheckProgress progress(ctx);
  return names_of(check(start->installed, progress));
}

core::Result<void> repair_game(core::Context& ctx) {
  const RunGuard guard(ctx.install_running);
  if (!guard.owned()) return core::fail(std::string(already_running));
  auto start = start_care(ctx);
  if (!start) return core::fail(start.error());
  const InstalledGame& installed = start->installed;
  CheckProgress progress(ctx);
  const auto broken = check(installed, progress);
  if (!broken.empty()) {
    TRY(repair_content(ctx, start->client, installed, broken));
    TRY(repair_shell(ctx, start->client, installed, broken));
    // What was put back was checked on its way in; one more look at just those files confirms it.
    const InstalledGame repaired{installed.game, installed.content, only(installed.receipt, broken)};
    if (const auto left = check(repaired, progress); !left.empty())
      return core::fail(still_broken_text(left));
  }
  emit_progress(ctx, "done", 0, 0);
  return {};
}

}  // namespace install
