// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"

namespace install {

// The error text of a download whose digest is not the expected one.
inline constexpr std::string_view integrity_error =
    "A downloaded file failed the integrity check. Try again.";

// The error text of a download stopped by pause_install; its part file and record stay for the next run.
inline constexpr std::string_view paused_error = "Install paused.";

// Where a download is written before it is verified: the destination with its extension replaced by "part"
// ("download.zip" -> "download.part"; a name without an extension gets ".part" added).
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& destination);

// What a part file was started from, kept beside it so a later download can continue it: the expected digest
// and URL it was fetched for, the whole file's size and the server's validator (ETag, else Last-Modified).
struct PartRecord {
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;
  std::string validator;
};

// Where a part file's record is kept: the part path with ".json" added.
[[nodiscard]] std::filesystem::path record_path(const std::filesystem::path& part);

// Every file of its own a download keeps beside its destination while it runs, by its part path: the part
// file, its record and the record's temporary file.
[[nodiscard]] std::array<std::filesystem::path, 3> part_files(const std::filesystem::path& part);

// A record as the file holds it (one JSON object), and read back: nothing when the text is not a whole
// record.
[[nodiscard]] std::string format_part_record(const PartRecord& record);
[[nodiscard]] std::optional<PartRecord> parse_part_record(std::string_view text);

// The range a 206 reply says it carries: "bytes FIRST-LAST/COMPLETE".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t complete = 0;
};

// Reads a Content-Range value; nothing unless it has that form with plain decimal numbers that fit 64 bits
// and FIRST <= LAST < COMPLETE.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

// True when a digest text equals the expected one: same length, ASCII letters compared without case.
[[nodiscard]] bool digests_match(std::string_view actual, std::string_view expected);

// Decides when a download reports progress: after more than 2,000,000 bytes since the last report.
struct ProgressThrottle {
  std::uint64_t downloaded = 0;
  std::uint64_t reported = 0;
  // Counts a received chunk; yields the byte count to report when an event is due.
  [[nodiscard]] std::optional<std::uint64_t> add(std::uint64_t chunk_length);
};

// The SHA-256 of a file as 64 lower-case hex digits, read in large blocks; nothing when it cannot be read,
// or when `stop` (null: never) is raised before the last block.
[[nodiscard]] std::optional<std::string> hash_file(const std::filesystem::path& path,
                                                   const std::atomic<bool>* stop = nullptr);

// Whether a link in a file's own place is followed when it is digested.
enum class FinalLink { follow, refuse };

// As hash_file, for `path` below the open directory `dir_fd` (AT_FDCWD: the working directory), with `done`
// told of the bytes of each block read.
[[nodiscard]] std::optional<std::string> hash_file_at(int dir_fd, const std::filesystem::path& path,
                                                      FinalLink link,
                                                      const std::function<void(std::uint64_t)>& done,
                                                      const std::atomic<bool>* stop = nullptr);

// Whether a downloaded file must survive a power cut once it is placed, or is only a temporary file that is
// used and deleted, whose loss the next run repairs anyway (it is then written back only if the kernel
// likes).
enum class Durability { flushed, temporary };

// The bytes of `part` that a download of `url` with `expected_digest` (and, given a limit, at most that many
// bytes) goes on from: its length, when it is a plain file of its own and the record beside it was written
// for that URL and digest and a file at least that long; nothing otherwise, as the download then starts from
// zero. download_verified follows this rule, and so does what the launcher tells of downloads to go on from.
[[nodiscard]] std::optional<std::uint64_t> resumable_bytes(const std::filesystem::path& part,
                                                           const std::string& url,
                                                           const std::string& expected_digest,
                                                           std::optional<std::uint64_t> limit = std::nullopt);

// Why a download failed, for callers that choose what comes next by it (never by its text).
struct DownloadError {
  enum class Kind {
    paused,  // a pause stopped it; its part file and record stay for the next run
    gone,    // the server answered that the file is not there (HTTP 404 or 410)
    other,   // anything else: the network, a busy server, the disk, a file that is not the expected one
  };
  Kind kind = Kind::other;
  std::string text;  // what download_verified fails with
};

// Fetches `url` into `destination`: streamed to the part file with the SHA-256 computed on the way and
// progress events of `phase` along the way; the part file takes the destination's name only after it passed
// the digest check (when `expected_digest` is given). `size` is the progress total when the server sends no
// length. A response with a status outside 200-299 fails before anything is written. With an expected digest,
// a part file left by an earlier download of the same URL and digest is continued with a ranged request;
// broken-off bodies, timeouts, 408, 429 and 5xx are retried with growing waits, each retry continuing the
// part file. A raised pause flag in the context stops it with paused_error. `part` replaces the
// usual part path where that would stand on another file. A flushed file is on the disk before it takes the
// destination's name. With a `limit` (the file's size as the publisher lists it), a reply that announces or
// sends more than that fails before the bytes past it are written, and its part file is dropped. The part
// file and its record are never opened through a link.
[[nodiscard]] core::Result<void> download_verified(
    core::http::Client& client, core::Context& ctx, const std::string& url,
    const std::optional<std::string>& expected_digest, const std::filesystem::path& destination,
    std::string_view phase, std::uint64_t size, const std::optional<std::filesystem::path>& part = {},
    Durability durability = Durability::flushed, std::optional<std::uint64_t> limit = std::nullopt);

// As download_verified, telling why it failed beside the same text.
[[nodiscard]] std::expected<void, DownloadError> download_verified_typed(
    core::http::Client& client, core::Context& ctx, const std::string& url,
    const std::optional<std::string>& expected_digest, const std::filesystem::path& destination,
    std::string_view phase, std::uint64_t size, const std::optional<std::filesystem::path>& part = {},
    Durability durability = Durability::flushed, std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace install
