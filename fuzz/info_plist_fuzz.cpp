// SPDX-License-Identifier: MIT
// The Info.plist reader of the game launch: any bytes, and the executable name it finds is never longer than
// the text it came from.
#include "fuzz_support.h"
#include "launch/launch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = launch::plist_bundle_executable(fuzz::as_text(data, size));
  if (name) fuzz::require(name->size() <= size, "an executable name longer than the file");
  return 0;
}
