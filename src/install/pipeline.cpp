// SPDX-License-Identifier: MIT
#include "install/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "core/disk.h"
#include "core/files.h"
#include "core/http.h"
#include "install/content_check.h"
#include "install/download.h"
#include "install/extract.h"
#include "install/manifest.h"
#include "install/move.h"
#include "install/names.h"
#include "install/progress.h"
#include "install/receipt.h"
#include "install/replace.h"
#include "install/state.h"
#include "store/config.h"
#include "store/paths.h"

namespace install {

namespace {

// Writes one installed-version key. The file is read again under the configuration lock, so accounts
// changed by other commands during a long run are kept; only this key changes.
core::Result<void> record(core::Context& ctx, std::optional<std::string> store::Config::*key,
                          const std::string& value) {
  return store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
    config.*key = value;
    return {};
  });
}

// Drops the recorded shell version before the game directory changes, so that a run cut short in between
// never leaves a record naming a shell other than the one in place: the next run then replaces the shell.
core::Result<void> forget_shell_version(core::Context& ctx) {
  if (!store::read_config(ctx).installed_shell_version) return {};
  return store::update_config(ctx, [](store::Config& config) -> core::Result<void> {
    config.installed_shell_version.reset();
    return {};
  });
}

// True when two surveys of a shell list the same entries with the same bytes.
bool same_shell(const std::vector<ShellEntry>& a, const std::vector<ShellEntry>& b) {
  return std::ranges::equal(a, b, [](const ShellEntry& x, const ShellEntry& y) {
    return x.path == y.path && x.kind == y.kind && x.size == y.size && x.sha256 == y.sha256 &&
           x.link_target == y.link_target && (x.mode & S_IXUSR) == (y.mode & S_IXUSR);
  });
}

// Marks the run as one that a pause cannot stop for as long as it lives (when `holding`).
class HoldAgainstPause {
 public:
  HoldAgainstPause(core::Context& ctx, bool holding) : m_ctx(ctx), m_holding(holding) {
    if (m_holding) m_ctx.install_holding.store(true);
  }
  HoldAgainstPause(const HoldAgainstPause&) = delete;
  HoldAgainstPause& operator=(const HoldAgainstPause&) = delete;
  ~HoldAgainstPause() {
    if (m_holding) m_ctx.install_holding.store(false);
  }

 private:
  core::Context& m_ctx;
  bool m_holding;
};

// Unpacks the archive beside the game directory, flushes it to the disk and swaps it in, so the game
// directory holds the whole old or the whole new shell at every moment, also after a power cut: a flush that
// fails leaves the old shell in place. The archive's names and sizes are checked, and its size against the
// free room, before anything on disk changes. When the disk holds the new shell only alone, the old one is
// cleared first; the half-unpacked shell is still never in the game directory. Answers the new shell's
// entries, digested before the swap; with `expected`, a shell that differs from it never takes the old one's
// place.
core::Result<std::vector<ShellEntry>> replace_shell(core::Context& ctx, const std::filesystem::path& archive,
                                                    const std::filesystem::path& game,
                                                    const std::vector<ShellEntry>* expected) {
  const ShellPlaces places = shell_places(game);
  auto space = core::disk_space(places.incoming);
  if (!space) return core::fail(space.error());
  auto summary = inspect_archive(archive, places.incoming);
  if (!summary) return core::fail(summary.error());
  // Each entry may take up to one block more than its bytes.
  const std::uint64_t needed = summary->file_bytes + summary->entries * space->block_size;
  auto plan = plan_unpack(needed, space->free_bytes, core::disk_usage(places.game));
  if (!plan) return core::fail(plan.error());
  // Clearing the old shell first would lose it to a download that turns out to be another shell.
  if (*plan == UnpackPlan::clear_first && expected != nullptr)
    return core::fail(core::not_enough_space_text("the game's repair", needed, space->free_bytes));

  // Once the old shell is cleared, a pause would leave no game at all: the run then goes on until the new
  // shell is in place, and a pause takes effect after it.
  const bool clearing = *plan == UnpackPlan::clear_first;
  // Marked before the pause flag is read, as pause_install raises the flag before it reads the mark: a pause
  // either stops the run here, with the old shell still in place, or is told that it must wait.
  const HoldAgainstPause holding(ctx, clearing);
  if (clearing && ctx.install_paused.load()) return core::fail(std::string(paused_error));
  const std::atomic<bool>* stop = clearing ? nullptr : &ctx.install_paused;
  if (clearing) {
    TRY(forget_shell_version(ctx));
    TRY(clear_shell(places));
  }
  TRY(store::make_directories(places.incoming));
  auto unpacked = [&]() -> core::Result<std::vector<ShellEntry>> {
    // A pause is heard up to the swap: after it the new shell is in place and the run goes on to its end.
    const auto paused_or = [&](const std::string& text) {
      return core::fail(stop != nullptr && stop->load() ? std::string(paused_error) : text);
    };
    auto written = extract_archive(archive, places.incoming, stop);
    if (!written) return paused_or(written.error());
    if (auto flushed = core::flush_paths(*written, stop); !flushed) return paused_or(flushed.error());
    auto entries = survey_shell(places.incoming, {}, stop);
    if (!entries) return paused_or(entries.error());
    if (expected != nullptr && !same_shell(*entries, *expected))
      return core::fail(std::string(shell_changed_error));
    if (stop != nullptr && stop->load()) return paused_or({});
    // A repair puts back the very shell on record (checked just above), so its version stays on record: a
    // repair cut short must never turn an installed game into one that is not.
    if (!clearing && expected == nullptr) TRY(forget_shell_version(ctx));
    TRY(swap_into_place(places));
    return entries;
  }();
  if (!unpacked) {
    core::remove_tree(places.incoming);
    return unpacked;
  }
  // The swap's renames reach the disk before the version naming the new shell is recorded.
  TRY(core::flush_directory(places.game.parent_path()));
  return unpacked;
}

