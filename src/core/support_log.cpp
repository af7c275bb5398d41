// SPDX-License-Identifier: MIT
#include "core/support_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/files.h"
#include "core/utf8.h"

namespace core {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // …

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A character an unquoted local part may hold: letters, digits and the punctuation RFC 5322 allows, any
// non-ASCII character (RFC 6531). '/', '=' and '?' are left out: in a log they part paths and key=value
// pairs.
bool is_address_character(char c) {
  return is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view(".!#$%&'*+-^_`{|}~").find(c) != std::string_view::npos;
}

// The start of a domain after an '@': a letter, a digit, a non-ASCII character or an address literal.
bool is_domain_start(char c) {
  return is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80 || c == '[';
}

// Writes a local part as its first character and "…". A local part that is "…" already stays as it is, so a
// shortened address is not shortened again.
void append_shortened(std::string& out, std::string_view local) {
  if (local.empty()) {
    out += ellipsis;
    return;
  }
  const std::string_view first = local.substr(0, decode_utf8(local).length);
  out += first;
  if (first != ellipsis) out += ellipsis;
}

// The closing quote of the quoted string that opens at `open`, past backslash escapes.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i;
  }
  return std::nullopt;
}

// Every e-mail address shortened to its first character and its domain: plain local parts, quoted ones
// ("john doe"@example.com) and non-ASCII ones. `text` is valid UTF-8.
std::string shorten_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text before this is in `out`
  std::size_t at = 0;
  while ((at = text.find_first_of("\"@", at)) != std::string_view::npos) {
    if (text[at] == '"') {
      const auto close = closing_quote(text, at);
      if (close && *close + 2 < text.size() && text[*close + 1] == '@' && is_domain_start(text[*close + 2])) {
        out.append(text.substr(done, at - done));
        append_shortened(out, text.substr(at + 1, *close - at - 1));
        out += '@';
        done = at = *close + 2;
      } else {
        ++at;
      }
      continue;
    }
    // The local part runs back from the '@' over the characters an address may hold. Every byte of a
    // multi-byte character counts, so the start is always on a character boundary.
    std::size_t start = at;
    while (start > done && is_address_character(text[start - 1])) --start;
    // Punctuation before the first letter is taken for the text around the address ('p…@example.com').
    std::size_t letter = start;
    while (letter < at && static_cast<unsigned char>(text[letter]) < 0x80 && !is_ascii_alnum(text[letter]))
      ++letter;
    if (letter < at) start = letter;
    out.append(text.substr(done, start - done));
    if (start < at) append_shortened(out, text.substr(start, at - start));
    out += '@';
    done = at = at + 1;
  }
  out.append(text.substr(done));
  return out;
}

