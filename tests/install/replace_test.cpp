// SPDX-License-Identifier: MIT
#include "install/replace.h"

#include <gtest/gtest.h>

#include "core/disk.h"
#include "publisher.h"

namespace {

using install::SwapMethod;
using install::UnpackPlan;
using installtest::read_file;
using installtest::write_file;

// Checks how a new game shell replaces an installed one: the choice of unpack plan from disk
// space, the swap by either method, clearing, and tidying after an interrupted run. The plan test
// works on plain numbers; the others build small directory trees under a temporary root. Each tree
// marks its shell by the text of one file, so a test can tell which shell ended up in the game
// directory. Listing the root then shows whether any working directory was left behind.
TEST(PlanUnpack, BesideWhenBothFitClearFirstWhenOnlyTheNewOneDoes) {
  struct Case {
    std::uint64_t needed, free, installed;
    std::optional<UnpackPlan> plan;  // nothing: not enough space
  };
  // Both limits are inclusive. Needing 100 with 100 free still unpacks beside. Needing 150 with
  // 100 free works only by clearing first: 100 + 50 is just enough, while 151 is one byte short.
  const Case cases[] = {
      {100, 200, 50, UnpackPlan::beside},
      {100, 100, 0, UnpackPlan::beside},
      {150, 100, 60, UnpackPlan::clear_first},
      {150, 100, 50, UnpackPlan::clear_first},
      {151, 100, 50, std::nullopt},
      {4'200'000'000, 1'100'000'000, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = install::plan_unpack(c.needed, c.free, c.installed);
    if (c.plan) {
      ASSERT_TRUE(plan) << c.needed;
      EXPECT_EQ(*plan, *c.plan) << c.needed;
    } else {
      ASSERT_FALSE(plan) << c.needed;
      EXPECT_EQ(plan.error(), core::not_enough_space_text("the game", c.needed, c.free));
    }
  }
  // Sizes are shown in decimal units: 4,200,000,000 bytes reads as 4.2 GB.
  EXPECT_EQ(install::plan_unpack(4'200'000'000, 1'100'000'000, 0).error(),
            "Not enough disk space: the game needs 4.2 GB, 1.1 GB is free.");
}

// Gives each test a fresh root with the game directory's places inside it. root must stay declared
// before places, whose initializer uses its path.
class Replace : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  install::ShellPlaces places = install::shell_places(root.path() / "game");

  // The marker is the whole content of the program file, which shell_in() reads back to identify
  // the shell.
  void make_shell(const std::filesystem::path& dir, const std::string& marker) {
    write_file(dir / "Game.app" / "Contents" / "MacOS" / "Game", marker);
  }
  std::string shell_in(const std::filesystem::path& dir) {
    return read_file(dir / "Game.app" / "Contents" / "MacOS" / "Game");
  }
  // Names in the directory that holds the game directory, sorted.
  std::vector<std::string> beside() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(Replace, PlacesLieBesideTheGameDirectory) {
  for (const auto& path : {places.incoming, places.previous, places.trash}) {
    // Sharing a parent lets the swap work by renaming, without copying across file systems.
    EXPECT_EQ(path.parent_path(), root.path());
    EXPECT_NE(path, places.game);
  }
}

TEST_F(Replace, SwapPutsTheNewShellInPlaceAndDeletesTheOld) {
  for (const auto method : {SwapMethod::exchange, SwapMethod::renames}) {
    // Clears what the previous method's round left, so both methods start from the same state.
    std::filesystem::remove_all(places.game);
    make_shell(places.game, "old");
    make_shell(places.incoming, "new");
    auto swapped = install::swap_into_place(places, method);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(shell_in(places.game), "new");
    // An exact listing: it fails if the incoming, previous or trash directory survives the swap.
    EXPECT_EQ(beside(), std::vector<std::string>{"game"});
  }
}

TEST_F(Replace, AFailedSwapLeavesTheOldShellInPlace) {
  for (const auto method : {SwapMethod::exchange, SwapMethod::renames}) {
    std::filesystem::remove_all(places.game);
    make_shell(places.game, "old");
    // Nothing was unpacked: the move of the new shell fails.
    auto swapped = install::swap_into_place(places, method);
    ASSERT_FALSE(swapped);
    // Both methods must report the same text, the one for error number 2, ENOENT.
    EXPECT_EQ(swapped.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(shell_in(places.game), "old");
    // Holds for renames too: a failed swap may not leave the old shell under the previous name.
    EXPECT_EQ(beside(), std::vector<std::string>{"game"});
  }
}

TEST_F(Replace, ClearingLeavesAnEmptyGameDirectory) {
  make_shell(places.game, "old");
  auto cleared = install::clear_shell(places);
  ASSERT_TRUE(cleared) << cleared.error();
  // The directory itself must remain, only without its contents; is_empty() would throw if it were
  // gone.
  EXPECT_TRUE(std::filesystem::is_empty(places.game));
  EXPECT_EQ(beside(), std::vector<std::string>{"game"});
}

// What a run cut short leaves, and what the next run makes of it.
TEST_F(Replace, LeftoversOfAnInterruptedRunAreTidied) {
  enum class Game { missing, empty, old };
  struct Case {
    const char* what;
    Game game;
    bool incoming, previous, trash;
    std::optional<std::string> shell_after;  // what the game directory holds afterwards
  };
  // The previous shell comes back only where the game directory is missing or empty. In the fourth
  // row a shell is already in place, so "old" stays and the previous one is deleted. In the last
  // row there is no previous shell to restore, and the half-unpacked new one must not be used, so
  // the directory ends up empty.
  const Case cases[] = {
      {"a half-unpacked new shell", Game::old, true, false, false, "old"},
      {"killed between the two renames of a swap", Game::missing, false, true, false, "previous"},
      {"killed there, then the game directory was made again", Game::empty, false, true, false, "previous"},
      {"killed while the old shell was deleted", Game::old, false, true, true, "old"},
      {"a cleared shell half deleted", Game::empty, true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Empties the root between rows, so one row's leftovers can't decide the next row's result.
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
      std::filesystem::remove_all(entry);
    if (c.game == Game::empty) std::filesystem::create_directories(places.game);
    if (c.game == Game::old) make_shell(places.game, "old");
    if (c.incoming) write_file(places.incoming / "Game.app" / "half", "x");
    if (c.previous) make_shell(places.previous, "previous");
    if (c.trash) write_file(places.trash / "Game.app" / "half", "x");

    install::tidy_shell_places(places);
    if (c.shell_after) {
      EXPECT_EQ(shell_in(places.game), *c.shell_after) << c.what;
      EXPECT_EQ(beside(), std::vector<std::string>{"game"}) << c.what;
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(places.game)) << c.what;
      EXPECT_EQ(beside(), std::vector<std::string>{"game"}) << c.what;
    }
  }
}

}  // namespace
