// SPDX-License-Identifier: MIT
// How the stack answers a file download, as a CDN would: a strong ETag and Last-Modified for every file, a
// single "bytes=" range answered with 206 and Content-Range when If-Range (if any) names the file as it is
// now, the whole file otherwise, and 416 for a range that starts past the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.h"

namespace devstack {

// What identifies one version of a file.
struct FileValidators {
  std::string etag;           // strong: quoted, changes whenever the file is rewritten
  std::string last_modified;  // HTTP date of the file's modification time
};

// The validators of a file on disk, from its size, modification time and inode.
[[nodiscard]] Result<FileValidators> validators_of(const std::filesystem::path& path);

// The part of a file one reply sends.
struct FileSlice {
  int status = 200;           // 200 (the whole file), 206 (a range) or 416 (a range past the end)
  std::uint64_t first = 0;    // offset of the first byte sent
  std::uint64_t length = 0;   // bytes sent
  std::string content_range;  // "bytes FIRST-LAST/SIZE" for 206, "bytes */SIZE" for 416, else empty
};

// Chooses the slice for a request's Range and If-Range headers (nothing when absent). A Range the stack does
// not serve (several ranges, another unit, a last byte before the first) is ignored, as a server may.
[[nodiscard]] FileSlice choose_slice(std::uint64_t size, const std::optional<std::string>& range,
                                     const std::optional<std::string>& if_range,
                                     const FileValidators& validators);

}  // namespace devstack
