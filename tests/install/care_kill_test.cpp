// SPDX-License-Identifier: MIT
// Repairs, uninstalls and moves of the game killed with SIGKILL at random points. After every kill the
// launcher finds one complete game (or, once an uninstall is under way, a game on its way out that a second
// uninstall finishes), reports it truthfully, and the next run left alone converges.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "child_run.h"
#include "install/move.h"
#include "install/pipeline.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "install/verify.h"
#include "publisher.h"
#include "release_fixture.h"
#include "small_disk.h"
#include "store/config.h"
#include "store/paths.h"

namespace {

using installtest::files_below;
using installtest::random_bytes;
using installtest::read_file;
using installtest::write_file;
using installtest::ZipEntry;

constexpr int wanted_kills = 12;

class CareKills : public installtest::ReleaseFixture {
 protected:
  std::map<std::string, std::string> shell;  // the release's shell files by path below the game directory
  std::mt19937 random{std::random_device{}()};

  void SetUp() override {
    const unsigned seed = std::random_device{}();
    random.seed(seed);
    std::printf("random seed %u\n", seed);
    std::vector<ZipEntry> entries;
    const auto add = [&](const std::string& path, std::string bytes, unsigned mode = 0644) {
      shell[path] = bytes;
      entries.push_back({path, std::move(bytes), mode});
    };
    add("Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755);
    add("Game.app/Contents/Resources/big", random_bytes(3'000'000, 7));
    for (int i = 0; i < 400; ++i)
      add("Game.app/Contents/Resources/f" + std::to_string(i),
          std::string(1 + i % 40, 'r') + std::to_string(i));
    installtest::write_zip(app.home.path() / "release.zip", entries);
    zip = read_file(app.home.path() / "release.zip");
    sign_in();
    serve("1.0", "shell-1",
          {{"base_P.pak", random_bytes(2'000'000, 8)}, {"Paks/deep_P.pak", "deep"}, {"notes_P.pak", "n"}});
    auto installed = install::install_update(*app.ctx);
    ASSERT_TRUE(installed) << installed.error();
  }

  std::vector<std::string> child_args(const std::string& command) {
    return {publisher.url(), app.ctx->settings.extra_ca_file, app.ctx->dirs.config->string(),
            data.string(),   app.ctx->dirs.cache->string(),   command};
  }

  // The child's arguments for a move of the game to `folder`.
  std::vector<std::string> move_args(const std::filesystem::path& folder) {
    auto args = child_args("move");
    args.push_back(folder.string());
    return args;
  }

  std::chrono::microseconds random_below(std::chrono::microseconds span) {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(random));
  }

  // The shell files below a game directory.
  static std::map<std::string, std::string> shell_under(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error))
      if (it->is_regular_file())
        files[std::filesystem::relative(it->path(), dir).string()] = read_file(it->path());
    return files;
  }

  std::vector<std::string> verified() {
    auto broken = install::verify_game(*app.ctx);
    EXPECT_TRUE(broken) << broken.error();
    return broken ? *broken : std::vector<std::string>{"(verify failed)"};
  }
};

// Damages the shell and the content; a repair killed anywhere leaves the damaged game or the whole one,
// never a mix, and the next repair brings it back whole.
TEST_F(CareKills, AKilledRepairLeavesTheDamagedOrTheWholeGame) {
  const auto damage = [&] {
    write_file(game / "Game.app/Contents/Resources/big", "damaged");
    for (int i = 0; i < 400; i += 7)
      std::filesystem::remove(game / ("Game.app/Contents/Resources/f" + std::to_string(i)));
    write_file(content / "base_P.pak", "cut");
  };
  damage();
  const auto damaged = shell_under(game);
  const auto first = installtest::run_child_killed_after(child_args("repair"), std::chrono::minutes(5));
  ASSERT_EQ(first.outcome, "ok done");
  int kills = 0;
  for (int run = 0; run < 40 && kills < wanted_kills; ++run) {
    damage();
    const auto killed = installtest::run_child_killed_after(child_args("repair"), random_below(first.took));
    const std::string context = "run " + std::to_string(run) + " (killed in " + killed.last_phase + ")";
    if (killed.killed) ++kills;
    const auto held = shell_under(game);
    EXPECT_TRUE(held == damaged || held == shell) << context << ": the game directory holds a mix";
    const std::string base = read_file(content / "base_P.pak");
    EXPECT_TRUE(base == "cut" || base.size() == 2'000'000) << context;
    EXPECT_EQ(store::read_config(*app.ctx).installed_version, "1.0") << context;
    EXPECT_TRUE(install::game_installed(*app.ctx)) << context;
    auto repaired = install::repair_game(*app.ctx);
    ASSERT_TRUE(repaired) << context << ": " << repaired.error();
    EXPECT_EQ(shell_under(game), shell) << context;
    EXPECT_EQ(verified(), std::vector<std::string>{}) << context;
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, wanted_kills / 2);
}

