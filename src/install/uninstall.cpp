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

// Deletes a paused download's part file, the record it would resume by and the record's temporary file.
void remove_part(const std::filesystem::path& part) {
  for (const auto& path : part_files(part)) ::unlink(path.c_str());
}

// Deletes each content file of a release, its part files and the folders left empty on the way up to the
// content directory. Best effort: what cannot be removed stays.
void remove_content_files(const std::filesystem::path& content, const std::vector<ContentFile>& files) {
  const auto parts = content_part_paths(content, files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!parts[i]) continue;
    const std::filesystem::path path = content / normalized_relative_name(files[i].name);
    // Deleted as files only: a directory of that name is the player's.
    ::unlink(path.c_str());
    remove_part(*parts[i]);
    for (auto dir = path.parent_path(); dir != content && dir.has_relative_path(); dir = dir.parent_path()) {
      if (::rmdir(dir.c_str()) != 0) break;
    }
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
  // Each list names its part files by the same rule a run of that release followed.
  std::vector<std::vector<ContentFile>> releases;
  if (have_receipt) releases.push_back((*receipt)->content);
  if (manifest) releases.push_back(manifest->content);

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
  for (const auto& files : releases) remove_content_files(content, files);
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
