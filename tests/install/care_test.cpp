// SPDX-License-Identifier: MIT
// Caring for the installed game: the receipt an install leaves, verify and repair against it, and game and
// content directories that are links to another disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "install/commands.h"
#include "install/download.h"
#include "install/pipeline.h"
#include "install/receipt.h"
#include "install/shell_patch.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "install/verify.h"
#include "launch/launch.h"
#include "publisher.h"
#include "release_fixture.h"
#include "small_disk.h"
#include "store/config.h"
#include "store/paths.h"

namespace {

using installtest::Content;
using installtest::files_below;
using installtest::read_file;
using installtest::sha256_hex;
using installtest::write_file;

constexpr const char* program = "Game.app/Contents/MacOS/Game";
constexpr const char* plist = "Game.app/Contents/Info.plist";

class GameCare : public installtest::ReleaseFixture {
 protected:
  const std::vector<Content> release = {
      {"base_P.pak", std::string(3'000'000, 'b')}, {"Paks/deep_P.pak", "deep"}, {"readme.txt", "hello"}};

  void SetUp() override {
    ReleaseFixture::SetUp();
    sign_in();
    serve("1.0", "shell-1", release);
    auto installed = install::install_update(*app.ctx);
    ASSERT_TRUE(installed) << installed.error();
  }

  core::Result<core::Json> run(const std::string& name) {
    const auto& table = install::commands();
    const auto command = std::ranges::find(table, name, &core::Command::name);
    if (command == table.end()) return core::fail("no command " + name);
    return command->handler(*app.ctx, core::Json::object());
  }

  std::vector<std::string> broken() {
    auto found = install::verify_game(*app.ctx);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<std::string>{"(verify failed)"};
  }

  core::Result<core::Json> move_to(const std::filesystem::path& folder) {
    const auto& table = install::commands();
    const auto command = std::ranges::find(table, "move_game", &core::Command::name);
    return command->handler(*app.ctx, core::Json{{"folder", folder.string()}});
  }

  // What a whole installed release holds, by path below its game folder.
  std::set<std::string> whole_game() {
    return {"content/",
            "content/Paks/",
            "content/Paks/deep_P.pak",
            "content/base_P.pak",
            "content/readme.txt",
            "game.receipt.json",
            "game/",
            "game/Game.app/",
            "game/Game.app/Contents/",
            std::string("game/") + plist,
            "game/Game.app/Contents/MacOS/",
            std::string("game/") + program};
  }

  int content_hits() {
    int hits = 0;
    for (const auto& file : release) hits += publisher.hits("/c/" + file.name);
    return hits;
  }
};

void flip_byte(const std::filesystem::path& path, std::size_t at) {
  std::string bytes = read_file(path);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  write_file(path, bytes, 0755);
}

// The receipt lists every file of the unpacked shell and the release's content, with where each came from.
TEST_F(GameCare, AnInstallLeavesAReceiptBesideTheGame) {
  auto receipt = install::read_receipt(data / "game.receipt.json");
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_TRUE(*receipt);
  const install::Receipt& r = **receipt;
  EXPECT_EQ(r.shell_version, "shell-1");
  EXPECT_EQ(r.shell_source.url, publisher.url("/game.zip"));
  EXPECT_EQ(r.shell_source.sha256, installtest::sha256_hex(zip));
  std::vector<std::string> paths;
  for (const auto& entry : r.shell) paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{plist, program}));
  EXPECT_EQ(r.shell[1].sha256, installtest::sha256_hex(read_file(game / program)));
  EXPECT_NE(r.shell[1].mode & S_IXUSR, 0u);
  EXPECT_EQ(r.version, "1.0");
  ASSERT_EQ(r.content.size(), release.size());
  EXPECT_EQ(r.content[1].name, "Paks/deep_P.pak");
  // The installed check never sees it: only the game directory counts.
  EXPECT_TRUE(install::game_installed(*app.ctx));
}

// A run killed while it wrote the receipt leaves its temporary file; the next run clears it, and nothing
// else.
TEST_F(GameCare, WhatAKilledReceiptWriteLeftIsCleared) {
  write_file(data / ".game.receipt.json.Xy12Ab", "half a receipt");
  write_file(data / ".game.receipt.json.mine", "the player's");
  for (const auto& run :
       std::vector<std::function<bool()>>{[&] { return install::install_update(*app.ctx).has_value(); },
                                          [&] { return install::verify_game(*app.ctx).has_value(); }}) {
    write_file(data / ".game.receipt.json.Xy12Ab", "half a receipt");
    ASSERT_TRUE(run());
    EXPECT_FALSE(std::filesystem::exists(data / ".game.receipt.json.Xy12Ab"));
  }
  EXPECT_EQ(read_file(data / ".game.receipt.json.mine"), "the player's");
}

