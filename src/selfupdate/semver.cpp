// SPDX-License-Identifier: MIT
#include "selfupdate/semver.h"

#include <algorithm>
#include <charconv>

namespace selfupdate {

namespace {

// Parses, prints and orders semantic versions. parse_version cuts the text into core, pre-release
// and build parts, then checks each; identifiers stay text, so numeric ones may have any length,
// while the three core numbers must fit 64 bits. compare_precedence ignores build metadata, and
// compare_versions adds it as a tie-breaker, so two versions can be equal for the first and
// ordered by the second. Both share compare_identifiers for the dotted lists.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// Callers depend on this to notice stray dots. The parts are views into the given text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Only part is converted; text is the whole version, quoted in the error messages.
core::Result<std::uint64_t> parse_number(std::string_view part, std::string_view text) {
  if (!is_digits(part)) return core::fail("invalid version \"" + std::string(text) + "\": expected a number");
  // A lone "0" is valid, "01" is not.
  if (part.size() > 1 && part.front() == '0')
    return core::fail("invalid version \"" + std::string(text) + "\": leading zero in a number");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The part is known to be all digits, so the conversion can fail only for values above
  // 18446744073709551615.
  if (ec != std::errc{} || end != part.data() + part.size())
    return core::fail("invalid version \"" + std::string(text) + "\": number too large");
  return value;
}

core::Result<std::vector<std::string>> parse_identifiers(std::string_view part, std::string_view text,
                                                         bool numeric_without_leading_zero) {
  std::vector<std::string> identifiers;
  for (const auto identifier : split(part, '.')) {
    if (identifier.empty())
      return core::fail("invalid version \"" + std::string(text) + "\": empty identifier");
    if (!std::ranges::all_of(identifier, is_identifier_char))
      return core::fail("invalid version \"" + std::string(text) +
                        "\": unexpected character in an identifier");
    // Pre-release identifiers follow the stricter rule: "1.0.0-01" is refused while "1.0.0+01" is
    // accepted. "01a" passes in both places because it is not purely numeric.
    if (numeric_without_leading_zero && is_digits(identifier) && identifier.size() > 1 &&
        identifier.front() == '0')
      return core::fail("invalid version \"" + std::string(text) +
                        "\": leading zero in a numeric identifier");
    identifiers.emplace_back(identifier);
  }
  return identifiers;
}

// Compares two all-digit texts by value without converting them, so any length works.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Stops at one character, so "000" becomes "0" rather than an empty text.
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const auto x = strip(a);
  const auto y = strip(b);
  // Without leading zeros the longer number is the larger: "10" ranks above "9", which a byte
  // comparison would reverse. At equal length, byte order and numeric order agree.
  if (x.size() != y.size()) return x.size() <=> y.size();
  if (const auto order = x.compare(y); order != 0) return order <=> 0;
  return std::strong_ordering::equal;
}

// Upper-case letters sort before lower-case ones, so "Beta" ranks below "alpha".
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int order = a.compare(b);
  return order <=> 0;
}

// Identifier lists compared one by one: numeric ones by value and below alphanumeric ones, alphanumeric ones
// by bytes, and a shorter list lower when all shared identifiers are equal.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const size_t shared = std::min(a.size(), b.size());
  for (size_t i = 0; i < shared; ++i) {
    const bool a_numeric = is_digits(a[i]);
    const bool b_numeric = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      // Build identifiers may carry leading zeros: "001" and "1" have the same value and rank alike.
      order = compare_numeric(a[i], b[i]);
    } else if (a_numeric) {
      // A number ranks below a word whatever its size, so "999" comes before "alpha".
      order = std::strong_ordering::less;
    } else if (b_numeric) {
      order = std::strong_ordering::greater;
    } else {
      order = compare_bytes(a[i], b[i]);
    }
    // The first difference decides; later identifiers and the list lengths no longer matter.
    if (order != 0) return order;
  }
  // With all shared identifiers equal, "alpha" ranks below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

core::Result<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  // The build part must be cut off before looking for "-", since it may contain hyphens:
  // "1.2.3+a-b" has no pre-release, but searching for the hyphen first would find one.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty())
      return core::fail("invalid version \"" + std::string(text) + "\": empty build metadata");
  }
  std::string_view pre;
  // Remembers that a hyphen was seen, because pre is empty for "1.2.3-" too. That text then
  // reaches parse_identifiers and is refused for its empty identifier.
  bool has_pre = false;
  // Only the first hyphen separates, so "1.2.3-rc-1" has the single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  // For "1.2.3-rc.1+5", build is now "5", pre is "rc.1" and rest is "1.2.3".
  const auto core_parts = split(rest, '.');
  if (core_parts.size() != 3)
    return core::fail("invalid version \"" + std::string(text) + "\": expected major.minor.patch");
  Version version;
  auto major = parse_number(core_parts[0], text);
  if (!major) return core::fail(major.error());
  auto minor = parse_number(core_parts[1], text);
  if (!minor) return core::fail(minor.error());
  auto patch = parse_number(core_parts[2], text);
  if (!patch) return core::fail(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (has_pre) {
    auto identifiers = parse_identifiers(pre, text, /*numeric_without_leading_zero=*/true);
    if (!identifiers) return core::fail(identifiers.error());
    version.pre_release = std::move(*identifiers);
  }
  if (!build.empty()) {
    auto identifiers = parse_identifiers(build, text, /*numeric_without_leading_zero=*/false);
    if (!identifiers) return core::fail(identifiers.error());
    version.build = std::move(*identifiers);
  }
  return version;
}

std::string to_string(const Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  const auto join = [&](char lead, const std::vector<std::string>& identifiers) {
    // An empty list adds no lead character, so a plain release prints as "1.2.3", and text from a
    // parsed version can be parsed again.
    if (identifiers.empty()) return;
    text += lead;
    for (size_t i = 0; i < identifiers.size(); ++i) {
      if (i > 0) text += '.';
      text += identifiers[i];
    }
  };
  join('-', version.pre_release);
  join('+', version.build);
  return text;
}

// Build metadata is not looked at: "1.0.0+1" and "1.0.0+2" compare equal here.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Two releases arrive here with empty lists and compare equal.
  return compare_identifiers(a.pre_release, b.pre_release);
}

// Ranks "1.0.0" below "1.0.0+1", and that below "1.0.0+2". Equal does not mean identical text,
// since "1.0.0+001" and "1.0.0+1" also compare equal.
std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (const auto order = compare_precedence(a, b); order != 0) return order;
  // The empty list is lower than any non-empty one, which is what the identifier comparison gives too.
  return compare_identifiers(a.build, b.build);
}

}  // namespace selfupdate
