// SPDX-License-Identifier: MIT
// What counts as an installed game: the bundle lookup and game_installed.
#include "install/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// A bundle whose Contents/MacOS holds one regular file.
void make_complete_bundle(const fs::path& bundle) {
  touch(bundle / "Contents" / "MacOS" / "Brisvane");
}

// The first entry the directory lists, by the same listing the lookup uses.
std::string first_listed_app(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.ends_with(".app")) return name;
  }
  return {};
}

TEST(FindGameBundle, TakesTheFirstEntryWithTheAppExtension) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::optional<std::string> bundle;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{"Brisvane.app"}, {}, "Brisvane.app"},
      {{"a.b.app"}, {}, "a.b.app"},
      {{"..app"}, {}, "..app"},              // the name does not begin with its only dot
      {{}, {"notes.app"}, "notes.app"},      // the lookup does not care what kind of entry it is
      {{"Brisvane.APP"}, {}, std::nullopt},  // case-sensitive
      {{"Brisvane.App"}, {}, std::nullopt},
      {{".app"}, {".app-file"}, std::nullopt},  // ".app" alone has no extension
      {{"Brisvane.app.zip", "Brisvane.app."}, {"app", "Brisvaneapp"}, std::nullopt},
      {{"Contents", "readme.app.d"}, {"readme.txt", "Game.APP"}, std::nullopt},
      {{"Contents", "Brisvane.app"}, {"readme.txt", "Game.APP", ".app"}, "Brisvane.app"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    for (const auto& name : c.dirs) fs::create_directory(dir.path() / name);
    for (const auto& name : c.files) touch(dir.path() / name);
    const auto found = install::find_game_bundle(dir.path());
    ASSERT_EQ(found.has_value(), c.bundle.has_value()) << (c.bundle ? *c.bundle : "none");
    if (found) {
      EXPECT_EQ(*found, dir.path() / *c.bundle);
    }
  }

  // A directory that cannot be listed has no bundle.
  testsupport::TempDir dir;
  EXPECT_FALSE(install::find_game_bundle(dir.path() / "missing"));
  touch(dir.path() / "plain-file");
  EXPECT_FALSE(install::find_game_bundle(dir.path() / "plain-file"));
}

TEST(GameInstalled, NeedsARegularFileInContentsMacOSOfTheBundle) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& game)> make;
    bool installed;
  };
  const Case cases[] = {
      {"empty game directory", [](const fs::path&) {}, false},
      {"complete bundle", [](const fs::path& g) { make_complete_bundle(g / "Brisvane.app"); }, true},
      {"empty Contents/MacOS",
       [](const fs::path& g) { fs::create_directories(g / "Brisvane.app/Contents/MacOS"); }, false},
      {"only a subdirectory in Contents/MacOS",
       [](const fs::path& g) { fs::create_directories(g / "Brisvane.app/Contents/MacOS/helpers"); }, false},
      {"a subdirectory and a file",
       [](const fs::path& g) {
         fs::create_directories(g / "Brisvane.app/Contents/MacOS/helpers");
         touch(g / "Brisvane.app/Contents/MacOS/Brisvane");
       },
       true},
      {"symbolic link to a regular file",
       [](const fs::path& g) {
         touch(g / "Brisvane.app/Contents/Resources/real-binary");
         fs::create_directories(g / "Brisvane.app/Contents/MacOS");
         fs::create_symlink("../Resources/real-binary", g / "Brisvane.app/Contents/MacOS/Brisvane");
       },
       true},
      {"symbolic link to a directory",
       [](const fs::path& g) {
         fs::create_directories(g / "Brisvane.app/Contents/Resources");
         fs::create_directories(g / "Brisvane.app/Contents/MacOS");
         fs::create_directory_symlink("../Resources", g / "Brisvane.app/Contents/MacOS/Brisvane");
       },
       false},
      {"dangling symbolic link",
       [](const fs::path& g) {
         fs::create_directories(g / "Brisvane.app/Contents/MacOS");
         fs::create_symlink("../Resources/gone", g / "Brisvane.app/Contents/MacOS/Brisvane");
       },
       false},
      {"no Contents", [](const fs::path& g) { fs::create_directories(g / "Brisvane.app/Resources"); }, false},
      {"bundle entry is a regular file", [](const fs::path& g) { touch(g / "Brisvane.app"); }, false},
      {"upper-case extension", [](const fs::path& g) { make_complete_bundle(g / "Brisvane.APP"); }, false},
      {"a directory named .app", [](const fs::path& g) { make_complete_bundle(g / ".app"); }, false},
      {"files beside the bundle do not count",
       [](const fs::path& g) {
         touch(g / "Brisvane");
         touch(g / "Contents/MacOS/Brisvane");
       },
       false},
  };
  for (const auto& c : cases) {
    testsupport::TestApp app;
    const fs::path game = *app.ctx->dirs.data / "game";
    fs::create_directories(game);
    c.make(game);
    EXPECT_EQ(install::game_installed(*app.ctx), c.installed) << c.what;
  }
}

TEST(GameInstalled, OnlyTheFirstBundleIsExamined) {
  // Listing order belongs to the file system, so the names are varied until the incomplete entry is listed
  // first; both a regular file and an empty bundle directory listed first must hide a complete second bundle.
  for (const bool first_is_file : {true, false}) {
    testsupport::TestApp app;
    const fs::path game = *app.ctx->dirs.data / "game";
    bool arranged = false;
    for (int attempt = 0; attempt < 64 && !arranged; ++attempt) {
      fs::remove_all(game);
      fs::create_directories(game);
      const std::string first = "notes" + std::to_string(attempt) + ".app";
      const std::string second = "Brisvane" + std::to_string(attempt) + ".app";
      const auto make_first = [&] {
        if (first_is_file) {
          touch(game / first);
        } else {
          fs::create_directories(game / first / "Contents" / "MacOS");
        }
      };
      // Half the attempts create the entries in the other order, for file systems that list by creation.
      if (attempt % 2 == 0) make_first();
      make_complete_bundle(game / second);
      if (attempt % 2 == 1) make_first();
      arranged = first_listed_app(game) == first;
    }
    ASSERT_TRUE(arranged) << "the file system never listed the incomplete entry first";
    EXPECT_FALSE(install::game_installed(*app.ctx))
        << (first_is_file ? "file" : "empty bundle") << " listed first";
  }
}

TEST(GameInstalled, CreatesTheGameDirectoryAndFailsQuietly) {
  testsupport::TestApp app;
  const fs::path game = *app.ctx->dirs.data / "game";
  ASSERT_FALSE(fs::exists(game));
  EXPECT_FALSE(install::game_installed(*app.ctx));
  EXPECT_TRUE(fs::is_directory(game));

  // No home to put the data directory in, or a file in the way: false, no failure.
  app.ctx->dirs.data.reset();
  EXPECT_FALSE(install::game_installed(*app.ctx));
  testsupport::TestApp blocked;
  touch(*blocked.ctx->dirs.data);
  EXPECT_FALSE(install::game_installed(*blocked.ctx));
}

}  // namespace
