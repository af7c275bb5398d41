// SPDX-License-Identifier: MIT
#include "catalog.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <set>

namespace devstack {

namespace fs = std::filesystem;

namespace {

// Incompressible but reproducible bytes: SHA-256 in counter mode over a seed, so the same release always has
// the same digests and restarts reuse the files already on disk.
std::string generated_bytes(const std::string& seed, std::uint64_t size) {
  // Each round hashes the seed, a slash and the counter ("base-1/0", "base-1/1", ...) and appends
  // the 32-byte digest. The last block is cut to fit: a size of 70 takes 32, 32 and then 6 bytes.
  // A size of 0 gives an empty string.
  std::string out;
  out.reserve(size);
  std::array<unsigned char, 32> block{};
  unsigned int length = 0;
  for (std::uint64_t counter = 0; out.size() < size; ++counter) {
    const std::string input = seed + "/" + std::to_string(counter);
    EVP_Digest(input.data(), input.size(), block.data(), &length, EVP_sha256(), nullptr);
    out.append(reinterpret_cast<const char*>(block.data()),
               static_cast<std::size_t>(std::min<std::uint64_t>(32, size - out.size())));
  }
  return out;
}

// Lets unique_ptr release the libarchive writer on every return path of make_zip, the early error
// returns included.
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct ZipMember {
  // Directories are listed before the files inside them.
  std::string path;  // inside the zip; a trailing "/" makes a directory
  std::string bytes;
  int mode = 0644;
};

// A zip archive of `members` with fixed times, so the same inputs give the same bytes.
Result<std::string> make_zip(const std::vector<ZipMember>& members) {
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  std::string out;
  out.reserve(1 << 20);
  // The members are random-looking data or tiny text, so storing is as good as deflating and much quicker.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=store") != ARCHIVE_OK ||
      archive_write_open(
          a.get(), &out, nullptr,
          [](archive*, void* client, const void* buffer, size_t size) -> la_ssize_t {
            // The client pointer is the string passed to archive_write_open, so the archive grows
            // in memory. Returning the full size tells libarchive that the whole block was taken.
            static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), size);
            return static_cast<la_ssize_t>(size);
          },
          nullptr) != ARCHIVE_OK)
    return std::unexpected(std::string("could not start the game archive: ") + archive_error_string(a.get()));
  // The zip stores a time for each member. With the current time here the digest of the shell, and
  // with it its URL and directory, would change at every start.
  constexpr time_t fixed_time = 1767225600;  // 2026-01-01
  for (const ZipMember& m : members) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    // The trailing slash alone decides the type. A directory gets mode 0755 and size 0 whatever
    // its `mode` and `bytes` say.
    const bool dir = m.path.ends_with("/");
    archive_entry_set_pathname(entry.get(), m.path.c_str());
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), dir ? 0755 : static_cast<mode_t>(m.mode));
    // The size has to be set before the header is written, because the header goes out ahead of
    // the data.
    archive_entry_set_size(entry.get(), dir ? 0 : static_cast<la_int64_t>(m.bytes.size()));
    archive_entry_set_mtime(entry.get(), fixed_time, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      return std::unexpected("could not add " + m.path +
                             " to the game archive: " + archive_error_string(a.get()));
    // Directories and empty files consist of a header only. For the rest, a short count is treated
    // as a failure just like a negative result.
    if (!dir && !m.bytes.empty() &&
        archive_write_data(a.get(), m.bytes.data(), m.bytes.size()) !=
            static_cast<la_ssize_t>(m.bytes.size()))
      return std::unexpected("could not add " + m.path +
                             " to the game archive: " + archive_error_string(a.get()));
  }
  // Closing writes the zip's central directory, so `out` is a complete archive only after this
  // call has succeeded.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return std::unexpected(std::string("could not finish the game archive: ") +
                           archive_error_string(a.get()));
  return out;
}

