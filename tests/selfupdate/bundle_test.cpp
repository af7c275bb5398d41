// SPDX-License-Identifier: MIT
#include "selfupdate/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "selfupdate/installation.h"
#include "test_support.h"
#include "update_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::directory;
using fixtures::fifo;
using fixtures::file;
using fixtures::hardlink;
using fixtures::symlink;
using fixtures::TarEntry;

// The lookup takes the path of an executable and gives back its directory, but the marker file
// decides the answer. The test changes just the marker between calls, so a refusal cannot come
// from a missing executable: make_bundle put one there and it stays in place.
TEST(Bundle, bundle_is_the_executables_directory_only_with_the_marker) {
  testsupport::TempDir temp;
  const fs::path bundle = temp.path() / "Brisvane Launcher";
  fixtures::make_bundle(bundle, "1.0.1");
  auto found = selfupdate::bundle_dir_of(bundle / "brisvane-launcher");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, bundle);

  fs::remove(bundle / ".brisvane-launcher-bundle");
  auto unmarked = selfupdate::bundle_dir_of(bundle / "brisvane-launcher");
  ASSERT_FALSE(unmarked);
  EXPECT_NE(unmarked.error().find("not installed as a launcher bundle"), std::string::npos);
  // A directory carrying the marker's name is not the marker.
  fs::create_directory(bundle / ".brisvane-launcher-bundle");
  // The marker has to be a file; a check for mere existence of the name would accept the directory
  // made above.
  EXPECT_FALSE(selfupdate::bundle_dir_of(bundle / "brisvane-launcher"));
  // An ordinary system directory has no marker, so a program run from there is not taken for a
  // bundle that may be replaced.
  EXPECT_FALSE(selfupdate::bundle_dir_of("/usr/bin/env"));
}

// Output of a shell command line.
std::string output_of(const std::string& command) {
  // The deleter makes pclose reap the shell on return. If popen fails the pointer is null, the
  // loop below does not run and the result is an empty string. The shell's exit status is dropped,
  // so a failing command shows up just as output that differs from what the caller expects.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  // fgets stores up to 511 characters and a terminator per round and keeps the line feed, so
  // longer lines arrive in pieces that join up again in `out`.
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

// The real probe executable is copied into a bundle and run through the shell in three ways. It
// prints two lines, the path of the launcher and the path of the bundle, and both must name the
// place where the bundle was installed, whichever path was used to start it.
TEST(Bundle, running_launcher_is_found_in_its_bundle_after_the_bundle_was_swapped) {
  testsupport::TempDir temp;
  const fs::path bundle = temp.path() / "apps" / "Brisvane Launcher";
  const fs::path links = temp.path() / "bin";
  // However the launcher was started, after its own bundle was replaced it finds the new bundle there.
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"absolute path", fixtures::quote((bundle / "brisvane-launcher").string())},
      {"symbolic link elsewhere", fixtures::quote((links / "brisvane-launcher").string())},
      {"relative path", "cd " + fixtures::quote(bundle.parent_path().string()) +
                            " && './Brisvane Launcher/brisvane-launcher'"},
  };
  for (const auto& c : cases) {
    // Every case starts from empty directories: the previous run has replaced the bundle, and
    // copy_file and create_symlink throw when their destination already exists.
    fs::remove_all(temp.path() / "apps");
    fs::remove_all(links);
    fs::create_directories(bundle);
    fs::create_directories(links);
    fs::copy_file(SELFUPDATE_EXE_PROBE, bundle / "brisvane-launcher");
    fixtures::write_file(bundle / ".brisvane-launcher-bundle", fixtures::marker_text("1.0.1"));
    fs::create_symlink(bundle / "brisvane-launcher", links / "brisvane-launcher");

    // The expected paths are resolved first, because the temporary directory may itself be reached
    // through a symbolic link and the output is compared as text.
    const fs::path real_bundle = fs::canonical(bundle);
    EXPECT_EQ(output_of(c.command),
              (real_bundle / "brisvane-launcher").string() + "\n" + real_bundle.string() + "\n")
        << c.name;
  }
}

