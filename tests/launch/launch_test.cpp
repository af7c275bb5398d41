// SPDX-License-Identifier: MIT
#include "launch/launch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "install/state.h"
#include "store/config.h"
#include "test_support.h"

namespace {

using testsupport::write_file;

// A program that writes its arguments, one per line, to `record` (complete once the file exists).
std::string recording_script(const std::filesystem::path& record) {
  // The arguments go to a ".tmp" file that is then renamed, so the record appears in one step and
  // recorded() cannot read it half written. The path stands in single quotes in the shell text and
  // so must not contain one.
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() +
         ".tmp' '" + record.string() + "'\n";
}

// The name is inserted as it is, so a test can also pass a path such as "../../../outside" as the
// executable.
std::string plist_naming(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleName</key>\n  <string>Game</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" +
         executable + "</string>\n</dict>\n</plist>\n";
}

// The recorded arguments of a started game: waits for the game to write them, at most a generous while.
std::optional<std::vector<std::string>> recorded(const std::filesystem::path& record) {
  // Running out of time gives nullopt, which a test can tell apart from a game that started and
  // recorded no lines. The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(record)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The processes, not yet ended, whose command line holds `program` (a script runs as "/bin/sh PROGRAM ...").
// A copy the shell forks for a moment to run a command of the script is no copy of the game: processes whose
// parent is one of them are left out.
std::vector<pid_t> running(const std::filesystem::path& program) {
  // Collects every match with its parent first and filters afterwards, because a child may be
  // listed before the parent that rules it out.
  std::map<pid_t, pid_t> parent_of;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // In /proc only the entries named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; the line is then empty, holds no ") "
    // and is skipped below.
    std::getline(stat, line);
    // "PID (NAME) STATE PPID ...", where NAME may hold spaces and parentheses.
    const auto after_name = line.rfind(") ");
    if (after_name == std::string::npos) continue;
    // From "123 (sh) S 1 ..." this leaves "S 1 ...", so the state is S and the parent 1.
    std::istringstream rest(line.substr(after_name + 2));
    char state = 0;
    pid_t parent = 0;
    // A zombie has ended and merely waits to be reaped, so it does not count as running.
    if (!(rest >> state >> parent) || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    // The arguments in cmdline are separated by NUL bytes. Each is compared whole, so a path that
    // merely begins with the program's path does not match.
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
      if (arg == program.native()) {
        parent_of[std::stoi(name)] = parent;
        break;
      }
    }
  }
  std::vector<pid_t> found;
  // If shell 200 runs the script and its fork 201 still shows the same command line, 201 is
  // dropped because its parent 200 is in the map. The map is ordered by pid, so two results can be
  // compared directly.
  for (const auto& [pid, parent] : parent_of)
    if (!parent_of.contains(parent)) found.push_back(pid);
  return found;
}

// Waits, a generous while at most, until some process runs `program`.
std::vector<pid_t> wait_until_running(const std::filesystem::path& program) {
  // Looks once before the first wait, and returns an empty list when the time runs out; the caller
  // has to check the size.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto found = running(program);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    found = running(program);
  }
  return found;
}

// Kills a process and waits, a generous while at most, until it has ended; false when it is still there.
bool end_process(pid_t pid) {
  // The game is not a child of the test, so waitpid() cannot wait for it. A pidfd works for any
  // process and becomes readable when that process ends.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process had already ended, which is what the caller wanted.
  if (fd < 0) return errno == ESRCH;
  ::kill(pid, SIGKILL);
  pollfd ended{fd, POLLIN, 0};
  // poll() returns 1 once the process has ended and 0 after 20 seconds without that.
  const bool gone = ::poll(&ended, 1, 20000) == 1;
  ::close(fd);
  return gone;
}

// Gives each test its own home and the paths the launcher derives from it. The members initialise
// in order, each path from the one before, so `app` has to stay first. The paths are only computed
// here, not created.
class Launch : public ::testing::Test {
 protected:
  testsupport::TestApp app;
  std::filesystem::path data = app.home.path() / "data" / "com.brisvane.launcher";
  std::filesystem::path game = data / "game";
  std::filesystem::path content = data / "content";
  std::filesystem::path record = app.home.path() / "args.txt";

  // Writes the version through the store, where launch_game finds it for the -SWVersion argument.
  // Tests that skip this call cover the case without a version.
  void set_installed_version(std::optional<std::string> version) {
    ASSERT_TRUE(store::update_config(*app.ctx, [&](store::Config& config) -> core::Result<void> {
      config.installed_version = version;
      return {};
    }));
  }
};

