// SPDX-License-Identifier: MIT
#include "selfupdate/release.h"

#include <algorithm>
#include <cctype>

namespace selfupdate {

namespace {

// Builds the URL to ask for an update and turns the answer into the archive URL and signature for
// one platform. The configuration comes from the settings and is refused unless its endpoints use
// https; expand_endpoint then fills in the template. The answer passes through parse_release_json,
// parse_release and select_platform in that order. parse_release sets either the platform list or
// the single top-level entry, never both, and select_platform depends on that. The network request
// itself is left to the caller.
constexpr std::string_view endpoint_path = "/launcher/update/{{target}}/{{arch}}/{{current_version}}";

// Replaces every occurrence in place; from must not be empty, since an empty text is found at each
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Searching resumes after the inserted text, so a value that contains the placeholder itself
    // is not expanded again.
    at += to.size();
  }
}

std::string percent_encode_version(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be negative, which would break the range test and the table index below.
    const auto c = static_cast<unsigned char>(ch);
    // A "+" begins build metadata but is often read as a space in URLs. Its code 0x2B splits into
    // 2 and 11, so "1.2.3+5" becomes "1.2.3%2B5".
    if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '+') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  return std::all_of(text.begin() + at, text.begin() + at + count,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The range must already have passed digits, as nothing is checked here. The callers read at most
// four digits, so the int cannot overflow.
int number(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Century years need to be divisible by 400: 2000 is a leap year, 1900 is not.
bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

core::Result<PlatformEntry> read_entry(const core::Json& object, std::string_view where) {
  auto url = core::get_string(object, "url");
  if (!url) return core::fail("invalid release record (" + std::string(where) + "): " + url.error());
  auto signature = core::get_string(object, "signature");
  if (!signature)
    return core::fail("invalid release record (" + std::string(where) + "): " + signature.error());
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

}  // namespace

Platform current_platform() {
  return Platform{"linux", "x86_64", "app"};
}

core::Result<void> validate_updater_config(const UpdaterConfig& config) {
  for (const auto& endpoint : config.endpoints) {
    std::string scheme = endpoint.substr(0, std::min<size_t>(endpoint.size(), 8));
    // Upper case is accepted in the scheme. The lambda takes an unsigned char because tolower is
    // undefined for negative values other than EOF.
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Exactly 8 characters would be a scheme with no host after it.
    if (scheme != "https://" || endpoint.size() == 8)
      return core::fail("the update endpoint \"" + endpoint + "\" does not use https");
  }
  return {};
}

core::Result<UpdaterConfig> load_updater_config(const core::Settings& settings) {
  UpdaterConfig config;
  config.endpoints.push_back(settings.api_base_url + std::string(endpoint_path));
  config.pubkey = settings.update_pubkey;
  TRY(validate_updater_config(config));
  return config;
}

std::string expand_endpoint(std::string_view url_template, const Version& current_version,
                            const Platform& platform) {
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", percent_encode_version(to_string(current_version))},
      {"target", platform.target},
      {"arch", platform.arch},
      {"bundle_type", platform.installer},
  };
  // For version 1.2.3 on linux and x86_64, the built-in path becomes
  // "/launcher/update/linux/x86_64/1.2.3".
  std::string url(url_template);
  // A URL parser may already have encoded the braces, so that form goes first.
  for (const auto& [name, value] : values) replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(url, "{{" + std::string(name) + "}}", value);
  return url;
}

bool is_rfc3339(std::string_view t) {
  // date-time = YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" / ("+"/"-") hh:mm); "t", "z" and a space for the "T"
  // are accepted as RFC 3339 allows.
  if (t.size() < 20 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2))
    return false;
  // The length check above guarantees 20 characters, so the fixed positions up to 18 can be read
  // without further tests.
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
    return false;
  const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  const int hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // February gets one more day in leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (day > days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0)) return false;
  // Second 60 is allowed for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // Index 19 follows the seconds. In "2026-01-02T03:04:05.5+01:00" the fraction moves it to 21,
  // and the offset's 6 characters end exactly at the length of 27.
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  // A fraction may use up the text, as in "2026-01-02T03:04:05.5", which lacks the required
  // offset.
  if (at >= t.size()) return false;
  if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return true;
  if (t[at] != '+' && t[at] != '-') return false;
  if (at + 6 != t.size() || !digits(t, at + 1, 2) || t[at + 3] != ':' || !digits(t, at + 4, 2)) return false;
  return number(t, at + 1, 2) <= 23 && number(t, at + 4, 2) <= 59;
}

