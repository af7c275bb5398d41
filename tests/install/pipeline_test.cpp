// SPDX-License-Identifier: MIT
#include "install/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "install/commands.h"
#include "install/download.h"
#include "install/replace.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "launch/launch.h"
#include "publisher.h"
#include "release_fixture.h"
#include "shaped_server.h"
#include "small_disk.h"
#include "store/config.h"
#include "store/paths.h"

namespace {

using installtest::files_below;
using installtest::Publisher;
using installtest::read_file;
using installtest::Route;
using installtest::sha256_hex;
using installtest::write_file;

using installtest::Content;

class Pipeline : public installtest::ReleaseFixture {};

TEST_F(Pipeline, RefusedWithoutAnActiveAccountBeforeAnyRequest) {
  serve("1.0", std::nullopt, {});
  auto result = install::install_update(*app.ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Sign in first.");
  EXPECT_EQ(publisher.hits("/launcher/manifest"), 0);
  EXPECT_TRUE(app.events.events().empty());
}

TEST_F(Pipeline, FullInstallInOrderThenNothingToDo) {
  sign_in();
  const std::string big(2'500'000, 'p');
  serve("1.0", std::nullopt,
        {{"base_P.pak", big}, {"Paks/extra_P.pak", "twelve bytes"}, {"readme.txt", "hi"}});

  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "1.0");
  const std::string zip_size = std::to_string(zip.size());
  EXPECT_EQ(event_log(), (std::vector<std::string>{
                             "download " + zip_size + "/" + zip_size,
                             "install 0/0",
                             "content 0/2500000",
                             "content partial/2500000",
                             "content 2500000/2500000",
                             "content 0/12",
                             "content 12/12",
                             "content 0/2",
                             "content 2/2",
                             "done 0/0",
                         }));
  const std::string run_total = std::to_string(zip.size() + 2'500'000 + 12 + 2);
  EXPECT_EQ(app.events.events().front().second.dump(), R"({"phase":"download","downloaded":)" + zip_size +
                                                           R"(,"total":)" + zip_size +
                                                           R"(,"file_index":1,"file_count":4,"run_done":)" +
                                                           zip_size + R"(,"run_total":)" + run_total + "}");
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(read_file(content / "base_P.pak"), big);
  EXPECT_EQ(read_file(content / "Paks" / "extra_P.pak"), "twelve bytes");
  EXPECT_FALSE(std::filesystem::exists(cache / "download.zip"));
  EXPECT_FALSE(std::filesystem::exists(cache / "download.part"));
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_EQ(config().installed_shell_version, "1.0");
  EXPECT_EQ(config().active_email, "pilot@example.com");
  ASSERT_EQ(config().accounts.size(), 1u);

  // Everything is current now: no download at all, a single "done".
  app.events.clear();
  auto again = install::install_update(*app.ctx);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(event_log(), (std::vector<std::string>{"done 0/0"}));
  EXPECT_EQ(publisher.hits("/game.zip"), 1);
  EXPECT_EQ(publisher.hits("/c/base_P.pak"), 1);
}

// Every event also tells where the whole run stands: which file of how many, and the bytes of the run. The
// plan counts the files whose size on disk is wrong; a file of the right size found stale joins the run as it
// begins.
TEST_F(Pipeline, EventsCarryTheWholeRun) {
  sign_in();
  serve("1.0", std::nullopt, {{"one_P.pak", "twelve bytes"}, {"two.bin", "fives"}});
  const std::uint64_t z = zip.size();
  struct Case {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> expected;  // "phase index/count done/total", one per event with a settled count
  };
  auto at = [](std::uint64_t n) { return std::to_string(n); };
  const std::string run = "/" + at(z + 17);
  const Case cases[] = {
      {"first install: the archive and both files",
       [] {},
       {"download 1/3 " + at(z) + run, "install 1/3 " + at(z) + run, "content 2/3 " + at(z) + run,
        "content 2/3 " + at(z + 12) + run, "content 3/3 " + at(z + 12) + run,
        "content 3/3 " + at(z + 17) + run, "done 3/3 " + at(z + 17) + run}},
      {"a stale file of the right size joins the planned missing one",
       [&] {
         write_file(content / "one_P.pak", "twelve BYTES");
         std::filesystem::remove(content / "two.bin");
       },
       {"content 1/2 0/17", "content 1/2 12/17", "content 2/2 12/17", "content 2/2 17/17", "done 2/2 17/17"}},
      {"nothing to fetch", [] {}, {"done 0/0 0/0"}},
  };
  for (const auto& c : cases) {
    c.before();
    app.events.clear();
    auto result = install::install_update(*app.ctx);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    std::vector<std::string> seen;
    for (const auto& [name, payload] : app.events.events()) {
      auto n = [&](const char* key) { return at(payload[key].get<std::uint64_t>()); };
      seen.push_back(payload["phase"].get<std::string>() + " " + n("file_index") + "/" + n("file_count") +
                     " " + n("run_done") + "/" + n("run_total"));
    }
    EXPECT_EQ(seen, c.expected) << c.what;
  }
}

TEST_F(Pipeline, ShellStepRules) {
  struct Case {
    const char* what;
    std::optional<std::string> recorded_shell;  // installed_shell_version before the run
    bool bundle_present;
    std::string version;
    std::optional<std::string> shell_version;
    bool shell_runs;
  };
  const Case cases[] = {
      {"same shell version, bundle present", "1.2", true, "1.3", "1.2", false},
      {"1.2 is not 1.2.0", "1.2", true, "1.3", "1.2.0", true},
      {"no shellVersion: the new version is the shell version", "1.2", true, "1.3", std::nullopt, true},
      {"no shellVersion, same version", "1.3", true, "1.3", std::nullopt, false},
      {"bundle missing", "1.2", false, "1.3", "1.2", true},
      {"nothing recorded", std::nullopt, true, "1.3", "1.2", true},
  };
  sign_in();
  for (const auto& c : cases) {
    std::filesystem::remove_all(game);
    if (c.bundle_present) write_file(game / "Old.app" / "Contents" / "MacOS" / "Old", "old");
    ASSERT_TRUE(store::update_config(*app.ctx, [&](store::Config& cfg) -> core::Result<void> {
      cfg.installed_shell_version = c.recorded_shell;
      return {};
    }));
    serve(c.version, c.shell_version, {});
    const int before = publisher.hits("/game.zip");
    auto result = install::install_update(*app.ctx);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(publisher.hits("/game.zip") - before, c.shell_runs ? 1 : 0) << c.what;
    EXPECT_EQ(std::filesystem::exists(game / "Old.app"), !c.shell_runs) << c.what;
    EXPECT_EQ(std::filesystem::exists(game / "Game.app"), c.shell_runs) << c.what;
    EXPECT_EQ(config().installed_shell_version,
              c.shell_runs ? c.shell_version.value_or(c.version) : c.recorded_shell)
        << c.what;
    EXPECT_EQ(config().installed_version, c.version) << c.what;
  }
}

TEST_F(Pipeline, ArchiveWithoutDigestIsUnpackedUnchecked) {
  sign_in();
  serve("2.0", std::nullopt, {}, /*with_digest=*/false);
  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(install::game_installed(*app.ctx));
}

TEST_F(Pipeline, ContentFilesAreCheckedBySizeThenDigest) {
  sign_in();
  serve("1.0", "s",
        {{"current_P.pak", "current!", true}, {"stale.bin", "new bytes"}, {"missing.bin", "fresh"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  write_file(content / "stale.bin", "old bytes");  // same size, other digest
  std::filesystem::remove(content / "missing.bin");
  app.events.clear();

  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(publisher.hits("/c/current_P.pak"), 1) << "an upper-case digest of a current file matches";
  EXPECT_EQ(publisher.hits("/c/stale.bin"), 2);
  EXPECT_EQ(publisher.hits("/c/missing.bin"), 2);
  EXPECT_EQ(read_file(content / "stale.bin"), "new bytes");
  EXPECT_EQ(event_log(), (std::vector<std::string>{"content 0/9", "content 9/9", "content 0/5", "content 5/5",
                                                   "done 0/0"}));
}

// Among many current files, only the stale ones are downloaded, in manifest order, each with its events; the
// sizes differ so that the event log names the file.
TEST_F(Pipeline, ManyContentFilesDownloadOnlyTheStaleOnesInManifestOrder) {
  sign_in();
  std::vector<Content> files;
  for (int i = 0; i < 14; ++i)
    files.push_back(
        {"f" + std::to_string(i) + "_P.pak", std::string(1000 + i * 100 + (i % 3) * 250'000, 'a' + i)});
  serve("1.0", std::nullopt, files);
  ASSERT_TRUE(install::install_update(*app.ctx));
  const std::set<int> stale = {0, 5, 6, 13};
  for (const int i : stale) {
    std::string changed = files[i].bytes;
    changed.back() = 'z';
    write_file(content / files[i].name, changed);
  }
  std::filesystem::remove(content / files[9].name);
  app.events.clear();

  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> expected;
  for (int i = 0; i < 14; ++i) {
    if (!stale.contains(i) && i != 9) continue;
    const std::string size = std::to_string(files[i].bytes.size());
    expected.push_back("content 0/" + size);
    expected.push_back("content " + size + "/" + size);
  }
  expected.push_back("done 0/0");
  EXPECT_EQ(event_log(), expected);
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(publisher.hits("/c/" + files[i].name), stale.contains(i) || i == 9 ? 2 : 1) << i;
    EXPECT_EQ(read_file(content / files[i].name), files[i].bytes) << i;
  }
}

// Whether a file is current is judged after the files before it were handled: a download earlier in the list
// can change a later file (the same name twice); a name that would be another file's part path is not one.
TEST_F(Pipeline, ContentCheckSeesWhatEarlierDownloadsChanged) {
  sign_in();
  serve("1.0", "s", {});
  ASSERT_TRUE(install::install_update(*app.ctx));
  const std::string first = "first version", second = "other version";
  struct Entry {
    std::string name;
    std::string route;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> on_disk;
    std::vector<Entry> entries;
    std::vector<int> hits;  // per entry
    std::vector<std::pair<std::string, std::string>> after;
    std::string error = {};  // the run fails with this text at once, before any download
  };
  const std::vector<Case> cases = {
      {"same name twice for two files: no run could settle which belongs there",
       {{"a_P.pak", second}},
       {{"a_P.pak", "/c/first", first}, {"./a_P.pak", "/c/second", second}},
       {0, 0},
       {{"a_P.pak", second}},
       "The release lists the content file \"./a_P.pak\" twice, with different contents. Try again later."},
      {"same name twice, both the same and missing",
       {},
       {{"a_P.pak", "/c/first", first}, {"a_P.pak", "/c/first", first}},
       {1, 0},
       {{"a_P.pak", first}}},
      {"a later name is an earlier file's usual part path: that download writes elsewhere",
       {{"x_P.part", second}},
       {{"x_P.pak", "/c/first", first}, {"x_P.part", "/c/second", second}},
       {1, 0},
       {{"x_P.pak", first}, {"x_P.part", second}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(content);
    for (const auto& [name, bytes] : c.on_disk) write_file(content / name, bytes);
    core::Json list = core::Json::array();
    for (const auto& entry : c.entries) {
      list.push_back({{"name", entry.name},
                      {"url", publisher.url(entry.route)},
                      {"sha256", sha256_hex(entry.bytes)},
                      {"sizeBytes", entry.bytes.size()}});
    }
    core::Json manifest = {
        {"version", "1.0"},        {"shellVersion", "s"},       {"downloadUrl", publisher.url("/game.zip")},
        {"sizeBytes", zip.size()}, {"sha256", sha256_hex(zip)}, {"content", list}};
    publisher.set("/launcher/manifest", {.body = manifest.dump()});
    publisher.set("/game.zip", {.body = zip});
    publisher.set("/c/first", {.body = first});
    publisher.set("/c/second", {.body = second});
    const int first_before = publisher.hits("/c/first"), second_before = publisher.hits("/c/second");
    app.events.clear();
    auto result = install::install_update(*app.ctx);
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(publisher.hits("/c/first") + publisher.hits("/c/second"), first_before + second_before);
      for (const auto& [name, bytes] : c.after) EXPECT_EQ(read_file(content / name), bytes) << c.what;
      EXPECT_TRUE(app.events.events().empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    int first_hits = 0, second_hits = 0;
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      (c.entries[i].route == "/c/first" ? first_hits : second_hits) += c.hits[i];
    EXPECT_EQ(publisher.hits("/c/first") - first_before, first_hits) << c.what;
    EXPECT_EQ(publisher.hits("/c/second") - second_before, second_hits) << c.what;
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(read_file(content / name), bytes) << c.what;
    std::vector<std::string> expected;
    for (int i = 0; i < first_hits + second_hits; ++i) {
      expected.push_back("content 0/13");
      expected.push_back("content 13/13");
    }
    expected.push_back("done 0/0");
    EXPECT_EQ(event_log(), expected) << c.what;
  }
}

// Content already on the disk is digested before a run decides what to fetch. A long check shows as one: its
// own phase, counting the bytes digested up to all of them, before the run goes on; a short one says nothing.
TEST_F(Pipeline, ALongCheckOfContentOnTheDiskShowsItsProgress) {
  sign_in();
  const std::string large(std::size_t{96} << 20, 'z');
  serve("1.0", std::nullopt, {{"large_P.pak", large}, {"a.bin", "aaaa"}});
  write_file(content / "large_P.pak", large);
  app.events.clear();
  ASSERT_TRUE(install::install_update(*app.ctx));
  EXPECT_EQ(publisher.hits("/c/large_P.pak"), 0);
  std::vector<std::uint64_t> checked;
  for (const auto& [name, payload] : app.events.events()) {
    if (payload["phase"] != "check") continue;
    EXPECT_EQ(payload["total"], large.size());
    checked.push_back(payload["downloaded"].get<std::uint64_t>());
  }
  ASSERT_FALSE(checked.empty());
  EXPECT_TRUE(std::ranges::is_sorted(checked));
  EXPECT_LE(checked.back(), large.size());
  EXPECT_GE(checked.back(), large.size() / 4);
  // The run's other events are those of any run; the check's come before the content step's.
  auto events = event_log();
  std::erase_if(events, [](const std::string& e) { return e.starts_with("check "); });
  EXPECT_EQ(events, (std::vector<std::string>{
                        "download " + std::to_string(zip.size()) + "/" + std::to_string(zip.size()),
                        "install 0/0", "content 0/4", "content 4/4", "done 0/0"}));
}

TEST_F(Pipeline, StalePatchFilesAtTheTopLevelAreRemoved) {
  sign_in();
  write_file(content / "old_P.pak", "old");
  write_file(content / "notes.txt", "keep");
  write_file(content / "x_P.part", "leftover");
  write_file(content / "Paks" / "deep_P.pak", "not top level");
  std::filesystem::create_directories(content / "dir_P.d");

  // An empty content list leaves the content directory alone.
  serve("1.0", std::nullopt, {});
  ASSERT_TRUE(install::install_update(*app.ctx));
  EXPECT_TRUE(std::filesystem::exists(content / "old_P.pak"));
  EXPECT_TRUE(std::filesystem::exists(content / "x_P.part"));

  serve("1.1", "1.0", {{"keep_P.pak", "k"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  EXPECT_FALSE(std::filesystem::exists(content / "old_P.pak"));
  EXPECT_FALSE(std::filesystem::exists(content / "x_P.part"));
  EXPECT_TRUE(std::filesystem::exists(content / "keep_P.pak"));
  EXPECT_TRUE(std::filesystem::exists(content / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(content / "Paks" / "deep_P.pak"));
  EXPECT_TRUE(std::filesystem::exists(content / "dir_P.d"));
}

TEST_F(Pipeline, ContentNamesOutsideTheContentDirectoryAreRefused) {
  sign_in();
  const std::string outside = (data / "evil_P.pak").string();
  for (const std::string& name : std::vector<std::string>{"../evil_P.pak", outside}) {
    core::Json manifest = {{"version", "1.0"},
                           {"downloadUrl", publisher.url("/game.zip")},
                           {"sizeBytes", zip.size()},
                           {"content",
                            {{{"name", "ok.bin"},
                              {"url", publisher.url("/c/ok")},
                              {"sha256", sha256_hex("ok")},
                              {"sizeBytes", 2}},
                             {{"name", name},
                              {"url", publisher.url("/c/evil")},
                              {"sha256", sha256_hex("evil")},
                              {"sizeBytes", 4}}}}};
    publisher.set("/launcher/manifest", {.body = manifest.dump()});
    publisher.set("/game.zip", {.body = zip});
    publisher.set("/c/ok", {.body = "ok"});
    publisher.set("/c/evil", {.body = "evil"});
    auto result = install::install_update(*app.ctx);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "The content file name \"" + name +
                                  "\" is not allowed: it must stay inside the content directory.");
    EXPECT_EQ(publisher.hits("/c/evil"), 0);
    EXPECT_FALSE(std::filesystem::exists(data / "evil_P.pak"));
    EXPECT_FALSE(std::filesystem::exists(data / "evil_P.part"));
    EXPECT_EQ(read_file(content / "ok.bin"), "ok") << "files before the refused one are current";
    EXPECT_EQ(config().installed_version, std::nullopt);
  }
}

// What a failed run leaves behind, and that the next run picks up from there.
TEST_F(Pipeline, FailuresLeaveWhatTheirTableSaysAndTheNextRunRecovers) {
  sign_in();
  serve("1.0", std::nullopt, {{"a.bin", "aaaa"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  write_file(game / "Game.app" / "Contents" / "marker", "from 1.0");
  app.events.clear();

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;
    bool game_untouched;
    std::optional<std::string> shell_after;
    bool archive_left;
  };
  const Case cases[] = {
      {"manifest fails", [&] { publisher.set("/launcher/manifest", {.status = 500}); },
       "Could not reach the update server.", true, "1.0", false},
      {"archive download breaks off",
       [&] {
         serve("2.0", std::nullopt, {{"a.bin", "aaaa"}, {"b.bin", "bbbb"}});
         publisher.set("/game.zip", {.body = zip, .cut_after = zip.size() / 2, .piece = 100});
       },
       "download interrupted: request or response body error", true, "1.0", false},
      {"archive fails its digest",
       [&] {
         serve("2.0", std::nullopt, {{"a.bin", "aaaa"}, {"b.bin", "bbbb"}});
         std::string tampered = zip;
         tampered[tampered.size() / 2] ^= 0x20;
         publisher.set("/game.zip", {.body = tampered});
       },
       "A downloaded file failed the integrity check. Try again.", true, "1.0", false},
      {"archive longer than the release says",
       [&] {
         serve("2.0", std::nullopt, {{"a.bin", "aaaa"}, {"b.bin", "bbbb"}});
         publisher.set("/game.zip", {.body = zip + std::string(1 << 20, 'x')});
       },
       "download failed: the server sent more than the expected " + std::to_string(zip.size()) +
           " bytes for url (" + publisher.url("/game.zip") + ")",
       true, "1.0", false},
      {"archive cannot be unpacked",
       [&] {
         serve("2.0", std::nullopt, {{"a.bin", "aaaa"}, {"b.bin", "bbbb"}}, /*with_digest=*/false);
         publisher.set("/game.zip", {.body = "not a zip"});
       },
       "Could not unpack the download.", true, "1.0", true},
      {"a content file fails",
       [&] {
         serve("2.0", std::nullopt, {{"a.bin", "AAAA"}, {"b.bin", "bbbb"}});
         publisher.set("/c/b.bin", {.status = 503, .body = "busy"});
       },
       "download failed: HTTP status 503 for url (" + publisher.url("/c/b.bin") + ")", false, "2.0", false},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto result = install::install_update(*app.ctx);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.text) << c.what;
    EXPECT_EQ(std::filesystem::exists(game / "Game.app" / "Contents" / "marker"), c.game_untouched) << c.what;
    EXPECT_EQ(config().installed_shell_version, c.shell_after) << c.what;
    EXPECT_EQ(config().installed_version, "1.0") << c.what;
    EXPECT_EQ(std::filesystem::exists(cache / "download.zip"), c.archive_left) << c.what;
    EXPECT_EQ(config().active_email, "pilot@example.com") << c.what;
    // A failed run sends no closing event.
    for (const auto& [name, payload] : app.events.events()) EXPECT_NE(payload["phase"], "done") << c.what;
    app.events.clear();
  }
  // After the failed content file: the shell is current and a.bin too; only b.bin is fetched.
  EXPECT_EQ(read_file(content / "a.bin"), "AAAA");
  const int a_hits = publisher.hits("/c/a.bin");
  const int zip_hits = publisher.hits("/game.zip");
  publisher.set("/c/b.bin", {.body = "bbbb"});
  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(publisher.hits("/c/a.bin"), a_hits);
  EXPECT_EQ(publisher.hits("/game.zip"), zip_hits);
  EXPECT_EQ(event_log(), (std::vector<std::string>{"content 0/4", "content 4/4", "done 0/0"}));
  EXPECT_EQ(config().installed_version, "2.0");
}

TEST_F(Pipeline, OneRunAtATimeAndAccountChangesDuringARunSurvive) {
  sign_in();
  serve("1.0", std::nullopt, {});
  publisher.set("/game.zip", {.body = zip, .hold = true});

  core::Result<std::string> first = core::fail("not run");
  std::thread run([&] { first = install::install_update(*app.ctx); });
  publisher.wait_until_held();

  auto second = install::install_update(*app.ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An install is already running.");
  // A sign-out and a second account saved while the download is under way.
  ASSERT_TRUE(store::update_config(*app.ctx, [](store::Config& cfg) -> core::Result<void> {
    cfg.accounts.push_back({"copilot@example.com", false});
    cfg.active_email.reset();
    return {};
  }));
  publisher.release();
  run.join();

  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_EQ(config().installed_shell_version, "1.0");
  EXPECT_EQ(config().active_email, std::nullopt);
  ASSERT_EQ(config().accounts.size(), 2u);
  EXPECT_EQ(config().accounts[1].email, "copilot@example.com");
  EXPECT_FALSE(app.ctx->install_running.load());
}

TEST_F(Pipeline, CommandResolvesWithTheVersion) {
  sign_in();
  serve("3.1", std::nullopt, {});
  const auto table = install::commands();
  const auto it = std::ranges::find(table, "install_update", &core::Command::name);
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->mode, core::Mode::async);
  EXPECT_TRUE(it->args.empty());
  auto answer = it->handler(*app.ctx, core::Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, core::Json("3.1"));
}

// pause_install stops a running install at once and answers null; the run fails with its own text, keeps the
// part file, and the next run fetches only the rest.
TEST_F(Pipeline, PauseStopsTheRunAndTheNextRunFetchesOnlyTheRest) {
  sign_in();
  const std::string big = installtest::random_bytes(600'000, 9);
  constexpr std::size_t held = 200'000;
  core::Json manifest = serve("1.0", std::nullopt, {{"big_P.pak", big}});
  installtest::ShapedServer cdn([&](const installtest::SeenRequest& r) {
    installtest::RawAnswer answer = installtest::honest_answer(r, big, "\"b1\"");
    if (r.index == 0) {
      answer.cut_after = held;
      answer.stall = true;
    }
    return answer;
  });
  manifest["content"][0]["url"] = cdn.url("/big_P.pak");
  publisher.set("/launcher/manifest", {.body = manifest.dump()});

  const auto table = install::commands();
  const auto pause = std::ranges::find(table, "pause_install", &core::Command::name);
  ASSERT_NE(pause, table.end());
  EXPECT_EQ(pause->mode, core::Mode::sync);
  EXPECT_TRUE(pause->args.empty());
  // With no install running it does nothing: the next run is not paused by it.
  ASSERT_EQ(pause->handler(*app.ctx, core::Json::object()), core::Json(nullptr));
  EXPECT_FALSE(app.ctx->install_paused.load());

  core::Result<std::string> first = core::fail("not run");
  std::thread run([&] { first = install::install_update(*app.ctx); });
  const auto part = content / "big_P.part";
  for (int i = 0; i < 1000 && !(std::filesystem::exists(part) && std::filesystem::file_size(part) == held);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pause->handler(*app.ctx, core::Json::object()), core::Json(nullptr));
  run.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Install paused.");
  EXPECT_EQ(std::filesystem::file_size(part), held);
  EXPECT_TRUE(std::filesystem::exists(install::record_path(part)));
  EXPECT_EQ(config().installed_version, std::nullopt);

  app.events.clear();
  auto second = install::install_update(*app.ctx);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(content / "big_P.pak"), big);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(install::record_path(part)));
  ASSERT_EQ(cdn.requests().size(), 2u);
  EXPECT_EQ(cdn.requests()[1].range, "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(cdn.body_bytes_sent(), big.size());
  // The bar starts where the file stood.
  EXPECT_EQ(event_log(), (std::vector<std::string>{"content 0/600000",
                                                   "content resumed " + std::to_string(held) + "/600000",
                                                   "content 600000/600000", "done 0/0"}));
}

}  // namespace

namespace {

TEST_F(Pipeline, InstallThenPlayStartsTheUnpackedGame) {
  sign_in();
  serve("1.4.0", "1.4", {{"base_P.pak", "content"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  ASSERT_TRUE(install::game_installed(*app.ctx));

  auto started = launch::launch_game(*app.ctx);
  ASSERT_TRUE(started) << started.error();
  // The game script writes its arguments next to the game directory once it runs.
  const auto record = data / "args.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(record)) << "the game never started";
  EXPECT_EQ(read_file(record), "-SWContent=" + content.string() + "\n-SWVersion=1.4.0\n");
}

}  // namespace

namespace {

// A listener that fails on every event.
class FailingSink final : public core::EventSink {
 public:
  void emit(std::string_view, const core::Json&) override { throw std::runtime_error("page went away"); }
};

TEST_F(Pipeline, UndeliverableEventsDoNotEndTheRun) {
  sign_in();
  serve("1.0", std::nullopt, {{"base_P.pak", "content"}});
  FailingSink failing;
  core::Context ctx{.settings = app.ctx->settings,
                    .dirs = app.ctx->dirs,
                    .credentials = app.memory_credentials,
                    .events = failing,
                    .pool = app.pool};
  auto result = install::install_update(ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_EQ(read_file(content / "base_P.pak"), "content");
}

}  // namespace

namespace {

// The two rows of the leftover table where recording a version fails: the configuration file is swapped
// for a directory while a download of the run is held, so the write at that step cannot replace it.
struct WriteFailure {
  const char* what;
  bool at_shell_step;  // true: the write after unpacking fails; false: the final write of the version
};

class PipelineWriteFailure : public Pipeline, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(PipelineWriteFailure, LeavesWhatTheTableSaysAndTheNextRunFinishes) {
  const WriteFailure& c = GetParam();
  sign_in();
  write_file(content / "old_P.pak", "stale");
  if (c.at_shell_step) {
    serve("1.0", std::nullopt, {{"a.bin", "aaaa"}});
    publisher.set("/game.zip", {.body = zip, .hold = true});
  } else {
    serve("1.0", std::nullopt, {{"a.bin", "aaaa"}});
    ASSERT_TRUE(install::install_update(*app.ctx));
    write_file(content / "old_P.pak", "stale");
    serve("2.0", "1.0", {{"a.bin", "AAAA"}});
    publisher.set("/c/a.bin", {.body = "AAAA", .hold = true});
  }
  app.events.clear();
  const auto before = config();
  const auto path = store::config_path(*app.ctx);
  ASSERT_TRUE(path);
  const std::string saved = read_file(*path);

  core::Result<std::string> run = core::fail("not run");
  std::thread worker([&] { run = install::install_update(*app.ctx); });
  publisher.wait_until_held();
  std::filesystem::remove(*path);
  std::filesystem::create_directories(*path / "blocker");
  publisher.release();
  worker.join();
  std::filesystem::remove_all(*path);
  write_file(*path, saved);

  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Is a directory (os error 21)");
  for (const auto& [name, payload] : app.events.events()) EXPECT_NE(payload["phase"], "done");
  EXPECT_EQ(config().installed_version, before.installed_version);
  EXPECT_EQ(config().installed_shell_version, before.installed_shell_version);
  EXPECT_TRUE(install::game_installed(*app.ctx)) << "the new shell is unpacked either way";
  EXPECT_FALSE(std::filesystem::exists(cache / "download.zip"));
  if (c.at_shell_step) {
    // The content step never ran: nothing fetched, the stale patch file still there.
    EXPECT_FALSE(std::filesystem::exists(content / "a.bin"));
    EXPECT_TRUE(std::filesystem::exists(content / "old_P.pak"));
  } else {
    EXPECT_EQ(read_file(content / "a.bin"), "AAAA");
    EXPECT_FALSE(std::filesystem::exists(content / "old_P.pak"));
  }

  // The next run repeats the shell step only when its version was not recorded, and then finishes.
  const int zip_hits = publisher.hits("/game.zip");
  const int content_hits = publisher.hits("/c/a.bin");
  app.events.clear();
  auto next = install::install_update(*app.ctx);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(publisher.hits("/game.zip") - zip_hits, c.at_shell_step ? 1 : 0);
  EXPECT_EQ(publisher.hits("/c/a.bin") - content_hits, c.at_shell_step ? 1 : 0);
  if (!c.at_shell_step) {
    EXPECT_EQ(event_log(), (std::vector<std::string>{"done 0/0"}));
  }
  EXPECT_EQ(config().installed_version, c.at_shell_step ? "1.0" : "2.0");
  EXPECT_EQ(config().installed_shell_version, "1.0");
  EXPECT_EQ(config().active_email, "pilot@example.com");
}

INSTANTIATE_TEST_SUITE_P(Rows, PipelineWriteFailure,
                         ::testing::Values(WriteFailure{"shell version write", true},
                                           WriteFailure{"installed version write", false}),
                         [](const auto& info) {
                           return info.param.at_shell_step ? "ShellStep" : "FinalStep";
                         });

}  // namespace

namespace {

using installtest::random_bytes;
using installtest::write_zip;
using installtest::ZipEntry;
using Kind = installtest::ZipEntry::Kind;

// Replacing the game shell: an update that fails or does not fit keeps the game the player had.
class ShellReplacement : public Pipeline {
 protected:
  const std::string old_marker = "from 1.0";

  // A game archive: the usual bundle plus extra entries.
  std::string game_zip(const std::string& name, std::vector<ZipEntry> extra) {
    std::vector<ZipEntry> entries = {{"Game.app/Contents/MacOS/Game", "#!/bin/sh\n# " + name + "\n", 0755}};
    for (auto& entry : extra) entries.push_back(std::move(entry));
    const auto path = app.home.path() / (name + ".zip");
    write_zip(path, entries);
    return read_file(path);
  }

  // Puts the launcher's data directory (game and content) on another disk.
  void move_data_to(const std::filesystem::path& dir) {
    data = dir / "com.brisvane.launcher";
    game = data / "game";
    content = data / "content";
    app.ctx->dirs.data = data;
  }

  // Installs release 1.0 from `archive` and marks the installed bundle, so a later run shows whether it
  // stayed.
  void install_old(const std::string& archive) {
    sign_in();
    zip = archive;
    serve("1.0", std::nullopt, {{"a_P.pak", "aaaa"}});
    auto installed = install::install_update(*app.ctx);
    ASSERT_TRUE(installed) << installed.error();
    write_file(game / "Game.app" / "Contents" / "marker", old_marker);
    app.events.clear();
  }

  bool old_game_intact() {
    return install::game_installed(*app.ctx) &&
           read_file(game / "Game.app" / "Contents" / "marker") == old_marker;
  }

  // What lies in the data directory besides the game and content directories.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      // The receipt belongs to the installed game; a replacement's own places do not.
      if (name != "game" && name != "content" && name != "game.receipt.json") names.push_back(name);
    }
    return names;
  }

  void expect_nothing_recorded(const char* what) {
    EXPECT_EQ(config().installed_shell_version, "1.0") << what;
    EXPECT_EQ(config().installed_version, "1.0") << what;
    for (const auto& [name, payload] : app.events.events()) EXPECT_NE(payload["phase"], "done") << what;
  }
};

TEST_F(ShellReplacement, AnArchiveThatCannotBeUnpackedLeavesTheInstalledGame) {
  install_old(installtest::game_zip_bytes(app.home.path()));
  const auto outside = data / "evil";
  std::string bomb = game_zip("bomb", {{"Game.app/Contents/Resources/zeros", std::string(4'000'000, '\0')}});
  // The zeros entry claims 1,000 bytes in its local header and in the central directory.
  for (const auto& [signature, size_at, header] :
       {std::tuple{"PK\x03\x04", 22, 30}, std::tuple{"PK\x01\x02", 24, 46}}) {
    const std::string name = "Game.app/Contents/Resources/zeros";
    for (auto at = bomb.find(signature); at != std::string::npos; at = bomb.find(signature, at + 4)) {
      if (bomb.compare(at + header, name.size(), name) != 0) continue;
      for (int i = 0; i < 4; ++i) bomb[at + size_at + i] = static_cast<char>((1000 >> (8 * i)) & 0xff);
    }
  }
  struct Case {
    const char* what;
    std::string archive;
  };
  const Case cases[] = {
      {"not a zip at all", "this is not a zip archive"},
      {"a name that climbs out", game_zip("climb", {{"../evil", "bad"}})},
      {"a write through its own link",
       game_zip("link",
                {{"Game.app/out", "", 0777, Kind::symlink, data.string()}, {"Game.app/out/evil", "bad"}})},
      {"an entry that inflates beyond its size", bomb},
  };
  for (const auto& c : cases) {
    zip = c.archive;
    serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
    auto result = install::install_update(*app.ctx);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), "Could not unpack the download.") << c.what;
    EXPECT_TRUE(old_game_intact()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(outside)) << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
    expect_nothing_recorded(c.what);
    app.events.clear();
  }
}

TEST_F(ShellReplacement, AShellLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsTouched) {
  auto disk = testsupport::SmallDisk::mount(8 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  move_data_to((*disk)->path());
  install_old(installtest::game_zip_bytes(app.home.path()));
  const std::uint64_t free_before = (*disk)->free_bytes();

  // 20 MB of zeros pack into a small archive; unpacked they cannot fit.
  zip = game_zip("huge", {{"Game.app/Contents/Resources/zeros", std::string(20'000'000, '\0')}});
  serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  auto result = install::install_update(*app.ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::regex_match(
      result.error(),
      std::regex(R"(Not enough disk space: the game needs 20\.[01] MB, [78]\.[0-9] MB is free\.)")))
      << result.error();
  EXPECT_EQ((*disk)->free_bytes(), free_before) << "nothing was written to the disk";
  EXPECT_TRUE(old_game_intact());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  expect_nothing_recorded("too large");
}

TEST_F(ShellReplacement, ADiskWithoutInodesFailsTheUnpackAndKeepsTheGame) {
  auto disk = testsupport::SmallDisk::mount(4 * 1024 * 1024, 40);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  move_data_to((*disk)->path());
  install_old(installtest::game_zip_bytes(app.home.path()));

  std::vector<ZipEntry> many;
  for (int i = 0; i < 60; ++i) many.push_back({"Game.app/Contents/Resources/f" + std::to_string(i), "x"});
  zip = game_zip("many", many);
  serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  auto result = install::install_update(*app.ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not unpack the download.");
  EXPECT_TRUE(old_game_intact());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  expect_nothing_recorded("no inodes");
}

// When the disk holds the new shell only without the old one, the old one goes first; until the new one is
// complete, the game counts as not installed and cannot be started.
TEST_F(ShellReplacement, WhenOnlyTheNewShellFitsTheOldOneIsClearedFirst) {
  auto disk = testsupport::SmallDisk::mount(8 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  move_data_to((*disk)->path());
  const std::string old_zip =
      game_zip("old", {{"Game.app/Contents/Resources/data", random_bytes(5'000'000, 1)}});
  install_old(old_zip);

  const std::string new_zip =
      game_zip("new", {{"Game.app/Contents/Resources/data", random_bytes(5'000'000, 2)}});
  // First a new archive that breaks in the middle: its checksum no longer matches.
  std::string broken = new_zip;
  for (std::size_t i = 0; i < 64; ++i) broken[broken.size() / 2 + i] ^= 0x5a;
  zip = broken;
  serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  auto failed = install::install_update(*app.ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not unpack the download.");
  EXPECT_FALSE(install::game_installed(*app.ctx));
  auto launched = launch::launch_game(*app.ctx);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "Game is not installed.");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(config().installed_shell_version, std::nullopt)
      << "the old shell is gone, so it is no longer recorded";
  EXPECT_EQ(config().installed_version, "1.0");

  // A good archive installs, with the same events as any update.
  app.events.clear();
  zip = new_zip;
  serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(read_file(game / "Game.app" / "Contents" / "Resources" / "data"), random_bytes(5'000'000, 2));
  EXPECT_FALSE(std::filesystem::exists(game / "Game.app" / "Contents" / "marker"));
  const std::string size = std::to_string(zip.size());
  auto events = event_log();
  std::erase(events, "download partial/" + size);
  EXPECT_EQ(events, (std::vector<std::string>{"download " + size + "/" + size, "install 0/0", "done 0/0"}));
  EXPECT_EQ(config().installed_shell_version, "2.0");
  EXPECT_EQ(config().installed_version, "2.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Going back to the old release: its shell is not recorded any more, so it is unpacked again.
  zip = old_zip;
  serve("1.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  auto back = install::install_update(*app.ctx);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(read_file(game / "Game.app" / "Contents" / "Resources" / "data"), random_bytes(5'000'000, 1));
}

TEST_F(ShellReplacement, AnUpdateThatFitsBesideTheOldShellSwapsItIn) {
  auto disk = testsupport::SmallDisk::mount(16 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  move_data_to((*disk)->path());
  install_old(game_zip("old", {{"Game.app/Contents/Resources/data", random_bytes(5'000'000, 1)}}));
  zip = game_zip("new", {{"Game.app/Contents/Resources/data", random_bytes(5'000'000, 2)}});
  serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  auto result = install::install_update(*app.ctx);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(game / "Game.app" / "Contents" / "Resources" / "data"), random_bytes(5'000'000, 2));
  EXPECT_FALSE(std::filesystem::exists(game / "Game.app" / "Contents" / "marker"));
  EXPECT_EQ(config().installed_shell_version, "2.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace

namespace {

// A release whose content files are served from paths of their own, whatever their names.
struct Served {
  std::string name;
  std::string bytes;
  std::string served_bytes = {};  // what the server sends instead, when it differs
};

class ContentNames : public Pipeline {
 protected:
  void serve_release(const std::string& version, const std::vector<Served>& files) {
    core::Json list = core::Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = "/file/" + std::to_string(i);
      list.push_back({{"name", files[i].name},
                      {"url", publisher.url(path)},
                      {"sha256", sha256_hex(files[i].bytes)},
                      {"sizeBytes", files[i].bytes.size()}});
      publisher.set(path, {.body = files[i].served_bytes.empty() ? files[i].bytes : files[i].served_bytes});
    }
    core::Json manifest = {
        {"version", version},      {"shellVersion", "1"},       {"downloadUrl", publisher.url("/game.zip")},
        {"sizeBytes", zip.size()}, {"sha256", sha256_hex(zip)}, {"content", list}};
    publisher.set("/launcher/manifest", {.body = manifest.dump()});
    publisher.set("/game.zip", {.body = zip});
  }
};

// Names that spell a path with "." or empty components name the same file as their plain form: it lands
// once, counts as part of the release, and the next run has nothing to do.
TEST_F(ContentNames, DotAndEmptyComponentsNameTheSameFile) {
  sign_in();
  serve_release("1.0", {{"./x_P.pak", "xxxx"}, {".//w_P.pak", "wwww"}, {"Paks/./y_P.pak", "yyyy"}});
  for (int run = 0; run < 2; ++run) {
    app.events.clear();
    auto result = install::install_update(*app.ctx);
    ASSERT_TRUE(result) << run << ": " << result.error();
    EXPECT_EQ(read_file(content / "x_P.pak"), "xxxx") << run;
    EXPECT_EQ(read_file(content / "w_P.pak"), "wwww") << run;
    EXPECT_EQ(read_file(content / "Paks" / "y_P.pak"), "yyyy") << run;
  }
  EXPECT_EQ(event_log(), (std::vector<std::string>{"done 0/0"})) << "the second run has nothing to do";
}

// A file is written beside its destination first; that place is never the destination itself nor another
// file of the release.
TEST_F(ContentNames, APartFileNeverStandsOnAFileOfTheRelease) {
  sign_in();
  serve_release("1.0", {{"save.part", "good"}, {"a_P.part", "part file"}, {"a_P.pak", "pak file"}});
  auto first = install::install_update(*app.ctx);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(content / "save.part"), "good");
  EXPECT_EQ(read_file(content / "a_P.part"), "part file");
  EXPECT_EQ(read_file(content / "a_P.pak"), "pak file");

  app.events.clear();
  auto again = install::install_update(*app.ctx);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(event_log(), (std::vector<std::string>{"done 0/0"}));

  // A new save.part that fails its check leaves the good old copy.
  serve_release("2.0", {{"save.part", "newer", "wrong"}, {"a_P.part", "part file"}, {"a_P.pak", "pak file"}});
  auto failed = install::install_update(*app.ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "A downloaded file failed the integrity check. Try again.");
  EXPECT_EQ(read_file(content / "save.part"), "good");
}

// Whether this process holds `path` open: how the test sees a digest under way.
bool held_open(const std::filesystem::path& path) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(it->path(), unreadable) == path) return true;
  }
  return false;
}

// A pause takes effect within the long steps between downloads too: while the new shell is unpacked and while
// the content files already on the disk are digested. The run fails with the pause's text, the old shell
// stays whole, the unpack's leftovers are gone, nothing is recorded, and the next run finishes.
TEST_F(ShellReplacement, APauseDuringTheUnpackOrTheContentCheckTakesEffectThere) {
  const std::string zeros(std::size_t{256} << 20, '\0');
  const auto incoming_file = install::shell_places(game).incoming / "Game.app/Contents/Resources/large.bin";
  const auto large_content = content / "large_P.pak";
  struct Case {
    const char* label;
    std::function<void()> serve_update;
    std::function<bool()> under_way;  // the long step has begun: time to pause
  };
  const auto serve_large_shell = [&] {
    zip = game_zip("large", {{"Game.app/Contents/Resources/large.bin", zeros}});
    serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
  };
  const auto unpacked_at_least = [&](std::uint64_t bytes) {
    std::error_code error;
    return std::filesystem::file_size(incoming_file, error) >= bytes && !error;
  };
  const Case cases[] = {
      {"the unpack of a large shell", serve_large_shell, [&] { return unpacked_at_least(1); }},
      // Once the last entry is whole, only the flush and the digest of the unpacked shell stand before the
      // swap: a pause then must still leave the old shell in place.
      {"the flush and the digest of the unpacked shell", serve_large_shell,
       [&] { return unpacked_at_least(zeros.size()); }},
      {"the digest of a large content file already in place",
       [&] {
         serve("2.0", std::string("1.0"), {{"a_P.pak", "aaaa"}, {"large_P.pak", zeros}});
         write_file(large_content, zeros);
       },
       [&] { return held_open(large_content); }},
  };
  const auto table = install::commands();
  const auto pause = std::ranges::find(table, "pause_install", &core::Command::name);
  ASSERT_NE(pause, table.end());
  install_old(installtest::game_zip_bytes(app.home.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.serve_update();
    core::Result<std::string> first = core::fail("not run");
    std::atomic<bool> ended{false};
    std::thread run([&] {
      first = install::install_update(*app.ctx);
      ended = true;
    });
    while (!ended && !c.under_way()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(pause->handler(*app.ctx, core::Json::object()), core::Json(nullptr));
    run.join();
    ASSERT_FALSE(first) << "the run ended before the pause: " << *first;
    EXPECT_EQ(first.error(), "Install paused.");
    EXPECT_TRUE(old_game_intact());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    expect_nothing_recorded(c.label);
    EXPECT_EQ(publisher.hits("/c/large_P.pak"), 0);
    EXPECT_FALSE(std::filesystem::exists(install::part_path(large_content)));

    auto second = install::install_update(*app.ctx);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "2.0");
    EXPECT_EQ(config().installed_version, "2.0");
    // The content file on the disk was current all along: the finished run fetched none of it either.
    EXPECT_EQ(publisher.hits("/c/large_P.pak"), 0);

    // Release 1.0 once more, for the next case.
    std::filesystem::remove(large_content);
    zip = installtest::game_zip_bytes(app.home.path());
    serve("1.0", std::nullopt, {{"a_P.pak", "aaaa"}});
    ASSERT_TRUE(install::install_update(*app.ctx));
    write_file(game / "Game.app" / "Contents" / "marker", old_marker);
    app.events.clear();
  }
}

// A pause once the archive passed its digest keeps it: the next run unpacks it without fetching it again,
// after checking its digest once more (an archive damaged on the disk in between is fetched again).
TEST_F(ShellReplacement, APauseAfterTheDownloadKeepsTheVerifiedArchiveForTheNextRun) {
  struct Case {
    const char* what;
    bool damaged;
  };
  const Case cases[] = {{"kept as it was", false}, {"damaged on the disk in between", true}};
  const auto table = install::commands();
  const auto pause = std::ranges::find(table, "pause_install", &core::Command::name);
  ASSERT_NE(pause, table.end());
  const auto archive = *store::cache_dir(*app.ctx) / "download.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old(installtest::game_zip_bytes(app.home.path()));
    zip = game_zip("new", {{"Game.app/Contents/Resources/data", random_bytes(3'000'000, 4)}});
    serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
    app.events.on_emit([&](std::string_view, const core::Json& payload) {
      if (payload["phase"] == "install") (void)pause->handler(*app.ctx, core::Json::object());
    });
    auto first = install::install_update(*app.ctx);
    app.events.on_emit({});
    ASSERT_FALSE(first) << "the run ended before the pause";
    EXPECT_EQ(first.error(), "Install paused.");
    EXPECT_TRUE(old_game_intact());
    expect_nothing_recorded(c.what);
    ASSERT_EQ(read_file(archive), zip);
    if (c.damaged) {
      std::string bytes = zip;
      bytes[bytes.size() / 2] ^= 0x20;
      write_file(archive, bytes);
    }

    const int hits = publisher.hits("/game.zip");
    app.events.clear();
    auto second = install::install_update(*app.ctx);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(publisher.hits("/game.zip") - hits, c.damaged ? 1 : 0);
    EXPECT_EQ(read_file(game / "Game.app" / "Contents" / "Resources" / "data"), random_bytes(3'000'000, 4));
    const std::string size = std::to_string(zip.size());
    auto events = event_log();
    std::erase(events, "download partial/" + size);
    EXPECT_EQ(events, (std::vector<std::string>{"download " + size + "/" + size, "install 0/0", "done 0/0"}));
    EXPECT_FALSE(std::filesystem::exists(archive));
  }
}

// When only the new shell fits, the old one is cleared before the unpack. A pause before that keeps the old
// shell; a pause after it cannot, so the run says what it waits for, puts the new shell in place and only
// then pauses: the player has a game at every moment a pause can end the run.
TEST_F(ShellReplacement, APauseNeverEndsARunBetweenClearingTheOldShellAndPlacingTheNewOne) {
  auto disk = testsupport::SmallDisk::mount(32 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  move_data_to((*disk)->path());
  const auto table = install::commands();
  const auto pause = std::ranges::find(table, "pause_install", &core::Command::name);
  ASSERT_NE(pause, table.end());
  const std::string old_zip =
      game_zip("old", {{"Game.app/Contents/Resources/data", random_bytes(20'000'000, 1)}});
  const std::string new_zip =
      game_zip("new", {{"Game.app/Contents/Resources/data", random_bytes(20'000'000, 2)}});

  // Raised as the unpack step is announced: the old shell has not been touched yet.
  {
    install_old(old_zip);
    zip = new_zip;
    serve("2.0", std::nullopt, {{"a_P.pak", "aaaa"}});
    app.events.on_emit([&](std::string_view, const core::Json& payload) {
      if (payload["phase"] == "install") (void)pause->handler(*app.ctx, core::Json::object());
    });
    auto first = install::install_update(*app.ctx);
    app.events.on_emit({});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Install paused.");
    EXPECT_TRUE(old_game_intact());
    expect_nothing_recorded("a pause before the old shell is cleared");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // Raised once the old shell is cleared: the run holds on until the new one is in place.
  {
    app.events.clear();
    core::Result<std::string> second = core::fail("not run");
    std::atomic<bool> ended{false};
    std::thread run([&] {
      second = install::install_update(*app.ctx);
      ended = true;
    });
    while (!ended && !app.ctx->install_holding.load()) std::this_thread::yield();
    const core::Json answer = pause->handler(*app.ctx, core::Json::object()).value_or(core::Json("failed"));
    run.join();
    ASSERT_EQ(answer, core::Json(std::string(install::pause_waits_text)))
        << "the run ended before the old shell was cleared";
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Install paused.");
    EXPECT_TRUE(install::game_installed(*app.ctx));
    EXPECT_EQ(read_file(game / "Game.app" / "Contents" / "Resources" / "data"), random_bytes(20'000'000, 2));
    EXPECT_EQ(config().installed_shell_version, "2.0");
    EXPECT_EQ(config().installed_version, "1.0");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  auto third = install::install_update(*app.ctx);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(config().installed_version, "2.0");
}

}  // namespace

namespace {

using ContentOnAFullDisk = ShellReplacement;

TEST_F(ContentOnAFullDisk, AContentFileThatDoesNotFitFailsAndKeepsTheOldCopy) {
  auto disk = testsupport::SmallDisk::mount(2 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
  move_data_to((*disk)->path());
  install_old(installtest::game_zip_bytes(app.home.path()));

  serve("2.0", "1.0", {{"a_P.pak", random_bytes(3'000'000, 3)}});
  auto result = install::install_update(*app.ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(content / "a_P.pak"), "aaaa");
  EXPECT_TRUE(old_game_intact());
  expect_nothing_recorded("content does not fit");
}

}  // namespace

namespace {

// Uninstalling frees what the release brought and nothing else: the shell, the release's content files with
// their part files and the cached downloads go; the player's own files, the accounts and the folders stay,
// and nothing is left beside the game directory. Afterwards the game reads as not installed with no version.
TEST_F(Pipeline, UninstallRemovesTheReleaseAndKeepsThePlayersFiles) {
  sign_in();
  serve("1.0", "shell-1", {{"base_P.pak", std::string(3000, 'b')}, {"Paks/deep_P.pak", "deep"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  write_file(content / "notes.txt", "the player's");
  write_file(content / "Paks" / "mod_P.pak", "a mod");
  // What paused runs keep for their resume: part files with their records, beside the content and in the
  // cache for the shell's archives (the update's and a repair's).
  const std::vector<std::filesystem::path> resumable = {
      install::part_path(content / "base_P.pak"), cache / "download.part", cache / "installed-shell.part"};
  for (const auto& part : resumable) {
    write_file(part, "half");
    write_file(install::record_path(part), "{}");
  }
  write_file(cache / "download.zip", "left from a failed run");

  const auto& table = install::commands();
  const auto uninstall = std::ranges::find(table, "uninstall_game", &core::Command::name);
  ASSERT_NE(uninstall, table.end());
  auto answer = uninstall->handler(*app.ctx, core::Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);

  EXPECT_FALSE(install::game_installed(*app.ctx));
  EXPECT_TRUE(std::filesystem::is_directory(game));
  EXPECT_TRUE(std::filesystem::is_empty(game));
  EXPECT_EQ(files_below(content), (std::set<std::string>{"Paks/", "Paks/mod_P.pak", "notes.txt"}));
  EXPECT_EQ(files_below(data), (std::set<std::string>{"content/", "content/Paks/", "content/Paks/mod_P.pak",
                                                      "content/notes.txt", "game/"}));
  EXPECT_FALSE(std::filesystem::exists(cache / "download.zip"));
  for (const auto& part : resumable) {
    EXPECT_FALSE(std::filesystem::exists(part)) << part;
    EXPECT_FALSE(std::filesystem::exists(install::record_path(part))) << part;
  }
  const store::Config after = config();
  EXPECT_EQ(after.installed_version, std::nullopt);
  EXPECT_EQ(after.installed_shell_version, std::nullopt);
  EXPECT_EQ(after.active_email, "pilot@example.com");
  ASSERT_EQ(after.accounts.size(), 1u);

  // Installing again brings the whole release back.
  ASSERT_TRUE(install::install_update(*app.ctx));
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(read_file(content / "Paks" / "deep_P.pak"), "deep");
}

// While an install runs, or when neither the receipt nor the publisher tells which files are the release's,
// nothing is removed. Offline, the receipt is enough.
TEST_F(Pipeline, UninstallChangesNothingWhileAnInstallRunsOrOffline) {
  sign_in();
  serve("1.0", "shell-1", {{"base_P.pak", "b"}});
  ASSERT_TRUE(install::install_update(*app.ctx));
  const auto before = files_below(data);

  app.ctx->install_running = true;
  auto refused = install::uninstall_game(*app.ctx);
  app.ctx->install_running = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An install is already running.");

  publisher.set("/launcher/manifest", {.status = 503, .body = "down"});
  const std::string receipt = read_file(data / "game.receipt.json");
  std::filesystem::remove(data / "game.receipt.json");
  auto offline = install::uninstall_game(*app.ctx);
  ASSERT_FALSE(offline);
  EXPECT_FALSE(offline.error().empty());
  write_file(data / "game.receipt.json", receipt);

  EXPECT_EQ(files_below(data), before);
  EXPECT_TRUE(install::game_installed(*app.ctx));
  EXPECT_EQ(config().installed_version, "1.0");
  EXPECT_FALSE(app.ctx->install_running.load());

  auto with_receipt = install::uninstall_game(*app.ctx);
  ASSERT_TRUE(with_receipt) << with_receipt.error();
  EXPECT_FALSE(install::game_installed(*app.ctx));
  EXPECT_EQ(files_below(data), (std::set<std::string>{"content/", "game/"}));
}

}  // namespace