TEST(LaunchNames, AppExtensionIsCaseSensitiveAndNeedsAStem) {
  // "..app" passes because a dot stands before the extension, while ".app" has nothing before it.
  const std::pair<const char*, bool> cases[] = {
      {"Game.app", true}, {"..app", true}, {"a.b.app", true},       {"Game.APP", false},
      {".app", false},    {"app", false},  {"Game.app.zip", false}, {"Game.apps", false}};
  for (const auto& [name, bundle] : cases) EXPECT_EQ(install::has_app_extension(name), bundle) << name;
}

TEST(LaunchArguments, ContentPathAsTextAndVersionOrNothing) {
  EXPECT_EQ(launch::game_arguments("/data/content", std::string("1.4.0")),
            (std::vector<std::string>{"-SWContent=/data/content", "-SWVersion=1.4.0"}));
  // The byte FF is not valid in UTF-8, so it becomes EF BF BD, the replacement character U+FFFD.
  // Without a version the second argument stays, with nothing after the equals sign.
  EXPECT_EQ(launch::game_arguments("/d\xFF/content", std::nullopt),
            (std::vector<std::string>{"-SWContent=/d\xEF\xBF\xBD/content", "-SWVersion="}));
}

TEST_F(Launch, FreshSystemCreatesTheDirectoriesAndHasNoGame) {
  // The launch fails, yet both directories must exist afterwards: they are made whether or not a
  // game is found.
  auto result = launch::launch_game(*app.ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Game is not installed.");
  EXPECT_TRUE(std::filesystem::is_directory(game));
  EXPECT_TRUE(std::filesystem::is_directory(content));
}

TEST_F(Launch, EntriesThatAreNotBundles) {
  write_file(game / "readme.txt", "text");
  // This entry and the next hold a complete, runnable program, so only their directory names can
  // be the reason for the refusal.
  write_file(game / "Game.APP" / "Contents" / "MacOS" / "Game", recording_script(record), 0755);
  write_file(game / ".app" / "Contents" / "MacOS" / "Game", recording_script(record), 0755);
  auto result = launch::launch_game(*app.ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Game is not installed.");
}

TEST_F(Launch, StartsTheBundleProgramDetachedWithTheTwoArguments) {
  set_installed_version("1.4.0");
  write_file(game / "notes.txt", "not a bundle");
  // Names "Brisvane", the second of the two programs written below.
  write_file(game / "Game.app" / "Contents" / "Info.plist", plist_naming("Brisvane"));
  // Listed before the named program in many orders, and executable: the plist's choice must win anyway.
  write_file(game / "Game.app" / "Contents" / "MacOS" / "Aaa",
             "#!/bin/sh\necho wrong > '" + record.string() + "'\n", 0755);
  write_file(game / "Game.app" / "Contents" / "MacOS" / "Brisvane", recording_script(record), 0755);

  // The handlers are taken from the table by position here, so the order of the commands is
  // checked along with their names and modes.
  const auto table = launch::commands();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].name, "launch_game");
  EXPECT_EQ(table[0].mode, core::Mode::sync);
  EXPECT_EQ(table[1].name, "game_running");
  EXPECT_EQ(table[1].mode, core::Mode::sync);
  EXPECT_TRUE(table[1].args.empty());
  auto answer = table[0].handler(*app.ctx, core::Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, core::Json(nullptr));

  // The launcher keeps no child of its own: the middle process is reaped, the game belongs to the system.
  int status = 0;
  // With WNOHANG a child still running would give 0 and an ended one its pid; -1 with ECHILD means
  // there is no child at all.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const auto args = recorded(record);
  ASSERT_TRUE(args) << "the game never started";
  EXPECT_EQ(*args, (std::vector<std::string>{"-SWContent=" + content.string(), "-SWVersion=1.4.0"}));
}

TEST_F(Launch, WithoutPlistTheFirstRegularExecutableRunsAndNoVersionIsEmpty) {
  // A file without the execute bit and a directory stand beside the program, so whatever the
  // listing order only "Game" qualifies.
  write_file(game / "Game.app" / "Contents" / "MacOS" / "data.bin", "not executable", 0644);
  std::filesystem::create_directories(game / "Game.app" / "Contents" / "MacOS" / "Frameworks");
  write_file(game / "Game.app" / "Contents" / "MacOS" / "Game", recording_script(record), 0755);
  ASSERT_TRUE(launch::launch_game(*app.ctx));
  const auto args = recorded(record);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"-SWContent=" + content.string(), "-SWVersion="}));
}

