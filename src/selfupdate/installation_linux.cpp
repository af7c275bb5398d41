// SPDX-License-Identifier: MIT
#include <sys/auxv.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "selfupdate/installation.h"

namespace selfupdate {

namespace fs = std::filesystem;

// Locates the running launcher on Linux and reads the version that a bundle's marker file names.
// find_installation chains the lookups: the executable's path comes first, then its parent
// directory is accepted as the bundle if it holds the marker, and the working directory is
// recorded beside it. A failure to find the executable is passed on as an error, while a failure
// in the later steps becomes an empty optional. read_marker_version stands apart and takes the
// marker's path from its caller.
core::Result<fs::path> running_executable(const core::Context& ctx) {
  if (!ctx.self_path.empty()) return ctx.self_path;
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return core::fail("could not find the running launcher: " + core::system_error_text(error.value()));
  // Once the bundle has been swapped the link names the removed old file; the name the program was started
  // under still leads to the bundle.
  constexpr std::string_view deleted = " (deleted)";
  if (path.string().ends_with(deleted)) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): getauxval hands this pointer back as an integer.
    const auto* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    // getauxval returns 0 when the entry is absent, which arrives here as a null pointer.
    if (started_as == nullptr || started_as[0] == '\0')
      return core::fail("could not find the running launcher: its file was replaced");
    // That name may be a symbolic link outside the bundle (say ~/bin/brisvane-launcher) or relative to the
    // working directory; the bundle is where it leads now.
    fs::path resolved = fs::canonical(started_as, error);
    if (error) return core::fail("could not find the running launcher: its file was replaced");
    return resolved;
  }
  return path;
}

core::Result<fs::path> bundle_dir_of(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  // A bare file name has an empty parent path, and the marker would then be looked up in the
  // working directory.
  if (dir.empty())
    return core::fail("the launcher at \"" + executable.string() + "\" is not inside a directory");
  struct stat marker {};
  // stat follows symbolic links, so a link to a regular file counts as the marker, while a
  // directory of that name does not.
  if (stat((dir / bundle_marker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
    return core::fail("the launcher at \"" + executable.string() +
                      "\" is not installed as a launcher bundle");
  return dir;
}

core::Result<Installation> installation_of(const fs::path& executable) {
  auto bundle = bundle_dir_of(executable);
  if (!bundle) return core::fail(bundle.error());
  std::error_code error;
  fs::path working_dir = fs::current_path(error);
  // current_path fails when, for example, the working directory has been deleted; that must not
  // fail the lookup.
  if (error) working_dir.clear();
  return Installation{*bundle, *bundle / executable.filename(), std::move(working_dir)};
}

core::Result<std::optional<Installation>> find_installation(const core::Context& ctx) {
  auto executable = running_executable(ctx);
  if (!executable) return core::fail(executable.error());
  auto installation = installation_of(*executable);
  if (!installation) return std::optional<Installation>{};
  return std::optional<Installation>{std::move(*installation)};
}

core::Result<Version> read_marker_version(const fs::path& marker) {
  constexpr std::size_t longest = std::size_t{64} << 10;
  std::ifstream file(marker, std::ios::binary);
  if (!file) return core::fail("the bundle marker cannot be read");
  // Asking for one byte beyond the limit tells the cases apart: 65536 bytes pass, and a longer
  // file shows up as 65537 without being read whole.
  std::string text(longest + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets failbit and eofbit, which is the normal case, so only
  // badbit counts as a read error.
  if (file.bad()) return core::fail("the bundle marker cannot be read");
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > longest) return core::fail("the bundle marker is too long");

  std::optional<Version> version;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a line feed, end is npos and end + 1 would wrap to 0, leaving rest unchanged and the
    // loop endless.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      return core::fail("the bundle marker has a line that is not key=value");
    // Keys are compared exactly, and lines with other keys are skipped.
    if (line.substr(0, equals) != "version") continue;
    if (version) return core::fail("the bundle marker names more than one version");
    auto parsed = parse_version(line.substr(equals + 1));
    if (!parsed) return core::fail("the bundle marker's version is not valid: " + parsed.error());
    version = std::move(*parsed);
  }
  if (!version) return core::fail("the bundle marker names no version");
  return std::move(*version);
}

}  // namespace selfupdate
