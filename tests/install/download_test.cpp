// SPDX-License-Identifier: MIT
#include "install/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "publisher.h"

namespace {

using installtest::Publisher;
using installtest::read_file;
using installtest::Route;
using installtest::sha256_hex;
using installtest::write_file;

TEST(PartPath, ExtensionIsReplacedByPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"/c/download.zip", "/c/download.part"}, {"/c/data_P.pak", "/c/data_P.part"},
      {"/c/x_P.utoc", "/c/x_P.part"},          {"/c/README", "/c/README.part"},
      {"/c/a.tar.gz", "/c/a.tar.part"},        {"relative.bin", "relative.part"},
  };
  for (const auto& [destination, part] : cases)
    EXPECT_EQ(install::part_path(destination), part) << destination;
}

TEST(Digests, CompareIgnoringAsciiCaseOnly) {
  const std::string digest = sha256_hex("abc");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(install::digests_match(digest, digest));
  EXPECT_TRUE(install::digests_match(digest, upper));
  EXPECT_FALSE(install::digests_match(digest, digest.substr(1)));
  EXPECT_FALSE(install::digests_match(digest, digest + "0"));
  EXPECT_FALSE(install::digests_match(digest, std::string(64, '0')));
  EXPECT_FALSE(install::digests_match(digest, ""));
}

TEST(ProgressThrottle, MillionByteChunksReportEveryThirdChunk) {
  install::ProgressThrottle throttle;
  std::vector<std::uint64_t> reports;
  for (int i = 0; i < 10; ++i) {
    if (auto due = throttle.add(1'000'000)) reports.push_back(*due);
  }
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{3'000'000, 6'000'000, 9'000'000}));

  install::ProgressThrottle exact;
  EXPECT_FALSE(exact.add(2'000'000));
  EXPECT_EQ(exact.add(1), 2'000'001u);
}

TEST(HashFile, DigestsInBlocksAndFailsQuietly) {
  testsupport::TempDir dir;
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(install::hash_file(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one read block, with a length that is not a multiple of it.
  std::string big(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_file(dir.path() / "big", big);
  EXPECT_EQ(install::hash_file(dir.path() / "big"), sha256_hex(big));
  EXPECT_EQ(install::hash_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(install::hash_file(dir.path()), std::nullopt);  // a directory cannot be read as a file
}

std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

class Download : public ::testing::Test {
 protected:
  Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  core::http::Client client = [] {
    core::http::Options options;
    options.extra_ca_file = testsupport::test_ca().ca_file.string();
    return std::move(*core::http::Client::create(options));
  }();
  std::filesystem::path dir = app.home.path() / "downloads";

  core::Result<void> get(const std::string& path, const std::optional<std::string>& digest,
                         const std::filesystem::path& destination, std::uint64_t size) {
    return install::download_verified(client, *app.ctx, publisher.url(path), digest, destination, "content",
                                      size);
  }
  std::vector<core::Json> events() const {
    std::vector<core::Json> out;
    for (const auto& [name, payload] : app.events.events()) {
      EXPECT_EQ(name, "install-progress");
      out.push_back(payload);
    }
    return out;
  }
};

TEST_F(Download, PlacesAVerifiedFileWithProgressOnTheWay) {
  const std::string body = pattern(7'500'000);
  publisher.set("/f", {.body = body, .piece = 1'000'000});
  const auto destination = dir / "sub" / "dir" / "data_P.pak";  // the directories do not exist yet
  auto result = get("/f", sha256_hex(body), destination, 99);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(destination), body);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "dir" / "data_P.part"));

  const auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  // With a declared length the total is that length, not the size the caller guessed.
  EXPECT_EQ(seen.back().dump(), R"({"phase":"content","downloaded":7500000,"total":7500000})");
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    const auto downloaded = seen[i]["downloaded"].get<std::uint64_t>();
    EXPECT_GT(downloaded - previous, 2'000'000u);
    EXPECT_EQ(seen[i]["total"], 7'500'000u);
    previous = downloaded;
  }
  EXPECT_EQ(seen.size(), 4u);  // after more than 2, 4 and 6 MB, then the final one
}

TEST_F(Download, WithoutLengthTheCallersSizeIsTheTotal) {
  const std::string body = pattern(1'500'000);
  publisher.set("/f", {.body = body, .with_length = false});
  auto result = get("/f", std::nullopt, dir / "x.bin", 4242);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(dir / "x.bin"), body);
  // At most 2,000,000 bytes: the final event only, which reports the download complete.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].dump(), R"({"phase":"content","downloaded":4242,"total":4242})");
}

TEST_F(Download, UpperCaseDigestAndEmptyBodies) {
  publisher.set("/abc", {.body = "abc"});
  std::string upper = sha256_hex("abc");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(get("/abc", upper, dir / "abc.txt", 3));
  EXPECT_EQ(read_file(dir / "abc.txt"), "abc");

  publisher.set("/empty", {.body = ""});
  ASSERT_TRUE(get("/empty", std::nullopt, dir / "empty.txt", 0));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.txt"), 0u);
}

