// SPDX-License-Identifier: MIT
#include "install/uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "install/download.h"
#include "install/manifest.h"
#include "install/move.h"
#include "install/names.h"
#include "install/pipeline.h"
#include "install/receipt.h"
#include "install/replace.h"
#include "store/config.h"
#include "store/paths.h"

namespace install {

namespace {

// Deletes a paused download's part file and the record it would resume by.
void remove_part(const std::filesystem::path& part) {
  ::unlink(record_path(part).c_str());
  ::unlink(part.c_str());
}

// Deletes a release's content file, its part file and the folders left empty on the way up to the content
// directory. Best effort: what cannot be removed stays.
void remove_content_file(const std::filesystem::path& content, const ContentFile& file) {
  if (!is_safe_content_name(file.name)) return;
  const std::filesystem::path path = content / normalized_relative_name(file.name);
  // Deleted as files only: a directory of that name is the player's.
  ::unlink(path.c_str());
  remove_part(part_path(path));
  for (auto dir = path.parent_path(); dir != content && dir.has_relative_path(); dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
  }
}

}  // namespace

core::Result<void> uninstall_game(core::Context& ctx) {
  const RunGuard guard(ctx.install_running);
  if (!guard.owned()) return core::fail(std::string(already_running));
  if (ctx.game.running()) return core::fail(std::string(game_in_use));
  settle_game_move(ctx);

  auto where = store::game_places(ctx);
  if (!where) return core::fail(where.error());
  const auto& game = where->game;
  const auto& content = where->content;
  // The installed release's files are what the receipt lists and what the publisher's release lists now (a
  // run cut short may have fetched some of the newer ones). Without a receipt the release must be known.
  const auto receipt_path = store::receipt_path_in(where->folder);
  auto receipt = read_receipt(receipt_path);
  const bool have_receipt = receipt && *receipt;
  auto manifest = fetch_manifest(ctx);
  if (!manifest && !have_receipt) return core::fail(manifest.error());
  std::vector<ContentFile> files;
  if (have_receipt) files = (*receipt)->content;
  if (manifest) files.insert(files.end(), manifest->content.begin(), manifest->content.end());

  TRY(store::update_config(ctx, [](store::Config& config) -> core::Result<void> {
    config.installed_version.reset();
    config.installed_shell_version.reset();
    return {};
  }));
  // Gone before the files it describes: a receipt never names a shell that is not there.
  if (::unlink(receipt_path.c_str()) != 0 && errno != ENOENT)
    return core::fail(core::system_error_text(errno));
  tidy_game_folder(ctx);
  const ShellPlaces places = shell_places(game);
  TRY(clear_shell(places));
  for (const auto& file : files) remove_content_file(content, file);
  if (auto cache = store::cache_dir(ctx)) {
    for (const auto name : {update_archive_name, installed_archive_name}) {
      const auto archive = *cache / name;
      ::unlink(archive.c_str());
      remove_part(part_path(archive));
    }
  }
  return {};
}

}  // namespace install
