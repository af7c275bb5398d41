// SPDX-License-Identifier: MIT
#include "store/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "store/paths.h"
#include "test_support.h"

namespace {

// Checks how config.json is read, written and updated: forgiving reads, migration from an older
// single-account layout, tokens moved from the file into the credential store, exact output bytes
// and concurrent changes. put_file and file_text handle the raw bytes at store::config_path
// without the code under test parsing or encoding them, so a test can plant malformed input and
// see precisely what is on disk. Tests that care about token traffic pass a CountingStore to
// TestApp, and it has to be declared before the app that receives its address. Reading may move
// tokens into the store, but the file changes with the next write.
void put_file(core::Context& ctx, const std::string& text) {
  auto path = store::config_path(ctx);
  ASSERT_TRUE(path) << path.error();
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so tests for
// absence ask the file system instead.
std::string file_text(core::Context& ctx) {
  auto path = store::config_path(ctx);
  std::ifstream file(*path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// An optional that holds an empty string counts as present, so such a record is not empty here.
bool is_empty(const store::Config& config) {
  return config.accounts.empty() && !config.active_email && !config.installed_version &&
         !config.installed_shell_version;
}

// Counts the writes, and can be told to refuse them, around the in-memory store.
class CountingStore final : public core::CredentialStore {
 public:
  std::optional<std::string> lookup(const std::string& email) override { return inner.lookup(email); }
  core::Result<void> store(const std::string& email, const std::string& token) override {
    // Counted before the refusal is considered, so a refused attempt raises the number too.
    // ARefusedTokenIsDroppedAndTheFileStillReads depends on that to show that the store was tried.
    ++stores;
    if (refuse) return core::fail("the keyring is locked");
    return inner.store(email, token);
  }
  core::Result<void> remove(const std::string& email) override { return inner.remove(email); }
  core::Result<std::set<std::string>> stored_emails() override { return inner.stored_emails(); }

  // Reachable from the tests so that they can plant a token without raising the count.
  store::MemoryCredentialStore inner;
  int stores = 0;
  bool refuse = false;
};

// The encoding of a default record: absent values are written as null instead of being left out,
// and no newline follows the closing brace.
const char* const empty_file =
    "{\n  \"accounts\": [],\n  \"active_email\": null,\n  \"installed_version\": null,\n"
    "  \"installed_shell_version\": null\n}";

TEST(ReadConfig, MissingFileReadsAsEmpty) {
  testsupport::TestApp app;
  EXPECT_TRUE(is_empty(store::read_config(*app.ctx)));
  EXPECT_FALSE(std::filesystem::exists(*app.ctx->dirs.config / "config.json"));  // reading writes nothing
}

// Many cases put a usable token next to the fault. In the one with "x" twice, the token even comes
// before the duplicate, so a count of zero shows that the whole document is judged before a token
// is moved.
TEST(ReadConfig, UnreadableFilesReadAsEmptyAndMoveNoToken) {
  // A single bad member empties the entire record; the accounts around it are not salvaged.
  // Duplicate names count as a fault even for a member that is otherwise unknown, and
  // 18446744073709551616 fails because it is one more than an unsigned 64-bit number can hold.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "null",
      R"("text")",
      R"({"accounts":[]} trailing)",
      R"({"accounts":[],"accounts":[]})",
      R"({"accounts":[{"email":"a@b.c","email":"d@e.f"}]})",
      R"({"accounts":[{"email":"a@b.c","refresh_token":"t1","x":1,"x":2}]})",
      R"({"accounts":null})",
      R"({"accounts":{}})",
      R"({"accounts":[{"remember":true,"refresh_token":"t1"}]})",
      R"({"accounts":[{"email":null}]})",
      R"({"accounts":[{"email":7}]})",
      R"({"accounts":["a@b.c"]})",
      R"({"accounts":[{"email":"a@b.c","remember":"yes","refresh_token":"t1"}]})",
      R"({"accounts":[{"email":"a@b.c","remember":null}]})",
      R"({"accounts":[{"email":"a@b.c","refresh_token":5}]})",
      R"({"active_email":5})",
      R"({"installed_version":true})",
      R"({"installed_shell_version":[]})",
      R"({"email":"a@b.c","refresh_token":"t1","expires_at":-1})",
      R"({"email":"a@b.c","refresh_token":"t1","expires_at":1.5})",
      R"({"email":"a@b.c","refresh_token":"t1","expires_at":18446744073709551616})",
      R"({"email":"a@b.c","refresh_token":"t1","expires_at":"soon"})",
      R"({"email":"a@b.c","access_token":1,"refresh_token":"t1"})",
      R"({"email":"a@b.c","refresh_token":false})",
      R"({"email":["a@b.c"],"refresh_token":"t1"})",
      "{\"active_email\":\"\xc3\x28\"}",  // not UTF-8
  };
  for (const char* text : cases) {
    CountingStore credentials;
    testsupport::TestApp app("https://127.0.0.1:1", &credentials);
    put_file(*app.ctx, text);
    EXPECT_TRUE(is_empty(store::read_config(*app.ctx))) << text;
    // Counts attempts, so a token that was offered and then refused would be noticed as well.
    EXPECT_EQ(credentials.stores, 0) << text;
    EXPECT_EQ(file_text(*app.ctx), text) << "reading must not change the file";
  }
}

TEST(ReadConfig, AcceptsAnyOrderUnknownMembersAndDefaults) {
  testsupport::TestApp app;
  // The expires_at value is the largest unsigned 64-bit number, one below the value refused in the
  // previous test. The active email stands before the accounts it refers to, so reading cannot
  // depend on member order.
  put_file(*app.ctx, R"({
    "future_member": {"nested": [1, 2]},
    "installed_shell_version": "2.0.0",
    "installed_version": "1.4.0",
    "active_email": "b@example.com",
    "accounts": [
      {"remember": true, "email": "a@example.com", "extra": "ignored"},
      {"email": "b@example.com"},
      {"email": "c@example.com", "remember": false, "refresh_token": null}
    ],
    "expires_at": 18446744073709551615
  })");
  const auto config = store::read_config(*app.ctx);
  ASSERT_EQ(config.accounts.size(), 3u);
  EXPECT_EQ(config.accounts[0].email, "a@example.com");
  EXPECT_TRUE(config.accounts[0].remember);
  EXPECT_EQ(config.accounts[1].email, "b@example.com");
  EXPECT_FALSE(config.accounts[1].remember);  // absent means false
  EXPECT_FALSE(config.accounts[2].remember);
  EXPECT_EQ(config.active_email, "b@example.com");
  EXPECT_EQ(config.installed_version, "1.4.0");
  EXPECT_EQ(config.installed_shell_version, "2.0.0");

  // Unknown members are gone after the next write.
  ASSERT_TRUE(store::write_config(*app.ctx, config));
  EXPECT_EQ(file_text(*app.ctx).find("future_member"), std::string::npos);
  EXPECT_EQ(file_text(*app.ctx).find("extra"), std::string::npos);
  EXPECT_EQ(file_text(*app.ctx).find("expires_at"), std::string::npos);
}

TEST(ReadConfig, MigratesTheOlderSingleAccountLayout) {
  testsupport::TestApp app;
  // The file also names another active_email. Migration overrides it: the account made from the
  // older email becomes the active one, with remember set to true.
  put_file(*app.ctx, R"({"email":"old@example.com","access_token":"access-1","refresh_token":"refresh-1",)"
                     R"("expires_at":1700000000,"active_email":"someone@else.com"})");
  for (int read = 0; read < 2; ++read) {  // each read before a write migrates again, with the same result
    const auto config = store::read_config(*app.ctx);
    ASSERT_EQ(config.accounts.size(), 1u);
    EXPECT_EQ(config.accounts[0].email, "old@example.com");
    EXPECT_TRUE(config.accounts[0].remember);
    EXPECT_EQ(config.active_email, "old@example.com");
    // The refresh token is the one that goes to the store under the migrated email; the access
    // token and expiry have no place in the new record.
    EXPECT_EQ(app.memory_credentials.lookup("old@example.com"), "refresh-1");
  }
  // From this write on, the file has an accounts entry, so later reads take the new layout and do
  // not migrate.
  ASSERT_TRUE(store::write_config(*app.ctx, store::read_config(*app.ctx)));
  EXPECT_EQ(file_text(*app.ctx),
            "{\n  \"accounts\": [\n    {\n      \"email\": \"old@example.com\",\n      \"remember\": true,\n"
            "      \"refresh_token\": null\n    }\n  ],\n  \"active_email\": \"old@example.com\",\n"
            "  \"installed_version\": null,\n  \"installed_shell_version\": null\n}");
}

// Migration needs a top-level email that is not null and no entry in accounts. An empty array
// counts like a missing one, while a single entry is enough to have the older members ignored,
// token included.
TEST(ReadConfig, MigrationCases) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> emails;
    std::optional<std::string> active;
    std::optional<std::string> stored;  // the token of old@example.com afterwards
  };
  const Case cases[] = {
      {"empty accounts array still migrates",
       R"({"accounts":[],"email":"old@example.com","refresh_token":"r"})",
       {"old@example.com"},
       "old@example.com",
       "r"},
      {"empty older token is not stored",
       R"({"email":"old@example.com","refresh_token":""})",
       {"old@example.com"},
       "old@example.com",
       std::nullopt},
      {"null older token",
       R"({"email":"old@example.com","refresh_token":null,"expires_at":null})",
       {"old@example.com"},
       "old@example.com",
       std::nullopt},
      {"accounts present: older members ignored",
       R"({"accounts":[{"email":"new@example.com"}],"email":"old@example.com","refresh_token":"r",)"
       R"("active_email":"new@example.com"})",
       {"new@example.com"},
       "new@example.com",
       std::nullopt},
      {"null older email: nothing to migrate",
       R"({"email":null,"refresh_token":"r"})",
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::TestApp app;
    put_file(*app.ctx, c.text);
    const auto config = store::read_config(*app.ctx);
    std::vector<std::string> emails;
    for (const auto& account : config.accounts) emails.push_back(account.email);
    EXPECT_EQ(emails, c.emails) << c.name;
    EXPECT_EQ(config.active_email, c.active) << c.name;
    EXPECT_EQ(app.memory_credentials.lookup("old@example.com"), c.stored) << c.name;
    ASSERT_TRUE(store::write_config(*app.ctx, config));
    // The line break and two spaces limit the first two searches to top-level members. Those
    // inside an account are indented by six spaces and do not match, so the legitimate email and
    // refresh_token there cause no false alarm.
    for (const char* older : {"\n  \"email\"", "\n  \"refresh_token\"", "access_token", "expires_at"})
      EXPECT_EQ(file_text(*app.ctx).find(older), std::string::npos) << c.name << ": " << older;
  }
}

// Covers the three outcomes for a token found in the file: it is stored if the store has none for
// that email, dropped if the store already has one, and skipped if it is empty.
TEST(ReadConfig, TokensInTheFileMoveIntoTheCredentialStoreOnce) {
  CountingStore credentials;
  testsupport::TestApp app("https://127.0.0.1:1", &credentials);
  // Goes to the inner store directly, so that this preparation does not appear in the count of 1
  // expected below.
  ASSERT_TRUE(credentials.inner.store("kept@example.com", "already-there"));
  put_file(*app.ctx, R"({"accounts":[
      {"email":"moved@example.com","remember":true,"refresh_token":"from-file"},
      {"email":"kept@example.com","remember":true,"refresh_token":"stale-in-file"},
      {"email":"empty@example.com","remember":true,"refresh_token":""}]})");

  auto config = store::read_config(*app.ctx);
  ASSERT_EQ(config.accounts.size(), 3u);
  EXPECT_EQ(credentials.lookup("moved@example.com"), "from-file");
  // The store wins over the file. Overwriting it would bring back an outdated token each time an
  // old file is read.
  EXPECT_EQ(credentials.lookup("kept@example.com"), "already-there");
  EXPECT_EQ(credentials.lookup("empty@example.com"), std::nullopt);
  // Three accounts but one call: neither the token already held nor the empty one may reach
  // store().
  EXPECT_EQ(credentials.stores, 1);

  (void)store::read_config(*app.ctx);  // the token is in the store now: not stored again
  EXPECT_EQ(credentials.stores, 1);

  // The config read above carries no tokens, so writing it puts null where they stood and removes
  // them from disk, including the stale one that was not moved.
  ASSERT_TRUE(store::write_config(*app.ctx, config));
  const auto text = file_text(*app.ctx);
  EXPECT_EQ(text.find("from-file"), std::string::npos);
  EXPECT_EQ(text.find("stale-in-file"), std::string::npos);
}

