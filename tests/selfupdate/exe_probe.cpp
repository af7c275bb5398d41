// SPDX-License-Identifier: MIT
// A stand-in for an installed launcher that updates itself while it runs.
//
// Without arguments it swaps its own bundle directory for a fresh copy (the old one moved aside and deleted,
// as an install does), then prints where it finds the running launcher and its bundle, one per line, or
// "error: " and the reason.
//
// With "update-and-restart ARCHIVE" it finds its installation, installs the update archive (a 2.0.0 launcher
// over its own 1.0.1) over its own bundle and restarts into it, printing "restarted" or "error: " and the
// reason.
#include <cstdio>
#include <filesystem>
#include <string>

#include "selfupdate/bundle.h"
#include "selfupdate/installation.h"
#include "selfupdate/updater.h"
#include "test_support.h"
#include "update_fixtures.h"

namespace {

namespace fs = std::filesystem;

int report_after_swap() {
  const fs::path own = fs::read_symlink("/proc/self/exe");
  const fs::path bundle = own.parent_path();
  const fs::path fresh = bundle.string() + ".new";
  const fs::path old = bundle.string() + ".old";
  fs::create_directory(fresh);
  fs::copy_file(own, fresh / own.filename());
  fs::copy_file(bundle / selfupdate::bundle_marker, fresh / selfupdate::bundle_marker);
  fs::rename(bundle, old);
  fs::rename(fresh, bundle);
  fs::remove_all(old);

  testsupport::TestApp app;
  auto executable = selfupdate::running_executable(*app.ctx);
  if (!executable) {
    std::printf("error: %s\n", executable.error().c_str());
    return 0;
  }
  auto found = selfupdate::bundle_dir_of(*executable);
  std::printf("%s\n%s\n", executable->c_str(), found ? found->c_str() : ("error: " + found.error()).c_str());
  return 0;
}

int update_and_restart(const fs::path& archive_file) {
  testsupport::TestApp app;
  auto installation = selfupdate::find_installation(*app.ctx);
  if (!installation || !*installation) {
    std::printf("error: %s\n", installation ? "not a launcher bundle" : installation.error().c_str());
    return 0;
  }
  const selfupdate::Expectations expected{*selfupdate::parse_version("2.0.0"),
                                          *selfupdate::parse_version("1.0.1"),
                                          (*installation)->executable.filename().string()};
  auto installed =
      selfupdate::install_bundle((*installation)->bundle, fixtures::read_file(archive_file), expected);
  if (!installed) {
    std::printf("error: %s\n", installed.error().c_str());
    return 0;
  }
  auto restarted = selfupdate::restart(**installation);
  std::printf("%s\n", restarted ? "restarted" : ("error: " + restarted.error()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "update-and-restart") return update_and_restart(argv[2]);
  return report_after_swap();
}
