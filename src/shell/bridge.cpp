// SPDX-License-Identifier: MIT
#include "shell/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "shell_scripts.h"

namespace shell {

// Holds the text-level rules between the page and the launcher: where the page starts, which
// addresses count as its own, which may be opened outside, and how calls and answers are written.
// door_script builds the script that gives the page its constants. A call then arrives as JSON
// text, parse_bridge_call turns it into a BridgeCall or an error, and answer_text writes the
// result back as JSON. The functions share no state and need no order among themselves.
std::string start_uri(bool dev_server) {
  if (dev_server) return std::string(dev_server_origin) + "/";
  return std::string(page_origin) + "/index.html";
}

// The rest after the origin must be empty or begin with "/", so an origin followed directly by "?"
// or "#" is refused as well. The comparison is case-sensitive.
bool is_own_page(std::string_view uri, bool dev_server) {
  const std::string_view origin = dev_server ? dev_server_origin : page_origin;
  // The origin must end right there: "brisvane://app.other/" or "http://localhost:14200/" are other origins.
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

// Checks the scheme first, then the shape of the address; nothing is opened here.
core::Result<void> check_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  // Without a colon the scheme is the empty string, which the test below refuses before colon + 1
  // is used.
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 4> allowed = {"http", "https", "mailto", "tel"};
  if (colon == std::string_view::npos || std::ranges::find(allowed, scheme) == allowed.end())
    return core::fail("not allowed to open \"" + std::string(url) +
                      "\": only http:, https:, mailto: and tel: addresses are opened");
  const bool clean = std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  const std::string_view rest = url.substr(colon + 1);
  const bool has_host =
      scheme.starts_with("http") ? rest.starts_with("//") && rest.size() > 2 : !rest.empty();
  if (!clean || !has_host) return core::fail("not a valid address: \"" + std::string(url) + "\"");
  return {};
}

std::string door_script(std::string_view website_base_url, std::string_view launcher_version,
                        std::string_view updated_from) {
  // JSON text serves as a JavaScript literal here, so quotes and backslashes in a value cannot end
  // the string early.
  const auto literal = [](const core::Json& value) {
    return value.dump(-1, ' ', true, core::Json::error_handler_t::replace);
  };
  core::Json launcher = core::Json::object();
  launcher["version"] = std::string(launcher_version);
  launcher["updatedFrom"] =
      updated_from.empty() ? core::Json(nullptr) : core::Json(std::string(updated_from));
  // The function wrapper keeps both constants out of the page's global scope while the door body
  // can still read them.
  std::string script = "(() => {\n\"use strict\";\nconst WEBSITE_BASE_URL = ";
  script += literal(core::Json(std::string(website_base_url)));
  script += ";\nconst LAUNCHER = ";
  script += literal(launcher);
  script += ";\n";
  script += scripts::door_body;
  script += "\n})();\n";
  return script;
}

core::Result<BridgeCall> parse_bridge_call(std::string_view text) {
  auto message = core::parse_strict(text);
  if (!message) return core::fail("bridge message is not JSON: " + message.error());
  if (!message->is_object()) return core::fail("bridge message is not a JSON object");
  auto kind = core::get_string(*message, "kind");
  if (!kind) return core::fail("bridge message: " + kind.error());
  BridgeCall call;
  if (*kind == "invoke") {
    auto name = core::get_string(*message, "name");
    if (!name) return core::fail("bridge message: " + name.error());
    call.kind = CallKind::invoke;
    call.name = *name;
    // Absent arguments become an empty object; other values are passed on without a check of their
    // type.
    call.args = core::presence(*message, "args") == core::Presence::absent ? core::Json::object()
                                                                           : (*message)["args"];
  } else if (*kind == "checkUpdate") {
    call.kind = CallKind::check_update;
  } else if (*kind == "downloadAndInstall") {
    call.kind = CallKind::download_and_install;
  } else if (*kind == "relaunch") {
    call.kind = CallKind::relaunch;
  } else if (*kind == "exit") {
    // A missing "code" reads as null, which fails the integer test, as does 1.0. The range is
    // tested before the cast to int.
    const auto& code = (*message)["code"];
    if (!code.is_number_integer() || code.get<long long>() < 0 || code.get<long long>() > 255)
      return core::fail("the exit code must be a whole number from 0 to 255");
    call.kind = CallKind::exit;
    call.exit_code = static_cast<int>(code.get<long long>());
  } else if (*kind == "openUrl") {
    auto url = core::get_string(*message, "url");
    if (!url) return core::fail("bridge message: " + url.error());
    call.kind = CallKind::open_url;
    call.url = *url;
  } else {
    return core::fail("bridge message: unknown kind \"" + *kind + "\"");
  }
  return call;
}

// The answer has exactly one key, "ok" or "error", which tells success from failure even when the
// result is null.
std::string answer_text(const core::Result<core::Json>& answer) {
  core::Json message = core::Json::object();
  if (answer)
    message["ok"] = *answer;
  else
    message["error"] = answer.error();
  // ASCII-only output with invalid UTF-8 replaced: the text goes into a JavaScript string unharmed.
  return message.dump(-1, ' ', true, core::Json::error_handler_t::replace);
}

}  // namespace shell