// Each damage is found under its name, repair fetches only what it needs, and afterwards all is whole. Files
// the player added are never counted or touched.
TEST_F(GameCare, VerifyFindsEveryDamageAndRepairFixesExactlyThose) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& game, const std::filesystem::path& content)> damage;
    std::vector<std::string> broken;
    int archive_requests;  // this publisher serves no ranges: a ranged try, then the whole archive
    int content_downloads;
  };
  const std::vector<Case> cases = {
      {"nothing damaged", [](auto&, auto&) {}, {}, 0, 0},
      {"one byte of the program changed",
       [](const std::filesystem::path& game, const std::filesystem::path&) { flip_byte(game / program, 20); },
       {std::string("game/") + program},
       2,
       0},
      {"a shell file missing",
       [](const std::filesystem::path& game, const std::filesystem::path&) {
         std::filesystem::remove(game / plist);
       },
       {std::string("game/") + plist},
       2,
       0},
      {"the program no longer executable",
       [](const std::filesystem::path& game, const std::filesystem::path&) {
         std::filesystem::permissions(game / program, std::filesystem::perms(0644));
       },
       {std::string("game/") + program},
       2,
       0},
      {"a content file missing and another cut short",
       [](const std::filesystem::path&, const std::filesystem::path& content) {
         std::filesystem::remove(content / "Paks" / "deep_P.pak");
         write_file(content / "base_P.pak", std::string(1000, 'b'));
       },
       {"content/base_P.pak", "content/Paks/deep_P.pak"},
       0,
       2},
      {"a content file of the right size with one byte changed",
       [](const std::filesystem::path&, const std::filesystem::path& content) {
         write_file(content / "readme.txt", "hellO");
       },
       {"content/readme.txt"},
       0,
       1},
      {"files the player added are no damage",
       [](const std::filesystem::path& game, const std::filesystem::path& content) {
         write_file(content / "notes.txt", "mine");
         write_file(game / "Game.app" / "Contents" / "mod.cfg", "mine too");
       },
       {},
       0,
       0},
  };
  for (const auto& c : cases) {
    c.damage(game, content);
    EXPECT_EQ(broken(), c.broken) << c.what;
    const int zip_before = publisher.hits("/game.zip"), content_before = content_hits();
    auto repaired = run("repair_game");
    ASSERT_TRUE(repaired) << c.what << ": " << repaired.error();
    EXPECT_EQ(*repaired, nullptr);
    EXPECT_EQ(publisher.hits("/game.zip") - zip_before, c.archive_requests) << c.what;
    EXPECT_EQ(content_hits() - content_before, c.content_downloads) << c.what;
    EXPECT_EQ(broken(), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(install::game_installed(*app.ctx)) << c.what;
  }
  EXPECT_EQ(read_file(content / "notes.txt"), "mine");
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_EQ(config().installed_shell_version, "shell-1");
}