TEST_F(Launch, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& macos)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"no program in the bundle", [](const auto& macos) { std::filesystem::create_directories(macos); },
       "could not launch the game: No such file or directory (os error 2)"},
      {"program that the system cannot run",
       [](const auto& macos) {
         // The literal is split because a hex escape takes every hex digit that follows: in
         // "\x7fELF" the E would become part of the number. The mode is executable, so the failure
         // comes from the content and not from the permissions.
         write_file(macos / "Game",
                    "\x7f"
                    "ELF junk",
                    0755);
       },
       "could not launch the game: Exec format error (os error 8)"},
      {"named program is a link out of the bundle",
       [](const auto& macos) {
         std::filesystem::create_directories(macos);
         write_file(macos.parent_path() / "Info.plist", plist_naming("Game"));
         // The target is a program that exists and runs, so the error shows that the link was
         // refused and not that its target was absent.
         std::filesystem::create_symlink("/bin/true", macos / "Game");
       },
       "could not launch the game: No such file or directory (os error 2)"},
      {"named program climbs out",
       [](const auto& macos) {
         write_file(macos.parent_path() / "Info.plist", plist_naming("../../../outside"));
         std::filesystem::create_directories(macos);
       },
       "could not launch the game: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the bundle of the previous case has to go before the next is
    // arranged.
    std::filesystem::remove_all(game);
    c.arrange(game / "Game.app" / "Contents" / "MacOS");
    write_file(data / "outside", recording_script(record), 0755);
    auto result = launch::launch_game(*app.ctx);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.text) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  int status = 0;
  // A failed start must leave no child behind either, running or unreaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

// A game that keeps running until it is killed, with the path of its program in its command line.
TEST_F(Launch, PlayWhileTheGameRunsStartsNoSecondCopy) {
  const auto program = game / "Game.app" / "Contents" / "MacOS" / "Game";
  // The loop forks a shell for each sleep, and for a moment that fork shows the same command line;
  // running() leaves it out, so the counts below stay exact.
  write_file(program, "#!/bin/sh\nwhile :; do sleep 0.2; done\n", 0755);
  // Ends the game from a destructor because a failing ASSERT returns from the test at once, and
  // the endless script would otherwise live on. As a local it also runs before the fixture removes
  // its directories.
  struct EndGames {
    std::filesystem::path program;
    ~EndGames() {
      for (pid_t pid : running(program)) end_process(pid);
    }
  } end_games{program};
  // The page asks whether the game it started still runs.
  auto game_running = [&] {
    // Looks the command up by name; if it were gone, the error returned after the loop would make
    // the comparisons fail.
    for (const auto& command : launch::commands())
      if (command.name == "game_running") return command.handler(*app.ctx, core::Json::object());
    return core::Result<core::Json>(core::fail("no game_running command"));
  };
  ASSERT_EQ(game_running(), core::Json(false)) << "nothing started yet";

  ASSERT_TRUE(launch::launch_game(*app.ctx));
  const auto first = wait_until_running(program);
  ASSERT_EQ(first.size(), 1u) << "the game did not start";
  EXPECT_EQ(game_running(), core::Json(true));

  // Play again while it runs: the same answer, and still the one copy.
  auto again = launch::commands()[0].handler(*app.ctx, core::Json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, core::Json(nullptr));
  // Comparing the pids and not just their number also catches a game that was ended and replaced
  // by a new one.
  EXPECT_EQ(running(program), first) << "a second copy of the game was started";
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the launcher keeps no child of its own";

  // Once the game has ended, Play starts it again.
  ASSERT_TRUE(end_process(first[0]));
  // Allows up to 100 waits of 50 ms, about 5 seconds, for the command to notice the end; the check
  // after the loop decides.
  for (int i = 0; i < 100 && game_running() == core::Json(true); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(game_running(), core::Json(false)) << "the ended game still counts as running";
  ASSERT_TRUE(launch::launch_game(*app.ctx));
  const auto second = wait_until_running(program);
  ASSERT_EQ(second.size(), 1u);
  // A different pid proves that this is a new process and not the first one found again.
  EXPECT_NE(second, first);
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(Launch, TwoBundlesTheFirstListedIsStarted) {
  // Each program writes the name of its own bundle, so the record tells which of the two was
  // started.
  for (const char* name : {"One.app", "Two.app"})
    write_file(game / name / "Contents" / "MacOS" / "Game",
               "#!/bin/sh\necho " + std::string(name) + " > '" + record.string() + ".tmp' && mv '" +
                   record.string() + ".tmp' '" + record.string() + "'\n",
               0755);
  std::string first;
  // The order belongs to the file system, so the expected name is read from the directory itself.
  // Nothing changes there between this listing and the launch, and it holds only the two bundles.
  for (const auto& entry : std::filesystem::directory_iterator(game)) {
    first = entry.path().filename().string();
    break;
  }
  ASSERT_TRUE(launch::launch_game(*app.ctx));
  const auto args = recorded(record);
  ASSERT_TRUE(args);
  // The script echoes a single line, so the record must hold just that name.
  EXPECT_EQ(*args, std::vector<std::string>{first});
}

}  // namespace
