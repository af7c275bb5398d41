// SPDX-License-Identifier: MIT
#include "install/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/disk.h"
#include "core/files.h"
#include "core/json.h"
#include "core/swap.h"
#include "install/download.h"
#include "install/manifest.h"
#include "install/names.h"
#include "install/pipeline.h"
#include "install/progress.h"
#include "install/receipt.h"
#include "install/replace.h"
#include "install/state.h"
#include "store/config.h"
#include "store/paths.h"

namespace install {

namespace {

// Files are copied in blocks of this size.
constexpr std::size_t copy_block = 1 << 20;
// The record of a move is small; anything larger is not one.
constexpr std::uint64_t max_record_bytes = 1 << 20;

// How far a move brought one item, as its record says. A state is written before the step it names begins
// (renaming, copying) and once it is done (renamed, copied), so that settling a move cut short acts only on
// what the record proves: a rename is undone by renaming back, a copy by deleting the copy while the original
// is still there, and nothing else is ever deleted.
enum class Stage { waiting, renaming, renamed, copying, copied, unknown };

constexpr std::pair<Stage, std::string_view> stage_names[] = {
    {Stage::waiting, "waiting"}, {Stage::renaming, "renaming"}, {Stage::renamed, "renamed"},
    {Stage::copying, "copying"}, {Stage::copied, "copied"},
};

std::string_view stage_name(Stage stage) {
  for (const auto& [known, name] : stage_names)
    if (known == stage) return name;
  return "unknown";
}

// A record written before items had stages says nothing of them: `unknown`.
Stage stage_named(std::string_view name) {
  for (const auto& [known, known_name] : stage_names)
    if (known_name == name) return known;
  return Stage::unknown;
}

// One thing a move takes along: the game directory, the content directory or the receipt.
struct MoveItem {
  std::filesystem::path from;                 // where it lies (a linked directory: the link's target)
  std::filesystem::path to;                   // where it goes
  std::optional<std::filesystem::path> link;  // the player's link at the old place, removed once moved
  Stage stage = Stage::waiting;
};

// What a move in progress records before it changes anything, so a move cut short can be settled.
struct MoveRecord {
  std::filesystem::path folder;  // the new game folder
  std::vector<MoveItem> items;
};

std::optional<std::filesystem::path> record_path(const core::Context& ctx) {
  if (!ctx.dirs.config) return std::nullopt;
  return *ctx.dirs.config / "game-move.json";
}

std::string encode_record(const MoveRecord& record) {
  core::Json root = core::Json::object();
  root["folder"] = record.folder.string();
  core::Json items = core::Json::array();
  for (const auto& item : record.items) {
    items.push_back({{"from", item.from.string()},
                     {"to", item.to.string()},
                     {"link", item.link ? core::Json(item.link->string()) : core::Json(nullptr)},
                     {"stage", std::string(stage_name(item.stage))}});
  }
  root["items"] = std::move(items);
  return core::dump_pretty(root);
}

std::optional<MoveRecord> parse_record(std::string_view text) {
  auto root = core::parse_strict(text);
  if (!root || !root->is_object()) return std::nullopt;
  auto folder = core::get_string(*root, "folder");
  const auto items = root->find("items");
  if (!folder || items == root->end() || !items->is_array()) return std::nullopt;
  MoveRecord record{*folder, {}};
  for (const auto& element : *items) {
    if (!element.is_object()) return std::nullopt;
    auto from = core::get_string(element, "from");
    auto to = core::get_string(element, "to");
    auto link = core::get_optional_string(element, "link");
    if (!from || !to || !link) return std::nullopt;
    const auto stage = core::get_optional_string(element, "stage");
    record.items.push_back({*from, *to, *link ? std::optional<std::filesystem::path>(**link) : std::nullopt,
                            stage && *stage ? stage_named(**stage) : Stage::unknown});
  }
  return record;
}

bool present(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// An empty directory (the launcher makes its folders when it looks at them) is taken over by a move.
bool empty_directory(const std::filesystem::path& path) {
  std::error_code error;
  return !std::filesystem::is_symlink(path, error) && std::filesystem::is_directory(path, error) &&
         std::filesystem::is_empty(path, error) && !error;
}

// Where a copy is written until it is complete, beside its final place.
std::filesystem::path copying_path(const std::filesystem::path& to) {
  return to.parent_path() / ("." + to.filename().string() + "-copying");
}

std::optional<dev_t> device_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

// Removes the player's link at the old place once its target has moved; only a link is ever removed here.
void remove_link(const std::optional<std::filesystem::path>& link) {
  std::error_code error;
  if (link && std::filesystem::is_symlink(*link, error)) ::unlink(link->c_str());
}

// Takes back what a move that was not recorded brought to the new folder, as far as its record proves it:
// a renamed item is renamed back (over an empty folder that something made at its old place meanwhile); a
// copy is deleted only while its original is still there. An item whose state the record does not know is
// only renamed back when nothing stands at its old place. Nothing else is deleted.
void undo_move(const MoveRecord& record) {
  for (const auto& item : record.items) {
    if (item.from == item.to) continue;
    // A copy under its temporary name is never the only one: the original is untouched until the end.
    if (item.stage == Stage::copying || item.stage == Stage::unknown)
      core::remove_tree(copying_path(item.to));
    if (!present(item.to)) continue;
    switch (item.stage) {
      case Stage::waiting:
        break;
      case Stage::renaming:
      case Stage::renamed:
      case Stage::unknown:
        if (item.stage != Stage::unknown && empty_directory(item.from)) ::rmdir(item.from.c_str());
        if (!present(item.from)) (void)core::rename_path(item.to, item.from);
        break;
      case Stage::copying:
      case Stage::copied:
        if (present(item.from) && (!empty_directory(item.from) || empty_directory(item.to)))
          core::remove_tree(item.to);
        break;
    }
  }
}

// Deletes the old copies of a move that was recorded. A renamed item left nothing at its old place but,
// perhaps, an empty folder made there since.
void finish_move(const MoveRecord& record) {
  for (const auto& item : record.items) {
    if (item.from == item.to || !present(item.to)) continue;
    if (item.stage == Stage::copied)
      core::remove_tree(item.from);
    else if (empty_directory(item.from))
      ::rmdir(item.from.c_str());
    remove_link(item.link);
  }
}

// "move" events for a copy, as a download reports its bytes.
class CopyProgress {
 public:
  CopyProgress(core::Context& ctx, std::uint64_t total) : m_ctx(ctx), m_total(total) {
    emit_progress(m_ctx, "move", 0, m_total);
  }
  void add(std::uint64_t bytes) {
    if (auto due = m_throttle.add(bytes)) emit_progress(m_ctx, "move", std::min(*due, m_total), m_total);
  }
  void finish() { emit_progress(m_ctx, "move", m_total, m_total); }

 private:
  core::Context& m_ctx;
  std::uint64_t m_total;
  ProgressThrottle m_throttle;
};

core::Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                             CopyProgress& progress, core::WrittenPaths& written) {
  const core::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return core::fail(core::system_error_text(errno));
  core::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out.valid()) return core::fail(core::system_error_text(errno));
  std::vector<char> block(copy_block);
  for (;;) {
    const ssize_t got = ::read(in.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::system_error_text(errno));
    }
    if (got == 0) break;
    TRY(core::write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(got))));
    progress.add(static_cast<std::uint64_t>(got));
  }
  if (const int error = out.close_checked(); error != 0) return core::fail(core::system_error_text(error));
  written.files.push_back(to);
  return {};
}

