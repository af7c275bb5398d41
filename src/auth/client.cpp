// SPDX-License-Identifier: MIT
#include "auth/client.h"

#include <limits>
#include <vector>

#include "core/http.h"
#include "core/utf8.h"

namespace auth {

namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

core::http::Options client_options(const core::Settings& settings) {
  core::http::Options options;
  options.extra_ca_file = settings.extra_ca_file;
  return options;
}

std::uint16_t status_of(long status) {
  if (status < 0) return 0;
  if (status > std::numeric_limits<std::uint16_t>::max()) return std::numeric_limits<std::uint16_t>::max();
  return static_cast<std::uint16_t>(status);
}

// The request every operation sends: a POST with the publishable key and a JSON body, nothing else of ours.
core::Result<core::http::Request> make_request(const core::Settings& settings, std::string url,
                                               const core::Json& body) {
  core::http::Request request;
  request.method = "POST";
  try {
    request.body = body.dump();
  } catch (const core::Json::exception&) {
    // Only text that is not UTF-8 gets here; it cannot be put into a JSON body.
    return core::fail("builder error for url (" + url + ")");
  }
  request.url = std::move(url);
  request.headers = {{"apikey", settings.publishable_key}, {"Content-Type", "application/json"}};
  return request;
}

// Sends one request and decodes its reply as JSON before anyone looks at the status: a refusal whose body is
// not JSON (a proxy's HTML page, an empty body) reports the decoding failure.
core::Result<Reply> send(const core::Settings& settings, const std::string& path_and_query,
                         const core::Json& body) {
  auto request = make_request(settings, settings.auth_base_url + path_and_query, body);
  if (!request) return core::fail(request.error());
  auto client = core::http::Client::create(client_options(settings));
  if (!client) return core::fail(client.error());
  auto response = client->fetch(*request);
  if (!response) return core::fail(response.error());
  auto document = core::parse_strict(response->body);
  if (!document) return core::fail(core::http::decode_error);
  return Reply{status_of(response->head.status), std::move(*document)};
}

core::Json credentials_body(std::string_view email, std::string_view password) {
  core::Json body = core::Json::object();
  body["email"] = trim_email(email);
  body["password"] = std::string(password);
  return body;
}

}  // namespace

std::string trim_email(std::string_view email) {
  size_t first = email.size();
  size_t end = 0;
  for (size_t at = 0; at < email.size();) {
    const core::Utf8Sequence sequence = core::decode_utf8(email.substr(at));
    if (!sequence.code_point || !is_white_space(*sequence.code_point)) {
      if (first == email.size()) first = at;
      end = at + sequence.length;
    }
    at += sequence.length;
  }
  if (first == email.size()) return {};
  return std::string(email.substr(first, end - first));
}

std::uint64_t now() {
  return core::now();
}

std::optional<TokenReply> read_token_reply(const core::Json& reply, std::uint64_t current_time) {
  auto access = core::get_string(reply, "access_token");
  if (!access) return std::nullopt;
  TokenReply token;
  token.access_token = std::move(*access);
  token.refresh_token = core::get_string(reply, "refresh_token").value_or("");
  // get_u64 accepts only a plain unsigned literal: a sign, a fraction or an exponent reads as missing.
  if (auto at = core::get_u64(reply, "expires_at")) {
    token.expires_at = *at;
  } else {
    const std::uint64_t lifetime = core::get_u64(reply, "expires_in").value_or(3600);
    // An absurd lifetime must not wrap around to a time in the past.
    token.expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - current_time
                           ? std::numeric_limits<std::uint64_t>::max()
                           : current_time + lifetime;
  }
  if (reply.is_object()) {
    const auto user = reply.find("user");
    if (user != reply.end()) {
      if (auto email = core::get_string(*user, "email")) token.email = std::move(*email);
    }
  }
  return token;
}

std::string auth_error(const core::Json& document, std::uint16_t status) {
  if (document.is_object()) {
    for (const char* key : {"error_description", "msg", "error"}) {
      const auto found = document.find(key);
      if (found == document.end()) continue;
      // Presence alone ends the search: a null or a number here does not let a later member speak.
      if (found->is_string()) return found->get<std::string>();
      break;
    }
  }
  return "Authentication failed (" + std::to_string(status) + ").";
}

core::Result<core::Json> password_grant(const core::Settings& settings, std::string_view email,
                                        std::string_view password) {
  auto reply = send(settings, "/auth/v1/token?grant_type=password", credentials_body(email, password));
  if (!reply) return core::fail(reply.error());
  if (reply->refused()) return core::fail(auth_error(reply->document, reply->status));
  return std::move(reply->document);
}

core::Result<Reply> refresh_grant(const core::Settings& settings, std::string_view refresh_token) {
  core::Json body = core::Json::object();
  body["refresh_token"] = std::string(refresh_token);
  return send(settings, "/auth/v1/token?grant_type=refresh_token", body);
}

core::Result<core::Json> signup_request(const core::Settings& settings, std::string_view email,
                                        std::string_view password) {
  auto reply = send(settings, "/auth/v1/signup", credentials_body(email, password));
  if (!reply) return core::fail(reply.error());
  if (reply->refused()) return core::fail(auth_error(reply->document, reply->status));
  return std::move(reply->document);
}

core::Result<void> recover_request(const core::Settings& settings, std::string_view email) {
  core::Json body = core::Json::object();
  body["email"] = trim_email(email);
  // The reset page goes into the query as it stands; the service reads it back verbatim.
  auto request =
      make_request(settings,
                   settings.auth_base_url + "/auth/v1/recover?redirect_to=" + settings.website_base_url +
                       "/reset-password",
                   body);
  if (!request) return core::fail(request.error());
  auto client = core::http::Client::create(client_options(settings));
  if (!client) return core::fail(client.error());

  // Only the status decides, so the transfer stops as soon as it is known and the body is never read.
  std::optional<long> status;
  const core::http::HeadHandler on_head = [&](const core::http::Head& head) -> core::Result<void> {
    status = head.status;
    return core::fail("status known");
  };
  auto head = client->stream(*request, on_head, {});
  if (!status) return core::fail(head ? core::http::sending_error(request->url) : head.error().text);
  if (*status >= 300) return core::fail("Could not send the reset email. Check the address.");
  return {};
}

}  // namespace auth
