// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

// The page side of the window, without any GTK: where the page comes from, which pages may use the bridge,
// the script that defines the page's door, and the messages that travel through it.
namespace shell {

// The private scheme the embedded page is served under, and the origin of the page's files.
inline constexpr std::string_view page_scheme = "brisvane";
inline constexpr std::string_view page_origin = "brisvane://app";
// Where development builds load the page from (the page's dev server).
inline constexpr std::string_view dev_server_origin = "http://localhost:1420";

// The address the window opens at start.
[[nodiscard]] std::string start_uri(bool dev_server);

// Whether `uri` is a document of the launcher's own page: under the private scheme's origin, or under the dev
// server's origin in development builds. Only those pages are answered and only there may the window
// navigate.
[[nodiscard]] bool is_own_page(std::string_view uri, bool dev_server);

// Checks that `url` may go to the system's default handler: its scheme is http:, https:, mailto: or tel: (any
// letter case) and it holds no whitespace or control characters.
[[nodiscard]] core::Result<void> check_openable_url(std::string_view url);

// The script injected at document start: defines window.__BRISVANE__ and the link interception.
[[nodiscard]] std::string door_script(std::string_view website_base_url,
                                      std::string_view launcher_version = {},
                                      std::string_view updated_from = {});

// What the page asks for in one bridge message.
enum class CallKind { invoke, check_update, download_and_install, relaunch, exit, open_url };

struct BridgeCall {
  CallKind kind = CallKind::invoke;
  std::string name;   // invoke: the command name
  core::Json args;    // invoke: the argument object as the page sent it (checked by the dispatcher)
  int exit_code = 0;  // exit
  std::string url;    // open_url
};

// Reads one message of the door: {"kind": ..., ...} as JSON text. Fails with a text saying what is wrong.
[[nodiscard]] core::Result<BridgeCall> parse_bridge_call(std::string_view text);

// The answer text the door expects: {"ok": value} on success, {"error": "text"} on failure.
[[nodiscard]] std::string answer_text(const core::Result<core::Json>& answer);

}  // namespace shell