// Deletes top-level files of the content directory that look like patch files ("_P." in the name) and are
// not part of the release. Everything here is best effort.
void remove_stale_patches(const std::filesystem::path& content, const std::vector<ContentFile>& files) {
  std::set<std::string> wanted;
  for (const auto& file : files) wanted.insert(normalized_relative_name(file.name));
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

// Flushes directory entries to the disk, so that files renamed into them are found there after a power cut.
core::Result<void> flush_directories(const std::set<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) TRY(core::flush_directory(dir));
  return {};
}

core::Result<void> install_shell(core::Context& ctx, core::http::Client& client, const Manifest& manifest,
                                 const std::string& shell_version) {
  const ShellSource source{manifest.download_url, manifest.sha256, manifest.size_bytes};
  return fetch_and_place_shell(ctx, client, source, shell_version, nullptr);
}

// Where each content file of the release lives, as far as the run plan needs it: nothing for a name the run
// refuses, or for every file when the content directory is unknown (the run then fails on its own).
std::vector<std::optional<std::filesystem::path>> planned_content_paths(core::Context& ctx,
                                                                        const Manifest& manifest) {
  std::vector<std::optional<std::filesystem::path>> paths(manifest.content.size());
  if (paths.empty()) return paths;
  auto content = store::content_dir(ctx);
  if (!content) return paths;
  for (std::size_t i = 0; i < manifest.content.size(); ++i) {
    if (is_safe_content_name(manifest.content[i].name))
      paths[i] = *content / normalized_relative_name(manifest.content[i].name);
  }
  return paths;
}

// A content check shorter than this is over within a moment and says nothing; a longer one sends "check"
// events about every hundredth of its bytes (at least this many apart), so its bar moves and Pause shows.
constexpr std::uint64_t long_check_bytes = 64ull << 20;

// How much of the content on the disk a run will digest: the files whose size is already the release's (the
// only ones digested).
std::uint64_t bytes_to_check(const std::vector<std::optional<std::filesystem::path>>& paths,
                             const std::vector<ContentFile>& files) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat info {};
    if (paths[i] && ::stat(paths[i]->c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == files[i].size_bytes)
      total += files[i].size_bytes;
  }
  return total;
}

