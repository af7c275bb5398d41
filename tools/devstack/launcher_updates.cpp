// SPDX-License-Identifier: MIT
#include "launcher_updates.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

// Packs a launcher bundle into a tar.gz, signs it with the minisign tool, records it in the
// stack's state and answers update requests from that record. publish_update drives the chain:
// check the version against the bundle's marker, get the key, pack and sign a temporary file,
// rename it, and only then write the state. update_check reads the same state on each request, so
// a publish or withdrawal shows at the next one. Version parsing and comparison serve both the
// publishing checks and the decision whether to offer an update.
extern char** environ;

namespace devstack {

namespace fs = std::filesystem;

namespace {

// Runs a program (searched on PATH) with its standard input from /dev/null and its output discarded; yields
// its exit status.
Result<int> run_program(const std::vector<std::string>& args) {
  // The pointers borrow from args, which outlives the call. The list must end in a null pointer,
  // and args needs at least the program name.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) return std::unexpected("could not start " + args[0] + ": " + std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait; retrying on EINTR makes sure the child's status is still
  // collected.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("could not wait for " + args[0] + ": " + std::strerror(errno));
  }
  // A child killed by a signal is reported the way shells do, as 128 plus the signal number:
  // SIGKILL (9) gives 137. Callers can therefore treat any nonzero value as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Writes `bundle_dir` as a gzip-compressed tar archive whose entries all lie under `top`.
Result<void> pack_bundle(const fs::path& bundle_dir, const std::string& top, const fs::path& out) {
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
    return std::unexpected("could not create \"" + out.string() + "\": " + archive_error_string(a.get()));

  // The bundle folder itself goes first, so the archive opens with its top-level directory entry.
  std::vector<fs::path> paths{bundle_dir};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(bundle_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    paths.push_back(it->path());
  if (ec) return std::unexpected("could not list \"" + bundle_dir.string() + "\": " + ec.message());
  // Sorting makes the entry order independent of the order the file system lists them in, and puts
  // each directory before its contents. The first element stays out of the sort to remain in
  // front.
  std::sort(paths.begin() + 1, paths.end());

  for (const fs::path& path : paths) {
    struct stat st {};
    // lstat describes a symbolic link itself, so links are stored as links and not as copies of
    // their targets.
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected("could not read \"" + path.string() + "\": " + std::strerror(errno));
    const fs::path rel = path.lexically_relative(bundle_dir);
    // The bundle folder relative to itself is ".", which becomes "brisvane-launcher/" when top is
    // "brisvane-launcher"; its file bin/x becomes "brisvane-launcher/bin/x".
    const std::string name = rel == "." ? top + "/" : top + "/" + rel.generic_string();
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    std::string bytes;
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (S_ISLNK(st.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), fs::read_symlink(path, ec).c_str());
    } else if (S_ISREG(st.st_mode)) {
      auto content = read_text_file(path);
      if (!content) return std::unexpected(content.error());
      bytes = std::move(*content);
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      // A tar header carries the size ahead of the data, so the file is read whole before the
      // header is written.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    } else {
      continue;  // sockets and the like have no place in a bundle
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        (!bytes.empty() &&
         archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())))
      return std::unexpected("could not add \"" + path.string() +
                             "\" to the update archive: " + archive_error_string(a.get()));
  }
  // Closing writes the end of the archive and the last compressed data. It is done explicitly
  // because the deleter has no way to report an error.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return std::unexpected("could not finish \"" + out.string() + "\": " + archive_error_string(a.get()));
  return {};
}

// The version becomes part of a file name and a URL, so slashes, spaces and control characters are
// refused here. Whether the text is a semantic version is left to compare_versions.
bool valid_version_text(const std::string& v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
  });
}

// An empty pre means a release. Build metadata after "+" has no field, since it plays no part in
// precedence.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Semantic versions forbid leading zeros, so "0" and "10" pass while "01" does not. A value too
// large for 64 bits also gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// Yields one piece more than there are separators, keeping empty ones: "1..2" gives "1", "" and
// "2". Callers rely on that to reject empty parts. The views point into s, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

// Turns "v1.4.0-beta.2+7" into 1, 4, 0 and the identifiers "beta" and "2". Exactly three core
// numbers are required, so "1.4" is refused.
std::optional<SemVer> parse_semver(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata is cut before the search for "-", because it may contain hyphens itself:
  // "1.0.0+a-b" has no pre-release part.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  SemVer v{*ma, *mi, *pa, {}};
  if (!pre.empty())
    for (auto id : split(pre, '.')) {
      // Catches "1.0.0-a..b" and a trailing dot, both of which leave an empty identifier.
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  return v;
}

// The version a bundle marker's "version=" line names; nullopt when it names none.
std::optional<std::string> marker_version(std::string_view marker) {
  std::optional<std::string> version;
  // If several lines name a version, the last one wins. A bare "version=" yields an empty string,
  // not nullopt, and then fails publish_update's comparison.
  for (auto line : split(marker, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("version=")) version = std::string(line.substr(8));
  }
  return version;
}

}  // namespace

