// SPDX-License-Identifier: MIT
#include "install/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include "install/names.h"
#include "publisher.h"

namespace {

using installtest::read_file;
using installtest::write_file;
using installtest::write_zip;
using installtest::ZipEntry;
using Kind = ZipEntry::Kind;

bool empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_empty(dir);
}

class Extract : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  std::filesystem::path zip = root.path() / "download.zip";
  std::filesystem::path game = root.path() / "data" / "game";
  void SetUp() override { std::filesystem::create_directories(game); }
};

TEST_F(Extract, UnpacksFilesDirectoriesAndLinksKeepingExecuteBits) {
  write_zip(zip, {{"Game.app/", "", 0755, Kind::directory},
                  {"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755},
                  {"Game.app/Contents/Resources/data.txt", "data", 0644},
                  {"Game.app/Contents/MacOS/setuid", "x", 04755},
                  {"Game.app/Contents/Resources/link", "", 0777, Kind::symlink, "data.txt"}});
  auto result = install::extract_archive(zip, game);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(game / "Game.app/Contents/Resources/data.txt"), "data");
  struct stat info {};
  ASSERT_EQ(stat((game / "Game.app/Contents/MacOS/Game").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(stat((game / "Game.app/Contents/MacOS/setuid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_ISUID, 0u) << "set-id bits are never restored";
  EXPECT_TRUE(std::filesystem::is_symlink(game / "Game.app/Contents/Resources/link"));
  EXPECT_EQ(read_file(game / "Game.app/Contents/Resources/link"), "data");
}

TEST_F(Extract, DestinationBehindASymbolicLinkIsFine) {
  std::filesystem::create_directory_symlink(game, root.path() / "alias");
  write_zip(zip, {{"Game.app/Contents/MacOS/Game", "x", 0755}});
  auto result = install::extract_archive(zip, root.path() / "alias");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(game / "Game.app/Contents/MacOS/Game"), "x");
}

// Hostile archives are refused as a whole: nothing of them is written, inside the game directory or out.
TEST_F(Extract, EntriesLeavingTheDestinationAreRefusedBeforeAnythingIsWritten) {
  const auto outside = root.path() / "evil";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  };
  const Case cases[] = {
      {"parent climb", {{"Game.app/ok", "fine"}, {"../evil", "bad"}}},
      {"climb in the middle", {{"Game.app/ok", "fine"}, {"Game.app/../../evil", "bad"}}},
      {"absolute path", {{"Game.app/ok", "fine"}, {outside.string(), "bad"}}},
      {"write through the archive's own link",
       {{"Game.app/ok", "fine"},
        {"Game.app/out", "", 0777, Kind::symlink, root.path().string()},
        {"Game.app/out/evil", "bad"}}},
      {"write through a relative link",
       {{"Game.app/ok", "fine"}, {"up", "", 0777, Kind::symlink, ".."}, {"up/evil", "bad"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    write_zip(zip, c.entries);
    auto result = install::extract_archive(zip, game);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), "Could not unpack the download.") << c.what;
    EXPECT_FALSE(std::filesystem::exists(outside)) << c.what;
    EXPECT_TRUE(empty_dir(game)) << c.what;
  }
}

// Archives the fuzzer found: each is either unpacked inside the destination or refused with the destination
// left empty, whatever point the refusal comes at.
TEST_F(Extract, FuzzFindingsStayInsideOrLeaveNothingBehind) {
  const std::filesystem::path findings = FUZZ_FINDINGS_DIR;
  for (const auto& finding : std::filesystem::directory_iterator(findings)) {
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    const auto result = install::extract_archive(finding.path(), game);
    if (!result) {
      EXPECT_EQ(result.error(), "Could not unpack the download.") << finding.path();
      EXPECT_TRUE(empty_dir(game)) << finding.path();
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1) << finding.path();
  }
}

TEST_F(Extract, SpecialFileEntriesNeverLandAsSpecialFiles) {
  // No zip writer makes a fifo entry, so the file's Unix mode in the central directory is turned into one.
  write_zip(zip, {{"Game.app/ok", "fine"}, {"Game.app/pipe", "", 0644}});
  std::string bytes = read_file(zip);
  std::size_t patched = 0;
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    const std::size_t name_length =
        static_cast<unsigned char>(bytes[at + 28]) | static_cast<unsigned char>(bytes[at + 29]) << 8;
    if (bytes.compare(at + 46, name_length, "Game.app/pipe") != 0) continue;
    // External attributes at offset 38: the Unix mode is in the upper 16 bits.
    const std::uint32_t mode = S_IFIFO | 0644;
    bytes[at + 40] = static_cast<char>(mode & 0xff);
    bytes[at + 41] = static_cast<char>(mode >> 8);
    ++patched;
  }
  ASSERT_EQ(patched, 1u);
  write_file(zip, bytes);
  // Either the archive is refused whole, or the entry arrives as a plain file; never as a fifo.
  auto result = install::extract_archive(zip, game);
  if (!result) {
    EXPECT_EQ(result.error(), "Could not unpack the download.");
    EXPECT_TRUE(empty_dir(game));
  } else {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(game / "Game.app/pipe")));
  }
}

TEST_F(Extract, ALinkAlreadyOnDiskIsNotFollowed) {
  // Not from the archive: a link left in the game directory (the pipeline empties it first, this checks the
  // unpacker on its own) must not carry a write outside.
  std::filesystem::create_directories(root.path() / "elsewhere");
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", game / "Game.app");
  write_zip(zip, {{"Game.app/evil", "bad"}});
  auto result = install::extract_archive(zip, game);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not unpack the download.");
  EXPECT_TRUE(empty_dir(root.path() / "elsewhere"));
}

TEST_F(Extract, BrokenOrMissingArchivesCannotBeUnpacked) {
  write_file(zip, "this is not a zip archive");
  auto garbage = install::extract_archive(zip, game);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "Could not unpack the download.");

  write_zip(zip, {{"Game.app/Contents/MacOS/Game", std::string(100'000, 'g'), 0755}});
  const std::string whole = read_file(zip);
  write_file(zip, whole.substr(0, whole.size() / 2));
  auto truncated = install::extract_archive(zip, game);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "Could not unpack the download.");

  auto missing = install::extract_archive(root.path() / "nothing.zip", game);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not unpack the download.");
}

TEST(Names, LossyUtf8ReplacesEachBrokenSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(install::lossy_utf8(in), out) << in;
}

TEST(Names, ContentNamesMustStayInsideTheContentDirectory) {
  const std::pair<std::string, bool> cases[] = {
      {"base_P.pak", true}, {"Paks/x_P.pak", true},  {"a/./b", true},        {"..x_P.pak", true},
      {"../evil", false},   {"Paks/../../x", false}, {"/etc/passwd", false}, {"", false},
      {"Paks/", false},     {"Paks/.", false},       {"..", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(install::is_safe_content_name(name), safe) << name;
}

}  // namespace
