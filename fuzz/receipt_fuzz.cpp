// SPDX-License-Identifier: MIT
// The game's receipt reader: any file read without crashing; a receipt that was read names only paths inside
// the game directory, and writing it out reads back to the same receipt.
#include "fuzz_support.h"
#include "install/names.h"
#include "install/receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto receipt = install::parse_receipt(fuzz::as_text(data, size));
  if (!receipt) {
    fuzz::require(!receipt.error().empty(), "a refused receipt has no error text");
    return 0;
  }
  for (const auto& entry : receipt->shell)
    fuzz::require(install::is_safe_content_name(entry.path), "a receipt names a path outside the game");
  const std::string written = install::encode_receipt(*receipt);
  const auto again = install::parse_receipt(written);
  fuzz::require(again.has_value(), "a written receipt does not read back");
  fuzz::require(install::encode_receipt(*again) == written, "a receipt changes on its way round");
  return 0;
}