core::Result<core::Json> parse_release_json(std::string_view body) {
  static constexpr std::string_view record_keys[] = {"version",   "name", "notes",    "pub_date",
                                                     "platforms", "url",  "signature"};
  // Tells the strict parser whether a repeated key matters, given the path of the object that
  // holds it; an empty path is the record itself. The key lists must be kept in step with what
  // parse_release and read_entry read.
  const auto counts = [](std::span<const core::PathStep> path, std::string_view key) {
    if (path.empty()) return std::ranges::find(record_keys, key) != std::end(record_keys);
    if (path[0] != "platforms") return false;
    // Every platform key is read, and "url" and "signature" of every platform entry.
    if (path.size() == 1) return true;
    return path.size() == 2 && path[1] && (key == "url" || key == "signature");
  };
  return core::parse_strict(body, counts);
}

core::Result<Release> parse_release(const core::Json& record) {
  if (!record.is_object()) return core::fail("invalid release record: expected a JSON object");
  Release release;

  auto version_text = core::get_string(record, "version");
  // "name" stands in only when "version" is absent. A "version" that is present but unreadable
  // keeps its own error.
  if (!version_text && core::presence(record, "version") == core::Presence::absent)
    version_text = core::get_string(record, "name");
  if (!version_text) return core::fail("invalid release record: " + version_text.error());
  // "v1.2.3" is read as "1.2.3". Every leading lower-case "v" goes, while a capital "V" stays and
  // fails in parse_version.
  std::string_view text = *version_text;
  while (text.starts_with('v')) text.remove_prefix(1);
  auto version = parse_version(text);
  if (!version) return core::fail("invalid release record: " + version.error());
  release.version = std::move(*version);

  auto notes = core::get_optional_string(record, "notes");
  if (!notes) return core::fail("invalid release record: " + notes.error());
  release.notes = std::move(*notes);

  auto pub_date = core::get_optional_string(record, "pub_date");
  if (!pub_date) return core::fail("invalid release record: " + pub_date.error());
  // The first dereference opens the result and the second the optional, so a record without a date
  // skips the check.
  if (*pub_date && !is_rfc3339(**pub_date))
    return core::fail("invalid release record: \"pub_date\" is not an RFC 3339 date-time");
  release.pub_date = std::move(*pub_date);

  // The presence of "platforms" decides the kind of record. An empty object still makes a static
  // one, for which select_platform then finds no entry.
  if (core::presence(record, "platforms") == core::Presence::present) {
    const auto& platforms = record.at("platforms");
    if (!platforms.is_object()) return core::fail("invalid release record: \"platforms\" is not an object");
    std::vector<std::pair<std::string, PlatformEntry>> entries;
    for (const auto& [key, value] : platforms.items()) {
      // Entries of other platforms are checked as well, so one malformed entry rejects the whole
      // record.
      if (!value.is_object())
        return core::fail("invalid release record: platform \"" + key + "\" is not an object");
      auto entry = read_entry(value, "platform " + key);
      if (!entry) return core::fail(entry.error());
      entries.emplace_back(key, std::move(*entry));
    }
    release.platforms = std::move(entries);
  } else {
    auto entry = read_entry(record, "top level");
    if (!entry) return core::fail(entry.error());
    release.dynamic_entry = std::move(*entry);
  }
  return release;
}

core::Result<PlatformEntry> select_platform(const Release& release, const Platform& platform) {
  if (release.dynamic_entry) return *release.dynamic_entry;
  const std::string base = platform.target + "-" + platform.arch;
  // The more specific key wins: "linux-x86_64-app" is tried before "linux-x86_64".
  for (const std::string& key : {base + "-" + platform.installer, base}) {
    // The list is dereferenced without a test, so a release without a top-level entry must have it
    // set, even if empty.
    const auto found =
        std::ranges::find_if(*release.platforms, [&](const auto& item) { return item.first == key; });
    if (found != release.platforms->end()) return found->second;
  }
  return core::fail("the release record has no entry for the platform " + base);
}

}  // namespace selfupdate
