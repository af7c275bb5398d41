// SPDX-License-Identifier: MIT
// A signed-in launcher on a temporary home against the fake publisher, serving whole releases: the fixture
// of the tests that install, check and repair the game.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "publisher.h"
#include "store/config.h"
#include "test_support.h"

namespace installtest {

// Every file and folder below `dir`, relative, folders with a "/" at the end.
inline std::set<std::string> files_below(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.insert(std::filesystem::relative(entry.path(), dir).string() + (entry.is_directory() ? "/" : ""));
  return names;
}

struct Content {
  std::string name;
  std::string bytes;
  bool upper_case_digest = false;
};

class ReleaseFixture : public ::testing::Test {
 protected:
  Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  std::filesystem::path data = app.home.path() / "data" / "com.brisvane.launcher";
  std::filesystem::path game = data / "game";
  std::filesystem::path content = data / "content";
  std::filesystem::path cache = app.home.path() / "cache" / "com.brisvane.launcher";
  std::string zip;

  void SetUp() override { zip = installtest::game_zip_bytes(app.home.path()); }

  void sign_in(const std::string& email = "pilot@example.com") {
    ASSERT_TRUE(store::update_config(*app.ctx, [&](store::Config& config) -> core::Result<void> {
      config.accounts.push_back({email, true});
      config.active_email = email;
      return {};
    }));
  }

  // Serves a release: the manifest, the game archive at /game.zip and each content file at /c/<name>. Yields
  // the manifest.
  core::Json serve(const std::string& version, const std::optional<std::string>& shell_version,
                   const std::vector<Content>& files, bool with_digest = true) {
    core::Json manifest = {{"version", version},
                           {"downloadUrl", publisher.url("/game.zip")},
                           {"sizeBytes", zip.size()},
                           {"sha256", with_digest ? core::Json(sha256_hex(zip)) : core::Json(nullptr)}};
    if (shell_version) manifest["shellVersion"] = *shell_version;
    manifest["content"] = core::Json::array();
    for (const auto& file : files) {
      std::string digest = sha256_hex(file.bytes);
      if (file.upper_case_digest)
        for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      manifest["content"].push_back({{"name", file.name},
                                     {"url", publisher.url("/c/" + file.name)},
                                     {"sha256", digest},
                                     {"sizeBytes", file.bytes.size()}});
      publisher.set("/c/" + file.name, {.body = file.bytes});
    }
    publisher.set("/launcher/manifest", {.body = manifest.dump()});
    publisher.set("/game.zip", {.body = zip});
    return manifest;
  }

  store::Config config() { return store::read_config(*app.ctx); }

  std::vector<std::string> event_log() {
    std::vector<std::string> out;
    std::uint64_t previous = 0;  // the last event's bytes
    for (const auto& [name, payload] : app.events.events()) {
      EXPECT_EQ(name, "install-progress");
      // Where a mid-download event falls depends on how the body arrives; its rule is checked here instead:
      // more than 2,000,000 bytes past the event before, or, right after a file's first event, where a file
      // that an earlier run left part of goes on from ("resumed N").
      const auto downloaded = payload["downloaded"].get<std::uint64_t>();
      const auto total = payload["total"].get<std::uint64_t>();
      std::string count = std::to_string(downloaded);
      if (downloaded != 0 && downloaded != total) {
        EXPECT_LT(downloaded, total);
        if (downloaded > previous + 2'000'000u) {
          count = "partial";
        } else {
          EXPECT_EQ(previous, 0u) << "an event less than 2,000,000 bytes after the one before";
          count = "resumed " + count;
        }
      }
      previous = downloaded;
      out.push_back(payload["phase"].get<std::string>() + " " + count + "/" + std::to_string(total));
    }
    return out;
  }
};

}  // namespace installtest
