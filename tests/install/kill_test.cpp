// SPDX-License-Identifier: MIT
// Install runs killed with SIGKILL at random points of the archive download, the unpack and the content
// downloads. After every kill the player has the old install or the new one, never a mix, and the next run
// that is left alone brings the new release in whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "child_run.h"
#include "install/names.h"
#include "install/replace.h"
#include "install/state.h"
#include "publisher.h"
#include "shaped_server.h"
#include "small_disk.h"
#include "store/config.h"
#include "store/paths.h"

namespace {

using installtest::Publisher;
using installtest::random_bytes;
using installtest::read_file;
using installtest::sha256_hex;
using installtest::ZipEntry;
using Clock = std::chrono::steady_clock;

// One release as the publisher serves it, with what it puts on disk.
struct Release {
  std::string version;
  std::string shell_version;
  std::string zip;
  std::map<std::string, std::string> tree;                   // files of the game directory by path
  std::vector<std::pair<std::string, std::string>> content;  // content files: name and bytes
};

// Two releases that differ in every part: bundle files only one has, files both have with other bytes,
// content files only one lists, and one file both list unchanged.
Release make_release(const std::filesystem::path& scratch, char tag, unsigned seed, int first_file) {
  Release release;
  release.version = tag == 'A' ? "1.0" : "2.0";
  release.shell_version = tag == 'A' ? "shell-1" : "shell-2";
  std::vector<ZipEntry> entries;
  const auto add = [&](const std::string& path, std::string bytes, unsigned mode = 0644) {
    release.tree[path] = bytes;
    entries.push_back({path, std::move(bytes), mode});
  };
  add("Game.app/Contents/MacOS/Game", std::string("#!/bin/sh\n# release ") + tag + "\n", 0755);
  add("Game.app/Contents/Resources/big", random_bytes(2'000'000, seed));
  for (int i = first_file; i < first_file + 600; ++i)
    add("Game.app/Contents/Resources/f" + std::to_string(i),
        std::string(1 + i % 50, tag) + std::to_string(i));
  const auto path = scratch / (std::string("release-") + tag + ".zip");
  installtest::write_zip(path, entries);
  release.zip = read_file(path);

  release.content = {{"base_P.pak", random_bytes(1'500'000, seed + 1)},
                     {"shared.bin", "the same in both"},
                     {std::string("only") + tag + "_P.pak", std::string(5000, tag)}};
  if (tag == 'B') release.content.push_back({"./Paks/deep_P.pak", "deep"});
  return release;
}

std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file())
      files[std::filesystem::relative(it->path(), dir).string()] = read_file(it->path());
  }
  return files;
}

// A child process running one install, with its standard output read line by line.
struct ChildRun {
  bool killed = false;
  std::string last_phase = "start";  // phase of the last event before it ended
  std::string outcome;               // its last line when it ended by itself
  Clock::duration unpack_span{};     // from the "install" event to the next event
};

enum class Trigger { none, download, unpack, content };

class InstallKills : public ::testing::TestWithParam<bool> {
 protected:
  Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  std::unique_ptr<testsupport::SmallDisk> disk;
  std::filesystem::path data = app.home.path() / "data" / "com.brisvane.launcher";
  std::filesystem::path game = data / "game";
  std::filesystem::path content = data / "content";
  Release releases[2];
  std::mt19937 random{std::random_device{}()};
  std::atomic<pid_t> child{0};
  std::atomic<bool> armed{false};
  std::chrono::microseconds unpack_time{0};
  std::vector<std::string> wrapper;  // a command the install child runs under, looked up on PATH

  bool clear_first() const { return GetParam(); }

  // Serves `release`; a content file named in `elsewhere` is listed with that URL instead of the publisher's.
  void serve(const Release& release, Trigger trigger, std::size_t kill_at,
             const std::map<std::string, std::string>& elsewhere = {}) {
    core::Json files = core::Json::array();
    for (std::size_t i = 0; i < release.content.size(); ++i) {
      const auto& [name, bytes] = release.content[i];
      const std::string path = "/" + release.version + "/c" + std::to_string(i);
      const auto moved = elsewhere.find(name);
      files.push_back({{"name", name},
                       {"url", moved != elsewhere.end() ? moved->second : publisher.url(path)},
                       {"sha256", sha256_hex(bytes)},
                       {"sizeBytes", bytes.size()}});
      installtest::Route route{.body = bytes, .piece = 16 * 1024};
      if (trigger == Trigger::content && name == "base_P.pak") route.before_piece = killer(kill_at);
      publisher.set(path, route);
    }
    const core::Json manifest = {{"version", release.version},
                                 {"shellVersion", release.shell_version},
                                 {"downloadUrl", publisher.url("/" + release.version + "/game.zip")},
                                 {"sizeBytes", release.zip.size()},
                                 {"sha256", sha256_hex(release.zip)},
                                 {"content", files}};
    publisher.set("/launcher/manifest", {.body = manifest.dump()});
    installtest::Route zip{.body = release.zip, .piece = 16 * 1024};
    if (trigger == Trigger::download) zip.before_piece = killer(kill_at);
    publisher.set("/" + release.version + "/game.zip", zip);
  }

