// SPDX-License-Identifier: MIT
#include "install/extract.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "install/names.h"
#include "publisher.h"
#include "small_disk.h"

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

// Names are UTF-8 in the archive; the process's locale (a player's "C", say) never decides whether a game
// installs.
TEST_F(Extract, NonAsciiNamesUnpackWhateverTheProcessLocale) {
  const std::string accented =
      "Game.app/Contents/Resources/Donn\xC3\xA9"
      "es/carte_\xC3\xA9t\xC3\xA9.pak";
  const std::string japanese = "Game.app/Contents/Resources/\xE6\x97\xA5\xE6\x9C\xAC.txt";
  // Written under a UTF-8 locale, so the archive marks its names as UTF-8 as archivers do.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  write_zip(zip, {{accented, "map", 0644}, {japanese, "jp", 0644}});
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);

  auto result = install::extract_archive(zip, game);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(game / accented), "map");
  EXPECT_EQ(read_file(game / japanese), "jp");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "the process locale is left as it was";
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
      // A link nothing is written through still leads the game, verify and repair out of the game.
      {"a link to an absolute path",
       {{"Game.app/ok", "fine"}, {"Game.app/out", "", 0777, Kind::symlink, "/etc"}}},
      {"a link that climbs out",
       {{"Game.app/ok", "fine"}, {"Game.app/Contents/up", "", 0777, Kind::symlink, "../../../evil"}}},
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

// Bytes that do not compress, so an archive's size says how much disk its unpacking takes.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

