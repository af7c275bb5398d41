// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"
#include "install/download.h"
#include "install/manifest.h"
#include "install/receipt.h"

namespace install {

inline constexpr std::string_view sign_in_first = "Sign in first.";
inline constexpr std::string_view already_running = "An install is already running.";
// What a move or an uninstall answers while the game the launcher started runs: the game may be writing into
// its folders, and what it writes after a file was copied would be lost.
inline constexpr std::string_view game_in_use = "The game is running. Quit it first, then try again.";

// Holds the process-wide "install running" flag for the length of one run that changes the installed game
// (an install or an uninstall), so that no two such runs overlap.
class RunGuard {
 public:
  explicit RunGuard(std::atomic<bool>& flag) : m_flag(flag), m_owned(!flag.exchange(true)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (m_owned) m_flag.store(false);
  }
  [[nodiscard]] bool owned() const { return m_owned; }

 private:
  std::atomic<bool>& m_flag;
  bool m_owned;
};

// The error text of a repair whose download unpacks to another shell than the installed one.
inline constexpr std::string_view shell_changed_error =
    "The publisher's download no longer matches the installed game, so it cannot be repaired. "
    "Update the game instead.";

// Clears what a run cut short left in the game folder: a shell replacement's places beside the game directory
// (a previous shell goes back where none is) and a receipt's temporary file. Best effort.
void tidy_game_folder(core::Context& ctx);

// The HTTP client one run uses for all its downloads.
[[nodiscard]] core::Result<core::http::Client> download_client(const core::Context& ctx);

// Fails when the release lists one content name twice for two different files: no run could ever settle
// which of them belongs there. The same file listed twice is fine.
[[nodiscard]] core::Result<void> check_content_names(const std::vector<ContentFile>& files);

// The paths a release's content files take, and every directory on the way to them.
[[nodiscard]] std::set<std::filesystem::path> release_paths(const std::filesystem::path& content,
                                                            const std::vector<ContentFile>& files);

// Where each content file of a release is written before it is verified, in release order: its usual part
// path, unless one of its part files (the part file, its record or the record's temporary file) would stand
// on a path of the release or on an earlier file's part files; then the file's name with ".part" added, as
// often as it takes. A name listed twice shares its part path; a name the launcher refuses has none. The one
// naming rule of content part files: downloads, repairs, uninstall and the disk-use figure all follow it.
[[nodiscard]] std::vector<std::optional<std::filesystem::path>> content_part_paths(
    const std::filesystem::path& content, const std::vector<ContentFile>& files);

// The shell's archives in the cache directory, each with its part file while it downloads: an update's, and
// the installed shell's (fetched to make its receipt or to repair it). Apart, so that one of them paused
// never makes the other start from zero.
inline constexpr std::string_view update_archive_name = "download.zip";
inline constexpr std::string_view installed_archive_name = "installed-shell.zip";

// Downloads the shell's archive from `source`, unpacks it beside the game directory and swaps it in whole,
// writes the receipt of the new shell and records `shell_version`. With `expected`, the installed shell is
// fetched again for a repair: an archive that unpacks to another shell is refused (shell_changed_error) and
// the installed one stays. When the archive's download fails, `download_failure` (when given) is told why.
[[nodiscard]] core::Result<void> fetch_and_place_shell(core::Context& ctx, core::http::Client& client,
                                                       const ShellSource& source,
                                                       const std::string& shell_version,
                                                       const std::vector<ShellEntry>* expected,
                                                       DownloadError::Kind* download_failure = nullptr);

// Brings the installed game up to the publisher's current release: fetches the manifest, replaces the game
// shell when its version changed or no bundle is installed, downloads the content files that are missing or
// stale, removes stale patch files and records the installed versions, reporting "install-progress" events on
// the way. Yields the version now installed. Refuses to start while another run is under way.
[[nodiscard]] core::Result<std::string> install_update(core::Context& ctx);

// What pause_install answers while the run cannot stop yet: the old shell was cleared to make room for the
// new one, and the game would be gone until it is in place.
inline constexpr std::string_view pause_waits_text =
    "The old version was removed to make room, so the new one is put in place first. The install pauses "
    "right after.";

// Asks the running install to stop: it ends within a second with "Install paused.", keeping its part files
// for the next run, unless it is putting a new shell in place of one it had to clear first: it then pauses
// once the new shell is in place, and this answers what it waits for. Does nothing when no install runs.
std::optional<std::string> pause_install(core::Context& ctx);

}  // namespace install
