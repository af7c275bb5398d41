// SPDX-License-Identifier: MIT
#include "store/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "store/paths.h"

namespace store {

namespace {

// The one process-wide lock: every read-change-write cycle of config.json runs under it.
std::mutex& config_lock() {
  // Being a function-local static, the mutex is created on first use and its initialisation is
  // thread-safe, so it doesn't depend on the order in which globals are set up.
  static std::mutex lock;
  return lock;
}

// Account has no place for a token, so one found in the file travels beside it here until
// parse_config splits the two into config.accounts and file_tokens.
struct FileAccount {
  Account account;
  std::optional<std::string> refresh_token;
};

core::Result<FileAccount> parse_account(const core::Json& element) {
  if (!element.is_object()) return core::fail("account is not an object");
  FileAccount parsed;
  auto email = core::get_string(element, "email");
  if (!email) return core::fail(email.error());
  // An absent "remember" ends up as false, while an explicit null is refused. Either kind of error
  // here fails the whole file, since parse_config returns the first account error it meets.
  auto remember = core::get_optional_bool(element, "remember");
  if (!remember) return core::fail(remember.error());
  if (core::presence(element, "remember") == core::Presence::null) return core::fail("remember is null");
  auto token = core::get_optional_string(element, "refresh_token");
  if (!token) return core::fail(token.error());
  parsed.account = {std::move(*email), remember->value_or(false)};
  parsed.refresh_token = std::move(*token);
  return parsed;
}

}  // namespace

core::Result<ParsedConfig> parse_config(std::string_view text) {
  auto root = core::parse_strict(text);
  if (!root) return core::fail(root.error());
  if (!root->is_object()) return core::fail("config is not an object");

  ParsedConfig parsed;
  std::vector<FileAccount> accounts;
  // A missing "accounts" leaves the list empty, which lets the older layout apply further down. A
  // null counts as present, so it fails the array check.
  if (core::presence(*root, "accounts") != core::Presence::absent) {
    const auto& list = (*root)["accounts"];
    if (!list.is_array()) return core::fail("accounts is not an array");
    for (const auto& element : list) {
      auto account = parse_account(element);
      if (!account) return core::fail(account.error());
      accounts.push_back(std::move(*account));
    }
  }
  auto active = core::get_optional_string(*root, "active_email");
  auto installed = core::get_optional_string(*root, "installed_version");
  auto shell = core::get_optional_string(*root, "installed_shell_version");
  auto folder = core::get_optional_string(*root, "game_folder");
  auto old_email = core::get_optional_string(*root, "email");
  auto old_access = core::get_optional_string(*root, "access_token");
  auto old_refresh = core::get_optional_string(*root, "refresh_token");
  auto old_expiry = core::get_optional_u64(*root, "expires_at");
  // The older layout's members are checked even when "accounts" is filled, so a wrong type in one
  // of them still fails the parse. "expires_at" has a different result type and gets its own
  // check; its value is not used.
  for (const auto* member : {&active, &installed, &shell, &folder, &old_email, &old_access, &old_refresh}) {
    if (!*member) return core::fail(member->error());
  }
  if (!old_expiry) return core::fail(old_expiry.error());

  Config& config = parsed.config;
  config.active_email = std::move(*active);
  config.installed_version = std::move(*installed);
  config.installed_shell_version = std::move(*shell);
  config.game_folder = std::move(*folder);

  // The older single-account layout: one remembered account, made active.
  if (accounts.empty() && *old_email) {
    // With "email" a@x and "refresh_token" t, the roster becomes a@x with remember true,
    // active_email becomes a@x whatever "active_email" held, and the loop below puts (a@x, t) into
    // file_tokens.
    FileAccount migrated{{**old_email, true}, std::nullopt};
    if (*old_refresh && !(*old_refresh)->empty()) migrated.refresh_token = **old_refresh;
    accounts.push_back(std::move(migrated));
    config.active_email = **old_email;
  }

  for (auto& entry : accounts) {
    // An empty token counts as none. The e-mail has to be copied into file_tokens before the
    // account is moved from on the next statement.
    if (entry.refresh_token && !entry.refresh_token->empty())
      parsed.file_tokens.emplace_back(entry.account.email, *entry.refresh_token);
    config.accounts.push_back(std::move(entry.account));
  }
  return parsed;
}

// Config carries no tokens, so "refresh_token" is written as null for each account. The older
// layout's members are not written either, so a migrated file takes the new layout at its next
// write.
std::string encode_config(const Config& config) {
  core::Json root = core::Json::object();
  core::Json accounts = core::Json::array();
  for (const auto& account : config.accounts) {
    core::Json element = core::Json::object();
    element["email"] = account.email;
    element["remember"] = account.remember;
    element["refresh_token"] = nullptr;
    accounts.push_back(std::move(element));
  }
  auto optional = [](const std::optional<std::string>& value) -> core::Json {
    return value ? core::Json(*value) : core::Json(nullptr);
  };
  root["accounts"] = std::move(accounts);
  root["active_email"] = optional(config.active_email);
  root["installed_version"] = optional(config.installed_version);
  root["installed_shell_version"] = optional(config.installed_shell_version);
  // Written only once the player chose a folder, so a file without a choice reads as it always did.
  if (config.game_folder) root["game_folder"] = *config.game_folder;
  return core::dump_pretty(root);
}

namespace {

// What reading config.json found.
struct FileRead {
  std::optional<std::string> text;  // empty: no usable file (missing, or not a file that can hold text)
  int error = 0;                    // set: a file is there but could not be read just now
};

// Errors that say the path holds no file to read at all; every other failure to open or read may pass
// (permissions, descriptor limits, I/O errors) while the file still holds the user's accounts.
bool no_file_there(int error) {
  return error == ENOENT || error == ENOTDIR || error == EISDIR || error == ELOOP || error == ENAMETOOLONG;
}

FileRead read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    // ENOENT gives no text and error 0, which the caller reads as an empty record; EACCES is kept
    // as the error, so the caller fails instead.
    return {std::nullopt, no_file_there(error) ? 0 : error};
  }
  std::string text;
  char buffer[16384];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // One read may return less than the buffer holds, so only 0 ends the file. With full reads,
    // 40000 bytes arrive as 16384, 16384 and 7232. An interrupted read (EINTR) is simply tried
    // again.
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  // Opening a directory read-only can succeed and fail only at read with EISDIR, so the error is
  // sorted here too. Text gathered before a failure is dropped rather than returned cut short.
  if (error != 0) return {std::nullopt, no_file_there(error) ? 0 : error};
  return {std::move(text), 0};
}

}  // namespace

