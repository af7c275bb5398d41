// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace install {

// One content file of a release, placed under the content directory at `name`.
struct ContentFile {
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const ContentFile&) const = default;
};

// One content entry as the manifest writes it ("name", "url", "sha256", "sizeBytes"), and read back strictly.
[[nodiscard]] core::Json content_file_to_json(const ContentFile& file);
[[nodiscard]] core::Result<ContentFile> parse_content_file(const core::Json& object);

// The publisher's description of the current game release.
struct Manifest {
  std::string version;
  std::string download_url;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> shell_version;
  std::vector<ContentFile> content;
  std::optional<std::string> patch_notes;
};

// Reads a manifest body strictly: required keys present, no key twice, every known key of its JSON type,
// sizes as plain unsigned 64-bit literals; unknown keys are ignored. The error text says what is wrong.
[[nodiscard]] core::Result<Manifest> parse_manifest(std::string_view text);

// The manifest as the page receives it: all seven keys in their fixed order, absent values as null.
[[nodiscard]] core::Json manifest_to_json(const Manifest& manifest);

// The URL the manifest is fetched from for this platform.
[[nodiscard]] std::string manifest_url(const core::Context& ctx);

// Fetches the current manifest anew from the publisher API, without credentials.
[[nodiscard]] core::Result<Manifest> fetch_manifest(const core::Context& ctx);

}  // namespace install
