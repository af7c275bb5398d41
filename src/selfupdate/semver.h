// SPDX-License-Identifier: MIT
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace selfupdate {

// A semantic version (major.minor.patch, optional pre-release and build identifiers).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"
};

// Reads a strict semantic version ("1.2.3", "1.0.0-beta.1+build.5"): no leading zeros in numbers or numeric
// pre-release identifiers, no empty identifiers, only ASCII letters, digits and "-" in identifiers.
[[nodiscard]] core::Result<Version> parse_version(std::string_view text);

// Writes a version in its canonical text form.
[[nodiscard]] std::string to_string(const Version& version);

// Orders two versions by precedence: major, minor and patch by value, a pre-release below the release, and
// pre-release identifiers one by one. Build metadata plays no part.
[[nodiscard]] std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Orders two versions by precedence and, when that is equal, by build metadata: none is lowest, otherwise the
// identifiers one by one (numeric by value and below alphanumeric, alphanumeric by bytes, shorter list
// lower).
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace selfupdate
