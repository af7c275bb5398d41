// SPDX-License-Identifier: MIT
#include "selfupdate/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
  EXPECT_FALSE(selfupdate::bundle_dir_of(bundle / "brisvane-launcher"));
  EXPECT_FALSE(selfupdate::bundle_dir_of("/usr/bin/env"));
}

// Output of a shell command line.
std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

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
    fs::remove_all(temp.path() / "apps");
    fs::remove_all(links);
    fs::create_directories(bundle);
    fs::create_directories(links);
    fs::copy_file(SELFUPDATE_EXE_PROBE, bundle / "brisvane-launcher");
    fixtures::write_file(bundle / ".brisvane-launcher-bundle", "");
    fs::create_symlink(bundle / "brisvane-launcher", links / "brisvane-launcher");

    const fs::path real_bundle = fs::canonical(bundle);
    EXPECT_EQ(output_of(c.command),
              (real_bundle / "brisvane-launcher").string() + "\n" + real_bundle.string() + "\n")
        << c.name;
  }
}

TEST(Unpack, entries_lose_their_first_component_and_unsafe_ones_are_refused) {
  const struct Case {
    const char* name;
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
      {"special file", {fifo("Top/fifo")}, "not a file, directory or link", {}},
      {"special file after files",
       {file("Top/a.txt", "A"), file("Top/sub/b.txt", "B"), fifo("Top/sub/fifo")},
       "not a file, directory or link",
       {}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir temp;
    const fs::path target = temp.path() / "target";
    fs::create_directories(temp.path() / "outside");
    fs::create_directory(target);
    auto unpacked = selfupdate::unpack_archive(fixtures::make_tar_gz(c.entries), target);
    if (c.error == nullptr) {
      ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error();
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
    EXPECT_TRUE(fs::is_empty(temp.path() / "outside")) << c.name;
    EXPECT_FALSE(fs::exists("/escape.txt"));
  }
}

TEST(Unpack, modes_are_kept_without_set_id_bits) {
  testsupport::TempDir temp;
  auto unpacked = selfupdate::unpack_archive(
      fixtures::make_tar_gz({file("Top/tool", "#!/bin/sh\n", 06755), file("Top/data", "d", 0640)}),
      temp.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(fs::status(temp.path() / "tool").permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(fs::status(temp.path() / "data").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(Unpack, broken_archives_fail) {
  const std::string good = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
  for (const std::string& bytes :
       {good.substr(0, good.size() / 2), std::string("not an archive at all"), std::string()}) {
    testsupport::TempDir temp;
    EXPECT_FALSE(selfupdate::unpack_archive(bytes, temp.path()));
  }
}

// A bundle installed in a temp dir and a signed-off update archive for it.
class Install : public ::testing::Test {
 protected:
  void SetUp() override { fixtures::make_bundle(bundle, "1.0.1"); }

  void expect_old_bundle() const {
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
    EXPECT_TRUE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  }
  void expect_new_bundle() const {
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
    EXPECT_EQ(fixtures::read_file(bundle / "share" / "page.txt"), "page of 2.0.0\n");
    EXPECT_FALSE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(access((bundle / "brisvane-launcher").c_str(), X_OK), 0);
    // No work directory or backup is left behind.
    EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  }

  testsupport::TempDir temp;
  fs::path parent = temp.path() / "apps";
  fs::path bundle = parent / "Brisvane Launcher";
  std::string archive = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
};

TEST_F(Install, new_bundle_replaces_the_old_one) {
  fs::permissions(bundle, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto installed = selfupdate::install_bundle(bundle, archive);
  ASSERT_TRUE(installed) << installed.error();
  expect_new_bundle();
  // The bundle keeps the old one's access rather than the work directory's private mode.
  EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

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
    auto installed = selfupdate::install_bundle(bundle, c.archive);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    expect_old_bundle();
  }
  auto missing = selfupdate::install_bundle(parent / "absent", archive);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("is not a directory"), std::string::npos);
}

TEST_F(Install, old_bundle_is_put_back_when_the_new_one_cannot_take_its_place) {
  int calls = 0;
  selfupdate::InstallOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    ++calls;
    // The second move (the new tree into place) fails; every other move is real.
    if (calls == 2) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto installed = selfupdate::install_bundle(bundle, archive, options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(calls, 3);
  EXPECT_NE(installed.error().find("could not move the new launcher into place"), std::string::npos)
      << installed.error();
  expect_old_bundle();
}

TEST_F(Install, old_bundle_is_kept_in_its_backup_when_it_cannot_be_put_back) {
  int calls = 0;
  selfupdate::InstallOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    ++calls;
    if (calls >= 2) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto installed = selfupdate::install_bundle(bundle, archive, options);
  ASSERT_FALSE(installed);
  const std::string marker = "it is kept at \"";
  const auto at = installed.error().find(marker);
  ASSERT_NE(at, std::string::npos) << installed.error();
  const std::string kept =
      installed.error().substr(at + marker.size(), installed.error().size() - at - marker.size() - 1);
  EXPECT_EQ(fixtures::read_file(fs::path(kept) / "VERSION"), "1.0.1\n");
  EXPECT_TRUE(fs::path(kept).parent_path().parent_path() == parent);
}

TEST_F(Install, other_move_failures_leave_the_old_bundle) {
  selfupdate::InstallOptions options;
  options.rename = [](const fs::path&, const fs::path&) { return EBUSY; };
  auto installed = selfupdate::install_bundle(bundle, archive, options);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("could not move the old launcher aside"), std::string::npos);
  expect_old_bundle();
}

TEST(InstallDecision, permission_errors_and_foreign_file_systems_ask_for_privileges) {
  const struct {
    int error;
    bool beside;
    bool privileged;
  } cases[] = {{EACCES, true, true}, {EPERM, true, true},  {EACCES, false, true}, {EXDEV, false, true},
               {EXDEV, true, false}, {EBUSY, true, false}, {EIO, false, false},   {ENOENT, true, false}};
  for (const auto& c : cases)
    EXPECT_EQ(selfupdate::needs_privileges(c.error, c.beside), c.privileged) << c.error << " " << c.beside;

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
    old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    setenv("PKEXEC_STANDIN_RECORD", record.c_str(), 1);
    unsetenv("PKEXEC_STANDIN_STATUS");
    locked = lock(bundle);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("PKEXEC_STANDIN_RECORD");
    unsetenv("PKEXEC_STANDIN_STATUS");
    unlock(bundle);
    unlock(parent);
  }
  static bool lock(const fs::path& dir) {
    if (geteuid() == 0)
      return std::system(("chattr +i " + fixtures::quote(dir) + " 2>/dev/null").c_str()) == 0;
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
  }
  static void unlock(const fs::path& dir) {
    if (!fs::exists(dir)) return;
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
};

TEST_F(PrivilegedInstall, refused_move_goes_through_pkexec_with_separate_path_arguments) {
  if (!locked) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  // The kernel refuses the plain move.
  ASSERT_NE(::rename(bundle.c_str(), (temp.path() / "moved").c_str()), 0);
  ASSERT_TRUE(errno == EPERM || errno == EACCES);

  auto installed = selfupdate::install_bundle(bundle, archive);
  ASSERT_TRUE(installed) << installed.error();
  expect_command_for_bundle(recorded());
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
  EXPECT_FALSE(fs::exists(bundle / "old-only.txt"));
  EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  EXPECT_FALSE(fs::exists(parent / "PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
}

TEST_F(PrivilegedInstall, unwritable_parent_puts_the_work_dirs_in_the_temp_dir) {
  unlock(bundle);
  if (!lock(parent)) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  const fs::path temp_root = fs::temp_directory_path();
  const auto work_dirs = [&] {
    std::vector<std::string> names;
    for (const auto& name : fixtures::list_dir(temp_root))
      if (name.starts_with("brisvane-update-")) names.push_back(name);
    return names;
  };
  const auto before = work_dirs();

  auto installed = selfupdate::install_bundle(bundle, archive);
  ASSERT_TRUE(installed) << installed.error();
  const auto args = recorded();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[4], bundle.string());
  EXPECT_TRUE(args[5].starts_with((temp_root / "brisvane-update-new-").string())) << args[5];
  EXPECT_TRUE(args[6].starts_with((parent / ("." + bundle.filename().string() + ".update-old-")).string()));
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
  EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
  EXPECT_EQ(work_dirs(), before);
}

TEST_F(PrivilegedInstall, cancelled_authorisation_leaves_the_old_bundle) {
  if (!locked) GTEST_SKIP() << "this file system cannot make the bundle immutable for root";
  for (const char* status : {"126", "127", "1"}) {
    setenv("PKEXEC_STANDIN_STATUS", status, 1);
    auto installed = selfupdate::install_bundle(bundle, archive);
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
  auto installed = selfupdate::install_bundle(bundle, archive);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("could not run pkexec"), std::string::npos) << installed.error();
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
  EXPECT_EQ(fixtures::list_dir(parent), std::vector<std::string>{bundle.filename().string()});
}

}  // namespace
