// SPDX-License-Identifier: MIT
#include "file_reply.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>

namespace devstack {

namespace {

// A plain decimal number that fits 64 bits; nothing for anything else (signs, spaces, overflow).
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string http_date(std::time_t seconds) {
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return {};
  char text[64];
  if (std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts) == 0) return {};
  return text;
}

// A single range of a file of `size` bytes as [first, last], clamped to the file; `first == size` marks one
// that starts at or past the end. Nothing for a Range that is not one plain "bytes=" range.
struct Wanted {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool past_end = false;
};

std::optional<Wanted> wanted_range(std::string_view range, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!range.starts_with(unit)) return std::nullopt;
  range.remove_prefix(unit.size());
  if (range.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view from = range.substr(0, dash);
  const std::string_view to = range.substr(dash + 1);
  if (from.empty()) {
    // "-N": the last N bytes.
    const auto suffix = decimal(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return Wanted{0, 0, true};
    return Wanted{size - std::min(*suffix, size), size - 1, false};
  }
  const auto first = decimal(from);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto given = decimal(to);
    if (!given || *given < *first) return std::nullopt;
    last = std::min(last, *given);
  }
  if (*first >= size) return Wanted{*first, 0, true};
  return Wanted{*first, last, false};
}

// If-Range holds an entity tag or a date; only an exact match of the current strong ETag or Last-Modified
// lets the range apply. A weak tag never does.
bool still_current(std::string_view if_range, const FileValidators& validators) {
  return if_range == validators.etag || if_range == validators.last_modified;
}

}  // namespace

Result<FileValidators> validators_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected("cannot read \"" + path.string() +
                           "\": " + std::error_code(errno, std::generic_category()).message());
  const auto hex = [](auto value) {
    std::array<char, 32> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
    return std::string(digits.data(), end);
  };
  // Inode, size and modification time to the nanosecond: any rewrite of the file changes it.
  const std::string tag = "\"" + hex(static_cast<std::uint64_t>(info.st_ino)) + "-" +
                          hex(static_cast<std::uint64_t>(info.st_size)) + "-" +
                          hex(static_cast<std::int64_t>(info.st_mtim.tv_sec)) + "." +
                          hex(static_cast<std::int64_t>(info.st_mtim.tv_nsec)) + "\"";
  return FileValidators{tag, http_date(info.st_mtim.tv_sec)};
}

FileSlice choose_slice(std::uint64_t size, const std::optional<std::string>& range,
                       const std::optional<std::string>& if_range, const FileValidators& validators) {
  const auto whole = [size] { return FileSlice{200, 0, size, {}}; };
  if (!range) return whole();
  const auto wanted = wanted_range(*range, size);
  if (!wanted) return whole();
  if (if_range && !still_current(*if_range, validators)) return whole();
  if (wanted->past_end) return FileSlice{416, 0, 0, "bytes */" + std::to_string(size)};
  return FileSlice{206, wanted->first, wanted->last - wanted->first + 1,
                   "bytes " + std::to_string(wanted->first) + "-" + std::to_string(wanted->last) + "/" +
                       std::to_string(size)};
}

}  // namespace devstack
