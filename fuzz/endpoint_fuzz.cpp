// SPDX-License-Identifier: MIT
// The update endpoint template: lines hold the template, the current version, the target, the arch and the
// installer kind. A template without placeholders is kept as it is, and the version never brings control
// characters or "+" into the URL.
#include "fuzz_support.h"
#include "selfupdate/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split(fuzz::as_text(data, size), '\n', 5);
  const auto version = selfupdate::parse_version(fields[1]);
  if (!version) return 0;
  const selfupdate::Platform platform{std::string(fields[2]), std::string(fields[3]), std::string(fields[4])};
  const std::string url = selfupdate::expand_endpoint(fields[0], *version, platform);
  if (fields[0].find("{{") == std::string_view::npos && fields[0].find("%7B%7B") == std::string_view::npos)
    fuzz::require(url == fields[0], "a template without placeholders changed");
  for (const unsigned char c : selfupdate::expand_endpoint("{{current_version}}", *version, platform))
    fuzz::require(c > 0x20 && c != 0x7F && c != '+', "the version brings a control character or plus");
  return 0;
}