// Both values go into the XML without escaping, so they must not contain "&" or "<". The
// executable name has to equal the file name under Contents/MacOS; build_catalog takes both from
// game_executable_name.
std::string info_plist(const std::string& shell_version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key>
  <string>Brisvane Simulator</string>
  <key>CFBundleIdentifier</key>
  <string>com.brisvane.simulator.demo</string>
  <key>CFBundleExecutable</key>
  <string>)" +
         std::string(game_executable_name) +
         R"(</string>
  <key>CFBundlePackageType</key>
  <string>APPL</string>
  <key>CFBundleShortVersionString</key>
  <string>)" +
         shell_version +
         R"(</string>
</dict>
</plist>
)";
}

// Stores `bytes` as <data>/files/<sha256>/<file_name> unless an identical file is there, and records it.
Result<CatalogFile> store_file(Catalog& catalog, const fs::path& data_dir, const std::string& name,
                               const std::string& bytes) {
  CatalogFile file;
  file.name = name;
  file.sha256 = sha256_hex(bytes);
  file.size = bytes.size();
  // Only the last path component is used on disk and in the URL: "Docs/Readme.txt" is stored as
  // "Readme.txt", while `file.name` keeps the full path for the manifest.
  const std::string file_name = fs::path(name).filename().string();
  file.url_path = "/downloads/" + file.sha256 + "/" + file_name;
  const fs::path dir = data_dir / "files" / file.sha256;
  const fs::path path = dir / file_name;
  std::error_code ec;
  // The directory is named after the digest, so a file of the right size in it is taken as this
  // content without being read again.
  if (!(fs::is_regular_file(path, ec) && fs::file_size(path, ec) == bytes.size())) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("could not create \"" + dir.string() + "\": " + ec.message());
    if (auto ok = write_file_atomic(path, bytes); !ok) return std::unexpected(ok.error());
  }
  // Reused files are recorded too. The clean-up at the end of build_catalog keeps just the
  // directories that appear in this map.
  catalog.files[file.url_path] = path;
  return file;
}

// What one content file is made from. Changing the seed under the same name gives a new version of
// that file, as with the two Aircraft.pak plans.
struct ContentPlan {
  std::string name;
  std::string seed;  // same seed = same bytes
  std::uint64_t size;
};

}  // namespace