  // Kills the running child once the body being sent reaches `at` bytes.
  std::function<void(std::size_t)> killer(std::size_t at) {
    return [this, at](std::size_t offset) {
      if (offset >= at && armed.exchange(false) && child.load() > 0) ::kill(child.load(), SIGKILL);
    };
  }

  // Runs one install in a child process; with an unpack trigger, kills it `delay` after the "install" event.
  ChildRun run_child(Trigger trigger, std::chrono::microseconds delay) {
    ChildRun run;
    std::string phase = "start";
    Clock::time_point install_seen{};
    armed = trigger == Trigger::download || trigger == Trigger::content;
    const auto on_line = [&](const std::string& line) -> std::optional<std::chrono::microseconds> {
      if (!line.starts_with("event ")) return std::nullopt;
      if (phase == "install") run.unpack_span = Clock::now() - install_seen;
      phase = line.substr(6, line.find(' ', 6) - 6);
      if (phase != "install") return std::nullopt;
      install_seen = Clock::now();
      if (trigger == Trigger::unpack) return delay;
      return std::nullopt;
    };
    const auto ended =
        installtest::run_child({publisher.url(), app.ctx->settings.extra_ca_file,
                                app.ctx->dirs.config->string(), data.string(), app.ctx->dirs.cache->string()},
                               {.wrapper = wrapper, .on_line = on_line, .running = &child});
    armed = false;
    run.killed = ended.killed;
    run.last_phase = ended.last_phase;
    run.outcome = ended.outcome;
    return run;
  }

  // Checks what a player has after a run that `from` -> `to` may have cut short; yields what the game
  // directory holds: "old", "new" or "none".
  std::string check_install(const Release& from, const Release& to, const std::string& context) {
    const store::Config config = store::read_config(*app.ctx);
    EXPECT_EQ(config.active_email, "pilot@example.com") << context;
    const auto tree = files_under(game);
    std::string held = tree == from.tree ? "old" : tree == to.tree ? "new" : tree.empty() ? "none" : "a mix";
    if (held == "none" && !clear_first()) held = "nothing";
    EXPECT_TRUE(held == "old" || held == "new" || held == "none")
        << context << ": the game directory holds " << held;
    EXPECT_EQ(install::game_installed(*app.ctx), held == "old" || held == "new") << context;

    // A recorded shell version names the shell in place.
    if (config.installed_shell_version) {
      EXPECT_TRUE((*config.installed_shell_version == from.shell_version && held == "old") ||
                  (*config.installed_shell_version == to.shell_version && held == "new"))
          << context << ": the configuration records " << *config.installed_shell_version << " over the "
          << held << " shell";
    }
    // Every content file is one release's whole file, never part of one.
    std::map<std::string, std::set<std::string>> allowed;
    for (const auto* release : {&from, &to})
      for (const auto& [name, bytes] : release->content)
        allowed[install::normalized_relative_name(name)].insert(bytes);
    for (const auto& [name, versions] : allowed) {
      if (!std::filesystem::exists(content / name)) continue;
      EXPECT_TRUE(versions.contains(read_file(content / name)))
          << context << ": " << name << " is not a whole file";
    }
    EXPECT_TRUE(config.installed_version == from.version || config.installed_version == to.version)
        << context;
    if (config.installed_version == to.version) expect_whole(to, from, context);
    return held;
  }

  // Everything of `release` is in place and nothing of `other` that it does not share.
  void expect_whole(const Release& release, const Release& other, const std::string& context) {
    EXPECT_EQ(files_under(game), release.tree) << context;
    std::set<std::string> names;
    for (const auto& [name, bytes] : release.content) {
      names.insert(install::normalized_relative_name(name));
      EXPECT_EQ(read_file(content / install::normalized_relative_name(name)), bytes)
          << context << ": " << name;
    }
    for (const auto& [name, bytes] : other.content) {
      const auto plain = install::normalized_relative_name(name);
      const bool stale_patch = !names.contains(plain) && plain.find("_P.") != std::string::npos &&
                               plain.find('/') == std::string::npos;
      if (stale_patch) {
        EXPECT_FALSE(std::filesystem::exists(content / plain)) << context << ": stale " << plain;
      }
    }
  }