// Takes no lock itself; update_config holds it around the call.
core::Result<Config> read_config_to_change(core::Context& ctx) {
  auto path = config_path(ctx);
  if (!path) return Config{};
  auto file = read_file(*path);
  if (file.error != 0) return core::fail(core::system_error_text(file.error));
  if (!file.text) return Config{};
  auto parsed = parse_config(*file.text);
  if (!parsed) {
    ctx.log.write("config: the settings file is damaged and is read as empty: " + parsed.error());
    return Config{};
  }
  for (const auto& [email, token] : parsed->file_tokens) {
    // A token already in the credential store wins over the one in the file.
    if (ctx.credentials.lookup(email)) continue;
    if (auto moved = ctx.credentials.store(email, token); !moved)
      ctx.log.write("config: a sign-in kept in the settings file could not move to the keyring: " +
                    moved.error());
  }
  return std::move(parsed->config);
}

// Turns a read failure into an empty record, so the result can't tell an unreadable file from an
// empty one. Use update_config for changes.
Config read_config(core::Context& ctx) {
  return read_config_to_change(ctx).value_or(Config{});
}

core::Result<void> write_config(core::Context& ctx, const Config& config) {
  auto path = config_path(ctx);
  if (!path) return core::fail(path.error());
  return core::replace_file(*path, encode_config(config));
}

core::Result<void> update_config(core::Context& ctx,
                                 const std::function<core::Result<void>(Config&)>& change) {
  // Held from before the read until after the write. The mutex is not recursive, so `change` must
  // not call update_config.
  std::lock_guard lock(config_lock());
  auto read = read_config_to_change(ctx);
  if (!read) return core::fail(read.error());
  Config config = std::move(*read);
  // Works on a local copy, so an early return leaves the file as it was, though the read may
  // already have moved tokens to the credential store.
  TRY(change(config));
  return write_config(ctx, config);
}

}  // namespace store