Result<Catalog> build_catalog(const CatalogSettings& settings) {
  // Read once and packed into each shell zip, so a rebuilt demo game changes the shell digests but
  // leaves the content files as they are.
  auto executable = read_text_file(settings.game_executable);
  if (!executable)
    return std::unexpected(
        "could not read the demo game \"" + settings.game_executable.string() +
        "\" (build the target brisvane-demo-game, or pass --game-exe): " + executable.error());
  // The floor of 64 keeps the smallest share, p / 16, at 4 bytes or more. With the default of 16
  // MiB, Base.pak has 16 MiB, the aircraft pack 4 MiB, a patch 1 MiB and the shell's Assets.bin 8
  // MiB.
  const std::uint64_t p = std::max<std::uint64_t>(settings.payload_size, 64);
  const std::string readme =
      "Brisvane Simulator demo content.\nThese packs are generated by the dev stack.\n";

  const ContentPlan base{"Base.pak", "base-1", p};
  const ContentPlan aircraft_1{"Aircraft.pak", "aircraft-1", p / 4};
  const ContentPlan aircraft_2{"Aircraft.pak", "aircraft-2", p / 4};
  const ContentPlan patch_1{"Update_1_P.pak", "patch-1", p / 16};
  const ContentPlan patch_2{"Update_2_P.pak", "patch-2", p / 16};
  // The size is not used here: content_file recognises the seed "readme" and stores the fixed text
  // instead of generated bytes.
  const ContentPlan docs{"Docs/Readme.txt", "readme", 0};

  struct ReleasePlan {
    int number;
    std::string version;
    std::string shell_version;
    std::vector<ContentPlan> content;
    std::string notes;
  };
  const std::vector<ReleasePlan> plans = {
      {1,
       "1.0.0",
       "1.0.0",
       {base, aircraft_1, patch_1, docs},
       "First release of the demo: the base scenery and one aircraft."},
      {2,
       "1.0.1",
       "1.0.0",
       {base, aircraft_2, patch_2, docs},
       "Content update: a reworked aircraft pack and a new patch."},
      {3, "1.1.0", "1.1.0", {base, aircraft_2, patch_2, docs}, "New game shell 1.1.0; content unchanged."},
  };

  Catalog catalog;
  // Releases share files; each distinct file is generated once.
  std::map<std::string, CatalogFile> made;
  // Name and seed together identify a file, so both Aircraft.pak versions get their own entry. The
  // three releases list twelve content files but only six distinct ones are made. A failure is not
  // remembered; it ends the build.
  const auto content_file = [&](const ContentPlan& c) -> Result<CatalogFile> {
    const std::string key = c.name + "\n" + c.seed;
    if (auto it = made.find(key); it != made.end()) return it->second;
    auto file = store_file(catalog, settings.data_dir, c.name,
                           c.seed == "readme" ? readme : generated_bytes(c.seed, c.size));
    if (file) made[key] = *file;
    return file;
  };
  // Keyed by shell version, so releases 1 and 2 share one zip and carry the same digest. That
  // equality is what leaves the shell unchanged in an update from 1 to 2.
  const auto shell_file = [&](const std::string& shell_version) -> Result<CatalogFile> {
    const std::string key = "shell\n" + shell_version;
    if (auto it = made.find(key); it != made.end()) return it->second;
    auto zip = make_zip({
        {"Game.app/", "", 0755},
        {"Game.app/Contents/", "", 0755},
        {"Game.app/Contents/Info.plist", info_plist(shell_version), 0644},
        {"Game.app/Contents/MacOS/", "", 0755},
        {std::string("Game.app/Contents/MacOS/") + game_executable_name, *executable, 0755},
        {"Game.app/Contents/Resources/", "", 0755},
        {"Game.app/Contents/Resources/shell-version.txt", shell_version + "\n", 0644},
        {"Game.app/Contents/Resources/Assets.bin", generated_bytes("shell-" + shell_version, p / 2), 0644},
    });
    if (!zip) return std::unexpected(zip.error());
    auto file = store_file(catalog, settings.data_dir, "Game-" + shell_version + ".zip", *zip);
    if (file) made[key] = *file;
    return file;
  };

  for (const ReleasePlan& plan : plans) {
    Release release;
    release.number = plan.number;
    release.version = plan.version;
    release.shell_version = plan.shell_version;
    release.notes = plan.notes;
    auto shell = shell_file(plan.shell_version);
    if (!shell) return std::unexpected(shell.error());
    release.shell = *shell;
    for (const ContentPlan& c : plan.content) {
      auto file = content_file(c);
      if (!file) return std::unexpected(file.error());
      // The order of the plan becomes the order of "content" in the manifest.
      release.content.push_back(*file);
    }
    catalog.releases.push_back(std::move(release));
  }

  // Files of earlier builds of the demo game or other payload sizes are no longer served.
  std::set<fs::path> used;
  // This runs after all releases are built, so a build that failed earlier has removed nothing.
  // The parent of each file is its digest directory, which is the level the loop below lists.
  for (const auto& [url, path] : catalog.files) used.insert(path.parent_path());
  std::error_code ec;
  // Both sides are built from data_dir / "files", so the paths compare equal for directories in
  // use. A failed removal lands in `ec` and does not fail the build.
  for (const auto& entry : fs::directory_iterator(settings.data_dir / "files", ec))
    if (!used.contains(entry.path())) fs::remove_all(entry.path(), ec);
  return catalog;
}

// The pointer refers into `catalog`, so it is valid only as long as that catalog lives and its
// release list is not changed.
const Release* find_release(const Catalog& catalog, int number) {
  for (const Release& r : catalog.releases)
    if (r.number == number) return &r;
  return nullptr;
}

// The URL paths start with "/", so `base_url` must come without a trailing slash.
Json manifest_json(const Release& release, const std::string& base_url) {
  Json content = Json::array();
  for (const CatalogFile& f : release.content)
    content.push_back(
        {{"name", f.name}, {"url", base_url + f.url_path}, {"sha256", f.sha256}, {"sizeBytes", f.size}});
  return Json{{"version", release.version},
              {"downloadUrl", base_url + release.shell.url_path},
              {"sizeBytes", release.shell.size},
              {"sha256", release.shell.sha256},
              {"shellVersion", release.shell_version},
              {"content", content},
              {"patchNotes", release.notes}};
}

}  // namespace devstack