// Rewrites the uncompressed size an entry declares, in its local header and in the central directory, as a
// zip bomb does to look harmless.
void declare_size(std::string& zip_bytes, const std::string& name, std::uint32_t declared) {
  int patched = 0;
  for (const auto& [signature, name_length_at, size_at, header] :
       {std::tuple{"PK\x03\x04", 26, 22, 30}, std::tuple{"PK\x01\x02", 28, 24, 46}}) {
    for (std::size_t at = zip_bytes.find(signature); at != std::string::npos;
         at = zip_bytes.find(signature, at + 4)) {
      const std::size_t length = read_u32(zip_bytes, at + name_length_at) & 0xffff;
      if (zip_bytes.compare(at + header, length, name) != 0) continue;
      write_u32(zip_bytes, at + size_at, declared);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << name;
}

std::uint64_t bytes_under(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// A disk that fills up while the game is unpacked: every write that fails, in the file data or in creating
// an entry, fails the whole unpack.
TEST(ExtractOntoAFullDisk, EveryWriteFailureFailsTheUnpack) {
  std::vector<ZipEntry> many_small;
  for (int i = 0; i < 40; ++i)
    many_small.push_back({"Game.app/Contents/Resources/f" + std::to_string(i), "x"});
  struct Case {
    const char* what;
    std::uint64_t disk_bytes;
    std::uint64_t disk_inodes;
    std::vector<ZipEntry> entries;
  };
  const Case cases[] = {
      {"file data larger than the disk",
       256 * 1024,
       0,
       {{"Game.app/Contents/MacOS/Game", random_bytes(1'000'000), 0755},
        {"Game.app/Contents/Info.plist", "p"}}},
      {"the disk fills up at the last file",
       512 * 1024,
       0,
       {{"Game.app/Contents/Resources/a", random_bytes(300'000, 1)},
        {"Game.app/Contents/Resources/b", random_bytes(300'000, 2)}}},
      {"no inode left for the next file", 1024 * 1024, 12, many_small},
  };
  testsupport::TempDir scratch;
  for (const auto& c : cases) {
    auto disk = testsupport::SmallDisk::mount(c.disk_bytes, c.disk_inodes);
    if (!disk) GTEST_SKIP() << "full-disk cases need a tmpfs: " << disk.error();
    const auto zip = scratch.path() / "game.zip";
    write_zip(zip, c.entries);
    const auto game = (*disk)->path() / "game";
    std::filesystem::create_directories(game);
    auto result = install::extract_archive(zip, game);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), "Could not unpack the download.") << c.what;
  }
}

// An entry may not bring more data than it declares: the declared sizes are what the free space was checked
// against, and a zip bomb declares little and inflates to a lot.
TEST_F(Extract, EntriesInflatingBeyondTheirDeclaredSizeAreRefused) {
  write_zip(zip, {{"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755},
                  {"Game.app/Contents/Resources/zeros", std::string(8'000'000, '\0')}});
  std::string bytes = read_file(zip);
  declare_size(bytes, "Game.app/Contents/Resources/zeros", 1000);
  write_file(zip, bytes);

  auto result = install::extract_archive(zip, game);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not unpack the download.");
  EXPECT_LE(bytes_under(game), 1000u + 10u) << "no more than the declared bytes reach the disk";
}

// A raised stop flag ends an unpack between entries or between the data blocks of one large file; what it
// created is taken out again, as after any failed unpack, and the text says the install was paused.
TEST_F(Extract, AStopEndsTheUnpackBetweenEntriesAndBlocksAndLeavesNothing) {
  constexpr std::size_t large = std::size_t{256} << 20;
  write_zip(zip, {{"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755},
                  {"Game.app/Contents/Resources/large.bin", std::string(large, '\0')},
                  {"Game.app/Contents/Resources/after.txt", "after"}});
  const auto large_path = game / "Game.app/Contents/Resources/large.bin";
  struct Case {
    const char* label;
    bool raised_before;  // else raised once the large file has its first bytes on the disk
  };
  for (const Case c : {Case{"raised before the unpack", true}, Case{"raised within a large file", false}}) {
    std::atomic<bool> stop{c.raised_before};
    std::atomic<bool> done{false};
    std::uintmax_t seen_at_raise = 0;
    std::thread watcher([&] {
      while (!c.raised_before && !done) {
        std::error_code error;
        const auto size = std::filesystem::file_size(large_path, error);
        if (!error && size > 0) {
          seen_at_raise = size;
          stop = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto result = install::extract_archive(zip, game, &stop);
    done = true;
    watcher.join();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), "Install paused.") << c.label;
    EXPECT_TRUE(empty_dir(game)) << c.label;
    if (!c.raised_before) {
      EXPECT_LT(seen_at_raise, large) << c.label << ": raised before the file was whole";
    }
  }
  // Without a stop, or with one never raised, the same archive unpacks whole.
  std::atomic<bool> never{false};
  auto whole = install::extract_archive(zip, game, &never);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(std::filesystem::file_size(large_path), large);
  EXPECT_EQ(read_file(game / "Game.app/Contents/Resources/after.txt"), "after");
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

namespace {

TEST(Names, ContentNamesNormalisedDropDotAndEmptyComponents) {
  const std::pair<std::string, std::string> cases[] = {
      {"base_P.pak", "base_P.pak"}, {"./x_P.pak", "x_P.pak"},       {".//x_P.pak", "x_P.pak"},
      {"Paks/./y", "Paks/y"},       {"Paks//y", "Paks/y"},          {"a/b/c", "a/b/c"},
      {"..x_P.pak", "..x_P.pak"},   {"./././deep/./er", "deep/er"},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(install::normalized_relative_name(name), plain) << name;
}

TEST_F(Extract, InspectingAddsUpTheDeclaredSizesAndWritesNothing) {
  write_zip(zip, {{"Game.app/", "", 0755, Kind::directory},
                  {"Game.app/Contents/MacOS/Game", std::string(1234, 'g'), 0755},
                  {"Game.app/Contents/Resources/zeros", std::string(3'000'000, '\0')},
                  {"Game.app/Contents/link", "", 0777, Kind::symlink, "MacOS/Game"}});
  auto summary = install::inspect_archive(zip, game / "not-made-yet");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->file_bytes, 3'001'234u);
  EXPECT_EQ(summary->entries, 4u);
  EXPECT_TRUE(empty_dir(game));

  write_zip(zip, {{"Game.app/ok", "fine"}, {"../evil", "bad"}});
  auto refused = install::inspect_archive(zip, game);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not unpack the download.");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNPACK_TEST_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNPACK_TEST_UNDER_SANITIZER 1
#endif

// The bytes of address space the process holds now.
std::uint64_t address_space_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Unpacks with room left in the address space for the unpack's buffers, not for a thread's 8 MiB stack, and
// exits 0 when the whole game landed.
[[noreturn]] void unpack_with_room_for_no_thread(const std::filesystem::path& zip,
                                                 const std::filesystem::path& game) {
  const rlimit limit{address_space_now() + (std::uint64_t{4} << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  const auto result = install::extract_archive(zip, game);
  if (!result) std::_Exit(4);
  const bool whole = std::filesystem::file_size(game / "Game.app/Contents/Resources/b.pak") == 5'000'000 &&
                     std::filesystem::exists(game / "Game.app/Contents/Resources/c.pak");
  std::_Exit(whole ? 0 : 5);
}

// Starting the disk's write-back early is a hint on a thread of its own. When the system refuses that thread
// (here: too little address space left for its stack), the game is unpacked all the same.
TEST_F(Extract, AnUnpackThatCannotStartAThreadStillUnpacks) {
#ifdef UNPACK_TEST_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit this test sets";
#else
  write_zip(zip, {{"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755},
                  {"Game.app/Contents/Resources/a.pak", random_bytes(5'000'000, 1)},
                  {"Game.app/Contents/Resources/b.pak", random_bytes(5'000'000, 2)},
                  {"Game.app/Contents/Resources/c.pak", random_bytes(1'000, 3)}});
  EXPECT_EXIT(unpack_with_room_for_no_thread(zip, game), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