// An uninstall killed anywhere leaves the whole game with its versions, or versions cleared and a game on
// its way out; the next uninstall leaves a clean "not installed".
TEST_F(CareKills, AKilledUninstallLeavesTheGameOrOneTheNextUninstallFinishes) {
  const auto first = installtest::run_child_killed_after(child_args("uninstall"), std::chrono::minutes(5));
  ASSERT_EQ(first.outcome, "ok done");
  int kills = 0;
  std::map<std::string, int> states;
  for (int run = 0; run < 40 && kills < wanted_kills; ++run) {
    ASSERT_TRUE(install::install_update(*app.ctx));
    const auto killed =
        installtest::run_child_killed_after(child_args("uninstall"), random_below(first.took));
    const std::string context = "run " + std::to_string(run);
    if (killed.killed) ++kills;
    const store::Config config = store::read_config(*app.ctx);
    if (config.installed_version) {
      // Nothing was removed yet: all of the game is there and says so.
      ++states["untouched"];
      EXPECT_EQ(config.installed_shell_version, "shell-1") << context;
      EXPECT_EQ(verified(), std::vector<std::string>{}) << context;
    } else {
      ++states["on its way out"];
      EXPECT_EQ(config.installed_shell_version, std::nullopt) << context;
      const auto held = shell_under(game);
      EXPECT_TRUE(held.empty() || held == shell) << context << ": a part of the shell counts as the game";
    }
    auto finished = install::uninstall_game(*app.ctx);
    ASSERT_TRUE(finished) << context << ": " << finished.error();
    EXPECT_FALSE(install::game_installed(*app.ctx)) << context;
    EXPECT_EQ(files_below(data), (std::set<std::string>{"content/", "game/"})) << context;
    EXPECT_EQ(store::read_config(*app.ctx).installed_version, std::nullopt) << context;
    if (HasFailure()) break;
  }
  for (const auto& [state, count] : states) std::printf("%s: %d\n", state.c_str(), count);
  EXPECT_GE(kills, wanted_kills / 2);
}

// Moves back and forth within a disk and across to a tmpfs, killed anywhere: afterwards exactly one folder
// holds the whole game, the launcher records that one, and the other holds nothing of it.
TEST_F(CareKills, AKilledMoveLeavesOneWholeGameWhereTheLauncherLooks) {
  auto disk = testsupport::SmallDisk::mount(96 << 20);
  if (!disk) GTEST_SKIP() << "moves across disks need a tmpfs: " << disk.error();
  const std::vector<std::filesystem::path> folders = {data, app.home.path() / "Games",
                                                      (*disk)->path() / "Games"};
  std::set<std::string> whole = files_below(data);
  std::size_t at = 0;
  const auto first = installtest::run_child_killed_after(move_args(folders[2]), std::chrono::minutes(5));
  ASSERT_EQ(first.outcome, "ok done");
  at = 2;
  int kills = 0;
  for (int run = 0; run < 40 && kills < wanted_kills; ++run) {
    const std::size_t to = (at + 1 + random() % 2) % folders.size();
    const auto killed = installtest::run_child_killed_after(move_args(folders[to]), random_below(first.took));
    const std::string context = "run " + std::to_string(run) + " to " + folders[to].string() + " (" +
                                (killed.killed ? "killed in " + killed.last_phase : killed.outcome) + ")";
    if (killed.killed) ++kills;
    // Whatever looks at the game first settles the move.
    EXPECT_EQ(verified(), std::vector<std::string>{}) << context;
    auto folder = store::game_folder(*app.ctx);
    ASSERT_TRUE(folder) << context;
    const std::size_t now_at = *folder == folders[to] ? to : at;
    EXPECT_EQ(*folder, folders[now_at]) << context << ": the game is recorded in neither place";
    EXPECT_EQ(files_below(folders[now_at]), whole) << context;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (i == now_at || !std::filesystem::exists(folders[i])) continue;
      for (const auto& name : files_below(folders[i]))
        EXPECT_TRUE(name == "game/" || name == "content/")
            << context << ": " << folders[i] << " keeps " << name;
    }
    EXPECT_TRUE(install::game_installed(*app.ctx)) << context;
    at = now_at;
    if (HasFailure()) break;
  }
  // Leaving the tmpfs before it is unmounted.
  ASSERT_TRUE(install::move_game(*app.ctx, data));
  EXPECT_GE(kills, wanted_kills / 2);
}

