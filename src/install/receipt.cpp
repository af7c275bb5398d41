// SPDX-License-Identifier: MIT
#include "install/receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/unpack.h"
#include "install/download.h"
#include "install/names.h"
#include "store/paths.h"

namespace install {

namespace {

// A receipt lists every file of a shell; a million files take about 200 MB of text, far above any real one.
constexpr std::uint64_t max_receipt_bytes = 256ull << 20;
// Digesting is bound by memory and disk bandwidth beyond a few cores.
constexpr unsigned max_threads = 4;

// A link is written with its target alone, a file with size, mode and digest. parse_shell_entry
// tells the two apart by the "link" key, so a file's object must not carry one.
core::Json shell_entry_to_json(const ShellEntry& entry) {
  core::Json json = core::Json::object();
  json["path"] = entry.path;
  if (entry.kind == ShellEntry::Kind::link) {
    json["link"] = entry.link_target;
    return json;
  }
  json["size"] = entry.size;
  json["mode"] = entry.mode;
  json["sha256"] = entry.sha256;
  return json;
}

// Reads back one object written by shell_entry_to_json. The first field that is missing, of the
// wrong type or out of range fails the whole entry.
core::Result<ShellEntry> parse_shell_entry(const core::Json& json) {
  if (!json.is_object()) return core::fail("a shell entry is not an object");
  ShellEntry entry;
  auto path = core::get_string(json, "path");
  if (!path) return core::fail(path.error());
  // The name is judged as it was written; only then is it normalized, and the normalized form is
  // what link checks, error texts and later lookups use.
  if (!is_safe_content_name(*path))
    return core::fail("the shell entry \"" + *path + "\" leaves the game folder");
  entry.path = normalized_relative_name(*path);
  // Any "link" key takes this branch, even one whose value turns out not to be a string: that is
  // an error, not a reason to read the entry as a file.
  if (core::presence(json, "link") != core::Presence::absent) {
    auto target = core::get_string(json, "link");
    if (!target) return core::fail(target.error());
    // The same rule as the unpack's: a link the archive could not have brought is never made again.
    if (!core::link_stays_inside(entry.path, *target))
      return core::fail("the link \"" + entry.path + "\" leads out of the game folder");
    entry.kind = ShellEntry::Kind::link;
    entry.link_target = *target;
    return entry;
  }
  auto size = core::get_u64(json, "size");
  auto mode = core::get_u64(json, "mode");
  auto sha256 = core::get_string(json, "sha256");
  if (!size) return core::fail(size.error());
  if (!mode) return core::fail(mode.error());
  if (!sha256) return core::fail(sha256.error());
  // 07777 covers the permission bits with setuid, setgid and sticky, the same mask survey_shell
  // applies, so a surveyed mode passes. A full st_mode such as 0100755 is refused. The limit also
  // means the cast below loses nothing.
  if (*mode > 07777) return core::fail("the shell entry \"" + entry.path + "\" has an impossible mode");
  entry.size = *size;
  entry.mode = static_cast<std::uint32_t>(*mode);
  entry.sha256 = *sha256;
  return entry;
}

// Yields the whole list or the first element's error, never a shortened list. A missing key and a
// value that is not an array give the same error; an empty array is a valid empty list.
template <class T>
core::Result<std::vector<T>> parse_list(const core::Json& root, std::string_view key,
                                        core::Result<T> (*parse)(const core::Json&)) {
  const auto it = root.find(key);
  if (it == root.end() || !it->is_array())
    return core::fail("invalid type for `" + std::string(key) + "`, expected an array");
  std::vector<T> list;
  list.reserve(it->size());
  for (const auto& element : *it) {
    auto item = parse(element);
    if (!item) return core::fail(item.error());
    list.push_back(std::move(*item));
  }
  return list;
}

// Runs `work(i)` for every i below `count` on a few threads, the caller's among them. Items are taken in the
// order `order` gives (largest first, so one big file does not run alone at the end).
void run_on_cores(const std::vector<std::size_t>& order, const std::function<void(std::size_t)>& work) {
  // The threads share only this counter. Each increment hands out a different position, so every
  // item is worked on once and a thread that finishes early simply takes the next one.
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next++; i < order.size(); i = next++) work(order[i]);
  };
  // hardware_concurrency may answer 0 when the number is unknown; the clamp makes that 1, so the
  // caller's thread works alone. Sixteen cores give max_threads, 4.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the caller's thread is the first worker. No more threads start
  // than there are items: with 4 allowed and 2 items, one helper is made.
  for (unsigned i = 1; i < threads && i < order.size(); ++i) {
    try {
      helpers.emplace_back(take);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread does the rest
    }
  }
  take();
  // When the caller runs out of items a helper may still be busy with its last one. The helpers
  // use `next`, `order` and `work` by reference, so all must be joined before this returns;
  // callers may then read the results without a lock.
  for (auto& helper : helpers) helper.join();
}