  void expect_converged(const Release& release, const Release& other, const std::string& context) {
    const store::Config config = store::read_config(*app.ctx);
    EXPECT_EQ(config.installed_version, release.version) << context;
    EXPECT_EQ(config.installed_shell_version, release.shell_version) << context;
    expect_whole(release, other, context);
    EXPECT_TRUE(install::game_installed(*app.ctx)) << context;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "game" || name == "content" || name == "game.receipt.json")
          << context << ": left beside the game: " << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(content))
      EXPECT_NE(entry.path().extension(), ".part") << context << ": " << entry.path();
  }
};

TEST_P(InstallKills, EveryKillLeavesTheOldOrTheNewInstallAndTheNextRunConverges) {
  const unsigned seed = std::random_device{}();
  random.seed(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  releases[0] = make_release(app.home.path(), 'A', 11, 0);
  releases[1] = make_release(app.home.path(), 'B', 22, 300);
  if (clear_first()) {
    // Room for one shell and the content files, not for two shells.
    auto mounted = testsupport::SmallDisk::mount(9 * 1024 * 1024);
    if (!mounted) GTEST_SKIP() << "the clear-first case needs a tmpfs: " << mounted.error();
    disk = std::move(*mounted);
    data = disk->path() / "com.brisvane.launcher";
    game = data / "game";
    content = data / "content";
    app.ctx->dirs.data = data;
  }
  ASSERT_TRUE(store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    config.accounts.push_back({"pilot@example.com", true});
    config.active_email = "pilot@example.com";
    return {};
  }));

  // The first install; how long its unpack took spreads the unpack kills over an unpack (updates also delete
  // the old shell, hence the margin).
  serve(releases[0], Trigger::none, 0);
  {
    ChildRun first = run_child(Trigger::none, {});
    ASSERT_EQ(first.outcome, "ok 1.0");
    unpack_time = std::chrono::duration_cast<std::chrono::microseconds>(first.unpack_span) * 3 / 2;
  }
  expect_converged(releases[0], releases[1], "first install");
  if (clear_first()) {
    ASSERT_LT(disk->free_bytes(), 2'000'000u + 600u * 4096u) << "the disk must not hold a second shell";
  }

  std::map<std::string, int> kills_by_phase, states;
  int kills = 0, runs = 0, converged = 0;
  int from = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(8);
  while (kills < 32 && runs < 200 && Clock::now() < deadline) {
    const Release& old_release = releases[from];
    const Release& new_release = releases[1 - from];
    const auto trigger =
        std::array{Trigger::download, Trigger::unpack, Trigger::unpack, Trigger::content}[random() % 4];
    const std::size_t body = trigger == Trigger::download ? new_release.zip.size() : 1'500'000;
    const std::size_t kill_at = std::uniform_int_distribution<std::size_t>(0, body - 1)(random);
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, unpack_time.count())(random));
    serve(new_release, trigger, kill_at);
    ChildRun run = run_child(trigger, delay);
    ++runs;
    const std::string context = "run " + std::to_string(runs) + " (" + old_release.version + " -> " +
                                new_release.version + ", killed in " + run.last_phase + ")";
    if (run.killed) {
      ++kills;
      // Before the "install" event the run is fetching the manifest or downloading the archive.
      ++kills_by_phase[run.last_phase == "start"     ? "download"
                       : run.last_phase == "install" ? "unpack"
                                                     : run.last_phase];
      ++states[check_install(old_release, new_release, context)];
      if (::testing::Test::HasFailure()) break;
      // Now and then the next run is killed as well, before any run could tidy up.
      if (random() % 3 == 0) continue;
      serve(new_release, Trigger::none, 0);
      run = run_child(Trigger::none, {});
      ++runs;
    }
    EXPECT_EQ(run.outcome, "ok " + new_release.version) << context;
    expect_converged(new_release, old_release, context + ", then left alone");
    if (::testing::Test::HasFailure()) break;
    ++converged;
    from = 1 - from;
  }
  std::string phases, held;
  for (const auto& [phase, count] : kills_by_phase) phases += " " + phase + "=" + std::to_string(count);
  for (const auto& [state, count] : states) held += " " + state + "=" + std::to_string(count);
  std::printf(
      "unpack of %ld ms; %d kills in %d runs, %d updates brought in whole; killed in:%s; the game after a "
      "kill:%s\n",
      static_cast<long>(unpack_time.count() / 1500), kills, runs, converged, phases.c_str(), held.c_str());
  EXPECT_GE(kills, 30);
  EXPECT_GE(kills_by_phase["unpack"], 1) << "no kill fell into an unpack";
}

