// SPDX-License-Identifier: MIT
#include "store/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "test_support.h"

namespace {

using PathOperation = core::Result<std::filesystem::path> (*)(const core::Context&);

// Both members are plain function pointers; the lambdas in the table convert to them because they
// capture nothing.
struct PathCase {
  const char* name;
  PathOperation operation;
  std::filesystem::path (*expected)(const core::Dirs&);
};

// All the tests that loop over this table rely on its expectations being built from the Dirs
// passed in, so they follow each TestApp's own temp home.
const PathCase path_cases[] = {
    {"config_path", store::config_path, [](const core::Dirs& d) { return *d.config / "config.json"; }},
    {"content_dir", store::content_dir, [](const core::Dirs& d) { return *d.data / "content"; }},
    {"game_dir", store::game_dir, [](const core::Dirs& d) { return *d.data / "game"; }},
    {"cache_dir", store::cache_dir, [](const core::Dirs& d) { return *d.cache; }},
};

TEST(Paths, CreateTheirDirectoryOnEveryCall) {
  testsupport::TestApp app;
  for (const auto& c : path_cases) {
    const auto expected = c.expected(app.ctx->dirs);
    for (int call = 0; call < 2; ++call) {  // an existing directory is not an error
      auto path = c.operation(*app.ctx);
      ASSERT_TRUE(path) << c.name << ": " << path.error();
      EXPECT_EQ(*path, expected) << c.name;
    }
    // config_path names a file, so the directory to look for is its parent; the other operations
    // return the directory itself.
    const auto dir = std::string(c.name) == "config_path" ? expected.parent_path() : expected;
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << c.name;
  }
  // Asking for the config path makes its directory but must not create the file.
  EXPECT_FALSE(std::filesystem::exists(*app.ctx->dirs.config / "config.json"));
}

TEST(Paths, UnknownWithoutBaseDirectories) {
  testsupport::TestApp app;
  // Leaves every base directory unset, so no operation has anything to build a path from.
  app.ctx->dirs = {};
  for (const auto& c : path_cases) {
    auto path = c.operation(*app.ctx);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), "unknown path") << c.name;
  }
}

TEST(Paths, FileInTheWayGivesTheSystemErrorText) {
  testsupport::TestApp app;
  const auto blocker = app.home.path() / "blocker";
  std::ofstream(blocker) << "not a directory";
  // A directory cannot be made below a regular file, not even by root, so ENOTDIR is expected
  // regardless of who runs the test. The cache path is the file itself, which covers an existing
  // entry of the wrong type.
  app.ctx->dirs.config = blocker / "com.brisvane.launcher";
  app.ctx->dirs.data = blocker / "com.brisvane.launcher";
  app.ctx->dirs.cache = blocker;
  for (const auto& c : path_cases) {
    auto path = c.operation(*app.ctx);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), core::system_error_text(ENOTDIR)) << c.name;
  }
}

TEST(Paths, ResolveFromXdgVariablesThenHome) {
  const char* saved[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  std::vector<std::optional<std::string>> old;
  for (const char* name : saved) {
    const char* value = std::getenv(name);
    // The value is copied because the setenv calls below may invalidate getenv's pointer. An unset
    // variable is kept as nullopt, distinct from an empty one.
    old.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }

  ::setenv("HOME", "/home/pilot", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  // Covers three cases: config has no variable and falls back to HOME, data uses its absolute
  // variable, and cache ignores a relative value and falls back to HOME.
  const auto dirs = core::resolve_dirs("com.brisvane.launcher");
  EXPECT_EQ(dirs.config, "/home/pilot/.config/com.brisvane.launcher");
  EXPECT_EQ(dirs.data, "/srv/data/com.brisvane.launcher");
  EXPECT_EQ(dirs.cache, "/home/pilot/.cache/com.brisvane.launcher");

  // The checks above are EXPECTs, which carry on after a failure, so the environment is restored
  // either way.
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i])
      ::setenv(saved[i], old[i]->c_str(), 1);
    else
      ::unsetenv(saved[i]);
  }
}

}  // namespace
