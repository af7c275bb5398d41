// SPDX-License-Identifier: MIT
// Semantic versions: three lines read as versions. Each one read writes back to the same text, and the two
// orders are antisymmetric, transitive and agree with each other.
#include <compare>

#include "fuzz_support.h"
#include "selfupdate/semver.h"

namespace {

// Comparing zero with the order swaps less and greater and keeps equal: for less, 0 <=> less gives
// greater.
std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The split yields three fields even for short input, and the third keeps any further newlines.
  const auto lines = fuzz::split(fuzz::as_text(data, size), '\n', 3);
  std::vector<selfupdate::Version> versions;
  for (const auto line : lines) {
    auto version = selfupdate::parse_version(line);
    // A line that is no version is skipped, so the loops below run over zero to three versions.
    if (!version) continue;
    fuzz::require(selfupdate::to_string(*version) == line, "a version does not write back to its text");
    versions.push_back(std::move(*version));
  }
  for (const auto& a : versions) {
    fuzz::require(selfupdate::compare_versions(a, a) == std::strong_ordering::equal,
                  "a version differs from itself");
    for (const auto& b : versions) {
      const auto precedence = selfupdate::compare_precedence(a, b);
      const auto full = selfupdate::compare_versions(a, b);
      fuzz::require(reversed(precedence) == selfupdate::compare_precedence(b, a),
                    "precedence is not antisymmetric");
      fuzz::require(reversed(full) == selfupdate::compare_versions(b, a), "the order is not antisymmetric");
      // Equal precedence leaves the full order free, as 1.0.0+a and 1.0.0+b may still differ
      // there.
      if (precedence != std::strong_ordering::equal)
        fuzz::require(full == precedence, "build metadata overrode precedence");
      // With a and b ranging over the same list, each ordered triple is tried, at most 27, repeats
      // included.
      for (const auto& c : versions) {
        if (full <= 0 && selfupdate::compare_versions(b, c) <= 0)
          fuzz::require(selfupdate::compare_versions(a, c) <= 0, "the order is not transitive");
      }
    }
  }
  return 0;
}