TEST(ReadConfig, ARefusedTokenIsDroppedAndTheFileStillReads) {
  CountingStore credentials;
  credentials.refuse = true;
  testsupport::TestApp app("https://127.0.0.1:1", &credentials);
  put_file(*app.ctx, R"({"accounts":[{"email":"a@example.com","remember":true,"refresh_token":"t"}]})");
  const auto config = store::read_config(*app.ctx);
  ASSERT_EQ(config.accounts.size(), 1u);
  // The attempt was made once and failed. read_config has no error to return, so the account comes
  // back as usual and the missing token shows up at lookup.
  EXPECT_EQ(credentials.stores, 1);
  EXPECT_EQ(credentials.lookup("a@example.com"), std::nullopt);
}

TEST(WriteConfig, WritesTheExactBytes) {
  testsupport::TestApp app;
  // Also covers a first write, with no config.json there beforehand.
  ASSERT_TRUE(store::write_config(*app.ctx, {}));
  EXPECT_EQ(file_text(*app.ctx), empty_file);

  store::Config config;
  config.accounts = {{"pilot@example.com", true}, {"Zoë@example.com", false}};
  config.active_email = "pilot@example.com";
  config.installed_version = "1.4.0";
  ASSERT_TRUE(store::write_config(*app.ctx, config));
  // Member order, two-space indentation and the missing final newline are all part of the
  // comparison. An account has no token to give, so refresh_token is written as null for both.
  EXPECT_EQ(file_text(*app.ctx),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"email\": \"pilot@example.com\",\n"
            "      \"remember\": true,\n"
            "      \"refresh_token\": null\n"
            "    },\n"
            "    {\n"
            "      \"email\": \"Zoë@example.com\",\n"
            "      \"remember\": false,\n"
            "      \"refresh_token\": null\n"
            "    }\n"
            "  ],\n"
            "  \"active_email\": \"pilot@example.com\",\n"
            "  \"installed_version\": \"1.4.0\",\n"
            "  \"installed_shell_version\": null\n"
            "}");

  const auto back = store::read_config(*app.ctx);
  ASSERT_EQ(back.accounts.size(), 2u);
  EXPECT_EQ(back.accounts[1].email, "Zoë@example.com");
  EXPECT_EQ(back.installed_version, "1.4.0");

  // Only config.json is left in the directory: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(*app.ctx->dirs.config))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(WriteConfig, ReportsPathFailuresAndLeavesNothing) {
  testsupport::TestApp app;
  // With no configuration directory known there is no path to build, and the write must fail with
  // an error of its own instead of one from the system.
  app.ctx->dirs.config.reset();
  auto unknown = store::write_config(*app.ctx, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown path");

  // A regular file stands where a parent directory is needed, so the system answers ENOTDIR. This
  // works regardless of the user's permissions, unlike a directory made read-only.
  const auto blocker = app.home.path() / "blocker";
  std::ofstream(blocker) << "x";
  app.ctx->dirs.config = blocker / "com.brisvane.launcher";
  auto blocked = store::write_config(*app.ctx, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), core::system_error_text(ENOTDIR));
}