// Copies a file or a directory tree (links copied as links) and notes what it wrote.
core::Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                             CopyProgress& progress, core::WrittenPaths& written) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return core::fail(core::system_error_text(errno));
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(from, error);
    if (!error) std::filesystem::create_symlink(target, to, error);
    if (error) return core::fail(core::system_error_text(error.value()));
    return {};
  }
  if (S_ISREG(info.st_mode)) return copy_file(from, to, info.st_mode, progress, written);
  if (!S_ISDIR(info.st_mode)) return {};  // nothing of the game is a device or a pipe
  if (::mkdir(to.c_str(), info.st_mode & 07777) != 0) return core::fail(core::system_error_text(errno));
  written.directories.push_back(to);
  std::error_code error;
  std::filesystem::directory_iterator it(from, error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error))
    TRY(copy_tree(it->path(), to / it->path().filename(), progress, written));
  if (error) return core::fail(core::system_error_text(error.value()));
  return {};
}

// The bytes of the regular files in a tree (links not followed).
std::uint64_t file_bytes(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  if (!S_ISDIR(info.st_mode)) return 0;
  std::uint64_t total = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(path, error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error))
    total += file_bytes(it->path());
  return total;
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The items of a move from `old_folder` to `folder`.
std::vector<MoveItem> move_items(const std::filesystem::path& old_folder,
                                 const std::filesystem::path& folder) {
  std::vector<MoveItem> items;
  const std::filesystem::path pairs[][2] = {
      {store::content_dir_in(old_folder), store::content_dir_in(folder)},
      {store::receipt_path_in(old_folder), store::receipt_path_in(folder)},
      {store::game_dir_in(old_folder), store::game_dir_in(folder)},
  };
  for (const auto& [from, to] : pairs) {
    if (!present(from)) continue;
    std::error_code error;
    const bool linked = std::filesystem::is_symlink(from, error);
    items.push_back({core::through_link(from), to, linked ? std::optional(from) : std::nullopt});
  }
  return items;
}

