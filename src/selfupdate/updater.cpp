// SPDX-License-Identifier: MIT
#include "selfupdate/updater.h"

#include "core/http.h"
#include "selfupdate/bundle.h"
#include "selfupdate/minisign.h"
#include "selfupdate/release.h"
#include "selfupdate/semver.h"

namespace selfupdate {

namespace {

core::http::Options http_options(const core::Context& ctx) {
  core::http::Options options;
  options.extra_ca_file = ctx.settings.extra_ca_file;
  // The layer's connect and stall limits stay on: a server that accepts the connection and then says nothing
  // would otherwise hold the launcher at its start for ever.
  options.user_agent = "brisvane-launcher-updater/" + ctx.settings.version;
  return options;
}

// Where the running launcher is installed: the one the check found, else where it is now.
core::Result<Installation> installation_of(const core::Context& ctx, const Update& update) {
  if (!update.installation.bundle.empty()) return update.installation;
  auto found = find_installation(ctx);
  if (!found) return core::fail(found.error());
  if (!*found) return core::fail("the running launcher is not installed as a launcher bundle");
  return std::move(**found);
}

std::string too_large_text() {
  return "the launcher update is larger than the " + std::to_string(max_update_bytes >> 20) +
         " MiB a launcher update may be";
}

}  // namespace

core::Json update_to_json(const Update& update) {
  core::Json json = core::Json::object();
  json["version"] = update.version;
  json["currentVersion"] = update.current_version;
  json["date"] = update.date ? core::Json(*update.date) : core::Json(nullptr);
  json["body"] = update.body ? core::Json(*update.body) : core::Json(nullptr);
  json["rawJson"] = update.raw_json;
  return json;
}

core::Result<std::optional<Update>> check(const core::Context& ctx) {
  // A launcher that is not a bundle install belongs to a package manager (or is a build tree): it never
  // replaces itself, so there is nothing to offer it.
  auto installation = find_installation(ctx);
  if (!installation) return core::fail(installation.error());
  if (!*installation) return std::optional<Update>{};
  clear_interrupted_updates((*installation)->bundle);
  auto config = load_updater_config(ctx.settings);
  if (!config) return core::fail(config.error());
  auto current = parse_version(ctx.settings.version);
  if (!current) return core::fail("the launcher's own version is not valid: " + current.error());
  auto client = core::http::Client::create(http_options(ctx));
  if (!client) return core::fail(client.error());
  const Platform platform = current_platform();

  std::optional<std::string> remembered_error;
  std::optional<std::pair<Release, core::Json>> found;
  for (const auto& url_template : config->endpoints) {
    core::http::Request request;
    request.url = expand_endpoint(url_template, *current, platform);
    request.headers = {{"Accept", "application/json"}};
    auto response = client->fetch(request);
    if (!response) {
      remembered_error = response.error();
      continue;
    }
    const long status = response->head.status;
    // Another status is no answer from this endpoint; the next one may have one.
    if (status < 200 || status > 299) continue;
    if (status == 204) return std::optional<Update>{};
    auto json = parse_release_json(response->body);
    if (!json)
      return core::fail("the update endpoint answered with a body that is not JSON: " + json.error());
    auto release = parse_release(*json);
    if (!release) {
      remembered_error = release.error();
      continue;
    }
    // A usable record settles the check; failures of earlier endpoints no longer matter.
    remembered_error.reset();
    found.emplace(std::move(*release), std::move(*json));
    break;
  }
  if (remembered_error) return core::fail(*remembered_error);
  if (!found) return core::fail("no update endpoint answered with a release record");

  auto& [release, raw_json] = *found;
  // The platform entry is required even when the release turns out not to be newer.
  auto entry = select_platform(release, platform);
  if (!entry) return core::fail(entry.error());
  if (compare_versions(release.version, *current) != std::strong_ordering::greater)
    return std::optional<Update>{};

  Update update;
  update.version = to_string(release.version);
  update.current_version = ctx.settings.version;
  update.date = release.pub_date;
  update.body = release.notes;
  update.raw_json = std::move(raw_json);
  update.download_url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  update.installation = std::move(**installation);
  return std::optional<Update>{std::move(update)};
}

core::Result<void> download_and_install(const core::Context& ctx, const Update& update,
                                        const std::function<void(const core::Json& event)>& on_event) {
  auto installation = installation_of(ctx, update);
  if (!installation) return core::fail(installation.error());
  auto version = parse_version(update.version);
  if (!version) return core::fail("the update's version is not valid: " + version.error());
  auto running = parse_version(ctx.settings.version);
  if (!running) return core::fail("the launcher's own version is not valid: " + running.error());
  auto client = core::http::Client::create(http_options(ctx));
  if (!client) return core::fail(client.error());
  const auto send = [&](const core::Json& event) {
    if (on_event) on_event(event);
  };

  core::http::Request request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  std::string archive;
  std::optional<std::uint64_t> content_length;
  bool started = false;
  const core::http::HeadHandler on_head = [&](const core::http::Head& head) -> core::Result<void> {
    if (head.status < 200 || head.status > 299)
      return core::fail("the launcher update download failed with status " + std::to_string(head.status));
    // The archive is held in memory until it is verified: one that says it is too large is not fetched.
    if (head.content_length && *head.content_length > max_update_bytes) return core::fail(too_large_text());
    content_length = head.content_length;
    if (content_length) archive.reserve(static_cast<std::size_t>(*content_length));
    return {};
  };
  const core::http::ChunkHandler on_chunk = [&](std::string_view chunk) -> core::Result<void> {
    if (chunk.empty()) return {};
    if (!started) {
      started = true;
      send({{"event", "Started"},
            {"data",
             {{"contentLength", content_length ? core::Json(*content_length) : core::Json(nullptr)}}}});
    }
    if (chunk.size() > max_update_bytes - archive.size()) return core::fail(too_large_text());
    archive.append(chunk);
    send({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return {};
  };
  auto head = client->stream(request, on_head, on_chunk);
  if (!head) return core::fail(head.error().text);
  send({{"event", "Finished"}});

  // Nothing of the download reaches the disk before its signature is verified.
  auto key = parse_public_key(ctx.settings.update_pubkey);
  if (!key) return core::fail(key.error());
  auto signature = parse_signature(update.signature);
  if (!signature) return core::fail(signature.error());
  TRY(verify(*key, *signature, archive));

  const Expectations expected{std::move(*version), std::move(*running),
                              installation->executable.filename().string()};
  return install_bundle(installation->bundle, archive, expected);
}

}  // namespace selfupdate
