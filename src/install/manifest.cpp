// SPDX-License-Identifier: MIT
#include "install/manifest.h"

#include <algorithm>

#include "core/http.h"

namespace install {

namespace {

// The platform name the publisher API knows this build by.
constexpr std::string_view platform_name = "linux";

// The manifest is held whole in memory; a release of 100,000 content files measures about 17 MB.
constexpr std::uint64_t max_manifest_bytes = std::uint64_t{64} << 20;

constexpr std::string_view manifest_keys[] = {"version",      "downloadUrl", "sizeBytes", "sha256",
                                              "shellVersion", "content",     "patchNotes"};
constexpr std::string_view content_file_keys[] = {"name", "url", "sha256", "sizeBytes"};

// A repeated key makes the manifest unreadable among the keys of its two tables only: at the top level and in
// each element of "content". Repeats among the keys it ignores, or inside their values, do not matter.
bool repeat_counts(std::span<const core::PathStep> path, std::string_view key) {
  if (path.empty()) return std::ranges::find(manifest_keys, key) != std::end(manifest_keys);
  const bool in_content_file = path.size() == 2 && path[0] == "content" && !path[1];
  return in_content_file && std::ranges::find(content_file_keys, key) != std::end(content_file_keys);
}

}  // namespace

core::Result<ContentFile> parse_content_file(const core::Json& object) {
  if (!object.is_object()) return core::fail("a content entry is not an object");
  ContentFile file;
  auto name = core::get_string(object, "name");
  if (!name) return core::fail(name.error());
  auto url = core::get_string(object, "url");
  if (!url) return core::fail(url.error());
  auto sha256 = core::get_string(object, "sha256");
  if (!sha256) return core::fail(sha256.error());
  auto size = core::get_u64(object, "sizeBytes");
  if (!size) return core::fail(size.error());
  return ContentFile{std::move(*name), std::move(*url), std::move(*sha256), *size};
}

core::Json content_file_to_json(const ContentFile& file) {
  core::Json entry = core::Json::object();
  entry["name"] = file.name;
  entry["url"] = file.url;
  entry["sha256"] = file.sha256;
  entry["sizeBytes"] = file.size_bytes;
  return entry;
}

core::Result<Manifest> parse_manifest(std::string_view text) {
  // The JSON reader skips a leading UTF-8 byte order mark, but a body may hold nothing but whitespace
  // around its object.
  if (text.starts_with("\xEF\xBB\xBF")) return core::fail("the manifest starts with a byte order mark");
  auto parsed = core::parse_strict(text, repeat_counts);
  if (!parsed) return core::fail(parsed.error());
  const core::Json& root = *parsed;
  if (!root.is_object()) return core::fail("the manifest is not a JSON object");

  Manifest manifest;
  auto version = core::get_string(root, "version");
  if (!version) return core::fail(version.error());
  manifest.version = std::move(*version);
  auto download_url = core::get_string(root, "downloadUrl");
  if (!download_url) return core::fail(download_url.error());
  manifest.download_url = std::move(*download_url);
  auto size = core::get_u64(root, "sizeBytes");
  if (!size) return core::fail(size.error());
  manifest.size_bytes = *size;
  auto sha256 = core::get_optional_string(root, "sha256");
  if (!sha256) return core::fail(sha256.error());
  manifest.sha256 = std::move(*sha256);
  auto shell_version = core::get_optional_string(root, "shellVersion");
  if (!shell_version) return core::fail(shell_version.error());
  manifest.shell_version = std::move(*shell_version);
  auto patch_notes = core::get_optional_string(root, "patchNotes");
  if (!patch_notes) return core::fail(patch_notes.error());
  manifest.patch_notes = std::move(*patch_notes);

  // An absent list means no content; a null one is a wrong type, like any other non-array value.
  if (const auto it = root.find("content"); it != root.end()) {
    if (!it->is_array()) return core::fail("invalid type for `content`, expected an array");
    for (const auto& element : *it) {
      auto file = parse_content_file(element);
      if (!file) return core::fail(file.error());
      manifest.content.push_back(std::move(*file));
    }
  }
  return manifest;
}

core::Json manifest_to_json(const Manifest& manifest) {
  auto optional = [](const std::optional<std::string>& value) -> core::Json {
    return value ? core::Json(*value) : core::Json(nullptr);
  };
  core::Json content = core::Json::array();
  for (const auto& file : manifest.content) content.push_back(content_file_to_json(file));
  core::Json out = core::Json::object();
  out["version"] = manifest.version;
  out["downloadUrl"] = manifest.download_url;
  out["sizeBytes"] = manifest.size_bytes;
  out["sha256"] = optional(manifest.sha256);
  out["shellVersion"] = optional(manifest.shell_version);
  out["content"] = std::move(content);
  out["patchNotes"] = optional(manifest.patch_notes);
  return out;
}

std::string manifest_url(const core::Context& ctx) {
  return ctx.settings.api_base_url + "/launcher/manifest?platform=" + std::string(platform_name);
}

core::Result<Manifest> fetch_manifest(const core::Context& ctx) {
  core::http::Options options;
  options.extra_ca_file = ctx.settings.extra_ca_file;
  auto client = core::http::Client::create(options);
  if (!client) return core::fail(client.error());

  constexpr std::string_view unreachable = "Could not reach the update server.";
  // An error status is refused as soon as the head arrives, so its body is never read.
  const core::http::HeadHandler check_status = [&](const core::http::Head& head) -> core::Result<void> {
    if (head.status >= 300) return core::fail(std::string(unreachable));
    return {};
  };
  core::http::Request request;
  request.url = manifest_url(ctx);
  request.max_body = max_manifest_bytes;
  auto response = client->fetch(request, check_status);
  if (!response) return core::fail(response.error());

  // The decoder's detail (which key, which line) is for developers; the user reads the layer's text.
  auto manifest = parse_manifest(response->body);
  if (!manifest) return core::fail(core::http::decode_error);
  return manifest;
}

}  // namespace install