core::Result<void> check_target(const std::filesystem::path& folder, const std::vector<MoveItem>& items) {
  for (const auto& item : items) {
    if (inside(folder, item.from) || folder == item.from)
      return core::fail("The game cannot move into its own folder \"" + item.from.string() + "\".");
    if (item.from != item.to && present(item.to) && !empty_directory(item.to))
      return core::fail("\"" + folder.string() + "\" already holds a \"" + item.to.filename().string() +
                        "\" of its own. Choose an empty folder.");
  }
  return {};
}

core::Result<void> write_record(const core::Context& ctx, const MoveRecord& record) {
  const auto path = record_path(ctx);
  if (!path) return core::fail("unknown path");
  TRY(store::make_directories(path->parent_path()));
  return core::replace_file(*path, encode_record(record));
}

void forget_record(const core::Context& ctx) {
  if (const auto path = record_path(ctx)) {
    ::unlink(path->c_str());
    (void)core::flush_directory(path->parent_path());
  }
}

// Notes how far an item got, in memory and in the record on the disk, before the move goes on.
core::Result<void> note_stage(const core::Context& ctx, MoveRecord& record, MoveItem& item, Stage stage) {
  item.stage = stage;
  return write_record(ctx, record);
}

// Brings every item to its new place: a rename on the same disk, else a copy under a temporary name that
// takes the final name once whole. Each step is in the record before it begins and once it is done. Answers
// whether anything was copied.
core::Result<bool> carry(core::Context& ctx, MoveRecord& record) {
  const auto target_device = device_of(record.folder);
  if (!target_device) return core::fail(core::system_error_text(errno));
  std::vector<MoveItem*> renames;
  std::vector<MoveItem*> copies;
  std::uint64_t to_copy = 0;
  for (auto& item : record.items) {
    if (item.from == item.to) continue;
    if (device_of(item.from) == target_device) {
      renames.push_back(&item);
    } else {
      copies.push_back(&item);
      to_copy += file_bytes(item.from);
    }
  }
  if (!copies.empty()) TRY(core::require_free_space(record.folder, to_copy + to_copy / 50, "the game"));

  for (MoveItem* item : renames) {
    TRY(note_stage(ctx, record, *item, Stage::renaming));
    if (const int error = core::rename_path(item->from, item->to); error != 0)
      return core::fail(core::system_error_text(error));
    TRY(note_stage(ctx, record, *item, Stage::renamed));
  }
  if (copies.empty()) return false;
  CopyProgress progress(ctx, to_copy);
  for (MoveItem* item : copies) {
    TRY(note_stage(ctx, record, *item, Stage::copying));
    core::WrittenPaths written;
    const auto copying = copying_path(item->to);
    core::remove_tree(copying);
    TRY(copy_tree(item->from, copying, progress, written));
    TRY(core::flush_paths(written));
    if (const int error = core::rename_path(copying, item->to); error != 0)
      return core::fail(core::system_error_text(error));
    TRY(note_stage(ctx, record, *item, Stage::copied));
  }
  progress.finish();
  return true;
}

// A copy must hold what the receipt says the game holds, before the old copy may go. Reading it back takes as
// long as a verify, and shows as one.
core::Result<void> check_copy(core::Context& ctx, const std::filesystem::path& folder) {
  auto receipt = read_receipt(store::receipt_path_in(folder));
  if (!receipt) return core::fail(receipt.error());
  if (!*receipt) return {};
  CheckProgress progress(ctx);
  const auto broken = find_broken(
      **receipt, store::game_dir_in(folder), store::content_dir_in(folder),
      [&](std::uint64_t total) { progress.start(total); }, [&](std::uint64_t bytes) { progress.add(bytes); });
  progress.finish();
  if (broken.empty()) return {};
  return core::fail("The copy of the game in \"" + folder.string() + "\" does not match its receipt (" +
                    broken.front().name +
                    "). Nothing was moved; verify and repair the game, then move it again.");
}

core::Result<void> record_folder(core::Context& ctx, const std::filesystem::path& folder) {
  return store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
    // The default place is recorded as no choice at all.
    if (ctx.dirs.data && folder == ctx.dirs.data->lexically_normal())
      config.game_folder.reset();
    else
      config.game_folder = folder.string();
    return {};
  });
}

