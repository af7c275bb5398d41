// SPDX-License-Identifier: MIT
// The release manifest reader: any body read without crashing, and a manifest that was read, handed to the
// page as JSON, reads back to the same manifest.
#include "fuzz_support.h"
#include "install/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = install::parse_manifest(fuzz::as_text(data, size));
  if (!manifest) {
    fuzz::require(!manifest.error().empty(), "a refused manifest has no error text");
    return 0;
  }
  const std::string shown = install::manifest_to_json(*manifest).dump();
  const auto again = install::parse_manifest(shown);
  fuzz::require(again.has_value(), "the page's form of a manifest does not read back");
  fuzz::require(install::manifest_to_json(*again).dump() == shown, "a manifest changes on its way round");
  return 0;
}