TEST_F(Download, DigestMismatchKeepsTheOldFileAndLeavesNoPartFile) {
  write_file(dir / "data_P.pak", "old content");
  publisher.set("/f", {.body = "new content"});
  const std::pair<const char*, std::string> wrong[] = {
      {"other digest", sha256_hex("something else")},
      {"digest of the wrong length", sha256_hex("new content") + "0"}};
  for (const auto& [what, digest] : wrong) {
    auto result = get("/f", digest, dir / "data_P.pak", 11);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), "A downloaded file failed the integrity check. Try again.") << what;
    EXPECT_EQ(read_file(dir / "data_P.pak"), "old content") << what;
    EXPECT_FALSE(std::filesystem::exists(dir / "data_P.part")) << what;
  }
}

// The digest covers every byte of a long body in order, whatever the chunking: a single changed byte at the
// start, at a mebibyte boundary or at the very end fails the check, and only the body's own digest passes.
TEST_F(Download, DigestCoversEveryByteOfALongBody) {
  const std::string body = pattern(9 * (1 << 20) + 4321);
  publisher.set("/f", {.body = body, .piece = 999'983});
  const std::size_t flips[] = {0, (1 << 20) - 1, 1 << 20, 2 * (1 << 20), body.size() / 2, body.size() - 1};
  for (const std::size_t at : flips) {
    std::string other = body;
    other[at] = static_cast<char>(other[at] ^ 1);
    auto result = get("/f", sha256_hex(other), dir / "long_P.pak", 1);
    ASSERT_FALSE(result) << "byte " << at;
    EXPECT_EQ(result.error(), "A downloaded file failed the integrity check. Try again.") << "byte " << at;
    EXPECT_FALSE(std::filesystem::exists(dir / "long_P.pak")) << "byte " << at;
  }
  auto result = get("/f", sha256_hex(body), dir / "long_P.pak", 1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(dir / "long_P.pak"), body);
}

// What each failure leaves behind: the error text, whether a part file remains and with what, and that the
// destination is never touched.
TEST_F(Download, FailuresLeaveWhatTheirTableSays) {
  const std::string body = pattern(300'000);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    std::filesystem::path destination;
    std::string text;
    std::optional<std::string> part_left;  // nullopt: no part file
  };
  const auto dest = dir / "file.pak";
  const auto part = dir / "file.part";
  std::vector<Case> cases = {
      {"parent directory cannot be created", [&] { write_file(app.home.path() / "blocker", "x"); }, "/ok",
       app.home.path() / "blocker" / "file.pak", "Not a directory (os error 20)", std::nullopt},
      {"no response", [] {}, "", dest, "", std::nullopt},
      {"error status", [] {}, "/missing", dest,
       "download failed: HTTP status 404 for url (" + publisher.url("/missing") + ")", std::nullopt},
      {"part file cannot be created", [&] { std::filesystem::create_directories(part / "inside"); }, "/ok",
       dest, "Is a directory (os error 21)", std::nullopt},
      {"body breaks off", [] {}, "/cut", dest, "download interrupted: request or response body error",
       body.substr(0, 100'000)},
      {"chunked body breaks off", [] {}, "/cut-chunked", dest,
       "download interrupted: request or response body error", body.substr(0, 100'000)},
      {"renaming fails",
       [&] { std::filesystem::create_directories(dest.parent_path() / "taken.pak" / "inside"); }, "/ok",
       dir / "taken.pak", "Is a directory (os error 21)", body},
  };
  publisher.set("/ok", {.body = body});
  publisher.set("/cut", {.body = body, .cut_after = 100'000, .piece = 50'000});
  publisher.set("/cut-chunked", {.body = body, .with_length = false, .cut_after = 100'000, .piece = 50'000});

  for (auto& c : cases) {
    std::filesystem::remove_all(dir);
    write_file(dest, "previous");
    c.arrange();
    const bool placed_before = std::filesystem::is_regular_file(c.destination);
    const auto url = c.path.empty() ? std::string("https://127.0.0.1:1/file.pak") : publisher.url(c.path);
    if (c.path.empty()) c.text = "download failed: error sending request for url (" + url + ")";
    auto result =
        install::download_verified(client, *app.ctx, url, sha256_hex(body), c.destination, "content", 1);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.text) << c.what;
    const auto part_path = install::part_path(c.destination);
    if (c.part_left) {
      ASSERT_TRUE(std::filesystem::is_regular_file(part_path)) << c.what;
      EXPECT_EQ(read_file(part_path), *c.part_left) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::is_regular_file(part_path)) << c.what;
    }
    if (placed_before) {
      EXPECT_EQ(read_file(c.destination), "previous") << c.what;
    }
  }
}

TEST_F(Download, WriteFailureKeepsThePartFile) {
  // A file size limit makes the kernel refuse writes past it (EFBIG once SIGXFSZ is ignored).
  const std::string body = pattern(200'000);
  publisher.set("/f", {.body = body});
  write_file(dir / "file.pak", "previous");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 50'000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = get("/f", std::nullopt, dir / "file.pak", 1);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_EQ(std::filesystem::file_size(dir / "file.part"), 50'000u);
  EXPECT_EQ(read_file(dir / "file.pak"), "previous");
}

}  // namespace