// This runs the whole chain in real processes: the first launcher installs the archive over its
// own bundle and starts the launcher found there, which writes its arguments to the record file.
// The test then reads that file and the bundle's VERSION to see that the new tree is in place.
TEST(Bundle, launcher_started_from_inside_its_bundle_restarts_into_the_new_one) {
  testsupport::TempDir temp;
  const fs::path bundle = temp.path() / "apps" / "Brisvane Launcher";
  const fs::path archive = temp.path() / "update.tar.gz";
  const fs::path record = temp.path() / "restarted-with";
  fs::create_directories(bundle);
  fs::copy_file(SELFUPDATE_EXE_PROBE, bundle / "brisvane-launcher");
  fixtures::write_file(bundle / ".brisvane-launcher-bundle", fixtures::marker_text("1.0.1"));
  fixtures::write_file(archive, fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0")));

  // The working directory is the bundle that the update moves away.
  const std::string command = "cd " + fixtures::quote(bundle.string()) +
                              " && BRISVANE_TEST_RESTART_RECORD=" + fixtures::quote(record.string()) +
                              " ./brisvane-launcher update-and-restart " + fixtures::quote(archive.string());
  // This line of output comes from the launcher that did the update. It does not show that the
  // restarted one has got as far as writing its record, hence the wait below.
  ASSERT_EQ(output_of(command), "restarted\n");
  // The restarted launcher must get the same arguments as the first one, recorded one to a line.
  const std::string expected = "update-and-restart\n" + archive.string() + "\n";
  // Waits up to 1000 rounds of 20 ms, about 20 seconds. The size is checked as well as the
  // existence, since the file can be seen after it was created and before both lines are in it.
  for (int i = 0; i < 1000 && (!fs::exists(record) || fixtures::read_file(record).size() < expected.size());
       ++i)
    usleep(20'000);
  ASSERT_TRUE(fs::exists(record)) << "the new launcher was not started";
  EXPECT_EQ(fixtures::read_file(record), expected);
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
}

// A launcher update unpacked by the update's rules, with at most `max_bytes` of file data.
core::Result<core::WrittenPaths> unpack_update(std::string_view archive, const fs::path& dir,
                                               std::uint64_t max_bytes = UINT64_MAX) {
  // The rules are copied so that the limit applies to this call alone and the shared update rules
  // stay as they are. The default of UINT64_MAX leaves the limit out of reach for these tests.
  core::UnpackRules rules = selfupdate::update_archive_rules;
  rules.max_file_bytes = max_bytes;
  return core::unpack_archive(core::ArchiveSource::memory(archive), dir, rules);
}

core::Result<core::ArchiveSurvey> survey_update(std::string_view archive, std::uint64_t block_size) {
  // The destination is just a name that the test does not create, so the survey must do its work
  // without a directory to unpack into.
  return core::survey_archive(core::ArchiveSource::memory(archive), fs::temp_directory_path() / "not-made",
                              selfupdate::update_archive_rules, block_size);
}

// Each case unpacks one small archive into a fresh target. A case with no error text must unpack
// and give the listed contents; a case with one must be refused with a message holding that text
// and leave nothing in or beside the target.
TEST(Unpack, entries_lose_their_first_component_and_unsafe_ones_are_refused) {
  const struct Case {
    const char* name;
    // The order is the order in the archive and matters: in the symbolic link cases the link has
    // to be unpacked before the entry whose path leads through it.
    std::vector<TarEntry> entries;
    const char* error;                                       // nullptr: unpacks
    std::vector<std::pair<std::string, std::string>> files;  // expected file contents below the target
  } cases[] = {
      {"nested tree",
       {directory("Top/"), file("Top/a.txt", "A"),
        file("Top/sub/deeper/b.txt", "B"),  // parents are made as needed
        symlink("Top/link", "a.txt"), hardlink("Top/hard", "Top/a.txt")},
       nullptr,
       {{"a.txt", "A"}, {"sub/deeper/b.txt", "B"}, {"link", "A"}, {"hard", "A"}}},
      {"dot prefix",
       {file("./Top/a.txt", "A"), file("Top/./b.txt", "B")},
       nullptr,
       {{"a.txt", "A"}, {"b.txt", "B"}}},
      {"top-level file is dropped", {file("README", "r"), file("Top/a.txt", "A")}, nullptr, {{"a.txt", "A"}}},
      {"absolute path", {file("/Top/a.txt", "A")}, "absolute path", {}},
      {"parent component", {file("Top/../../escape.txt", "x")}, "points outside", {}},
      {"parent component first", {file("../Top/escape.txt", "x")}, "points outside", {}},
      {"hard link leaving the tree",
       {file("Top/a.txt", "A"), hardlink("Top/h", "../../etc/passwd")},
       "points outside",
       {}},
      {"writing through a symbolic link",
       {symlink("Top/out", "../outside"), file("Top/out/escape.txt", "x")},
       "symlink",
       {}},
      {"hard link through a symbolic link",
       {symlink("Top/out", "../outside"), hardlink("Top/h", "Top/out/secret")},
       "symlink",
       {}},
      {"special file", {fifo("Top/fifo")}, "not a file, directory or link", {}},
      {"special file after files",
       {file("Top/a.txt", "A"), file("Top/sub/b.txt", "B"), fifo("Top/sub/fifo")},
       "not a file, directory or link",
       {}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir temp;
    const fs::path target = temp.path() / "target";
    // This directory is where the "../outside" links lead from inside the target. It exists so
    // that a write through such a link would succeed and be noticed, instead of failing for want
    // of a directory.
    fs::create_directories(temp.path() / "outside");
    // The target is made by the caller, so a refused archive has to empty it but not remove it;
    // the listing at the end of the loop expects it still to be there.
    fs::create_directory(target);
    auto unpacked = unpack_update(fixtures::make_tar_gz(c.entries), target);
    if (c.error == nullptr) {
      ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error();
      // Reading "link" follows the symbolic link and reading "hard" opens the shared file, so both
      // give "A" just when the links lead to the unpacked a.txt.
      for (const auto& [path, content] : c.files)
        EXPECT_EQ(fixtures::read_file(target / path), content) << c.name;
    } else {
      ASSERT_FALSE(unpacked) << c.name;
      EXPECT_NE(unpacked.error().find(c.error), std::string::npos) << c.name << ": " << unpacked.error();
      // What was unpacked before the refusal is taken out again.
      EXPECT_TRUE(fs::is_empty(target)) << c.name;
    }
    // Nothing ever lands beside the target.
    EXPECT_EQ(fixtures::list_dir(temp.path()), (std::vector<std::string>{"outside", "target"})) << c.name;
    // The listing above sees new names beside the target but not a file dropped inside "outside",
    // so that directory is checked on its own.
    EXPECT_TRUE(fs::is_empty(temp.path() / "outside")) << c.name;
    // Catches an entry whose path was worked out from the root directory instead of from the
    // target.
    EXPECT_FALSE(fs::exists("/escape.txt"));
  }
}

// Mode 06755 is the set-user-ID and set-group-ID bits (06000) plus 0755, and 0755 is what must be
// left. Mode 0640 has no such bits and must come through unchanged.
TEST(Unpack, modes_are_kept_without_set_id_bits) {
  testsupport::TempDir temp;
  auto unpacked = unpack_update(
      fixtures::make_tar_gz({file("Top/tool", "#!/bin/sh\n", 06755), file("Top/data", "d", 0640)}),
      temp.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  // perms::mask covers 07777, so the set-ID bits take part in the comparison. With perms::all,
  // which is 0777, they would be masked away and the test could not see them.
  EXPECT_EQ(fs::status(temp.path() / "tool").permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(fs::status(temp.path() / "data").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A gzip stream cut in half, plain text and no bytes at all must each be an error. The empty input
// matters because it could otherwise pass for an archive with no entries and count as a success.
TEST(Unpack, broken_archives_fail) {
  const std::string good = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
  for (const std::string& bytes :
       {good.substr(0, good.size() / 2), std::string("not an archive at all"), std::string()}) {
    testsupport::TempDir temp;
    EXPECT_FALSE(unpack_update(bytes, temp.path()));
  }
}

// The file that does not fit stands between two tiny ones. Its failure must reach the caller even
// though the entry after it might have been small enough to write.
TEST(Unpack, running_out_of_space_is_a_failure) {
  fixtures::SmallDisk disk(8 << 20);
  // Mounting a disk may not be possible where the tests run; the test is then skipped with the
  // reason rather than failed. GTEST_SKIP returns from the test, so nothing below runs without the
  // disk.
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const fs::path target = disk.path() / "target";
  fs::create_directory(target);
  // Leaves 256 KiB free on the 8 MiB disk, enough for a one-byte file but not for the 2 MiB one.
  disk.fill_leaving(256 << 10);
  // The big file fits neither in the space left nor in what is left after the small one.
  auto unpacked = unpack_update(
      fixtures::make_tar_gz({file("Top/a.txt", "A"), file("Top/big.bin", std::string(2 << 20, 'x')),
                             file("Top/after.txt", "B")}),
      target);
  ASSERT_FALSE(unpacked) << "a full disk was reported as success";
  // The system's own error text has to survive into the message, so that the user learns why the
  // update failed.
  EXPECT_NE(unpacked.error().find("No space left on device"), std::string::npos) << unpacked.error();
}

// The limit counts file data over the whole archive and is inclusive: 3000 + 3000 = 6000 bytes
// pass a limit of 6000 and fail one of 5999, although either file alone is well below it.
TEST(Unpack, file_data_beyond_the_declared_total_is_refused) {
  testsupport::TempDir temp;
  const std::string archive = fixtures::make_tar_gz(
      {file("Top/a.bin", std::string(3000, 'a')), file("Top/b.bin", std::string(3000, 'b'))});
  EXPECT_TRUE(unpack_update(archive, temp.path() / "", 6000));
  // Both files of the first run are removed so that the second run meets an empty directory and
  // can fail for its size alone.
  fs::remove_all(temp.path() / "a.bin");
  fs::remove_all(temp.path() / "b.bin");
  auto over = unpack_update(archive, temp.path(), 5999);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("more data than it declares"), std::string::npos) << over.error();
}

// The survey reads an archive without unpacking it and returns two sums: the plain bytes of file
// data, and the disk space once sizes are rounded up to blocks. It must refuse the same entries as
// the unpacker, so that a bad archive is caught early.
TEST(Unpack, survey_adds_up_the_sizes_and_refuses_what_unpacking_would) {
  const std::string archive = fixtures::make_tar_gz(
      {directory("Top/"), file("Top/a.bin", std::string(5000, 'a')), directory("Top/sub/"),
       file("Top/sub/b.bin", std::string(4096, 'b')), file("Top/empty", ""), symlink("Top/link", "a.bin")});
  auto size = survey_update(archive, 4096);
  ASSERT_TRUE(size) << size.error();
  // 5000 + 4096 + 0 bytes, not rounded. The symbolic link adds nothing to this sum or to the next.
  EXPECT_EQ(size->file_bytes, 9096u);
  // 8192 + 4096 + 0 for the files, one block for "sub" (the top directory itself is not unpacked).
  EXPECT_EQ(size->disk_bytes, 16384u);

  // The first element spells out its type so that the compiler can deduce the element type of the
  // list; the other two are converted to it.
  for (const auto& bad :
       {std::vector<TarEntry>{file("Top/../../x", "x")}, {fifo("Top/fifo")}, {file("/Top/a", "a")}}) {
    auto refused = survey_update(fixtures::make_tar_gz(bad), 4096);
    EXPECT_FALSE(refused);
  }
  // The front half of the archive still starts like a good one, so the survey has to read on to
  // the point where the data ends too early.
  EXPECT_FALSE(survey_update(archive.substr(0, archive.size() / 2), 4096));
}

// A bundle installed in a temp dir and a signed-off update archive for it.
class Install : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test starts with 1.0.1 installed and the 2.0.0
  // archive already in memory.
  void SetUp() override { fixtures::make_bundle(bundle, "1.0.1"); }

  // Checks that a failed install changed nothing. The last line also requires the parent to hold
  // the bundle and nothing else, so it catches forgotten work directories; a test that puts its
  // own files beside the bundle cannot use this helper.
  void expect_old_bundle() const {
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
    EXPECT_TRUE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  }
  void expect_new_bundle() const {
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
    EXPECT_EQ(fixtures::read_file(bundle / "share" / "page.txt"), "page of 2.0.0\n");
    // This file belongs to the old bundle alone. If it is still there, the new files were laid
    // over the old tree instead of replacing it.
    EXPECT_FALSE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(access((bundle / "brisvane-launcher").c_str(), X_OK), 0);
    // No work directory or backup is left behind.
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  }

  // The result of parsing is used unchecked, so `text` must be a valid version.
  static selfupdate::Version version(const char* text) { return *selfupdate::parse_version(text); }
  // The update the fixture's archive carries, installed over a running 1.0.1.
  static selfupdate::Expectations expected() {
    // The order is the release's version, the running launcher's version, then the name of the
    // executable. Swapping the two versions would turn the update into a downgrade, which
    // install_bundle refuses.
    return {version("2.0.0"), version("1.0.1"), std::string(fixtures::executable_name)};
  }
  // Options under which the file system cannot swap two directories in one step.
  static selfupdate::InstallOptions without_exchange(selfupdate::RenameFunction rename = {}) {
    selfupdate::InstallOptions options;
    options.rename = std::move(rename);
    // The replaceable operations return an errno value, with 0 for success, and do not set errno.
    // EINVAL is one of the codes that mean "not supported here", so the install goes on with two
    // plain moves; a code such as EBUSY would end it instead.
    options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    return options;
  }

  // Members are initialised in the order they stand: `parent` is built from `temp` and `bundle`
  // from `parent`, so they must not be reordered.
  testsupport::TempDir temp;
  fs::path parent = temp.path() / "apps";
  fs::path bundle = parent / "Brisvane Launcher";
  std::string archive = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
};

TEST_F(Install, new_bundle_replaces_the_old_one) {
  // Mode 0750 is neither the common 0755 nor a private 0700, so finding it on the new bundle shows
  // that it was taken from the old one.
  fs::permissions(bundle, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto installed = selfupdate::install_bundle(bundle, archive, expected());
  ASSERT_TRUE(installed) << installed.error();
  expect_new_bundle();
  // The bundle keeps the old one's access rather than the work directory's private mode.
  EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The cases fail at different stages, some after part of the new tree may have been written to a
// work directory. The same installed bundle serves them all, so each check that it is untouched is
// also the starting condition of the next case.
TEST_F(Install, failures_before_the_swap_leave_the_old_bundle) {
  const struct {
    const char* name;
    std::string archive;
    const char* error;
  } cases[] = {
      {"broken archive", archive.substr(0, archive.size() - 40), "could not unpack the launcher update"},
      {"entry outside",
       fixtures::make_tar_gz({file("Top/.brisvane-launcher-bundle", ""), file("Top/../../x", "x")}),
       "points outside"},
      {"no bundle in the archive", fixtures::make_tar_gz({file("Top/brisvane-launcher", "x")}),
       "does not hold a launcher bundle"},
  };
  for (const auto& c : cases) {
    auto installed = selfupdate::install_bundle(bundle, c.archive, expected());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    expect_old_bundle();
  }
  // A bundle path that does not exist is an error of its own: an update replaces an installed
  // launcher and does not make a first installation.
  auto missing = selfupdate::install_bundle(parent / "absent", archive, expected());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("is not a directory"), std::string::npos);
}

// Without the one-step swap there are up to three moves: the old bundle aside, the new tree into
// place, and, if that fails, the old bundle back. Here the second one fails and the third is real,
// so the old launcher must be where it was.
TEST_F(Install, old_bundle_is_put_back_when_the_new_one_cannot_take_its_place) {
  int calls = 0;
  const auto options = without_exchange([&](const fs::path& from, const fs::path& to) {
    ++calls;
    // The second move (the new tree into place) fails; every other move is real.
    if (calls == 2) return EIO;
    // ::rename reports failure as -1 with the cause in errno; the install code expects the cause
    // itself as the return value.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  auto installed = selfupdate::install_bundle(bundle, archive, expected(), options);
  ASSERT_FALSE(installed);
  // The third call is the move that puts the old bundle back. A count of 2 would mean that it was
  // not attempted.
  EXPECT_EQ(calls, 3);
  EXPECT_NE(installed.error().find("could not move the new launcher into place"), std::string::npos)
      << installed.error();
  expect_old_bundle();
}

// The first move is real and both later ones fail, so the bundle path stays empty and the old
// launcher exists just in its backup. The install must then keep the backup and tell the user
// where it is, since deleting it would destroy the last working copy.
TEST_F(Install, old_bundle_is_kept_in_its_backup_when_it_cannot_be_put_back) {
  int calls = 0;
  const auto options = without_exchange([&](const fs::path& from, const fs::path& to) {
    ++calls;
    if (calls >= 2) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  auto installed = selfupdate::install_bundle(bundle, archive, expected(), options);
  ASSERT_FALSE(installed);
  const std::string marker = "it is kept at \"";
  const auto at = installed.error().find(marker);
  ASSERT_NE(at, std::string::npos) << installed.error();
  // The path runs from the end of the marker text to the closing quote, which is the last
  // character of the message. For a message of 22 characters with the marker, 15 long, found at 2,
  // the length is 22 - 2 - 15 - 1 = 4, as in "/a/b".
  const std::string kept =
      installed.error().substr(at + marker.size(), installed.error().size() - at - marker.size() - 1);
  EXPECT_EQ(fixtures::read_file(fs::path(kept) / "VERSION"), "1.0.1\n");
  // The backup is a work directory beside the bundle with the old bundle one level down in it, so
  // two steps up lead to the parent.
  EXPECT_TRUE(fs::path(kept).parent_path().parent_path() == parent);
}

TEST_F(Install, other_move_failures_leave_the_old_bundle) {
  // The very first move fails, so nothing has been moved and nothing needs to be put back; the
  // work directories still have to go.
  const auto options = without_exchange([](const fs::path&, const fs::path&) { return EBUSY; });
  auto installed = selfupdate::install_bundle(bundle, archive, expected(), options);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("could not move the old launcher aside"), std::string::npos);
  expect_old_bundle();

  selfupdate::InstallOptions busy;
  // The exchange is tried and fails for a reason other than missing support. The install must stop
  // with its own message and not go on to the two separate moves.
  busy.exchange = [](const fs::path&, const fs::path&) { return EBUSY; };
  auto refused = selfupdate::install_bundle(bundle, archive, expected(), busy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("could not swap in the new launcher"), std::string::npos) << refused.error();
  expect_old_bundle();
}

// The counter shows which way the swap was done. The first install leaves `exchange` at its
// default and must not call rename; the rounds after it make the exchange report that it is
// unsupported and must use the two moves.
TEST_F(Install, bundle_swaps_in_one_step_where_the_file_system_can) {
  int renames = 0;
  selfupdate::InstallOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    ++renames;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  // This file system swaps two directories in one step: the bundle path never stands empty.
  auto installed = selfupdate::install_bundle(bundle, archive, expected(), options);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(renames, 0);
  expect_new_bundle();

  // Where it cannot, the old bundle is moved aside and the new one moved into place.
  for (const int unsupported : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    // The install before this has left 2.0.0 in place. The old bundle is built anew and the
    // counter reset, so that the expected count of 2 holds for this round alone.
    fs::remove_all(bundle);
    fixtures::make_bundle(bundle, "1.0.1");
    renames = 0;
    // The lambda refers to this round's loop variable. It is set again in every round before it is
    // used, so no round calls one left over from the last.
    options.exchange = [&](const fs::path&, const fs::path&) { return unsupported; };
    installed = selfupdate::install_bundle(bundle, archive, expected(), options);
    ASSERT_TRUE(installed) << unsupported << ": " << installed.error();
    // One move aside and one into place; a third would be the old bundle being put back.
    EXPECT_EQ(renames, 2) << unsupported;
    expect_new_bundle();
  }
}

// The archive is checked after it is unpacked and before the swap: its marker must name exactly
// the release's version, the release must be newer than the running launcher, and the named
// executable must be a regular, non-empty file with execute rights. Each refusal must leave the
// old bundle as it was.
TEST_F(Install, new_tree_must_be_the_released_launcher_and_newer_than_the_running_one) {
  using fixtures::TarEntry;
  // The fixture's entries with one changed (or removed, for an empty path).
  const auto changed = [](const std::string& name, std::optional<TarEntry> entry) {
    // The entry is left out by its exact path and its replacement is added at the end, so an
    // archive differs from a good one in a single entry. Passing nullopt just leaves the entry
    // out.
    std::vector<TarEntry> entries;
    for (auto& e : fixtures::bundle_entries("2.0.0"))
      if (e.path != "Brisvane Launcher/" + name) entries.push_back(e);
    if (entry) entries.push_back(*entry);
    return fixtures::make_tar_gz(entries);
  };
  const std::string marker = ".brisvane-launcher-bundle";
  // Only the marker changes; the VERSION file in the archive still says 2.0.0. A refusal over the
  // version therefore shows that the marker is what gets read.
  const auto with_marker = [&](const std::string& text) {
    return changed(marker, file("Brisvane Launcher/" + marker, text));
  };
  const std::string exe = std::string(fixtures::executable_name);
  const std::string exe_path = "Brisvane Launcher/" + exe;
  // Several faults of the executable share one message, which does not say whether it was missing,
  // empty, of the wrong kind or not executable.
  const std::string not_exe =
      "the launcher update does not hold the launcher \"" + exe + "\" as an executable file";
  // In the two cases about releases that are not newer, the marker agrees with the release, so the
  // comparison with the running launcher is what must refuse them. Equality with the release is
  // strict: 2.0.0+b.1 is refused for 2.0.0, although version ordering ignores build metadata.
  const struct {
    const char* name;
    std::string archive;
    selfupdate::Expectations expected;
    std::string error;  // empty: installs
  } cases[] = {
      {"marker with comments and blank lines", with_marker("# bundle\n\nversion=2.0.0\n"), expected(), ""},
      {"marker without a line feed", with_marker("version=2.0.0"), expected(), ""},
      {"older launcher under a newer release", with_marker("version=1.0.1\n"), expected(),
       "the launcher update is version 1.0.1, not 2.0.0 as its release says"},
      {"another version than the release", with_marker("version=2.0.1\n"), expected(),
       "the launcher update is version 2.0.1, not 2.0.0 as its release says"},
      {"build metadata differs", with_marker("version=2.0.0+b.1\n"), expected(),
       "the launcher update is version 2.0.0+b.1, not 2.0.0 as its release says"},
      {"marker without a version", with_marker("# nothing\n"), expected(),
       "the launcher update does not say its version"},
      {"marker with a broken version", with_marker("version=2.0\n"), expected(),
       "the launcher update does not say its version"},
      {"marker naming two versions", with_marker("version=2.0.0\nversion=2.0.0\n"), expected(),
       "the launcher update does not say its version"},
      {"release not newer than the running launcher",
       with_marker("version=1.0.1\n"),
       {version("1.0.1"), version("1.0.1"), exe},
       "the launcher update 1.0.1 is not newer than the running launcher 1.0.1"},
      {"older release",
       with_marker("version=0.9.0\n"),
       {version("0.9.0"), version("1.0.1"), exe},
       "the launcher update 0.9.0 is not newer than the running launcher 1.0.1"},
      {"executable missing", changed(exe, std::nullopt), expected(), not_exe},
      {"executable under another name",
       archive,
       {version("2.0.0"), version("1.0.1"), "launcher"},
       "the launcher update does not hold the launcher \"launcher\" as an executable file"},
      {"executable is a directory", changed(exe, directory(exe_path + "/")), expected(), not_exe},
      {"executable is a symbolic link", changed(exe, symlink(exe_path, "VERSION")), expected(), not_exe},
      {"executable without execute rights", changed(exe, file(exe_path, "#!/bin/sh\n", 0644)), expected(),
       not_exe},
      {"executable empty", changed(exe, file(exe_path, "", 0755)), expected(), not_exe},
  };
  for (const auto& c : cases) {
    // Some cases install 2.0.0, so the whole parent is rebuilt and every case meets a plain 1.0.1.
    fs::remove_all(parent);
    fixtures::make_bundle(bundle, "1.0.1");
    auto installed = selfupdate::install_bundle(bundle, c.archive, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << c.name << ": " << installed.error();
      EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n") << c.name;
      continue;
    }
    ASSERT_FALSE(installed) << c.name;
    // The full message is compared, not a part of it, so a change of wording in the install code
    // has to be made here too.
    EXPECT_EQ(installed.error(), c.error) << c.name;
    expect_old_bundle();
  }
}

// Work directories are recognised by name: a dot, the bundle's name, ".update-new-" or
// ".update-backup-" and a random ending. The next install removes those that belong to this bundle
// and leaves other names alone.
TEST_F(Install, leftovers_of_an_interrupted_update_are_cleared_by_the_next) {
  // A launcher killed during an update leaves its work directories beside the bundle: a half-unpacked new
  // tree, or the old bundle in its backup.
  const fs::path half_new = parent / ".Brisvane Launcher.update-new-Ab12Cd";
  // Unlike the half-made new tree, a backup holds the old bundle one level down under its own
  // name. It is version 0.9.0 here, so it could not be confused with the installed 1.0.1 or the
  // new 2.0.0.
  const fs::path backup = parent / ".Brisvane Launcher.update-backup-Ef34Gh";
  fixtures::make_bundle(half_new, "2.0.0");
  fixtures::make_bundle(backup / "Brisvane Launcher", "0.9.0");
  // A neighbour whose name does not fit the pattern; the listing at the end expects it to survive
  // the clearing.
  fixtures::write_file(parent / "other-app.txt", "not ours");

  auto installed = selfupdate::install_bundle(bundle, archive, expected());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fixtures::list_dir(parent), (std::vector<std::string>{"Brisvane Launcher", "other-app.txt"}));
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
}

// The lock is an flock on the directory that holds the bundle. The test takes it first, and the
// install must give up at once, before it clears leftovers: what looks like a leftover is then the
// other launcher's live work.
TEST_F(Install, one_update_at_a_time) {
  // Another launcher is updating the same bundle: its work is left alone.
  const fs::path its_work = parent / ".Brisvane Launcher.update-new-Ab12Cd";
  fs::create_directories(its_work);
  // flock belongs to the open file description, not to the process. The install opens the
  // directory itself, so it runs into this lock even though both are in one process.
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto installed = selfupdate::install_bundle(bundle, archive, expected());
  // The lock is released before the checks, because a failing ASSERT returns from the test and
  // would leave the descriptor open.
  close(fd);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "another launcher update is in progress");
  EXPECT_TRUE(fs::exists(its_work));
  // The other launcher's work directory is still beside the bundle, so expect_old_bundle, which
  // wants the bundle alone there, cannot be used.
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
}

// Which launcher a bundle directory holds, when it holds one whole: "1.0.1" (as make_bundle writes it),
// "2.0.0" (the update with its payload) or "broken".
std::string whole_launcher_in(const fs::path& bundle, const std::string& payload) {
  std::error_code error;
  // A missing file reads as an empty string, so a bundle with a piece missing ends up as "broken"
  // instead of raising an error. The error_code form of exists keeps a failed lookup from
  // throwing.
  const auto read = [&](const fs::path& path) {
    return fs::exists(path, error) ? fixtures::read_file(path) : "";
  };
  const std::string version = read(bundle / "VERSION");
  // Checks what both versions have in common, all tied to the VERSION file so that files of two
  // versions do not pass as one whole. The first five characters drop the line feed, "2.0.0\n"
  // giving "2.0.0", while page.txt ends in a line feed itself and is compared with it.
  const bool common = read(bundle / ".brisvane-launcher-bundle").find("version=" + version.substr(0, 5)) !=
                          std::string::npos &&
                      access((bundle / "brisvane-launcher").c_str(), X_OK) == 0 &&
                      read(bundle / "share" / "page.txt") == "page of " + version;
  // old-only.txt must be present in the old launcher and absent from the new one, which rules out
  // a tree where the two were mixed.
  if (version == "1.0.1\n" && common && read(bundle / "old-only.txt") == "only in 1.0.1\n") return "1.0.1";
  if (version == "2.0.0\n" && common && read(bundle / "share" / "payload.bin") == payload &&
      !fs::exists(bundle / "old-only.txt", error))
    return "2.0.0";
  return "broken";
}

// The test kills a real install at random moments, 30 times. After a kill the bundle must be
// whole, old or new, and one further run must bring it to 2.0.0 with nothing left beside it.
TEST_F(Install, a_kill_at_any_point_leaves_a_whole_launcher_and_the_next_run_converges) {
  // 4 MiB make the unpacking last long enough for kills to land inside it, and give a large file
  // in which a partial write would be seen.
  const std::string payload(4 << 20, 'p');
  auto entries = fixtures::bundle_entries("2.0.0");
  entries.push_back(file("Brisvane Launcher/share/payload.bin", payload));
  const std::string update = fixtures::make_tar_gz(entries);
  // Runs the install in a child process; the parent kills it after `delay` (or lets it finish).
  const auto install_in_child = [&](std::chrono::microseconds delay, bool kill_it) {
    const pid_t child = fork();
    // _exit ends the child without running destructors or the rest of the test program; an
    // ordinary return would let the child delete the temporary directory that the parent is still
    // using.
    if (child == 0) _exit(selfupdate::install_bundle(bundle, update, expected()) ? 0 : 1);
    if (kill_it) {
      std::this_thread::sleep_for(delay);
      // If the child has already finished, it stays a zombie until waitpid below, so its process
      // number cannot have passed to another process.
      kill(child, SIGKILL);
    }
    int status = 0;
    // Waits until the child is really gone. Before that it could still be changing the tree, or
    // holding the lock that the next install needs.
    waitpid(child, &status, 0);
    return status;
  };
  // How long one whole install takes here, to spread the kills over it.
  const auto started = std::chrono::steady_clock::now();
  // This run is not killed. A raw wait status of 0 means that the child exited by itself with code
  // 0, and its duration sets the range of delays below.
  ASSERT_EQ(install_in_child({}, false), 0);
  const auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(whole_launcher_in(bundle, payload), "2.0.0");

  std::mt19937 random(std::random_device{}());
  // The delays go a quarter past the measured time. If an install takes 40,000 microseconds, they
  // run from 0 to 50,000, so about one in five falls after the expected end and the last steps are
  // covered too.
  std::uniform_int_distribution<long> spread(0, whole.count() + whole.count() / 4);
  int killed_old = 0;
  int killed_new = 0;
  for (int run = 0; run < 30; ++run) {
    fs::remove_all(parent);
    fixtures::make_bundle(bundle, "1.0.1");
    // The status is not looked at, since the child may have been killed or may have finished
    // first; what counts is the state of the bundle.
    install_in_child(std::chrono::microseconds(spread(random)), true);
    const std::string after_kill = whole_launcher_in(bundle, payload);
    ASSERT_NE(after_kill, "broken") << "run " << run;
    // The conditional expression picks one of the two counters and the increment applies to that
    // one.
    ++(after_kill == "1.0.1" ? killed_old : killed_new);
    // The next run finishes the update, or the next update clears what the killed one left.
    if (after_kill == "1.0.1") {
      auto installed = selfupdate::install_bundle(bundle, update, expected());
      ASSERT_TRUE(installed) << "run " << run << ": " << installed.error();
    } else {
      // The swap was already done when the kill came, so there is nothing to install; what may be
      // left is the old tree or a work directory, and this call removes it.
      selfupdate::clear_interrupted_updates(bundle);
    }
    EXPECT_EQ(whole_launcher_in(bundle, payload), "2.0.0") << "run " << run;
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()})
        << "run " << run;
  }
  // Both outcomes were seen; which mix depends on the machine.
  std::printf("kills that left the old launcher: %d, the new one: %d\n", killed_old, killed_new);
}

// An installed bundle on a small disk of its own.
class InstallOnSmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the body of the test, so no test runs against a directory that is
    // not the small disk.
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    fixtures::make_bundle(bundle, "1.0.1");
    // Kept so that a failed update can be shown to have left the executable with its full
    // contents, not cut short by the full disk.
    old_executable = fixtures::read_file(bundle / "brisvane-launcher");
  }
  void expect_old_bundle() const {
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
    EXPECT_EQ(fixtures::read_file(bundle / "brisvane-launcher"), old_executable);
    EXPECT_TRUE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  }
  // An update whose launcher carries a payload of `bytes`.
  static std::string update_with_payload(std::size_t bytes) {
    // A payload of one repeated letter compresses to very little, so the archive stays small in
    // memory while unpacking it takes the full number of bytes.
    auto entries = fixtures::bundle_entries("2.0.0");
    entries.push_back(file("Brisvane Launcher/share/payload.bin", std::string(bytes, 'p')));
    return fixtures::make_tar_gz(entries);
  }
  static selfupdate::Expectations expected() {
    return {*selfupdate::parse_version("2.0.0"), *selfupdate::parse_version("1.0.1"),
            std::string(fixtures::executable_name)};
  }

  // The other paths are built from this member, so it comes first; members are destroyed in
  // reverse order, so the disk also goes last.
  fixtures::SmallDisk disk{8 << 20};
  fs::path parent = disk.path() / "apps";
  fs::path bundle = parent / "Brisvane Launcher";
  std::string old_executable;
};

// The space needed is worked out from a survey of the archive and compared with the free space up
// front, so the user gets both figures instead of a failure half way through.
TEST_F(InstallOnSmallDisk, update_larger_than_the_free_space_is_refused_before_anything_is_written) {
  // Sizes in the message are decimal megabytes: 3 MiB are 3,145,728 bytes, shown as 3.1 MB.
  disk.fill_leaving(3 << 20);
  auto installed = selfupdate::install_bundle(bundle, update_with_payload(10 << 20), expected());
  ASSERT_FALSE(installed) << "a full disk was reported as success";
  // 10 MiB of payload, four small files of a block each and the "share" directory's block.
  EXPECT_EQ(installed.error(), "Not enough disk space: the update needs 10.6 MB, 3.1 MB is free.");
  expect_old_bundle();
}

// Free space can shrink after the check has passed. The unpacking must then fail with the system's
// error and clear up, and the same update must work once there is room.
TEST_F(InstallOnSmallDisk, disk_filling_up_while_unpacking_leaves_the_old_bundle) {
  selfupdate::InstallOptions options;
  // Something else takes the space after it was checked.
  options.after_space_check = [&](const fs::path&) { disk.fill_leaving(64 << 10); };
  auto installed = selfupdate::install_bundle(bundle, update_with_payload(1 << 20), expected(), options);
  ASSERT_FALSE(installed) << "a full disk was reported as success";
  EXPECT_NE(installed.error().find("No space left on device"), std::string::npos) << installed.error();
  // Removes the file that fill_leaving used to take up the disk, which gives the space back for
  // the second try.
  fs::remove(disk.path() / ".filler");
  expect_old_bundle();

  // With the space back the same update goes in whole.
  auto retried = selfupdate::install_bundle(bundle, update_with_payload(1 << 20), expected());
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(fixtures::read_file(bundle / "share" / "payload.bin"), std::string(1 << 20, 'p'));
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
}

// Missing rights ask for privileges wherever the new tree lies. EXDEV, a move between file
// systems, does so only when the new tree is not beside the bundle. Other errors would not be
// cured by more rights and are reported as they are.
TEST(InstallDecision, permission_errors_and_foreign_file_systems_ask_for_privileges) {
  const struct {
    int error;
    bool beside;
    bool privileged;
  } cases[] = {{EACCES, true, true}, {EPERM, true, true},  {EACCES, false, true}, {EXDEV, false, true},
               {EXDEV, true, false}, {EBUSY, true, false}, {EIO, false, false},   {ENOENT, true, false}};
  for (const auto& c : cases)
    EXPECT_EQ(selfupdate::needs_privileges(c.error, c.beside), c.privileged) << c.error << " " << c.beside;

  // The paths contain a space, a quote and a command substitution, and must come out of the list
  // exactly as they went in. After "sh -c script" the next argument is the script's $0, so the
  // three paths at 5, 6 and 7 are its $1, $2 and $3.
  const auto command = selfupdate::privileged_replace_command("/opt/a b", "/opt/.new'x", "/opt/$(old)");
  ASSERT_EQ(command.size(), 8u);
  EXPECT_EQ(command[0], "pkexec");
  EXPECT_EQ(command[1], "/bin/sh");
  EXPECT_EQ(command[2], "-c");
  // The paths travel as arguments of their own, never inside the script.
  EXPECT_EQ(command[3].find("/opt"), std::string::npos);
  EXPECT_EQ(command[5], "/opt/a b");
  EXPECT_EQ(command[6], "/opt/.new'x");
  EXPECT_EQ(command[7], "/opt/$(old)");
}

// The swap through pkexec, with a stand-in pkexec first on PATH. The bundle directory (or its parent) is made
// immutable (as root) or read-only (as another user), so the kernel itself refuses to move it.
class PrivilegedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(parent);
    fs::create_directories(bin);
    fixtures::make_bundle(bundle, "1.0.1");
    // Stands in for pkexec: records its arguments, and exits with $PKEXEC_STANDIN_STATUS when that is set (as
    // when the user cancels); otherwise it does what administrator rights allow, lifting the lock the test
    // put on the bundle or its parent, and runs the command.
    fixtures::write_file(
        bin / "pkexec",
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$PKEXEC_STANDIN_RECORD\"\n"
        "[ -n \"${PKEXEC_STANDIN_STATUS:-}\" ] && exit \"$PKEXEC_STANDIN_STATUS\"\n"
        "for d in \"$5\" \"$(dirname -- \"$5\")\"; do chattr -i \"$d\" 2>/dev/null; chmod u+w \"$d\"; done\n"
        "exec \"$@\"\n");
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    // The value is copied into a string before setenv changes the variable, since the pointer from
    // getenv may not stay valid after that.
    old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    setenv("PKEXEC_STANDIN_RECORD", record.c_str(), 1);
    unsetenv("PKEXEC_STANDIN_STATUS");
    // Locking comes last, as the bundle could not be filled once it is read-only or immutable.
    locked = lock(bundle);
  }
  void TearDown() override {
    // PATH is restored before the unlocking, which runs chattr through the shell: one test sets
    // PATH to a directory that does not exist. The unlocking in turn has to happen before the
    // temporary directory is deleted, which a locked tree would prevent.
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("PKEXEC_STANDIN_RECORD");
    unsetenv("PKEXEC_STANDIN_STATUS");
    unlock(bundle);
    unlock(parent);
  }
  static bool lock(const fs::path& dir) {
    // Permission bits do not stop root, so root needs the immutable attribute, which not every
    // file system offers; false then tells the tests to skip.
    if (geteuid() == 0)
      return std::system(("chattr +i " + fixtures::quote(dir) + " 2>/dev/null").c_str()) == 0;
    // On Linux, moving a directory to another parent needs write permission on the directory
    // itself, so read and execute alone are enough to make the kernel refuse the move.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
  }
  static void unlock(const fs::path& dir) {
    if (!fs::exists(dir)) return;
    // The attribute has to go first, because the mode of an immutable directory cannot be changed.
    // The result is ignored, as the directory may not have been locked.
    if (geteuid() == 0) (void)std::system(("chattr -i " + fixtures::quote(dir) + " 2>/dev/null").c_str());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  }
  std::vector<std::string> recorded() const {
    std::vector<std::string> args;
    const std::string text = fixtures::read_file(record);
    size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\0', start);
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  void expect_command_for_bundle(const std::vector<std::string>& args) const {
    ASSERT_EQ(args.size(), 7u);  // the stand-in does not see its own name
    // The work paths end in random characters, so they are taken from the record to build the full
    // expected command, and their fixed beginnings are checked separately below.
    const auto expected = selfupdate::privileged_replace_command(bundle, args[5], args[6]);
    EXPECT_EQ(std::vector<std::string>(expected.begin() + 1, expected.end()), args);
    EXPECT_EQ(args[4], bundle.string());
    EXPECT_TRUE(args[5].starts_with((parent / ("." + bundle.filename().string() + ".update-new-")).string()));
    EXPECT_TRUE(args[6].starts_with((parent / ("." + bundle.filename().string() + ".update-old-")).string()));
  }

  testsupport::TempDir temp;
  fs::path parent = temp.path() / "apps";
  // A name no shell string could carry safely.
  fs::path bundle = parent / "Brisvane Launcher; touch PWNED '\"$(touch PWNED)\"";
  fs::path bin = temp.path() / "bin";
  fs::path record = temp.path() / "pkexec-args";
  std::string old_path;
  bool locked = false;
  std::string archive = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
  static selfupdate::Expectations expected() {
    return {*selfupdate::parse_version("2.0.0"), *selfupdate::parse_version("1.0.1"),
            std::string(fixtures::executable_name)};
  }
};

TEST_F(PrivilegedInstall, refused_move_goes_through_pkexec_with_separate_path_arguments) {
  if (!locked) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  // The kernel refuses the plain move.
  ASSERT_NE(::rename(bundle.c_str(), (temp.path() / "moved").c_str()), 0);
  ASSERT_TRUE(errno == EPERM || errno == EACCES);

  auto installed = selfupdate::install_bundle(bundle, archive, expected());
  ASSERT_TRUE(installed) << installed.error();
  expect_command_for_bundle(recorded());
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
  EXPECT_FALSE(fs::exists(bundle / "old-only.txt"));
  EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  // If any part of the bundle's name reached a shell as code, its touch command would leave this
  // file in the directory where that shell ran, hence the two places looked at.
  EXPECT_FALSE(fs::exists(parent / "PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
}

TEST_F(PrivilegedInstall, unwritable_parent_puts_the_work_dirs_in_the_temp_dir) {
  // Here the bundle itself may be moved but its parent may not be written, so no work directory
  // can be made beside the bundle. The new tree has to be unpacked elsewhere and brought in by the
  // privileged command.
  unlock(bundle);
  if (!lock(parent)) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  const fs::path temp_root = fs::temp_directory_path();
  // The temporary directory is shared with other programs and earlier runs, so the test compares
  // the matching names before and after instead of expecting none.
  const auto work_dirs = [&] {
    std::vector<std::string> names;
    for (const auto& name : fixtures::list_dir(temp_root))
      if (name.starts_with("brisvane-update-")) names.push_back(name);
    return names;
  };
  const auto before = work_dirs();

  auto installed = selfupdate::install_bundle(bundle, archive, expected());
  ASSERT_TRUE(installed) << installed.error();
  const auto args = recorded();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[4], bundle.string());
  EXPECT_TRUE(args[5].starts_with((temp_root / "brisvane-update-new-").string())) << args[5];
  // The old bundle is still set aside next to its own place; just the new tree comes from the
  // temporary directory.
  EXPECT_TRUE(args[6].starts_with((parent / ("." + bundle.filename().string() + ".update-old-")).string()));
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
  EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  EXPECT_EQ(work_dirs(), before);
}

// pkexec itself exits with 126 when the user dismisses the dialog and 127 when authorisation
// fails, which are reported as cancelled or refused. Another status comes from the command that
// was run and is passed on as a number.
TEST_F(PrivilegedInstall, cancelled_authorisation_leaves_the_old_bundle) {
  if (!locked) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  for (const char* status : {"126", "127", "1"}) {
    setenv("PKEXEC_STANDIN_STATUS", status, 1);
    auto installed = selfupdate::install_bundle(bundle, archive, expected());
    ASSERT_FALSE(installed) << status;
    EXPECT_NE(installed.error().find(std::string(status) == "1" ? "exit status 1" : "cancelled or refused"),
              std::string::npos)
        << installed.error();
    expect_command_for_bundle(recorded());
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  }
}

TEST_F(PrivilegedInstall, missing_pkexec_fails_and_leaves_the_old_bundle) {
  if (!locked) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  setenv("PATH", (temp.path() / "nothing-here").c_str(), 1);
  auto installed = selfupdate::install_bundle(bundle, archive, expected());
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("could not run pkexec"), std::string::npos) << installed.error();
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
  EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
}

}  // namespace