// Whether the shell's archive that an earlier run left in the cache (paused or failed after its download
// passed the digest) is the one `source` names: a file of our own with the expected digest. A long check
// shows as one ("check" events, as for content files on the disk); once it passes, the download's closing
// event says the archive is whole. A pause during the check answers false, and the download then stops for
// it.
bool kept_archive_verified(core::Context& ctx, const std::filesystem::path& archive,
                           const ShellSource& source) {
  if (!source.sha256) return false;
  struct stat info {};
  if (::lstat(archive.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > source.size_bytes) return false;
  const std::uint64_t step = std::max(long_check_bytes / 4, size / 100);
  std::uint64_t done = 0;
  const auto digest = hash_file_at(
      AT_FDCWD, archive, FinalLink::refuse,
      [&](std::uint64_t bytes) {
        done += bytes;
        if (size >= long_check_bytes && done / step != (done - bytes) / step)
          emit_progress(ctx, "check", done, size);
      },
      &ctx.install_paused);
  if (!digest || !digests_match(*digest, *source.sha256)) return false;
  emit_progress(ctx, "download", size, size);
  return true;
}

// The receipt of the shell in place while a run updates the content: before a content file of the new release
// is downloaded (or found already there), its entry takes the place of the old release's entry of that name,
// so that the receipt names, file by file, the release whose version is on the disk or on its way there.
// Verify then finds a placed file whole, and a repair fetches the newer version of a file whose download was
// cut short, never the older one. The receipt's version stays the completed release's until the run ends.
struct ContentOnRecord {
  std::filesystem::path path;
  std::optional<Receipt>
      receipt;  // nothing: a receipt of another shell, or none (its first verify makes one)
};

ContentOnRecord content_on_record(core::Context& ctx, const Manifest& manifest) {
  auto folder = store::game_folder(ctx);
  if (!folder) return {};
  ContentOnRecord on_record{store::receipt_path_in(*folder), std::nullopt};
  auto receipt = read_receipt(on_record.path);
  if (receipt && *receipt && (*receipt)->shell_version == manifest.shell_version.value_or(manifest.version))
    on_record.receipt = std::move(**receipt);
  return on_record;
}

// Names `file` in the receipt, durably, unless it already does.
core::Result<void> put_on_record(ContentOnRecord& on_record, const ContentFile& file) {
  if (!on_record.receipt) return {};
  const std::string name = normalized_relative_name(file.name);
  bool named = false, changed = false;
  for (auto& entry : on_record.receipt->content) {
    if (normalized_relative_name(entry.name) != name) continue;
    named = true;
    if (entry == file) continue;
    entry = file;
    changed = true;
  }
  if (!named) on_record.receipt->content.push_back(file);
  if (named && !changed) return {};
  return write_receipt(on_record.path, *on_record.receipt);
}

core::Result<void> update_content(core::Context& ctx, core::http::Client& client, const Manifest& manifest,
                                  RunProgress& run) {
  auto content = store::content_dir(ctx);
  if (!content) return core::fail(content.error());
  ContentOnRecord on_record = content_on_record(ctx, manifest);
  const auto parts = content_part_paths(*content, manifest.content);
  std::vector<std::optional<std::filesystem::path>> paths;
  for (const auto& file : manifest.content) {
    if (is_safe_content_name(file.name))
      paths.emplace_back(*content / normalized_relative_name(file.name));
    else
      paths.emplace_back();
  }
  const std::uint64_t check_total = bytes_to_check(paths, manifest.content);
  std::function<void(std::uint64_t)> check_progress;
  if (check_total >= long_check_bytes)
    check_progress = [&](std::uint64_t digested) {
      emit_progress(ctx, "check", std::min(digested, check_total), check_total);
    };
  ContentCheck check(paths, manifest.content, &ctx.install_paused, check_progress,
                     std::max(long_check_bytes / 4, check_total / 100));
  std::set<std::filesystem::path> placed_in;
  for (std::size_t i = 0; i < manifest.content.size(); ++i) {
    const ContentFile& file = manifest.content[i];
    if (!paths[i])
      return core::fail("The content file name \"" + file.name +
                        "\" is not allowed: it must stay inside the " + "content directory.");
    if (check.is_current(i)) {
      TRY(put_on_record(on_record, file));
      continue;
    }
    // A pause ends the digests under way, which then answer "not current": nothing is to be downloaded.
    if (ctx.install_paused.load()) return core::fail(std::string(paused_error));
    check.forget_ahead_of(i);
    run.begin_content(i);
    emit_progress(ctx, "content", 0, file.size_bytes);
    // A pause heard by now leaves the file and its entry as they were.
    if (ctx.install_paused.load()) return core::fail(std::string(paused_error));
    TRY(put_on_record(on_record, file));
    if (auto downloaded = download_verified(client, ctx, file.url, file.sha256, *paths[i], "content",
                                            file.size_bytes, parts[i], Durability::flushed, file.size_bytes);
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

// Records the release's content files in the receipt of the shell in place, before the version naming the
// release is: verify and repair then know what to check and where to fetch it again. A game installed before
// receipts were kept has none to add to; its first verify makes one.
core::Result<void> note_release_content(core::Context& ctx, const std::string& shell_version,
                                        const Manifest& manifest) {
  auto folder = store::game_folder(ctx);
  if (!folder) return core::fail(folder.error());
  const auto path = store::receipt_path_in(*folder);
  auto receipt = read_receipt(path);
  if (!receipt || !*receipt || (*receipt)->shell_version != shell_version) return {};
  // A run that changed nothing leaves the receipt as it is: it may list a whole game's files.
  if ((*receipt)->version == manifest.version && (*receipt)->content == manifest.content) return {};
  (*receipt)->version = manifest.version;
  (*receipt)->content = manifest.content;
  return write_receipt(path, **receipt);
}

// Whether `part` is a part file a download left, as the record beside it shows: both plain files, the record
// a whole one.
bool download_left(const std::filesystem::path& part) {
  struct stat info {};
  if (::lstat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto record = record_path(part);
  if (::lstat(record.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto text = core::read_text_file(record, 64 << 10);
  return text && parse_part_record(*text).has_value();
}

// Deletes the part files no download of `manifest`'s release goes on from, so that they are neither kept nor
// counted as waiting to be resumed: in the content directory, those a download left where the release has no
// part file of its own (a file of an earlier release); in the cache, the archive's part file of another
// archive. Files of the release itself are never touched. Best effort.
void clear_stale_parts(core::Context& ctx, const Manifest& manifest) {
  const auto drop = [](const std::filesystem::path& part) {
    for (const auto& path : part_files(part)) ::unlink(path.c_str());
  };
  if (auto cache = store::cache_dir(ctx)) {
    const auto part = part_path(*cache / update_archive_name);
    if (download_left(part) && (!manifest.sha256 || !resumable_bytes(part, manifest.download_url,
                                                                     *manifest.sha256, manifest.size_bytes)))
      drop(part);
  }
  auto content = store::content_dir(ctx);
  if (!content) return;
  const auto taken = release_paths(*content, manifest.content);
  std::set<std::filesystem::path> wanted;
  for (const auto& part : content_part_paths(*content, manifest.content))
    if (part) wanted.insert(*part);
  std::vector<std::filesystem::path> stale;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(*content, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    if (path.extension() == ".part" && !taken.contains(path) && !wanted.contains(path) && download_left(path))
      stale.push_back(path);
  }
  for (const auto& part : stale) drop(part);
}

}  // namespace

void tidy_game_folder(core::Context& ctx) {
  if (auto game = store::game_dir(ctx)) tidy_shell_places(shell_places(*game));
  if (auto folder = store::game_folder(ctx)) tidy_receipt_leftovers(*folder);
}

core::Result<core::http::Client> download_client(const core::Context& ctx) {
  core::http::Options options;
  options.extra_ca_file = ctx.settings.extra_ca_file;
  options.stall_timeout_seconds = ctx.settings.download_stall_seconds;
  return core::http::Client::create(options);
}

core::Result<void> check_content_names(const std::vector<ContentFile>& files) {
  std::map<std::string, const ContentFile*> seen;
  for (const auto& file : files) {
    const auto [it, fresh] = seen.emplace(normalized_relative_name(file.name), &file);
    if (fresh) continue;
    if (it->second->size_bytes != file.size_bytes || !digests_match(it->second->sha256, file.sha256))
      return core::fail("The release lists the content file \"" + file.name +
                        "\" twice, with different contents. Try again later.");
  }
  return {};
}

// The paths a release's content files take, and every directory on the way to them.
std::set<std::filesystem::path> release_paths(const std::filesystem::path& content,
                                              const std::vector<ContentFile>& files) {
  std::set<std::filesystem::path> taken;
  for (const auto& file : files) {
    if (!is_safe_content_name(file.name)) continue;
    for (auto path = content / normalized_relative_name(file.name); path != content;
         path = path.parent_path())
      taken.insert(path);
  }
  return taken;
}

std::vector<std::optional<std::filesystem::path>> content_part_paths(const std::filesystem::path& content,
                                                                     const std::vector<ContentFile>& files) {
  std::set<std::filesystem::path> taken = release_paths(content, files);
  std::map<std::filesystem::path, std::filesystem::path> part_of;  // by destination
  std::vector<std::optional<std::filesystem::path>> parts;
  for (const auto& file : files) {
    if (!is_safe_content_name(file.name)) {
      parts.emplace_back();
      continue;
    }
    const auto destination = content / normalized_relative_name(file.name);
    if (const auto known = part_of.find(destination); known != part_of.end()) {
      parts.emplace_back(known->second);
      continue;
    }
    const auto stands_on_another = [&](const std::filesystem::path& part) {
      return std::ranges::any_of(part_files(part), [&](const std::filesystem::path& path) {
        return path == destination || taken.contains(path);
      });
    };
    std::filesystem::path part = part_path(destination);
    std::filesystem::path next = destination;
    while (stands_on_another(part)) {
      next += ".part";
      part = next;
    }
    for (const auto& path : part_files(part)) taken.insert(path);
    part_of.emplace(destination, part);
    parts.emplace_back(part);
  }
  return parts;
}

core::Result<void> fetch_and_place_shell(core::Context& ctx, core::http::Client& client,
                                         const ShellSource& source, const std::string& shell_version,
                                         const std::vector<ShellEntry>* expected,
                                         DownloadError::Kind* download_failure) {
  auto cache = store::cache_dir(ctx);
  if (!cache) return core::fail(cache.error());
  const std::filesystem::path archive =
      *cache / (expected != nullptr ? installed_archive_name : update_archive_name);

  // The archive is unpacked and deleted. One that a run cut short after its digest passed is unpacked as it
  // stands; after a crash it may be damaged, so it need not be flushed to the disk: its digest is checked
  // again before it is used, and a damaged one is downloaded again.
  if (!kept_archive_verified(ctx, archive, source)) {
    auto downloaded =
        download_verified_typed(client, ctx, source.url, source.sha256, archive, "download",
                                source.size_bytes, std::nullopt, Durability::temporary, source.size_bytes);
    if (!downloaded) {
      if (download_failure != nullptr) *download_failure = downloaded.error().kind;
      return core::fail(std::move(downloaded.error().text));
    }
  }
  emit_progress(ctx, "install", 0, 0);

  auto folder = store::game_folder(ctx);
  if (!folder) return core::fail(folder.error());
  auto game = store::game_dir(ctx);
  if (!game) return core::fail(game.error());
  // On failure or a pause the archive stays in the cache directory, and the next run unpacks it again.
  auto entries = replace_shell(ctx, archive, *game, expected);
  if (!entries) return core::fail(entries.error());
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);

  // The receipt names the new shell before the version does; the content it lists is still the one on disk.
  Receipt receipt;
  if (auto old = read_receipt(store::receipt_path_in(*folder)); old && *old) receipt = std::move(**old);
  receipt.shell_version = shell_version;
  receipt.shell_source = source;
  receipt.shell = std::move(*entries);
  TRY(write_receipt(store::receipt_path_in(*folder), receipt));
  return record(ctx, &store::Config::installed_shell_version, shell_version);
}

core::Result<std::string> install_update(core::Context& ctx) {
  RunGuard guard(ctx.install_running);
  if (!guard.owned()) return core::fail(std::string(already_running));
  // A pause asked for after the last run ended is not meant for this one.
  ctx.install_paused.store(false);
  settle_game_move(ctx);

  const store::Config config = store::read_config(ctx);
  if (!config.active_email) return core::fail(std::string(sign_in_first));
  // What a run cut short left beside the game directory is cleared before anything looks at the game.
  tidy_game_folder(ctx);

  auto manifest = fetch_manifest(ctx);
  if (!manifest) return core::fail(manifest.error());
  TRY(check_content_names(manifest->content));
  clear_stale_parts(ctx, *manifest);

  auto client = download_client(ctx);
  if (!client) return core::fail(client.error());

  // Versions are compared as bytes: "1.2" and "1.2.0" are different shells.
  const std::string shell_version = manifest->shell_version.value_or(manifest->version);
  const bool shell_current = game_installed(ctx) && config.installed_shell_version == shell_version;
  RunProgress run(!shell_current, manifest->size_bytes, planned_content_paths(ctx, *manifest),
                  manifest->content);
  if (!shell_current) {
    run.begin_shell();
    if (auto installed = install_shell(ctx, *client, *manifest, shell_version); !installed)
      return core::fail(installed.error());
  }

  if (!manifest->content.empty()) {
    if (auto updated = update_content(ctx, *client, *manifest, run); !updated)
      return core::fail(updated.error());
  }

  if (auto noted = note_release_content(ctx, shell_version, *manifest); !noted)
    return core::fail(noted.error());
  if (auto recorded = record(ctx, &store::Config::installed_version, manifest->version); !recorded)
    return core::fail(recorded.error());
  emit_progress(ctx, "done", 0, 0);
  return manifest->version;
}

std::optional<std::string> pause_install(core::Context& ctx) {
  if (!ctx.install_running.load()) return std::nullopt;
  ctx.install_paused.store(true);
  if (ctx.install_holding.load()) return std::string(pause_waits_text);
  return std::nullopt;
}

}  // namespace install
