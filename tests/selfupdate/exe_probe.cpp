// SPDX-License-Identifier: MIT
// A stand-in for an installed launcher that updates itself while it runs: it swaps its own bundle directory
// for a fresh copy (the old one moved aside and deleted, as an install does), then prints where it finds the
// running launcher and its bundle, one per line, or "error: " and the reason.
#include <cstdio>
#include <filesystem>

#include "selfupdate/bundle.h"
#include "test_support.h"

int main() {
  namespace fs = std::filesystem;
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
