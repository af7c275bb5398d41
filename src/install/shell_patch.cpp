// SPDX-License-Identifier: MIT
#include "install/shell_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "core/files.h"
#include "core/sha256.h"
#include "core/swap.h"
#include "core/unpack.h"
#include "install/download.h"
#include "install/extract.h"
#include "install/names.h"
#include "install/progress.h"
#include "install/replace.h"
#include "store/paths.h"

namespace install {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t end64_locator_signature = 0x07064b50;
constexpr std::uint32_t end64_signature = 0x06064b50;
constexpr std::uint32_t member_signature = 0x02014b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t end64_locator_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t member_size = 46;
// The end record, its comment of at most 65535 bytes and the 64-bit locator before it.
constexpr std::uint64_t tail_bytes = end_size + 0xffff + end64_locator_size;
// A central directory larger than this is not fetched: the whole archive is cheaper to reason about.
constexpr std::uint64_t max_directory_bytes = 256ull << 20;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}
std::uint64_t u16(std::string_view b, std::size_t at) {
  return little_endian(b, at, 2);
}
std::uint64_t u32(std::string_view b, std::size_t at) {
  return little_endian(b, at, 4);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return little_endian(b, at, 8);
}

// The 64-bit values of a member's extra field that replace its 32-bit ones set to all ones, in their order.
bool read_zip64_extra(std::string_view extra, bool size_wide, bool compressed_wide, bool offset_wide,
                      ZipMember& member) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = u16(extra, at);
    const auto length = u16(extra, at + 2);
    if (at + 4 + length > extra.size()) return false;
    if (id == 0x0001) {
      std::size_t field = at + 4;
      const auto take = [&](bool wide, std::uint64_t* into) {
        if (!wide) return true;
        if (field + 8 > at + 4 + length) return false;
        if (into != nullptr) *into = u64(extra, field);
        field += 8;
        return true;
      };
      return take(size_wide, nullptr) && take(compressed_wide, &member.compressed_size) &&
             take(offset_wide, &member.header_offset);
    }
    at += 4 + length;
  }
  return !(size_wide || compressed_wide || offset_wide);
}

struct Ranged {
  std::string body;
  ContentRange range;
};

// The text a head handler fails with to say the server answered other than with the range asked for.
constexpr std::string_view no_range = "the server does not serve ranges";

// The range a 206 head says its body is; nothing for any other head.
std::optional<ContentRange> range_answered(const core::http::Head& head) {
  if (head.status != 206) return std::nullopt;
  for (const auto& [name, value] : head.headers)
    if (name == "content-range") return parse_content_range(value);
  return std::nullopt;
}

// Fetches one range ("bytes=A-B" or "bytes=-N"): nothing when the server answers other than a 206 with it.
core::Result<std::optional<Ranged>> fetch_range(core::http::Client& client, const std::string& url,
                                                const std::string& range, std::uint64_t max_body) {
  core::http::Request request;
  request.url = url;
  request.headers = {{"Range", range}};
  request.max_body = max_body;
  std::optional<ContentRange> answered;
  bool refused = false;  // the head was not the range asked for
  auto response = client.fetch(request, [&](const core::http::Head& head) -> core::Result<void> {
    answered = range_answered(head);
    refused = !answered;
    if (refused) return core::fail(std::string(no_range));
    return {};
  });
  if (!response) {
    if (refused) return std::optional<Ranged>{};
    return core::fail("download failed: " + response.error());
  }
  if (response->body.size() != answered->last - answered->first + 1) return std::optional<Ranged>{};
  return std::optional<Ranged>(Ranged{std::move(response->body), *answered});
}