// Compares the three core numbers first and looks at the pre-release part only when they are
// equal. Versions that differ just in build metadata compare as 0.
std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = parse_semver(a_text);
  const auto b = parse_semver(b_text);
  if (!a || !b) return std::nullopt;
  const auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a->major, b->major)) return c;
  if (int c = cmp(a->minor, b->minor)) return c;
  if (int c = cmp(a->patch, b->patch)) return c;
  // A release without a pre-release part ranks above one with it.
  if (a->pre.empty() || b->pre.empty()) return cmp(b->pre.size(), a->pre.size());
  // Identifiers are compared pairwise until one differs. Two numeric ones compare by value, so
  // rc.2 is below rc.10; a numeric one ranks below a textual one; two textual ones compare by
  // character.
  for (std::size_t i = 0; i < std::min(a->pre.size(), b->pre.size()); ++i) {
    const bool an = numeric(a->pre[i]), bn = numeric(b->pre[i]);
    int c = 0;
    if (an && bn)
      c = cmp(std::stoull(a->pre[i]), std::stoull(b->pre[i]));
    else if (an != bn)
      c = an ? -1 : 1;
    else
      c = cmp(a->pre[i], b->pre[i]);
    if (c) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return cmp(a->pre.size(), b->pre.size());
}

Result<SigningKey> ensure_signing_key(const fs::path& data_dir) {
  const fs::path dir = data_dir / "minisign";
  SigningKey key{dir / "launcher-update.pub", dir / "launcher-update.key", {}};
  std::error_code ec;
  // The two files are only useful as a pair, so a missing half causes both to be made anew.
  // Signatures made with the earlier key do not verify against the new public key.
  if (!fs::exists(key.public_key, ec) || !fs::exists(key.secret_key, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("could not create \"" + dir.string() + "\": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // minisign does not overwrite an existing key file unless forced, so a leftover half is
    // removed first.
    fs::remove(key.public_key, ec);
    fs::remove(key.secret_key, ec);
    auto rc =
        run_program({"minisign", "-G", "-W", "-p", key.public_key.string(), "-s", key.secret_key.string()});
    if (!rc) return std::unexpected(rc.error() + " (install the minisign package)");
    if (*rc != 0)
      return std::unexpected("minisign could not make the update signing key (exit status " +
                             std::to_string(*rc) + ")");
  }
  auto text = read_text_file(key.public_key);
  if (!text) return std::unexpected(text.error());
  // Encodes the whole text of the public-key file, comment line included, not just the key line.
  key.public_key_base64 = base64_encode(*text);
  return key;
}

// All checks on the version and the bundle run before the key is made or anything is written under
// the updates folder.
Result<PublishedUpdate> publish_update(const fs::path& data_dir, const PublishOptions& options) {
  // Comparing with "0.0.0" only tests whether the version parses; the order is ignored. "1.0"
  // passes the character check and fails here.
  if (!valid_version_text(options.version) || !compare_versions(options.version, "0.0.0"))
    return std::unexpected("\"" + options.version + "\" is not a semantic version");
  std::error_code ec;
  if (!fs::is_directory(options.bundle_dir, ec))
    return std::unexpected("\"" + options.bundle_dir.string() + "\" is not a folder");
  if (!fs::exists(options.bundle_dir / bundle_marker, ec))
    return std::unexpected("\"" + options.bundle_dir.string() + "\" is not a launcher bundle: it has no " +
                           bundle_marker);
  // The launcher installs an update only when its bundle names the release's version: publishing any other
  // would have every launcher download it and then refuse it.
  auto marker = read_text_file(options.bundle_dir / bundle_marker);
  if (!marker) return std::unexpected(marker.error());
  const auto named = marker_version(*marker);
  if (!named)
    return std::unexpected("\"" + options.bundle_dir.string() + "\" cannot be published: its " +
                           bundle_marker +
                           " names no version (a version=X.Y.Z line, written by the launcher's build)");
  // The marker is compared as text with any leading "v" dropped from the requested version, so
  // "v1.4.0" matches a marker naming "1.4.0". Build metadata counts here: "1.4.0+1" does not match
  // "1.4.0".
  std::string_view version = options.version;
  while (version.starts_with('v')) version.remove_prefix(1);
  if (*named != version)
    return std::unexpected("\"" + options.bundle_dir.string() + "\" holds launcher " + *named + " (as its " +
                           bundle_marker + " says), not " + std::string(version));
  auto key = ensure_signing_key(data_dir);
  if (!key) return std::unexpected(key.error());

  const fs::path dir = data_dir / "updates";
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("could not create \"" + dir.string() + "\": " + ec.message());
  const std::string file = "brisvane-launcher-" + options.version + "-linux-x86_64.tar.gz";
  const fs::path archive_path = dir / file;
  // The archive is built under a temporary name in the same folder, so the later rename stays
  // within one file system and a failed packing or signing leaves an earlier archive of that name
  // untouched.
  const fs::path temp = dir / (file + ".new");
  const fs::path sig = dir / (file + ".minisig");
  if (auto ok = pack_bundle(options.bundle_dir, "brisvane-launcher", temp); !ok)
    return std::unexpected(ok.error());
  // The signature covers the file's contents, not its name, so it still holds after the rename. -t
  // sets the trusted comment, which minisign signs too, to the version and platform.
  auto rc = run_program({"minisign", "-S", "-s", key->secret_key.string(), "-m", temp.string(), "-x",
                         sig.string(), "-t", "brisvane-launcher " + options.version + " linux-x86_64"});
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0)
    return std::unexpected("minisign could not sign the update (exit status " + std::to_string(*rc) + ")");
  auto signature = read_text_file(sig);
  if (!signature) return std::unexpected(signature.error());
  // This has to come after signing; a byte changed earlier would simply be signed along with the
  // rest.
  if (options.tamper) {
    // One flipped byte in the middle: the archive no longer matches its signature.
    auto bytes = read_text_file(temp);
    if (!bytes) return std::unexpected(bytes.error());
    (*bytes)[bytes->size() / 2] ^= 0x01;
    if (auto ok = write_file_atomic(temp, *bytes); !ok) return std::unexpected(ok.error());
  }
  fs::rename(temp, archive_path, ec);
  if (ec) return std::unexpected("could not move the update archive into place: " + ec.message());
  fs::permissions(
      archive_path,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);

  // The lock is taken only now, after the slow packing and signing, and before the state is read,
  // so that reading, changing and writing it happen under one lock.
  auto lock = DataLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = read_state(data_dir);
  if (!state) return std::unexpected(state.error());
  // Only the update field changes; the rest of the state is written back as read. The archive is
  // already in place, so the record never precedes its file. The signature is the base64 of the
  // whole .minisig text.
  state->update = PublishedUpdate{
      options.version, options.notes.empty() ? "Brisvane Launcher " + options.version : options.notes,
      rfc3339(options.now), file, base64_encode(*signature)};
  if (auto ok = write_state(data_dir, *state); !ok) return std::unexpected(ok.error());
  return *state->update;
}

// Clears the record only; the archive and its signature stay in the updates folder. With nothing
// published it still succeeds.
Result<void> unpublish_update(const fs::path& data_dir) {
  auto lock = DataLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = read_state(data_dir);
  if (!state) return std::unexpected(state.error());
  state->update.reset();
  return write_state(data_dir, *state);
}

// base_url is joined to a path that begins with a slash, so it should not end in one.
Json release_record(const PublishedUpdate& update, const std::string& base_url) {
  return Json{
      {"version", update.version},
      {"notes", update.notes},
      {"pub_date", update.pub_date},
      {"platforms",
       {{"linux-x86_64",
         {{"signature", update.signature}, {"url", base_url + "/launcher/download/" + update.file}}}}}};
}

Reply update_check(const fs::path& data_dir, const std::string& base_url, const std::string& target,
                   const std::string& arch, const std::string& current_version) {
  auto state = read_state(data_dir);
  // The caller gets a generic body, while the actual error goes into the reply's last field.
  if (!state)
    return Reply{500, "application/json", R"({"error":"internal error"})",
                 "internal error: " + state.error()};
  const std::string who = target + "/" + arch + " " + current_version;
  if (!state->update) return Reply{204, "", "", "no update published (" + who + ")"};
  const auto order = compare_versions(state->update->version, current_version);
  // With 1.2.0 published, callers at 1.2.0 or 1.3.0 get 204 and one at 1.1.0 gets the record. An
  // unreadable caller version such as "dev" leaves order empty and is offered the update.
  if (order && *order <= 0)
    return Reply{204, "", "", "up to date (" + who + ", published " + state->update->version + ")"};
  return Reply{200, "application/json", release_record(*state->update, base_url).dump(),
               "offering " + state->update->version + " to " + who};
}

}  // namespace devstack
