// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "store/config.h"
#include "test_support.h"

namespace {

// A child process rewriting config.json as fast as it can is killed at a random moment, many times over: each
// time the file left behind must parse and hold one complete record the child wrote (or the one before it).
TEST(WriteConfig, KilledWriterLeavesTheOldOrTheNewRecord) {
  testsupport::TempDir home;
  store::MemoryCredentialStore credentials;
  testsupport::RecordingSink events;
  core::WorkerPool pool;  // no thread until a task comes, and none comes: the test forks
  core::Context ctx{.settings = {},
                    .dirs = {home.path() / "config", home.path() / "data", home.path() / "cache"},
                    .credentials = credentials,
                    .events = events,
                    .pool = pool};

  store::Config record;
  // Sixty accounts bring the file to roughly 6 KB, which gives a torn write more room to show than
  // a nearly empty record would.
  for (int i = 0; i < 60; ++i)
    record.accounts.push_back({"pilot-" + std::to_string(i) + "@example.com", i % 3 == 0});
  record.active_email = "pilot-7@example.com";
  record.installed_version = "0";
  ASSERT_TRUE(store::write_config(ctx, record));

  // The fixed seed repeats the same delays on each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 random(12345);
  std::uint64_t last_seen = 0;
  for (int round = 1; round <= 20; ++round) {
    // The child sends one byte through this pipe after its first successful write, so the kill
    // cannot come before that write.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      store::Config mine = record;
      for (std::uint64_t i = 1;; ++i) {
        // Numbers grow across rounds: the fifth write of round 3 is 3000005, above what round 2
        // reaches in fewer than a million writes.
        mine.installed_version = std::to_string(static_cast<std::uint64_t>(round) * 1000000 + i);
        if (!store::write_config(ctx, mine)) ::_exit(3);
        if (i == 1) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that exits early makes this read return
    // 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child whose write failed leaves through _exit(3) and is told apart here from one ended by
    // the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    std::ifstream file(home.path() / "config" / "config.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto parsed = store::parse_config(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error() << "\n" << text;
    // Stricter than parsing: extra members or different spacing would parse but not encode back to
    // the same bytes.
    EXPECT_EQ(text, store::encode_config(parsed->config)) << "round " << round;
    ASSERT_EQ(parsed->config.accounts.size(), record.accounts.size());
    EXPECT_EQ(parsed->config.active_email, record.active_email);
    const std::string version = parsed->config.installed_version.value_or("");
    std::uint64_t value = 0;
    ASSERT_EQ(std::from_chars(version.data(), version.data() + version.size(), value).ec, std::errc{})
        << version;
    EXPECT_GE(value, static_cast<std::uint64_t>(round) * 1000000 + 1) << "the child's first write was lost";
    // Holds across rounds because the first value of a round, such as 2000001, lies above those of
    // the round before.
    EXPECT_GT(value, last_seen);
    last_seen = value;
  }
}

}  // namespace