// Indices of `sizes`, largest first.
std::vector<std::size_t> largest_first(const std::vector<std::uint64_t>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sizes {5, 90, 5} give the order {1, 0, 2}: the sort is stable, so equal sizes keep their
  // places.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

// Opens the folder that holds `relative` (a plain relative path) below the open folder `top`, taking every
// folder on the way without following a link, and names the last component in `leaf`. Invalid when a folder
// on the way is missing or a link: what lies behind such a link is not part of the tree.
core::Fd open_holder(int top, std::string_view relative, std::string& leaf) {
  // For "a/b/c.bin" the leaf is "c.bin" and the folders "a" and "b" are opened in turn. A name
  // without a slash is held by `top` itself.
  const auto last_slash = relative.rfind('/');
  leaf = std::string(last_slash == std::string_view::npos ? relative : relative.substr(last_slash + 1));
  // Opening "." gives a descriptor of its own, so the caller can close the result without closing
  // `top`, which other threads may be using at the same time.
  core::Fd dir(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (last_slash == std::string_view::npos) return dir;
  std::string_view way = relative.substr(0, last_slash);
  while (dir.valid() && !way.empty()) {
    const auto slash = way.find('/');
    const std::string part(way.substr(0, slash));
    way.remove_prefix(slash == std::string_view::npos ? way.size() : slash + 1);
    // A doubled slash gives an empty part and "." names the folder already open; neither needs a
    // step.
    if (part.empty() || part == ".") continue;
    // The new folder is opened relative to the old one before reset lets the old one go. A failure
    // leaves `dir` invalid, which ends the loop and is what the caller tests.
    dir.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// Works on the text of the paths alone and resolves no link, so an entry keeps the name it has
// inside the tree. Separators come out as "/", the form open_holder splits on.
std::string generic_relative(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path.lexically_relative(base).generic_string();
}

}  // namespace

// The counterpart of parse_receipt: a key renamed here must be renamed there. Optional values that
// are not set are written as null, not left out.
std::string encode_receipt(const Receipt& receipt) {
  core::Json root = core::Json::object();
  root["shell_version"] = receipt.shell_version;
  core::Json source = core::Json::object();
  source["url"] = receipt.shell_source.url;
  source["sha256"] =
      receipt.shell_source.sha256 ? core::Json(*receipt.shell_source.sha256) : core::Json(nullptr);
  source["size_bytes"] = receipt.shell_source.size_bytes;
  root["shell_source"] = std::move(source);
  core::Json shell = core::Json::array();
  for (const auto& entry : receipt.shell) shell.push_back(shell_entry_to_json(entry));
  root["shell"] = std::move(shell);
  root["version"] = receipt.version ? core::Json(*receipt.version) : core::Json(nullptr);
  core::Json content = core::Json::array();
  for (const auto& file : receipt.content) content.push_back(content_file_to_json(file));
  root["content"] = std::move(content);
  return core::dump_pretty(root);
}

// All or nothing: the first problem ends the parse, and every error gets the same opening words,
// so the user learns which file is at fault.
core::Result<Receipt> parse_receipt(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed) return core::fail("the game's receipt is damaged: " + parsed.error());
  const core::Json& root = *parsed;
  if (!root.is_object()) return core::fail("the game's receipt is damaged: not an object");
  const auto damaged = [](const std::string& why) {
    return core::fail("the game's receipt is damaged: " + why);
  };
  Receipt receipt;
  auto shell_version = core::get_string(root, "shell_version");
  if (!shell_version) return damaged(shell_version.error());
  receipt.shell_version = *shell_version;
  const auto source = root.find("shell_source");
  if (source == root.end() || !source->is_object()) return damaged("invalid type for `shell_source`");
  auto url = core::get_string(*source, "url");
  auto sha256 = core::get_optional_string(*source, "sha256");
  auto size = core::get_u64(*source, "size_bytes");
  if (!url) return damaged(url.error());
  if (!sha256) return damaged(sha256.error());
  if (!size) return damaged(size.error());
  receipt.shell_source = {*url, *sha256, *size};
  auto shell = parse_list<ShellEntry>(root, "shell", parse_shell_entry);
  if (!shell) return damaged(shell.error());
  receipt.shell = std::move(*shell);
  auto version = core::get_optional_string(root, "version");
  if (!version) return damaged(version.error());
  receipt.version = *version;
  auto content = parse_list<ContentFile>(root, "content", parse_content_file);
  if (!content) return damaged(content.error());
  // One bad name fails the receipt instead of being dropped, as a dropped file would silently
  // escape later checks. The names stay as parsed here; find_broken normalizes them when it uses
  // them.
  for (const auto& file : *content) {
    if (!is_safe_content_name(file.name))
      return damaged("the content file \"" + file.name + "\" leaves the content folder");
  }
  receipt.content = std::move(*content);
  return receipt;
}

// Three outcomes: no receipt is a success with an empty optional, an unreadable or damaged one is
// an error, and anything else yields the receipt.
core::Result<std::optional<Receipt>> read_receipt(const std::filesystem::path& path) {
  auto text = core::read_text_file(path, max_receipt_bytes);
  if (!text) {
    std::error_code error;
    // Asked only after the read failed. For a path that is not there, exists answers false and
    // leaves `error` clear; if it cannot tell, `error` is set and the read's failure is reported
    // instead of "no receipt".
    if (!std::filesystem::exists(path, error) && !error) return std::optional<Receipt>{};
    return core::fail(text.error());
  }
  auto receipt = parse_receipt(*text);
  if (!receipt) return core::fail(receipt.error());
  return std::optional<Receipt>(std::move(*receipt));
}

core::Result<void> write_receipt(const std::filesystem::path& path, const Receipt& receipt) {
  return core::replace_file(path, encode_receipt(receipt));
}

void tidy_receipt_leftovers(const std::filesystem::path& folder) {
  // core::replace_file writes beside its target under "." + the name + "." + six random characters.
  const std::string prefix = "." + store::receipt_path_in(folder).filename().string() + ".";
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // Collected first and removed after the walk, since deleting entries while a directory is being
  // read may change what the walk still returns.
  std::vector<std::filesystem::path> leftovers;
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The exact length keeps other files that merely share the prefix. For a receipt named
    // "r.json" the prefix has 8 characters, so only names of 14 match.
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6) leftovers.push_back(it->path());
  }
  // unlink removes a link itself and not what it points to. A failure is ignored; the next tidy
  // finds the file again.
  for (const auto& path : leftovers) ::unlink(path.c_str());
}