// The new shell reaches the disk before it takes the old one's place: when that flush fails (here the disk
// reports an I/O error for the first flush the run asks for), the player keeps the old game. The installed
// shell's version is not on record (as after a run cut short), so nothing else is written before the swap.
TEST_P(InstallKills, AFlushThatFailsBeforeTheSwapKeepsTheOldGame) {
  if (std::system("strace -o /dev/null -e inject=fsync:error=EIO true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here";
  if (clear_first()) GTEST_SKIP() << "a shell cleared first has no old game to keep";
  releases[0] = make_release(app.home.path(), 'A', 11, 0);
  releases[1] = make_release(app.home.path(), 'B', 22, 300);
  ASSERT_TRUE(store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    config.accounts.push_back({"pilot@example.com", true});
    config.active_email = "pilot@example.com";
    return {};
  }));
  serve(releases[0], Trigger::none, 0);
  ASSERT_EQ(run_child(Trigger::none, {}).outcome, "ok 1.0");
  ASSERT_TRUE(store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    config.installed_shell_version.reset();
    return {};
  }));

  serve(releases[1], Trigger::none, 0);
  wrapper = {"strace",
             "-f",
             "-qq",
             "-o",
             "/dev/null",
             "-e",
             "trace=fsync,fdatasync,syncfs,sync",
             "-e",
             "inject=fsync,fdatasync,syncfs,sync:error=EIO:when=1"};
  const ChildRun failed = run_child(Trigger::none, {});
  wrapper.clear();
  EXPECT_EQ(failed.outcome, "error Input/output error (os error 5)");
  EXPECT_EQ(files_under(game), releases[0].tree) << "the old game is whole and alone in place";
  EXPECT_EQ(store::read_config(*app.ctx).installed_version, releases[0].version);

  ASSERT_EQ(run_child(Trigger::none, {}).outcome, "ok 2.0");
  expect_converged(releases[1], releases[0], "the run after the failed flush");
}

INSTANTIATE_TEST_SUITE_P(Modes, InstallKills, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ClearFirstOnASmallDisk" : "Beside"; });

// Downloads killed part-way: each rerun continues the part file where the kill left it, so over all the runs
// the file server sends each byte of the file once.
class KilledDownloads : public InstallKills {};

TEST_P(KilledDownloads, EachRerunFetchesOnlyWhatIsMissing) {
  releases[0] = make_release(app.home.path(), 'A', 11, 0);
  ASSERT_TRUE(store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    config.accounts.push_back({"pilot@example.com", true});
    config.active_email = "pilot@example.com";
    return {};
  }));
  const std::string& base = releases[0].content[0].second;
  ASSERT_EQ(releases[0].content[0].first, "base_P.pak");
  const std::size_t kills[] = {200'000, 650'000, 1'100'000};
  // Each of the first requests stops sending at its kill point and holds the connection there.
  installtest::ShapedServer cdn([&](const installtest::SeenRequest& r) {
    installtest::RawAnswer answer = installtest::honest_answer(r, base, "\"base-1\"");
    if (r.index < std::size(kills)) {
      answer.cut_after = kills[r.index] - installtest::range_start(r).value_or(0);
      answer.stall = true;
    }
    return answer;
  });
  serve(releases[0], Trigger::none, 0, {{"base_P.pak", cdn.url("/base_P.pak")}});

  const auto part = content / "base_P.part";
  for (std::size_t i = 0; i < std::size(kills); ++i) {
    std::atomic<bool> done{false};
    std::thread killer([&] {
      for (int wait = 0; wait < 6000 && !done.load(); ++wait) {
        std::error_code error;
        if (std::filesystem::file_size(part, error) == kills[i] && child.load() > 0) {
          ::kill(child.load(), SIGKILL);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    ChildRun run = run_child(Trigger::none, {});
    done = true;
    killer.join();
    ASSERT_TRUE(run.killed) << "run " << i << " ended by itself: " << run.outcome;
    ASSERT_EQ(std::filesystem::file_size(part), kills[i]) << "run " << i;
  }
  ChildRun last = run_child(Trigger::none, {});
  EXPECT_EQ(last.outcome, "ok 1.0");
  expect_converged(releases[0], releases[1], "after the kills");

  std::vector<std::string> ranges;
  for (const auto& request : cdn.requests()) ranges.push_back(request.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=200000-", "bytes=650000-", "bytes=1100000-"}));
  EXPECT_EQ(cdn.body_bytes_sent(), base.size());
}

INSTANTIATE_TEST_SUITE_P(Beside, KilledDownloads, ::testing::Values(false));

}  // namespace