TEST(UpdateConfig, AFailedChangeWritesNothing) {
  testsupport::TestApp app;
  auto failed = store::update_config(*app.ctx, [](store::Config& config) -> core::Result<void> {
    // The record is edited before the failure is returned, which shows that the edited copy is
    // discarded and not written out half changed.
    config.installed_version = "9.9.9";
    return core::fail("no room");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no room");
  // No file existed beforehand, so finding one here would mean that the failed change was saved.
  EXPECT_FALSE(std::filesystem::exists(*app.ctx->dirs.config / "config.json"));
}

// A file that is there but cannot be read just now is never replaced: the change is not even tried. Missing,
// malformed and non-UTF-8 files keep their forgiving rule and are replaced.
TEST(UpdateConfig, OnlyAFileThatCannotBeReadNowStopsTheChange) {
  // Stays in scope for the whole loop. Root normally passes over permission bits, and the last
  // case counts on a read being refused.
  const testsupport::PermissionsApplyToRoot permissions;
  const std::string kept = R"({"accounts":[{"email":"a@b.c","remember":true}],"active_email":"a@b.c"})";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // empty: no file
    // Mode 0200 lets the owner write but not read, so the expected EACCES points to the read and
    // not to a file closed to writing.
    unsigned mode;
    std::optional<int> error;  // empty: the change is made
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0600, std::nullopt},
      {"malformed", std::string("{\"accounts\":"), 0600, std::nullopt},
      {"not UTF-8", std::string("{\"active_email\":\"\xc3\x28\"}"), 0600, std::nullopt},
      {"no permission to read", kept, 0200, EACCES},
  };
  for (const auto& c : cases) {
    testsupport::TestApp app;
    if (c.text) {
      put_file(*app.ctx, *c.text);
      ASSERT_EQ(::chmod((*app.ctx->dirs.config / "config.json").c_str(), c.mode), 0);
    }
    // Records whether the callback ran at all. An error alone would not tell a change that was
    // never tried from one that was tried and then lost.
    bool changed = false;
    auto done = store::update_config(*app.ctx, [&](store::Config& config) -> core::Result<void> {
      changed = true;
      config.installed_version = "3.0.0";
      return {};
    });
    // Plain reading stays forgiving: what cannot be read reads as the empty record.
    if (c.error) {
      // Has to come before the mode is put back below; with 0600 the same file would read as one
      // account.
      EXPECT_TRUE(is_empty(store::read_config(*app.ctx))) << c.what;
    }
    // Reading is allowed again so that file_text can compare the bytes. While the file was
    // unreadable it would have returned an empty string.
    if (c.text) ::chmod((*app.ctx->dirs.config / "config.json").c_str(), 0600);
    if (c.error) {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error(), core::system_error_text(*c.error)) << c.what;
      EXPECT_FALSE(changed) << c.what;
      // The user's account list is still there byte for byte. Treating the unreadable file as
      // empty and saving over it would have lost it.
      EXPECT_EQ(file_text(*app.ctx), *c.text) << c.what;
    } else {
      ASSERT_TRUE(done) << c.what << ": " << done.error();
      // Read through the normal path, which proves that the replacement for a malformed file is
      // itself well formed.
      EXPECT_EQ(store::read_config(*app.ctx).installed_version, "3.0.0") << c.what;
    }
  }
}