// verify's answer and events: "verify" progress from nothing to everything, and the list under "broken".
TEST_F(GameCare, VerifyAnswersTheBrokenListAndReportsItsProgress) {
  std::filesystem::remove(content / "readme.txt");
  app.events.clear();
  auto answer = run("verify_game");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (core::Json{{"broken", {"content/readme.txt"}}}));
  const auto events = app.events.events();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last = 0;
  const std::uint64_t total = events.front().second["total"].get<std::uint64_t>();
  EXPECT_GT(total, 3'000'000u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(payload["phase"], "verify");
    EXPECT_EQ(payload["total"].get<std::uint64_t>(), total);
    EXPECT_GE(payload["downloaded"].get<std::uint64_t>(), last);
    last = payload["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.front().second["downloaded"], 0);
  EXPECT_EQ(last, total);
}

TEST_F(GameCare, RefusalsChangeNothing) {
  app.ctx->install_running = true;
  for (const char* name : {"verify_game", "repair_game"}) {
    auto refused = run(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "An install is already running.") << name;
  }
  app.ctx->install_running = false;

  ASSERT_TRUE(install::uninstall_game(*app.ctx));
  for (const char* name : {"verify_game", "repair_game"}) {
    auto refused = run(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "The game is not installed.") << name;
  }
}

// Repair works against the installed release, even when the publisher has a newer one: it never updates by
// surprise, nor touches that newer release's paused download. When the installed release's files are gone
// from the publisher, it says so.
TEST_F(GameCare, RepairStaysOnTheInstalledReleaseAndSaysWhenItIsNoLongerServed) {
  std::filesystem::remove(content / "readme.txt");
  // A newer release elsewhere; the old files still answer where they were.
  core::Json newer = {
      {"version", "2.0"}, {"shellVersion", "shell-2"}, {"downloadUrl", publisher.url("/game2.zip")},
      {"sizeBytes", 10},  {"sha256", nullptr},         {"content", core::Json::array()}};
  publisher.set("/launcher/manifest", {.body = newer.dump()});
  // The newer shell's download, paused halfway: a repair of the whole installed shell leaves it to resume.
  const auto paused_part = cache / "download.part";
  const std::string paused_record = install::format_part_record(
      {std::string(64, 'a'), 1'000'000, publisher.url("/game2.zip"), "\"shell-2\""});
  write_file(paused_part, std::string(500'000, 'z'));
  write_file(install::record_path(paused_part), paused_record);
  flip_byte(game / program, 20);
  ASSERT_TRUE(install::repair_game(*app.ctx));
  EXPECT_EQ(read_file(content / "readme.txt"), "hello");
  EXPECT_EQ(broken(), std::vector<std::string>{});
  EXPECT_EQ(publisher.hits("/game2.zip"), 0);
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_EQ(read_file(paused_part), std::string(500'000, 'z'));
  EXPECT_EQ(read_file(install::record_path(paused_part)), paused_record);

  std::filesystem::remove(content / "readme.txt");
  publisher.set("/c/readme.txt", {.status = 404, .body = "gone"});
  auto gone = install::repair_game(*app.ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(
      gone.error(),
      "The publisher no longer serves version 1.0 of the game, so it cannot be checked or repaired. Update "
      "the game instead.");
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_TRUE(install::game_installed(*app.ctx));
}

// Only a file the publisher no longer has, while it serves a newer release, is blamed on the publisher having
// moved on; a busy server or a 404 while the installed release is still the one served gives the download's
// own reason.
TEST_F(GameCare, RepairFailuresNameTheirRealCause) {
  const core::Json newer = {
      {"version", "2.0"}, {"shellVersion", "shell-2"}, {"downloadUrl", publisher.url("/game2.zip")},
      {"sizeBytes", 10},  {"sha256", nullptr},         {"content", core::Json::array()}};
  const std::string no_longer_served =
      "The publisher no longer serves version 1.0 of the game, so it cannot be checked or repaired. Update "
      "the game instead.";
  const auto status_text = [&](int status, const std::string& path) {
    return "download failed: HTTP status " + std::to_string(status) + " for url (" + publisher.url(path) +
           ")";
  };
  struct Case {
    const char* what;
    bool newer_served;
    bool shell;  // the damaged file and the failing route: the program and the archive, else readme.txt
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a busy server while a newer release is served", true, false, 503, status_text(503, "/c/readme.txt")},
      {"a busy server for the shell while a newer release is served", true, true, 503,
       status_text(503, "/game.zip")},
      {"a file gone while a newer release is served", true, false, 404, no_longer_served},
      {"a file gone for good while a newer release is served", true, false, 410, no_longer_served},
      {"the archive gone while a newer release is served", true, true, 404, no_longer_served},
      {"a file gone while the installed release is still served", false, false, 404,
       status_text(404, "/c/readme.txt")},
  };
  for (const auto& c : cases) {
    serve("1.0", "shell-1", release);
    if (c.newer_served) publisher.set("/launcher/manifest", {.body = newer.dump()});
    const std::string route = c.shell ? "/game.zip" : "/c/readme.txt";
    if (c.shell)
      flip_byte(game / program, 20);
    else
      std::filesystem::remove(content / "readme.txt");
    publisher.set(route, {.status = c.status, .body = "not now"});
    auto failed = install::repair_game(*app.ctx);
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what;
    EXPECT_TRUE(install::game_installed(*app.ctx)) << c.what;
    serve("1.0", "shell-1", release);
    ASSERT_TRUE(install::repair_game(*app.ctx)) << c.what;
  }
}

// While a content update is paused, the files it already placed belong to the newer release: verify finds
// them whole, repair never rolls them back, and the next run fetches only what is left. A file whose
// download was cut short is repaired forward, to the newer release.
TEST_F(GameCare, VerifyAndRepairDuringAPausedContentUpdateNeverRollBack) {
  const std::vector<Content> newer = {{"base_P.pak", std::string(3'000'000, 'n')},
                                      {"Paks/deep_P.pak", "deep"},
                                      {"readme.txt", "hello again"}};
  // The newer release's files at addresses of their own, so that a repair of the installed release could
  // still fetch the old ones.
  core::Json manifest = serve("2.0", "shell-1", newer);
  for (std::size_t i = 0; i < newer.size(); ++i) {
    manifest["content"][i]["url"] = publisher.url("/c2/" + newer[i].name);
    publisher.set("/c2/" + newer[i].name, {.body = newer[i].bytes});
    publisher.set("/c/" + release[i].name, {.body = release[i].bytes});
  }
  publisher.set("/launcher/manifest", {.body = manifest.dump()});
  const auto table = install::commands();
  const auto pause = std::ranges::find(table, "pause_install", &core::Command::name);
  ASSERT_NE(pause, table.end());
  // Paused as the second changed file's download begins.
  app.events.on_emit([&](std::string_view, const core::Json& payload) {
    if (payload["phase"] == "content" && payload["downloaded"] == 0 &&
        payload["total"] == newer[2].bytes.size())
      (void)pause->handler(*app.ctx, core::Json::object());
  });
  auto paused = install::install_update(*app.ctx);
  app.events.on_emit({});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "Install paused.");
  ASSERT_TRUE(read_file(content / "base_P.pak") == newer[0].bytes);
  EXPECT_EQ(config().installed_version, "1.0");

  EXPECT_EQ(broken(), std::vector<std::string>{});
  ASSERT_TRUE(install::repair_game(*app.ctx));
  EXPECT_TRUE(read_file(content / "base_P.pak") == newer[0].bytes);
  EXPECT_EQ(publisher.hits("/c/base_P.pak"), 1);  // the install's, and no repair's

  // The next run goes on with just the file that is left, whose newer version cannot be had for now: the
  // run records it and stops.
  publisher.set("/c2/readme.txt", {.status = 404, .body = "not yet"});
  ASSERT_FALSE(install::install_update(*app.ctx));
  EXPECT_EQ(publisher.hits("/c2/base_P.pak"), 1);
  EXPECT_EQ(publisher.hits("/c2/Paks/deep_P.pak"), 0);
  EXPECT_EQ(publisher.hits("/c2/readme.txt"), 1);
  EXPECT_EQ(read_file(content / "readme.txt"), "hello");
  EXPECT_EQ(broken(), std::vector<std::string>{"content/readme.txt"});
  publisher.set("/c2/readme.txt", {.body = newer[2].bytes});
  ASSERT_TRUE(install::repair_game(*app.ctx));
  EXPECT_EQ(read_file(content / "readme.txt"), newer[2].bytes);
  EXPECT_EQ(publisher.hits("/c/readme.txt"), 1);

  const int base_hits = publisher.hits("/c2/base_P.pak"), readme_hits = publisher.hits("/c2/readme.txt");
  auto finished = install::install_update(*app.ctx);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(publisher.hits("/c2/base_P.pak"), base_hits);
  EXPECT_EQ(publisher.hits("/c2/readme.txt"), readme_hits);
  EXPECT_EQ(config().installed_version, "2.0");
  EXPECT_EQ(broken(), std::vector<std::string>{});
}

// A download that is not the installed shell never takes the damaged shell's place.
TEST_F(GameCare, RepairRefusesAnArchiveThatUnpacksToAnotherShell) {
  // Installed without a digest for the archive, so only the receipt can tell.
  serve("1.1", "shell-unchecked", release, false);
  ASSERT_TRUE(install::install_update(*app.ctx));
  flip_byte(game / program, 20);
  const std::string damaged = read_file(game / program);
  publisher.set("/game.zip", {.body = installtest::game_zip_bytes(app.home.path(),
                                                                  "v2")});  // as long as the installed one
  auto refused = install::repair_game(*app.ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), install::shell_changed_error);
  EXPECT_EQ(read_file(game / program), damaged);
  EXPECT_EQ(
      files_below(data),
      (std::set<std::string>{"content/", "content/Paks/", "content/Paks/deep_P.pak", "content/base_P.pak",
                             "content/readme.txt", "game/", "game.receipt.json", "game/Game.app/",
                             "game/Game.app/Contents/", "game/Game.app/Contents/Info.plist",
                             "game/Game.app/Contents/MacOS/", std::string("game/") + program}));
}

// A game installed before receipts were kept gets one on its first verify, from the publisher's download of
// the installed shell; when the publisher has moved on, verify says it cannot check.
TEST_F(GameCare, AGameWithoutAReceiptGetsOneFromTheInstalledRelease) {
  std::filesystem::remove(data / "game.receipt.json");
  flip_byte(game / program, 20);
  const int before = publisher.hits("/game.zip");
  EXPECT_EQ(broken(), std::vector<std::string>{std::string("game/") + program});
  EXPECT_EQ(publisher.hits("/game.zip") - before, 1);
  EXPECT_TRUE(std::filesystem::exists(data / "game.receipt.json"));
  EXPECT_FALSE(std::filesystem::exists(cache / "download.zip"));
  // Made once: the next verify reads it.
  EXPECT_EQ(broken(), std::vector<std::string>{std::string("game/") + program});
  EXPECT_EQ(publisher.hits("/game.zip") - before, 1);

  std::filesystem::remove(data / "game.receipt.json");
  serve("2.0", "shell-2", release);
  auto unknown = install::verify_game(*app.ctx);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error(),
      "The publisher no longer serves version shell-1 of the game, so it cannot be checked or repaired. "
      "Update the game instead.");
}

TEST_F(GameCare, ADamagedReceiptIsMadeAgain) {
  write_file(data / "game.receipt.json", "{\"shell_version\": ");
  EXPECT_EQ(broken(), std::vector<std::string>{});
  auto receipt = install::read_receipt(data / "game.receipt.json");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->shell.size(), 2u);
}

// A receipt edited or damaged on disk that names a path outside the game, or a link that leads out of it, is
// no receipt: it is made again from the installed release, and nothing outside is read or linked to.
TEST_F(GameCare, AReceiptNamingPathsOutsideTheGameIsMadeAgain) {
  const auto path = data / "game.receipt.json";
  const std::string original = read_file(path);
  write_file(app.home.path() / "outside.txt", "hello");
  struct Case {
    const char* what;
    std::function<void(core::Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"a content name that climbs out",
       [](core::Json& r) { r["content"][2]["name"] = "../../../outside.txt"; }},
      {"a content name that climbs out in the middle",
       [](core::Json& r) { r["content"][2]["name"] = "Paks/../../../../outside.txt"; }},
      {"an absolute content name",
       [&](core::Json& r) { r["content"][2]["name"] = (app.home.path() / "outside.txt").string(); }},
      {"a link to an absolute path",
       [](core::Json& r) {
         r["shell"].push_back({{"path", "Game.app/Contents/out"}, {"link", "/etc"}});
       }},
      {"a link that climbs out of the game",
       [](core::Json& r) {
         r["shell"].push_back({{"path", "Game.app/Contents/out"}, {"link", "../../../../outside.txt"}});
       }},
  };
  for (const auto& c : cases) {
    auto edited = core::parse_strict(original);
    ASSERT_TRUE(edited);
    c.edit(*edited);
    write_file(path, edited->dump(2));
    EXPECT_EQ(broken(), std::vector<std::string>{}) << c.what;
    ASSERT_TRUE(install::repair_game(*app.ctx)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(game / "Game.app/Contents/out")))
        << c.what;
    auto remade = install::read_receipt(path);
    ASSERT_TRUE(remade && *remade) << c.what;
    EXPECT_EQ((*remade)->shell.size(), 2u) << c.what;
    ASSERT_EQ((*remade)->content.size(), release.size()) << c.what;
    EXPECT_EQ((*remade)->content[2].name, "readme.txt") << c.what;
  }
  EXPECT_EQ(read_file(app.home.path() / "outside.txt"), "hello");
}

// Verify reads the game's files only inside the game and content directories: a file replaced by a link, or
// reached through a folder that is a link, counts as broken even when what it leads to holds the right
// bytes; repair puts real files in their place and leaves what the links led to alone.
TEST_F(GameCare, VerifyNeverFollowsALinkOutOfTheGame) {
  const auto outside = app.home.path() / "outside";
  struct Case {
    const char* what;
    std::filesystem::path replaced;  // what becomes a link to a copy of itself outside
    std::vector<std::string> broken;
  };
  const std::vector<Case> cases = {
      {"a content file", content / "readme.txt", {"content/readme.txt"}},
      {"a content folder", content / "Paks", {"content/Paks/deep_P.pak"}},
      {"a shell file", game / program, {std::string("game/") + program}},
      {"a shell folder", game / "Game.app/Contents/MacOS", {std::string("game/") + program}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    const auto copy = outside / c.replaced.filename();
    std::filesystem::rename(c.replaced, copy);
    if (std::filesystem::is_directory(copy))
      std::filesystem::create_directory_symlink(copy, c.replaced);
    else
      std::filesystem::create_symlink(copy, c.replaced);
    const auto before = files_below(outside);
    EXPECT_EQ(broken(), c.broken) << c.what;
    auto repaired = install::repair_game(*app.ctx);
    ASSERT_TRUE(repaired) << c.what << ": " << repaired.error();
    EXPECT_FALSE(std::filesystem::is_symlink(c.replaced)) << c.what;
    EXPECT_EQ(broken(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(files_below(outside), before) << c.what;
  }
  // The content directory itself may be a link the player made: that one is followed.
  std::filesystem::rename(content, outside / "content");
  std::filesystem::create_directory_symlink(outside / "content", content);
  EXPECT_EQ(broken(), std::vector<std::string>{});
}

// Game and content directories that are links to another disk stay links through installs of a new shell,
// repairs and content updates; their targets hold the game.
TEST_F(GameCare, LinkedGameAndContentDirectoriesStayLinks) {
  const auto elsewhere = app.home.path() / "big-disk";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::rename(game, elsewhere / "game");
  std::filesystem::rename(content, elsewhere / "content");
  std::filesystem::create_directory_symlink(elsewhere / "game", game);
  std::filesystem::create_directory_symlink(elsewhere / "content", content);

  zip = installtest::game_zip_bytes(app.home.path(), "v2");
  serve("2.0", "shell-2", {{"base_P.pak", std::string(3'000'000, 'c')}, {"readme.txt", "hello"}});
  auto updated = install::install_update(*app.ctx);
  ASSERT_TRUE(updated) << updated.error();
  flip_byte(game / program, 20);
  std::filesystem::remove(content / "readme.txt");
  ASSERT_TRUE(install::repair_game(*app.ctx));

  EXPECT_TRUE(std::filesystem::is_symlink(game));
  EXPECT_TRUE(std::filesystem::is_symlink(content));
  EXPECT_EQ(read_file(elsewhere / "content" / "readme.txt"), "hello");
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "game" / program));
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(broken(), std::vector<std::string>{});
  // Nothing of a replacement is left beside either the link or its target.
  for (const auto& dir : {data, elsewhere}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// Within one disk the game moves in renames; installs, verify and the launch then use the new folder, and
// moving back to the default place records no choice at all.
TEST_F(GameCare, MovingWithinOneDiskKeepsEverythingWorkingFromTheNewFolder) {
  const auto folder = app.home.path() / "Games" / "Brisvane";
  write_file(content / "notes.txt", "the player's");
  app.events.clear();
  auto moved = move_to(folder);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, nullptr);
  auto expected = whole_game();
  expected.insert("content/notes.txt");
  EXPECT_EQ(files_below(folder), expected);
  EXPECT_FALSE(std::filesystem::exists(content / "base_P.pak"));
  EXPECT_FALSE(std::filesystem::exists(data / "game.receipt.json"));
  EXPECT_EQ(config().game_folder, folder.string());
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(broken(), std::vector<std::string>{});
  // The same folder spelt with a trailing "/" is where the game already is.
  ASSERT_TRUE(move_to(folder.string() + "/"));
  EXPECT_EQ(config().game_folder, folder.string());
  EXPECT_EQ(files_below(folder), expected);

  // The next content update lands there.
  serve("1.1", "shell-1", {{"base_P.pak", std::string(3'000'000, 'b')}, {"readme.txt", "hello again"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  EXPECT_EQ(read_file(folder / "content" / "readme.txt"), "hello again");
  EXPECT_FALSE(std::filesystem::exists(content / "readme.txt"));

  auto started = launch::launch_game(*app.ctx);
  ASSERT_TRUE(started) << started.error();
  // The game script writes its arguments beside the game directory once it runs.
  const auto record = folder / "args.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(record)) << "the game never started";
  EXPECT_EQ(read_file(record), "-SWContent=" + (folder / "content").string() + "\n-SWVersion=1.1\n");
  std::filesystem::remove(record);
  // A move waits for the game to quit; this one ends once it wrote its arguments.
  while (launch::game_running(*app.ctx) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  ASSERT_TRUE(move_to(data));
  EXPECT_EQ(config().game_folder, std::nullopt);
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(read_file(content / "readme.txt"), "hello again");
  EXPECT_EQ(broken(), std::vector<std::string>{});
}

// Across disks the game is copied and checked before the folder switches; the old copy goes only then. A disk
// too small, or one that fills up on the way, leaves the game where it was and nothing on the other disk.
TEST_F(GameCare, MovingToAnotherDiskCopiesChecksThenDeletes) {
  auto big = testsupport::SmallDisk::mount(64 << 20);
  if (!big) GTEST_SKIP() << "moves across disks need a tmpfs: " << big.error();
  const auto folder = (*big)->path() / "Brisvane";
  app.events.clear();
  auto moved = move_to(folder);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(files_below(folder), whole_game());
  EXPECT_FALSE(std::filesystem::exists(game));
  EXPECT_FALSE(std::filesystem::exists(content));
  EXPECT_EQ(config().game_folder, folder.string());
  EXPECT_EQ(broken(), std::vector<std::string>{});
  const auto events = app.events.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().second["phase"], "move");
  EXPECT_EQ(events.front().second["downloaded"], 0);
  const auto total = events.front().second["total"];
  EXPECT_GT(total.get<std::uint64_t>(), 3'000'000u);
  bool ended = false;
  for (const auto& [name, payload] : events)
    if (payload["phase"] == "move" && payload["downloaded"] == total) ended = true;
  EXPECT_TRUE(ended);

  struct Case {
    const char* what;
    std::uint64_t bytes;
    std::uint64_t inodes;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a disk too small for the game", 1 << 20, 0, "Not enough disk space: the game needs "},
      {"a disk that runs out of files on the way", 64 << 20, 6, "No space left on device"},
  };
  for (const auto& c : cases) {
    auto small = testsupport::SmallDisk::mount(c.bytes, c.inodes);
    ASSERT_TRUE(small) << small.error();
    auto refused = move_to((*small)->path() / "Brisvane");
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().starts_with(c.error_start)) << c.what << ": " << refused.error();
    EXPECT_EQ(config().game_folder, folder.string()) << c.what;
    EXPECT_EQ(files_below(folder), whole_game()) << c.what;
    std::set<std::string> left;
    if (std::filesystem::exists((*small)->path() / "Brisvane"))
      left = files_below((*small)->path() / "Brisvane");
    EXPECT_EQ(left, std::set<std::string>{}) << c.what;
    EXPECT_EQ(broken(), std::vector<std::string>{}) << c.what;
  }
  // Leaving the tmpfs before it is unmounted.
  ASSERT_TRUE(move_to(data));
  EXPECT_EQ(files_below(data), whole_game());
}

TEST_F(GameCare, MoveRefusalsChangeNothing) {
  const auto crowded = app.home.path() / "crowded";
  write_file(crowded / "content" / "theirs.txt", "someone else's");
  struct Case {
    const char* what;
    std::filesystem::path folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a relative path", "Games", "The game folder must be an absolute path."},
      {"a folder with a content folder of its own", crowded,
       "\"" + crowded.string() + "\" already holds a \"content\" of its own. Choose an empty folder."},
      {"a folder inside the game", game / "Game.app" / "elsewhere",
       "The game cannot move into its own folder \"" + game.string() + "\"."},
  };
  const auto before = files_below(data);
  for (const auto& c : cases) {
    auto refused = move_to(c.folder);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_EQ(files_below(data), before) << c.what;
    EXPECT_EQ(config().game_folder, std::nullopt) << c.what;
  }
  EXPECT_EQ(read_file(crowded / "content" / "theirs.txt"), "someone else's");
  app.ctx->install_running = true;
  auto busy = move_to(app.home.path() / "Games");
  app.ctx->install_running = false;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "An install is already running.");
}

// While the game the launcher started runs, it may write into its folders: a move would lose what it writes
// after its file was copied, an uninstall would delete files under it. Both are refused until it quits.
TEST_F(GameCare, MoveAndUninstallWaitForTheRunningGameToQuit) {
  const auto quit = app.home.path() / "quit";
  write_file(game / program, "#!/bin/sh\nwhile [ ! -e '" + quit.string() + "' ]; do sleep 0.05; done\n",
             0755);
  ASSERT_TRUE(launch::launch_game(*app.ctx));
  ASSERT_TRUE(launch::game_running(*app.ctx));
  const auto before = files_below(data);
  struct Case {
    const char* what;
    std::function<core::Result<core::Json>()> run;
  };
  const Case cases[] = {
      {"move", [&] { return move_to(app.home.path() / "Games"); }},
      {"uninstall", [&] { return run("uninstall_game"); }},
  };
  for (const auto& c : cases) {
    auto refused = c.run();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), "The game is running. Quit it first, then try again.") << c.what;
    EXPECT_EQ(files_below(data), before) << c.what;
    EXPECT_EQ(config().game_folder, std::nullopt) << c.what;
  }

  write_file(quit, "");
  for (int i = 0; i < 1000 && launch::game_running(*app.ctx); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(launch::game_running(*app.ctx));
  auto moved = move_to(app.home.path() / "Games");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(install::game_installed(*app.ctx));
}

// The game's size is its shell and its release's content; the player's own files are not counted.
TEST_F(GameCare, StorageCountsTheGameAndTheRoomBesideIt) {
  auto measured = run("game_storage");
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ((*measured)["folder"], data.string());
  const auto game_bytes = (*measured)["game_bytes"].get<std::uint64_t>();
  EXPECT_GE(game_bytes, 3'000'000u);
  EXPECT_LT(game_bytes, 3'200'000u);
  EXPECT_GT((*measured)["free_bytes"].get<std::uint64_t>(), 0u);
  write_file(content / "mod_P.pak", std::string(1'000'000, 'm'));
  EXPECT_EQ((*run("game_storage"))["game_bytes"], game_bytes);
  EXPECT_EQ((*measured)["resumable_bytes"], 0);
  ASSERT_TRUE(install::uninstall_game(*app.ctx));
  EXPECT_LT((*run("game_storage"))["game_bytes"].get<std::uint64_t>(), 1'100'000u);

  // What interrupted downloads left for the next install to go on from, by the rule the downloads follow:
  // part files of the publisher's current release whose whole record was made for that very file. Part files
  // of another release, without a record, or longer than their record's file start again from zero, so they
  // are not counted; the next run clears those a download left.
  const auto leave_part = [](const std::filesystem::path& part, std::size_t have,
                             std::optional<install::PartRecord> record) {
    write_file(part, std::string(have, 'p'));
    if (record) write_file(install::record_path(part), install::format_part_record(*record));
  };
  const auto base = release[0];
  const auto base_record = install::PartRecord{sha256_hex(base.bytes), base.bytes.size(),
                                               publisher.url("/c/" + base.name), "\"v\""};
  leave_part(cache / "download.part", zip.size() / 2,
             install::PartRecord{sha256_hex(zip), zip.size(), publisher.url("/game.zip"), "\"v\""});
  leave_part(content / "base_P.part", 1'000'000, base_record);
  leave_part(
      content / "Paks" / "deep_P.part", 2,
      install::PartRecord{sha256_hex("an earlier deep"), 4, publisher.url("/c/Paks/deep_P.pak"), "\"v\""});
  leave_part(content / "old_P.part", 50'000, install::PartRecord{std::string(64, 'a'), 90'000, "u", "\"v\""});
  leave_part(content / "stray.part", 50'000, std::nullopt);
  leave_part(content / "long.part", 20, install::PartRecord{std::string(64, 'a'), 10, "u", "\"v\""});
  write_file(install::record_path(content / "damaged.part"), "{");
  write_file(content / "damaged.part", "x");
  EXPECT_EQ((*run("game_storage"))["resumable_bytes"], zip.size() / 2 + 1'000'000);

  // A new release of base_P.pak: its part file is no longer gone on from, and no longer counted.
  std::vector<Content> next = release;
  next[0].bytes = std::string(3'000'000, 'B');
  serve("1.1", "shell-1", next);
  EXPECT_EQ((*run("game_storage"))["resumable_bytes"], zip.size() / 2);

  // The next run goes on from what it can and clears what a download left for files no release has now; the
  // player's own files stay, whatever their names.
  ASSERT_TRUE(install::install_update(*app.ctx));
  EXPECT_EQ(read_file(content / "base_P.pak"), next[0].bytes);
  for (const char* gone : {"old_P.part", "old_P.part.json", "long.part", "long.part.json", "base_P.part",
                           "base_P.part.json", "Paks/deep_P.part", "Paks/deep_P.part.json"})
    EXPECT_FALSE(std::filesystem::exists(content / gone)) << gone;
  for (const char* kept : {"stray.part", "damaged.part", "damaged.part.json"})
    EXPECT_TRUE(std::filesystem::exists(content / kept)) << kept;
  EXPECT_FALSE(std::filesystem::exists(cache / "download.part"));
  EXPECT_EQ((*run("game_storage"))["resumable_bytes"], 0);
}

// A part file and its record take names no file of the release has, nor another file's part files: a release
// listing "a_P.part.json" keeps it while a_P.pak downloads, and uninstall finds every part file where a
// download put it.
TEST_F(GameCare, PartFilesNeverStandOnAnotherFileAndUninstallFindsThem) {
  std::vector<Content> named = release;
  named.push_back({"a_P.part.json", "the release's own"});
  named.push_back({"a_P.pak", std::string(300'000, 'a')});
  named.push_back({"b_P.part", "also the release's"});
  named.push_back({"b_P.pak", std::string(200'000, 'b')});
  serve("1.1", "shell-1", named);
  ASSERT_TRUE(install::install_update(*app.ctx));
  for (const auto& file : named) EXPECT_TRUE(read_file(content / file.name) == file.bytes) << file.name;
  EXPECT_EQ(broken(), std::vector<std::string>{});

  // What a paused download of b_P.pak leaves: its part files beside it, under the name the rule gives.
  for (const char* left : {"b_P.pak.part", "b_P.pak.part.json", "b_P.pak.part.json.tmp"})
    write_file(content / left, "left by a paused download");
  ASSERT_TRUE(install::uninstall_game(*app.ctx));
  EXPECT_EQ(files_below(content), std::set<std::string>{});
}

// Commands that need the player's desktop say so where there is none.
TEST_F(GameCare, DesktopCommandsNeedTheWindow) {
  for (const char* name : {"choose_game_folder", "open_game_folder", "open_log_folder"}) {
    auto answer = run(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "This needs the launcher's window.") << name;
  }
}

// Serves the archive at nginx's "/game.zip" as release 1.0 without content files, signs the pilot in and
// installs it. Answers the archive's bytes, or nothing when the install failed.
std::string install_from_nginx(testsupport::Nginx& nginx, installtest::Publisher& publisher,
                               testsupport::TestApp& app) {
  const std::string zip = read_file(nginx.root() / "game.zip");
  const core::Json manifest = {{"version", "1.0"},
                               {"downloadUrl", nginx.url("/game.zip")},
                               {"sizeBytes", zip.size()},
                               {"sha256", installtest::sha256_hex(zip)},
                               {"content", core::Json::array()}};
  publisher.set("/launcher/manifest", {.body = manifest.dump()});
  auto signed_in = store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    config.accounts.push_back({"pilot@example.com", true});
    config.active_email = "pilot@example.com";
    return {};
  });
  auto installed = install::install_update(*app.ctx);
  if (!signed_in || !installed) {
    ADD_FAILURE() << (signed_in ? installed.error() : signed_in.error());
    return {};
  }
  return zip;
}

// Where the server serves ranges (a real nginx here), repair fetches the zip's end, its central directory and
// just the damaged entries, each checked against the receipt, and puts only those files back.
TEST(RangedRepair, FetchesOnlyTheDamagedEntries) {
  testsupport::Nginx nginx;
  installtest::Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  const auto data = app.home.path() / "data" / "com.brisvane.launcher";
  const auto game = data / "game";
  std::vector<installtest::ZipEntry> entries = {
      {"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755},
      {"Game.app/Contents/Frameworks/Current", "", 0755, installtest::ZipEntry::Kind::symlink, "A"}};
  for (int i = 0; i < 6; ++i)
    entries.push_back({"Game.app/Contents/Resources/pack" + std::to_string(i),
                       installtest::random_bytes(4 << 20, 40 + static_cast<unsigned>(i))});
  installtest::write_zip(nginx.root() / "game.zip", entries);
  const std::string zip = install_from_nginx(nginx, publisher, app);
  ASSERT_FALSE(zip.empty());
  const auto pack = game / "Game.app/Contents/Resources/pack3";
  const std::string original = read_file(pack);

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<std::string> broken;
    std::uint64_t entry_bytes;  // the damaged entries' compressed bytes
  };
  const std::vector<Case> cases = {
      {"one damaged 4 MiB entry",
       [&] { flip_byte(pack, 1000); },
       {"game/Game.app/Contents/Resources/pack3"},
       4u << 20},
      {"a missing program and a replaced link",
       [&] {
         std::filesystem::remove(game / program);
         std::filesystem::remove(game / "Game.app/Contents/Frameworks/Current");
         std::filesystem::create_symlink("/etc", game / "Game.app/Contents/Frameworks/Current");
       },
       {"game/Game.app/Contents/Frameworks/Current", std::string("game/") + program},
       64},
  };
  for (const auto& c : cases) {
    c.damage();
    auto broken = install::verify_game(*app.ctx);
    ASSERT_TRUE(broken) << c.what << ": " << broken.error();
    EXPECT_EQ(*broken, c.broken) << c.what;
    const std::size_t before = nginx.requests().size();
    auto repaired = install::repair_game(*app.ctx);
    ASSERT_TRUE(repaired) << c.what << ": " << repaired.error();
    std::uint64_t sent = 0;
    const auto requests = nginx.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].starts_with("206 ")) << c.what << ": " << requests[i];
      sent += std::stoull(requests[i].substr(4, requests[i].find(' ', 4) - 4));
    }
    // The end of the archive, its directory and the entries with their headers.
    EXPECT_LT(sent, c.entry_bytes + c.entry_bytes / 5 + 70'000) << c.what;
    EXPECT_EQ(*install::verify_game(*app.ctx), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(read_file(pack), original);
  EXPECT_EQ(std::filesystem::read_symlink(game / "Game.app/Contents/Frameworks/Current"), "A");
  EXPECT_NE(std::filesystem::status(game / program).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// Modes from the publisher's archive pass the unpack's rule wherever they reach the disk or the receipt: a
// receipt made from the archive and a ranged repair never bring a set-id bit, and world-write only where the
// umask allows it.
TEST(RangedRepair, ModesFromTheArchiveFollowTheUnpacksRule) {
  const mode_t old_umask = ::umask(022);
  testsupport::Nginx nginx;
  installtest::Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  const auto data = app.home.path() / "data" / "com.brisvane.launcher";
  const auto game = data / "game";
  const std::string tool = "Game.app/Contents/MacOS/tool";
  const std::string shared = "Game.app/Contents/Resources/shared.txt";
  installtest::write_zip(nginx.root() / "game.zip", {{program, "#!/bin/sh\n", 0755},
                                                     {tool, "#!/bin/sh\necho tool\n", 04777},
                                                     {shared, "shared by all", 0666}});
  const std::string zip = install_from_nginx(nginx, publisher, app);
  ASSERT_FALSE(zip.empty());
  // A game from before receipts were kept: its receipt comes from the publisher's archive.
  std::filesystem::remove(data / "game.receipt.json");
  EXPECT_EQ(*install::verify_game(*app.ctx), std::vector<std::string>{});
  auto receipt = install::read_receipt(data / "game.receipt.json");
  ASSERT_TRUE(receipt && *receipt);
  for (const auto& entry : (*receipt)->shell) {
    EXPECT_EQ(entry.mode & 07000, 0u) << entry.path;
    EXPECT_EQ(entry.mode & 022, 0u) << entry.path;
  }
  for (const auto& path : {tool, shared}) flip_byte(game / path, 3);
  ASSERT_EQ(install::verify_game(*app.ctx)->size(), 2u);
  const std::size_t before = nginx.requests().size();
  auto repaired = install::repair_game(*app.ctx);
  ASSERT_TRUE(repaired) << repaired.error();
  const auto requests = nginx.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_TRUE(requests[i].starts_with("206 ")) << requests[i];
  struct stat info {};
  ASSERT_EQ(::stat((game / tool).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((game / shared).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(*install::verify_game(*app.ctx), std::vector<std::string>{});
  ::umask(old_umask);
}

// On a disk with no room left, a repair fails with the reason and keeps the game as it was: a content file's
// damaged copy stays until a whole one could be written, and the shell is never cleared to make room for its
// own repair. Once there is room again, the repair goes through.
TEST(RepairOnAFullDisk, FailsWithTheReasonAndKeepsTheGame) {
  auto disk = testsupport::SmallDisk::mount(16 << 20);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  installtest::Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  const auto data = (*disk)->path() / "com.brisvane.launcher";
  app.ctx->dirs.data = data;
  const auto pack = data / "game/Game.app/Contents/Resources/pack";
  const auto content_file = data / "content/base_P.pak";
  installtest::write_zip(app.home.path() / "game.zip",
                         {{"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755},
                          {"Game.app/Contents/Resources/pack", installtest::random_bytes(3'000'000, 5)}});
  const std::string zip = read_file(app.home.path() / "game.zip");
  const std::string base = installtest::random_bytes(3'000'000, 6);
  const core::Json manifest = {{"version", "1.0"},
                               {"downloadUrl", publisher.url("/game.zip")},
                               {"sizeBytes", zip.size()},
                               {"sha256", installtest::sha256_hex(zip)},
                               {"content",
                                {{{"name", "base_P.pak"},
                                  {"url", publisher.url("/c/base")},
                                  {"sha256", installtest::sha256_hex(base)},
                                  {"sizeBytes", base.size()}}}}};
  publisher.set("/launcher/manifest", {.body = manifest.dump()});
  publisher.set("/game.zip", {.body = zip});
  publisher.set("/c/base", {.body = base});
  ASSERT_TRUE(store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    config.accounts.push_back({"pilot@example.com", true});
    config.active_email = "pilot@example.com";
    return {};
  }));
  ASSERT_TRUE(install::install_update(*app.ctx));
  // Everything but a few blocks of the disk is taken.
  const auto filler = (*disk)->path() / "filler";
  write_file(filler, std::string((*disk)->free_bytes() - 64 * 1024, 'f'));

  struct Case {
    const char* what;
    std::filesystem::path damaged;
    std::string broken;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a damaged content file", content_file, "content/base_P.pak", "No space left on device (os error 28)"},
      {"a damaged shell file", pack, "game/Game.app/Contents/Resources/pack", "Not enough disk space: "},
  };
  // Each case twice: with the installed release served, and with a newer one served, where a full disk must
  // not be mistaken for the publisher having moved on.
  for (const bool newer : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(newer ? "newer release served" : "installed release served");
      if (newer)
        publisher.set("/launcher/manifest", {.body = core::Json({{"version", "2.0"},
                                                                 {"downloadUrl", publisher.url("/game2.zip")},
                                                                 {"sizeBytes", 10},
                                                                 {"sha256", nullptr},
                                                                 {"content", core::Json::array()}})
                                                         .dump()});
      const auto permissions = std::filesystem::status(c.damaged).permissions();
      flip_byte(c.damaged, 100);
      const std::string damaged = read_file(c.damaged);
      auto refused = install::repair_game(*app.ctx);
      ASSERT_FALSE(refused) << c.what;
      EXPECT_TRUE(refused.error().starts_with(c.error_start)) << c.what << ": " << refused.error();
      EXPECT_EQ(read_file(c.damaged), damaged) << c.what;
      EXPECT_EQ(*install::verify_game(*app.ctx), std::vector<std::string>{c.broken}) << c.what;
      EXPECT_TRUE(install::game_installed(*app.ctx)) << c.what;
      EXPECT_EQ(store::read_config(*app.ctx).installed_shell_version, "1.0") << c.what;
      for (const auto& entry : std::filesystem::directory_iterator(data))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << c.what << ": " << entry.path();
      flip_byte(c.damaged, 100);  // whole again, for the next case
      std::filesystem::permissions(c.damaged, permissions);
    }
  flip_byte(content_file, 100);
  std::filesystem::remove(filler);
  auto repaired = install::repair_game(*app.ctx);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*install::verify_game(*app.ctx), std::vector<std::string>{});
}

// The end record and central directory readers, on archives written by a real zip writer and on damage.
TEST(ZipDirectory, FindsTheDirectoryAndItsMembers) {
  testsupport::TempDir dir;
  installtest::write_zip(dir.path() / "a.zip", {{"x/one", "first"}, {"x/two", std::string(5000, 't')}});
  const std::string zip = read_file(dir.path() / "a.zip");
  const auto where = install::find_zip_directory(zip, zip.size());
  ASSERT_TRUE(where);
  const auto members = install::read_zip_directory(std::string_view(zip).substr(where->offset, where->size));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].name, "x/one");
  EXPECT_EQ((*members)[0].header_offset, 0u);
  EXPECT_EQ((*members)[1].name, "x/two");
  EXPECT_GT((*members)[1].header_offset, 0u);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> damaged = {
      {"no end record", zip.substr(0, zip.size() - 22)},
      {"an end record that points past the archive",
       zip.substr(0, zip.size() - 6) + std::string("\xff\xff\xff\x7f\0\0", 6)},
      {"too short to hold one", "PK"},
  };
  for (const auto& c : damaged) EXPECT_FALSE(install::find_zip_directory(c.bytes, c.bytes.size())) << c.what;
  EXPECT_FALSE(install::read_zip_directory(std::string_view(zip).substr(where->offset, where->size - 1)));
}

}  // namespace