// Where the http or https URL whose "://" is at `separator` starts, if it is one.
std::optional<std::size_t> url_start(std::string_view text, std::size_t separator) {
  const auto is_scheme = [&](std::string_view scheme) {
    if (separator < scheme.size()) return false;
    const std::string_view found = text.substr(separator - scheme.size(), scheme.size());
    return std::ranges::equal(
        found, scheme, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (is_scheme("https")) return separator - 5;
  if (is_scheme("http")) return separator - 4;
  return std::nullopt;
}

// Where a URL that starts at `start` ends: at white space, a quote or an angle bracket. A URL opened by a
// bracket ends before its last closing one ("(https://x/?a)"). Anything else, control characters included,
// counts as part of it: better too much of a query goes than a piece of a token stays.
std::size_t url_end(std::string_view text, std::size_t start, std::size_t after_scheme) {
  std::size_t end = after_scheme;
  while (end < text.size() && std::string_view(" \t\n\r\v\f\"<>`").find(text[end]) == std::string_view::npos)
    ++end;
  if (start > 0) {
    const char opener = text[start - 1];
    const char closer = opener == '(' ? ')' : opener == '[' ? ']' : opener == '\'' ? '\'' : '\0';
    const std::size_t last =
        closer == '\0' ? std::string_view::npos : text.substr(after_scheme, end - after_scheme).rfind(closer);
    if (last != std::string_view::npos) end = after_scheme + last;
  }
  return end;
}

// Every http and https URL without what may carry a secret: the query and the fragment become "?…" and "#…",
// a user name and password before the host become "…@"; scheme, host and path stay.
std::string strip_url_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  std::size_t separator = 0;
  while ((separator = text.find("://", separator)) != std::string_view::npos) {
    const auto start = url_start(text, separator);
    if (!start || *start < done) {
      separator += 3;
      continue;
    }
    const std::size_t authority = separator + 3;
    const std::size_t end = url_end(text, *start, authority);
    const std::string_view url = text.substr(authority, end - authority);
    const std::size_t host_end = std::min(url.find_first_of("/?#"), url.size());
    const std::size_t user_end = url.substr(0, host_end).rfind('@');
    const std::size_t secret = url.find_first_of("?#", host_end);
    out.append(text.substr(done, authority - done));
    if (user_end != std::string_view::npos) {
      out += ellipsis;
      out.append(url.substr(user_end, std::min(secret, url.size()) - user_end));
    } else {
      out.append(url.substr(0, std::min(secret, url.size())));
    }
    if (secret != std::string_view::npos) {
      out += url[secret];
      out += ellipsis;
    }
    done = separator = end;
  }
  out.append(text.substr(done));
  return out;
}

// Characters written as "\uXXXX": the C1 controls, the Unicode line and paragraph separators (a viewer may
// break the line there) and the bidirectional controls (which can make a line read as something else).
bool is_escaped_as_unicode(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x200E || point == 0x200F ||
         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// How a character is written into the log: control characters (C0, DEL) and the characters above as
// visible escapes, line breaks as spaces so one entry stays one line.
void append_visible(std::string& piece, char32_t point, std::string_view bytes) {
  char escaped[8] = "";
  if (point == '\n' || point == '\r')
    piece = " ";
  else if (point == '\t')
    piece = "\\t";
  else if (point < 0x20 || point == 0x7F)
    piece.assign(escaped, static_cast<std::size_t>(std::snprintf(escaped, sizeof escaped, "\\x%02x",
                                                                 static_cast<unsigned>(point))));
  else if (is_escaped_as_unicode(point))
    piece.assign(escaped, static_cast<std::size_t>(std::snprintf(escaped, sizeof escaped, "\\u%04x",
                                                                 static_cast<unsigned>(point))));
  else
    piece.assign(bytes);
}

// `text` (valid UTF-8) with its control characters made visible, cut after log_line_limit bytes on a
// character boundary.
std::string escape_and_cut(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), log_line_limit) + ellipsis.size());
  std::string piece;
  while (!text.empty()) {
    const Utf8Sequence sequence = decode_utf8(text);
    append_visible(piece, sequence.code_point.value_or(0xFFFD), text.substr(0, sequence.length));
    if (out.size() + piece.size() > log_line_limit) {
      out += ellipsis;
      break;
    }
    out += piece;
    text.remove_prefix(sequence.length);
  }
  return out;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&now, &parts) != nullptr)
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string redact_for_log(std::string_view text) {
  // Valid UTF-8 first, so the steps after it never split a character; URLs before addresses, so an address in
  // a query goes with the query.
  return escape_and_cut(shorten_addresses(strip_url_secrets(lossy_utf8(text))));
}

void SupportLog::open(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return;
  std::lock_guard lock(m_mutex);
  m_file = dir / "launcher.log";
}

std::optional<std::filesystem::path> SupportLog::file() const {
  std::lock_guard lock(m_mutex);
  return m_file;
}

void SupportLog::write(std::string_view line) {
  const std::string entry = utc_stamp() + " " + redact_for_log(line) + "\n";
  std::lock_guard lock(m_mutex);
  if (!m_file) return;
  struct stat info {};
  if (::stat(m_file->c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= rotate_at) {
    std::filesystem::path older = *m_file;
    older += ".1";
    (void)std::rename(m_file->c_str(), older.c_str());
  }
  const Fd fd(::open(m_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid()) (void)write_all(fd.get(), entry);
}

}  // namespace core
