// SPDX-License-Identifier: MIT
// Unpacking a launcher update: any bytes as a tar.gz archive. Nothing may land outside the directory, and a
// refused archive leaves it empty.
#include "core/unpack.h"
#include "fuzz_support.h"
#include "selfupdate/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  sandbox.reset();
  const auto unpacked = core::unpack_archive(core::ArchiveSource::memory(fuzz::as_text(data, size)),
                                             sandbox.out, selfupdate::update_archive_rules);
  if (!unpacked) fuzz::require(!unpacked.error().empty(), "a refusal without a text");
  sandbox.check(unpacked.has_value());
  return 0;
}