// Whether a download of the game left anything that could be gone on from: the shell archive's part file in
// the cache, or a part file among the content. Looked at before the publisher is asked which release is
// current, so that a game without any costs no request.
bool any_part_files(core::Context& ctx, const std::filesystem::path& content) {
  struct stat info {};
  if (auto cache = store::cache_dir(ctx);
      cache && ::lstat(part_path(*cache / update_archive_name).c_str(), &info) == 0)
    return true;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(content, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".part") return true;
  }
  return false;
}

// The bytes of part files the next install goes on from, by the rule the downloads themselves follow, for the
// publisher's current release: its archive's part file in the cache (while the installed shell is another)
// and each content file's. Part files of another release, or with no release to tell (the publisher out of
// reach), count nothing: the next run starts them from zero, or cannot run at all.
std::uint64_t resumable_install_bytes(core::Context& ctx, const std::filesystem::path& content) {
  if (!any_part_files(ctx, content)) return 0;
  const auto manifest = fetch_manifest(ctx);
  if (!manifest) return 0;
  std::uint64_t total = 0;
  const std::string shell_version = manifest->shell_version.value_or(manifest->version);
  const bool shell_current =
      game_installed(ctx) && store::read_config(ctx).installed_shell_version == shell_version;
  if (auto cache = store::cache_dir(ctx); cache && !shell_current && manifest->sha256)
    total += resumable_bytes(part_path(*cache / update_archive_name), manifest->download_url,
                             *manifest->sha256, manifest->size_bytes)
                 .value_or(0);
  const auto parts = content_part_paths(content, manifest->content);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ContentFile& file = manifest->content[i];
    if (parts[i]) total += resumable_bytes(*parts[i], file.url, file.sha256, file.size_bytes).value_or(0);
  }
  return total;
}

}  // namespace

void settle_game_move(core::Context& ctx) {
  const auto path = record_path(ctx);
  if (!path) return;
  auto text = core::read_text_file(*path, max_record_bytes);
  if (!text) return;
  const auto record = parse_record(*text);
  if (!record) {
    ctx.log.write("move: the record of a move in progress is damaged and is dropped");
    forget_record(ctx);
    return;
  }
  auto current = store::game_folder(ctx);
  if (current && current->lexically_normal() == record->folder.lexically_normal())
    finish_move(*record);
  else
    undo_move(*record);
  forget_record(ctx);
}

core::Result<void> move_game(core::Context& ctx, const std::filesystem::path& chosen) {
  const RunGuard guard(ctx.install_running);
  if (!guard.owned()) return core::fail(std::string(already_running));
  if (ctx.game.running()) return core::fail(std::string(game_in_use));
  if (!chosen.is_absolute()) return core::fail("The game folder must be an absolute path.");
  settle_game_move(ctx);
  const auto folder = store::normal_folder(chosen);
  auto old_folder = store::game_folder(ctx);
  if (!old_folder) return core::fail(old_folder.error());
  if (old_folder->lexically_normal() == folder) return {};
  tidy_game_folder(ctx);

  MoveRecord record{folder, move_items(*old_folder, folder)};
  TRY(check_target(folder, record.items));
  TRY(store::make_directories(folder));
  TRY(write_record(ctx, record));
  const auto moved = [&]() -> core::Result<void> {
    auto copied = carry(ctx, record);
    if (!copied) return core::fail(copied.error());
    if (*copied) TRY(check_copy(ctx, folder));
    TRY(core::flush_directory(folder));
    return record_folder(ctx, folder);
  }();
  if (!moved) {
    undo_move(record);
    forget_record(ctx);
    return moved;
  }
  finish_move(record);
  forget_record(ctx);
  return {};
}

core::Result<GameStorage> game_storage(core::Context& ctx) {
  auto folder = store::game_folder(ctx);
  if (!folder) return core::fail(folder.error());
  GameStorage storage{*folder, 0, 0};
  const auto game = core::through_link(store::game_dir_in(*folder));
  const auto content = core::through_link(store::content_dir_in(*folder));
  storage.game_bytes = core::disk_usage(game);
  // Only the release's own content counts as the game's; the player's files beside it are theirs.
  auto receipt = read_receipt(store::receipt_path_in(*folder));
  if (receipt && *receipt) {
    for (const auto& file : (*receipt)->content)
      storage.game_bytes += core::disk_usage(content / normalized_relative_name(file.name));
  } else {
    storage.game_bytes += core::disk_usage(content);
  }
  auto space = core::disk_space(present(game) ? game : *folder);
  if (!space) return core::fail(space.error());
  storage.free_bytes = space->free_bytes;
  storage.resumable_bytes = resumable_install_bytes(ctx, content);
  return storage;
}

}  // namespace install