// The content folder is a link to another disk, as players make to keep large files elsewhere. A move killed
// anywhere, followed by whatever the launcher does at its next start (the installed check makes an empty game
// folder where the launcher looks), must leave the whole game where the launcher finds it: settling the move
// never takes a folder made since for the original, nor deletes the only copy.
TEST_F(CareKills, AKilledMoveOfAGameWithALinkedContentFolderLosesNothing) {
  auto disk = testsupport::SmallDisk::mount(64 << 20);
  if (!disk) GTEST_SKIP() << "moves across disks need a tmpfs: " << disk.error();
  const std::vector<std::filesystem::path> folders = {data, app.home.path() / "Games"};
  const auto elsewhere = (*disk)->path() / "content-elsewhere";
  // Puts the content folder of the game in `folder` on the other disk, behind a link.
  const auto link_content = [&](const std::filesystem::path& folder) {
    const auto content = store::content_dir_in(folder);
    if (std::filesystem::is_symlink(content)) return;
    std::filesystem::remove_all(elsewhere);
    std::filesystem::copy(content, elsewhere, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(content);
    std::filesystem::create_symlink(elsewhere, content);
  };
  const auto game_files = [&] { return shell_under(*store::game_dir(*app.ctx)); };
  const auto whole_shell = game_files();
  std::size_t at = 0;
  link_content(folders[at]);
  const auto first = installtest::run_child_killed_after(move_args(folders[1]), std::chrono::minutes(5));
  ASSERT_EQ(first.outcome, "ok done");
  at = 1;
  int kills = 0;
  for (int run = 0; run < 40 && kills < wanted_kills; ++run) {
    link_content(folders[at]);
    const std::size_t to = 1 - at;
    const auto killed = installtest::run_child_killed_after(move_args(folders[to]), random_below(first.took));
    const std::string context = "run " + std::to_string(run) + " to " + folders[to].string() + " (" +
                                (killed.killed ? "killed in " + killed.last_phase : killed.outcome) + ")";
    if (killed.killed) ++kills;
    // The launcher's first look at the game at its next start, before any command settles the move.
    (void)install::game_installed(*app.ctx);
    EXPECT_EQ(verified(), std::vector<std::string>{}) << context;
    auto folder = store::game_folder(*app.ctx);
    ASSERT_TRUE(folder) << context;
    at = *folder == folders[to] ? to : 1 - to;
    EXPECT_EQ(*folder, folders[at]) << context << ": the game is recorded in neither place";
    EXPECT_TRUE(install::game_installed(*app.ctx)) << context;
    EXPECT_EQ(game_files(), whole_shell) << context;
    if (HasFailure()) break;
  }
  // Leaving the tmpfs before it is unmounted.
  ASSERT_TRUE(install::move_game(*app.ctx, data));
  if (std::filesystem::is_symlink(store::content_dir_in(data))) {
    const auto content = store::content_dir_in(data);
    std::filesystem::remove(content);
    std::filesystem::copy(elsewhere, content, std::filesystem::copy_options::recursive);
  }
  EXPECT_GE(kills, wanted_kills / 2);
}

}  // namespace