// Fetches one range into the file at `path`: false when the server answers other than a 206 with it.
std::expected<bool, DownloadError> fetch_range_to_file(core::http::Client& client, const std::string& url,
                                                       std::uint64_t first, std::uint64_t last,
                                                       const std::filesystem::path& path,
                                                       const std::atomic<bool>* cancel) {
  const auto fail = [](std::string text) {
    return std::unexpected(DownloadError{DownloadError::Kind::other, std::move(text)});
  };
  core::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(core::system_error_text(errno));
  core::http::Request request;
  request.url = url;
  request.headers = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
  request.cancel = cancel;
  std::uint64_t received = 0;
  bool ranged = false;
  auto streamed = client.stream(
      request,
      [&](const core::http::Head& head) -> core::Result<void> {
        const auto answered = range_answered(head);
        ranged = answered && answered->first == first && answered->last == last;
        if (!ranged) return core::fail(std::string(no_range));
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void> {
        received += chunk.size();
        if (received > last - first + 1) return core::fail("the server sent more than the range");
        return core::write_all(file.get(), chunk);
      });
  if (!streamed) {
    if (streamed.error().stage == core::http::Stage::cancelled)
      return std::unexpected(DownloadError{DownloadError::Kind::paused, std::string(paused_error)});
    if (!ranged) return false;
    return fail("download interrupted: " + streamed.error().text);
  }
  if (received != last - first + 1) return false;
  // The reader looks past a member for what follows it: an empty end record says nothing does.
  if (auto written =
          core::write_all(file.get(), std::string("PK\x05\x06", 4) + std::string(end_size - 4, '\0'));
      !written)
    return fail(written.error());
  if (const int error = file.close_checked(); error != 0) return fail(core::system_error_text(error));
  return true;
}

// The member's bytes (local header, data, descriptor) unpacked as a one-file archive, if it holds exactly the
// receipt's file.
bool member_holds(const std::filesystem::path& member, const ShellEntry& entry,
                  const std::filesystem::path& out) {
  std::optional<std::string> name;
  std::uint64_t size = 0;
  core::Sha256 digest;
  core::Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  bool written = true;
  auto read = core::read_archive_files(
      core::ArchiveSource::file(member),
      core::UnpackRules{.format = core::ArchiveFormat::zip_streamed, .modes = shell_archive_rules.modes},
      [&](const core::ArchiveFile& member) {
        if (!name) name = member.is_link ? std::string() : member.name;
      },
      [&](std::string_view chunk) {
        digest.update(chunk);
        size += chunk.size();
        written = written && core::write_all(file.get(), chunk).has_value();
      });
  if (!read || !written || name != entry.path || size != entry.size) return false;
  const auto text = digest.finish();
  if (!text || !digests_match(*text, entry.sha256)) return false;
  // The receipt's mode came from outside (an archive, or the disk it was read from): the unpack's rule
  // decides what of it the file takes.
  if (::fchmod(file.get(), core::kept_mode(entry.mode, shell_archive_rules.modes)) != 0 ||
      ::fsync(file.get()) != 0)
    return false;
  return file.close_checked() == 0;
}

// True when every folder on the way to `path` below `game` is a real folder (or missing): a file is never
// written through a link.
bool plain_way(const std::filesystem::path& game, const std::string& path) {
  std::filesystem::path at = game;
  const std::filesystem::path relative(path);
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    at /= *it;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

// A file ready to take its place in the game directory.
struct Ready {
  std::filesystem::path staged;
  const ShellEntry* entry;
};

}  // namespace

std::optional<ZipDirectory> find_zip_directory(std::string_view tail, std::uint64_t archive_size) {
  if (tail.size() < end_size || tail.size() > archive_size) return std::nullopt;
  const std::uint64_t tail_start = archive_size - tail.size();
  for (std::size_t at = tail.size() - end_size + 1; at-- > 0;) {
    if (u32(tail, at) != end_signature) continue;
    // The comment must run exactly to the end of the archive.
    if (at + end_size + u16(tail, at + 20) != tail.size()) continue;
    ZipDirectory directory{u32(tail, at + 16), u32(tail, at + 12)};
    const bool wide =
        u32(tail, at + 16) == 0xffffffff || u32(tail, at + 12) == 0xffffffff || u16(tail, at + 10) == 0xffff;
    if (wide) {
      if (at < end64_locator_size || u32(tail, at - end64_locator_size) != end64_locator_signature)
        return std::nullopt;
      const std::uint64_t record = u64(tail, at - end64_locator_size + 8);
      if (record < tail_start || record - tail_start + end64_size > tail.size()) return std::nullopt;
      const std::size_t in_tail = record - tail_start;
      if (u32(tail, in_tail) != end64_signature) return std::nullopt;
      directory = {u64(tail, in_tail + 48), u64(tail, in_tail + 40)};
    }
    if (directory.offset > archive_size || directory.size > archive_size - directory.offset)
      return std::nullopt;
    return directory;
  }
  return std::nullopt;
}

std::optional<std::vector<ZipMember>> read_zip_directory(std::string_view directory) {
  std::vector<ZipMember> members;
  for (std::size_t at = 0; at < directory.size();) {
    if (directory.size() - at < member_size || u32(directory, at) != member_signature) return std::nullopt;
    const auto name_length = u16(directory, at + 28);
    const auto extra_length = u16(directory, at + 30);
    const auto comment_length = u16(directory, at + 32);
    const std::size_t end = at + member_size + name_length + extra_length + comment_length;
    if (end > directory.size()) return std::nullopt;
    ZipMember member;
    member.name = std::string(directory.substr(at + member_size, name_length));
    member.compressed_size = u32(directory, at + 20);
    member.header_offset = u32(directory, at + 42);
    const auto extra = directory.substr(at + member_size + name_length, extra_length);
    if (!read_zip64_extra(extra, u32(directory, at + 24) == 0xffffffff, member.compressed_size == 0xffffffff,
                          member.header_offset == 0xffffffff, member))
      return std::nullopt;
    members.push_back(std::move(member));
    at = end;
  }
  return members;
}

std::expected<bool, DownloadError> patch_shell(core::Context& ctx, core::http::Client& client,
                                               const Receipt& receipt, const std::filesystem::path& game_dir,
                                               const std::vector<const ShellEntry*>& damaged) {
  const auto fail = [](std::string text) {
    return std::unexpected(DownloadError{DownloadError::Kind::other, std::move(text)});
  };
  const std::string& url = receipt.shell_source.url;
  for (const ShellEntry* entry : damaged) {
    if (!plain_way(game_dir, entry->path)) return false;
    if (entry->kind == ShellEntry::Kind::link && !core::link_stays_inside(entry->path, entry->link_target))
      return false;
  }

  auto tail = fetch_range(client, url, "bytes=-" + std::to_string(tail_bytes), tail_bytes);
  if (!tail) return fail(tail.error());
  if (!*tail) return false;
  const std::uint64_t archive_size = (*tail)->range.complete;
  const auto where = find_zip_directory((*tail)->body, archive_size);
  if (!where || where->size > max_directory_bytes) return false;
  std::string directory_bytes;
  const std::uint64_t tail_start = archive_size - (*tail)->body.size();
  if (where->offset >= tail_start) {
    directory_bytes = (*tail)->body.substr(where->offset - tail_start, where->size);
  } else if (where->size > 0) {
    auto fetched_directory = fetch_range(
        client, url,
        "bytes=" + std::to_string(where->offset) + "-" + std::to_string(where->offset + where->size - 1),
        where->size);
    if (!fetched_directory) return fail(fetched_directory.error());
    if (!*fetched_directory) return false;
    directory_bytes = std::move((*fetched_directory)->body);
  }
  auto members = read_zip_directory(directory_bytes);
  if (!members) return false;
  // Each member's bytes run from its local header to the next one's (or to the central directory).
  std::set<std::uint64_t> starts{where->offset};
  for (const auto& member : *members) starts.insert(member.header_offset);

  const ShellPlaces places = shell_places(game_dir);
  core::remove_tree(places.incoming);
  if (auto made = store::make_directories(places.incoming); !made) return fail(made.error());
  // The archive's member for each damaged file (none for a link, which comes back from the receipt alone).
  std::vector<const ZipMember*> member_of(damaged.size(), nullptr);
  std::uint64_t total = 0, done = 0;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    if (damaged[i]->kind == ShellEntry::Kind::link) continue;
    const auto member = std::ranges::find_if(
        *members, [&](const ZipMember& m) { return normalized_relative_name(m.name) == damaged[i]->path; });
    if (member == members->end()) return false;
    member_of[i] = &*member;
    total += member->compressed_size;
  }
  std::vector<Ready> ready;
  const auto give_up = [&] {
    core::remove_tree(places.incoming);
    return false;
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const ShellEntry* entry = damaged[i];
    const auto path = places.incoming / ("patch-" + std::to_string(i));
    if (entry->kind == ShellEntry::Kind::link) {
      std::error_code error;
      std::filesystem::create_symlink(entry->link_target, path, error);
      if (error) return give_up();
      ready.push_back({path, entry});
      continue;
    }
    const ZipMember* member = member_of[i];
    const auto next = starts.upper_bound(member->header_offset);
    if (next == starts.end()) return give_up();
    const std::uint64_t first = member->header_offset, last = *next - 1;
    emit_progress(ctx, "download", done, total);
    const auto fetched_member = places.incoming / ("member-" + std::to_string(i));
    auto got = fetch_range_to_file(client, url, first, last, fetched_member, &ctx.install_paused);
    if (!got) {
      core::remove_tree(places.incoming);
      return std::unexpected(std::move(got.error()));
    }
    if (!*got) return give_up();
    done += member->compressed_size;
    const bool holds = member_holds(fetched_member, *entry, path);
    ::unlink(fetched_member.c_str());
    if (!holds) return give_up();
    ready.push_back({path, entry});
  }
  emit_progress(ctx, "download", total, total);
  emit_progress(ctx, "install", 0, 0);

  std::set<std::filesystem::path> changed;
  for (const auto& [staged_path, entry] : ready) {
    const auto target = game_dir / entry->path;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    // A folder where the file belongs is not the game's: the whole shell is replaced instead.
    if (error || core::rename_path(staged_path, target) != 0) return give_up();
    changed.insert(target.parent_path());
  }
  for (const auto& dir : changed)
    if (auto flushed = core::flush_directory(dir); !flushed) return fail(flushed.error());
  core::remove_tree(places.incoming);
  return true;
}

}  // namespace install
