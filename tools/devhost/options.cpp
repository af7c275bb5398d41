// SPDX-License-Identifier: MIT
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "devhost.h"

namespace devhost {

namespace {

// Loopback only: the dev host runs the launcher's commands for whoever can reach it.
core::Result<std::string> loopback_host(std::string_view host) {
  // "localhost" becomes the numeric address, so binding needs no name lookup.
  if (host == "127.0.0.1" || host == "localhost") return std::string("127.0.0.1");
  // The brackets belong to the HOST:PORT notation only; the stored host is the bare address, and
  // main puts the brackets back when it prints the URL.
  if (host == "[::1]" || host == "::1") return std::string("::1");
  return core::fail("--listen must name a loopback address (127.0.0.1 or [::1]), not \"" + std::string(host) +
                    "\"");
}

// Splits HOST:PORT and writes to the options only when both halves are valid, so a failure leaves
// the previous host and port in place.
core::Result<void> parse_listen(std::string_view value, Options& options) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos)
    return core::fail("--listen wants HOST:PORT, got \"" + std::string(value) + "\"");
  auto host = loopback_host(value.substr(0, colon));
  if (!host) return core::fail(host.error());
  const auto port_text = value.substr(colon + 1);
  int port = -1;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check rejects "80a", and
  // an empty port is an error from the start. 70000 parses as an int and falls to the range check.
  // 0 passes and means any free port.
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return core::fail("--listen has no valid port in \"" + std::string(value) + "\"");
  options.host = *host;
  options.port = port;
  return {};
}

// Checks the scheme prefix and strips all trailing slashes, so a base ending in "/api//" ends in
// "/api" and a path starting with a slash can be appended. The flag is passed only for the error
// text.
core::Result<std::string> base_url(std::string_view flag, std::string value) {
  if (!value.starts_with("https://") && !value.starts_with("http://"))
    return core::fail(std::string(flag) + " must be an http or https URL, got \"" + value + "\"");
  while (value.ends_with('/')) value.pop_back();
  return value;
}

}  // namespace

std::string usage() {
  return "usage: launcher-devhost [--listen 127.0.0.1:PORT] [--auth-url URL] [--api-url URL] [--website-url "
         "URL]\n"
         "                        [--publishable-key KEY] [--update-pubkey BASE64] [--ca-file PEM]\n"
         "                        [--credentials secret-service|memory] [--page-dir DIR] [--self-path "
         "PATH]\n"
         "                        [--folder-choice DIR]\n";
}

core::Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  // Each flag except help takes the argument after it, whatever that looks like: "--listen --help"
  // tries "--help" as an address. A repeated flag overwrites the earlier value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on after help, so a bad argument later in the line is still reported as an
      // error.
      options.help = true;
      continue;
    }
    if (!flag.starts_with("--")) return core::fail("unexpected argument \"" + flag + "\"");
    if (i + 1 >= args.size()) return core::fail(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--listen") {
      TRY(parse_listen(value, options));
    } else if (flag == "--auth-url") {
      options.auth_url = value;
    } else if (flag == "--api-url") {
      options.api_url = value;
    } else if (flag == "--website-url") {
      options.website_url = value;
    } else if (flag == "--publishable-key") {
      options.publishable_key = value;
    } else if (flag == "--update-pubkey") {
      options.update_pubkey = value;
    } else if (flag == "--ca-file") {
      options.ca_file = value;
    } else if (flag == "--credentials") {
      if (value == "secret-service")
        options.credentials = CredentialKind::secret_service;
      else if (value == "memory")
        options.credentials = CredentialKind::memory;
      else
        return core::fail("--credentials must be secret-service or memory, not \"" + value + "\"");
    } else if (flag == "--page-dir") {
      options.page_dir = value;
    } else if (flag == "--self-path") {
      // Made absolute against the working directory at startup, so a later use does not depend on
      // the current directory. The path need not exist.
      options.self_path = std::filesystem::absolute(value);
    } else if (flag == "--folder-choice") {
      options.folder_choice = std::filesystem::absolute(value);
    } else {
      return core::fail("unknown option " + flag);
    }
  }
  // Checked after the loop, so only the final --page-dir counts.
  if (options.page_dir && !std::filesystem::is_directory(*options.page_dir))
    return core::fail("--page-dir " + options.page_dir->string() + " is not a directory");
  return options;
}

core::Result<core::Settings> settings_from(const Options& options) {
  // Starts from the compiled-in values; an option that was not given leaves its setting as it is.
  core::Settings settings = core::compiled_settings();
  // Ties a flag to the option it reads and the setting it fills. The references point into the
  // caller's options and the local settings, so assigning to target changes the settings returned
  // below.
  struct Replacement {
    const char* flag;
    const std::optional<std::string>& value;
    std::string& target;
  };
  const Replacement urls[] = {{"--auth-url", options.auth_url, settings.auth_base_url},
                              {"--api-url", options.api_url, settings.api_base_url},
                              {"--website-url", options.website_url, settings.website_base_url}};
  for (const auto& url : urls) {
    if (!url.value) continue;
    auto checked = base_url(url.flag, *url.value);
    if (!checked) return core::fail(checked.error());
    url.target = *checked;
  }
  if (options.publishable_key) settings.publishable_key = *options.publishable_key;
  if (options.update_pubkey) settings.update_pubkey = *options.update_pubkey;
  if (options.ca_file) {
    // Opening the file here turns an unreadable path into a startup error instead of a later
    // connection failure.
    if (!std::ifstream(*options.ca_file).good())
      return core::fail("--ca-file " + options.ca_file->string() + " cannot be read");
    settings.extra_ca_file = std::filesystem::absolute(*options.ca_file).string();
  }
  return settings;
}

core::Result<std::string> make_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from the bytes already filled until all 32 are there.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::system_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  // The high four bits come first: byte 0xa7 gives digits[10] and digits[7], "a7". 32 bytes make
  // 64 digits.
  for (unsigned char byte : bytes) {
    token.push_back(digits[byte >> 4]);
    token.push_back(digits[byte & 15]);
  }
  return token;
}

// The suggested start folder is ignored. Without a configured choice this is an error, not an
// empty result, so the caller gets a message naming the flag to use.
core::Result<std::optional<std::filesystem::path>> DevhostDesktop::choose_folder(
    const std::filesystem::path&) {
  if (!m_choice) return core::fail("The dev host has no folder dialog; start it with --folder-choice DIR.");
  return m_choice;
}

core::Result<void> DevhostDesktop::open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // The error_code overload does not throw for a file system error; a missing path and a failed
  // query both give false and end in the same message.
  if (!std::filesystem::is_directory(folder, error))
    return core::fail("could not open the folder: \"" + folder.string() + "\" is not a folder");
  return {};
}

}  // namespace devhost