// Twelve threads make fifteen changes each, and the 180 accounts must all be there at the end.
// Were two updates to read the same file and then both write, the later one would erase the
// earlier one's account and the total would fall short.
TEST(UpdateConfig, ConcurrentChangesAreAllKept) {
  testsupport::TestApp app;
  constexpr int threads = 12;
  constexpr int per_thread = 15;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is copied because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string email = "pilot-" + std::to_string(t) + "-" + std::to_string(i) + "@example.com";
        auto done = store::update_config(*app.ctx, [&](store::Config& config) -> core::Result<void> {
          auto it = std::ranges::find(config.accounts, email, &store::Account::email);
          if (it == config.accounts.end())
            config.accounts.push_back({email, i % 2 == 0});
          else
            it->remember = i % 2 == 0;
          // The last update to finish decides this value. That order varies between runs, so the
          // test does not check it afterwards.
          config.active_email = email;
          return {};
        });
        EXPECT_TRUE(done) << done.error();
      }
    });
  }
  // The final read must wait for every writer, otherwise the count would depend on timing.
  for (auto& worker : workers) worker.join();

  const auto config = store::read_config(*app.ctx);
  ASSERT_EQ(config.accounts.size(), static_cast<size_t>(threads * per_thread));
  std::set<std::string> emails;
  for (const auto& account : config.accounts) emails.insert(account.email);
  // The set drops repeats, so 180 here as well as in the list rules out a duplicate standing in
  // for a lost account.
  EXPECT_EQ(emails.size(), static_cast<size_t>(threads * per_thread));
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      EXPECT_TRUE(emails.contains("pilot-" + std::to_string(t) + "-" + std::to_string(i) + "@example.com"));
}

}  // namespace
