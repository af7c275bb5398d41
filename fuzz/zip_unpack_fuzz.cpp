// SPDX-License-Identifier: MIT
// Unpacking a game archive: any bytes as a zip file. Nothing may land outside the destination, and a refused
// archive leaves the destination empty.
#include <fstream>

#include "core/unpack.h"
#include "fuzz_support.h"
#include "install/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const auto archive = sandbox.root / "archive.zip";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) fuzz::violated("cannot write the archive");
  }
  sandbox.reset();
  const auto unpacked =
      core::unpack_archive(core::ArchiveSource::file(archive), sandbox.out, install::shell_archive_rules);
  if (!unpacked) fuzz::require(!unpacked.error().empty(), "a refusal without a text");
  sandbox.check(unpacked.has_value(), {"archive.zip"});
  return 0;
}
