// SPDX-License-Identifier: MIT
// The demo game's releases: the game shell (a Game.app bundle packed as a zip around the demo game
// executable) and its content files, written once per start into <data>/files and described by the release
// manifest.
//
// Release 1 is the first install. Release 2 changes only content (the shell version stays, one pack changes
// and the patch file is replaced by a new one), so an update from 1 downloads just those two files. Release 3
// changes the shell and keeps the content of release 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store.h"

namespace devstack {

struct CatalogSettings {
  std::filesystem::path data_dir;
  std::filesystem::path game_executable;     // the built demo game
  std::uint64_t payload_size = 16ull << 20;  // size of the largest content file; the others scale from it
};

// One downloadable file.
struct CatalogFile {
  std::string name;    // name in the manifest (content) or archive name (shell)
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
  std::string url_path;  // "/downloads/<sha256>/<file name>"
};

struct Release {
  int number = 0;
  std::string version;
  std::string shell_version;
  CatalogFile shell;
  std::vector<CatalogFile> content;
  std::string notes;
};

struct Catalog {
  std::vector<Release> releases;
  std::map<std::string, std::filesystem::path> files;  // url path -> file on disk
};

// Builds every release's files (reusing identical ones already on disk) and removes files no release uses.
[[nodiscard]] Result<Catalog> build_catalog(const CatalogSettings& settings);

// The release with this number, or null.
[[nodiscard]] const Release* find_release(const Catalog& catalog, int number);

// The manifest of a release, its URLs under `base_url`.
[[nodiscard]] Json manifest_json(const Release& release, const std::string& base_url);

// Releases are numbered 1 to release_count.
inline constexpr int release_count = 3;

// The name of the executable inside Game.app/Contents/MacOS.
inline constexpr const char* game_executable_name = "BrisvaneSimulator";

}  // namespace devstack