// Works in passes: the walk collects paths and link targets, the sorted list then gets sizes and
// modes, and last the files are digested on several threads. Directories and special files are not
// recorded, so an empty folder leaves no trace. `done` is called from several threads at once and
// must allow that.
core::Result<std::vector<ShellEntry>> survey_shell(const std::filesystem::path& dir, const BytesDone& done,
                                                   const std::atomic<bool>* stop) {
  std::vector<ShellEntry> entries;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(dir, error);
  if (error) return core::fail(core::system_error_text(error.value()));
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return core::fail(core::system_error_text(error.value()));
    const auto status = it->symlink_status(error);
    if (error) return core::fail(core::system_error_text(error.value()));
    ShellEntry entry;
    entry.path = generic_relative(it->path(), dir);
    // Tested on symlink_status, so a link counts as a link whatever it points to. The walk does
    // not descend into linked directories either.
    if (std::filesystem::is_symlink(status)) {
      entry.kind = ShellEntry::Kind::link;
      entry.link_target = std::filesystem::read_symlink(it->path(), error).string();
      if (error) return core::fail(core::system_error_text(error.value()));
      entries.push_back(std::move(entry));
    } else if (std::filesystem::is_regular_file(status)) {
      // Only the path is set here; size, mode and digest are filled in by the passes below.
      entries.push_back(std::move(entry));
    }
  }
  // Directory order is arbitrary; sorting makes the same tree give the same list. It must come
  // before `sizes` is filled, which refers to entries by index.
  std::ranges::sort(entries, {}, &ShellEntry::path);

  const core::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return core::fail(core::system_error_text(errno));
  std::vector<std::uint64_t> sizes(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Links keep size 0 in `sizes` and so are handed out last, along with empty files.
    if (entries[i].kind != ShellEntry::Kind::file) continue;
    struct stat info {};
    if (::fstatat(root.get(), entries[i].path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return core::fail(core::system_error_text(errno));
    entries[i].size = static_cast<std::uint64_t>(info.st_size);
    // Drops the file type bits: 0100755 is recorded as 0755, which parse_shell_entry accepts.
    entries[i].mode = info.st_mode & 07777;
    sizes[i] = entries[i].size;
  }
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  // Each call writes only its own entry, so the entries need no lock; only the shared `failure`
  // does. If several files fail, the message stored last is reported.
  run_on_cores(largest_first(sizes), [&](std::size_t i) {
    ShellEntry& entry = entries[i];
    if (entry.kind != ShellEntry::Kind::file) return;
    std::uint64_t read = 0;
    auto digest = hash_file_at(
        root.get(), entry.path, FinalLink::refuse,
        [&](std::uint64_t bytes) {
          read += bytes;
          if (done) done(bytes);
        },
        stop);
    // The byte count must equal the size taken earlier: a file that grew or shrank in between
    // would otherwise be recorded with a size and a digest that do not belong together.
    if (digest && read == entry.size) {
      entry.sha256 = *digest;
      return;
    }
    std::lock_guard lock(failure_mutex);
    failure = "the file \"" + entry.path + "\" of the game could not be read whole";
  });
  if (failure) return core::fail(*failure);
  return entries;
}

// The full amount a check could read. find_broken skips reading files that are missing or have the
// wrong size, so the bytes it reports through `done` may add up to less.
std::uint64_t receipt_bytes(const Receipt& receipt) {
  std::uint64_t total = 0;
  for (const auto& entry : receipt.shell) total += entry.size;
  for (const auto& file : receipt.content) total += file.size_bytes;
  return total;
}

// Shell entries and content files share one index range, shell first, so that the threads can take
// both from one list. With 3 shell entries and 2 content files, index 4 is content[1].
std::vector<BrokenFile> find_broken(const Receipt& receipt, const std::filesystem::path& game_dir,
                                    const std::filesystem::path& content_dir,
                                    const std::function<void(std::uint64_t)>& total, const BytesDone& done) {
  if (total) total(receipt_bytes(receipt));
  const std::size_t shell_count = receipt.shell.size();
  std::vector<std::uint64_t> sizes;
  sizes.reserve(shell_count + receipt.content.size());
  for (const auto& entry : receipt.shell) sizes.push_back(entry.size);
  for (const auto& file : receipt.content) sizes.push_back(file.size_bytes);
  // Chars, not vector<bool>: that packs several flags into one byte, and threads writing
  // neighbouring flags would race.
  std::vector<char> broken(sizes.size(), 0);

  // A game or content directory that cannot be opened has every file of it missing. Either may be a link the
  // player made to another disk; below them, no link is followed: a file reached through one, or that is one
  // where the receipt has a file, is not the game's.
  const core::Fd game(::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const core::Fd content(::open(content_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto shell_file_whole = [&](const ShellEntry& entry) {
    if (!game.valid()) return false;
    std::string leaf;
    const core::Fd holder = open_holder(game.get(), entry.path, leaf);
    struct stat info {};
    if (!holder.valid() || ::fstatat(holder.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (entry.kind == ShellEntry::Kind::link) {
      if (!S_ISLNK(info.st_mode)) return false;
      // One byte more than expected, because readlinkat cuts a long target short without saying
      // so. For an expected "lib.so" the buffer has 7 bytes; a target "lib.so.1" fills it and
      // returns 7, not 6, and is found different. No terminating zero is written, hence the
      // comparison by length.
      std::string target(entry.link_target.size() + 1, '\0');
      const ssize_t length = ::readlinkat(holder.get(), leaf.c_str(), target.data(), target.size());
      return length >= 0 && static_cast<std::size_t>(length) == entry.link_target.size() &&
             target.compare(0, entry.link_target.size(), entry.link_target) == 0;
    }
    // The cheap checks come first: a wrong type or size settles the matter without reading the
    // file.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.size) return false;
    // Whether the game may run a file is part of the shell; other permission bits (and those the umask
    // took) are the player's business.
    if ((info.st_mode & S_IXUSR) != (entry.mode & S_IXUSR)) return false;
    // A file that cannot be read gives no digest and counts as broken, like one whose digest
    // differs.
    const auto digest = hash_file_at(holder.get(), leaf, FinalLink::refuse, done);
    return digest && digests_match(*digest, entry.sha256);
  };
  const auto content_file_whole = [&](const ContentFile& file) {
    // Checked here too, as a receipt built in memory has not been through parse_receipt. A refused
    // name is reported as broken and nothing is opened for it.
    if (!content.valid() || !is_safe_content_name(file.name)) return false;
    std::string leaf;
    const core::Fd holder = open_holder(content.get(), normalized_relative_name(file.name), leaf);
    struct stat info {};
    if (!holder.valid() || ::fstatat(holder.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != file.size_bytes) return false;
    const auto digest = hash_file_at(holder.get(), leaf, FinalLink::refuse, done);
    return digest && digests_match(*digest, file.sha256);
  };
  run_on_cores(largest_first(sizes), [&](std::size_t i) {
    const bool whole = i < shell_count ? shell_file_whole(receipt.shell[i])
                                       : content_file_whole(receipt.content[i - shell_count]);
    broken[i] = whole ? 0 : 1;
  });

  // Built after all threads are done, so the result follows the receipt's order, shell before
  // content, whichever file was finished first.
  std::vector<BrokenFile> found;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (broken[i] == 0) continue;
    // Exactly one of the two indices is set, and it points into the receipt's own list: shell or
    // content. The path's prefix, "game/" or "content/", tells the same to a reader.
    if (i < shell_count)
      found.push_back({"game/" + receipt.shell[i].path, i, std::nullopt});
    else
      found.push_back({"content/" + normalized_relative_name(receipt.content[i - shell_count].name),
                       std::nullopt, i - shell_count});
  }
  return found;
}

}  // namespace install
