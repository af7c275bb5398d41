// SPDX-License-Identifier: MIT
#include "install/extract.h"

#include "install/download.h"

namespace install {

// Both functions hand the archive to the core layer under the same shell_archive_rules, so the
// survey and the unpacking judge it alike, and replace the core's error with a fixed text.
core::Result<core::ArchiveSurvey> inspect_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  std::uint64_t block_size) {
  auto survey =
      core::survey_archive(core::ArchiveSource::file(archive), destination, shell_archive_rules, block_size);
  if (!survey) return core::fail(std::string(unpack_error));
  return survey;
}

core::Result<core::WrittenPaths> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const std::atomic<bool>* stop) {
  auto written =
      core::unpack_archive(core::ArchiveSource::file(archive), destination, shell_archive_rules, stop);
  // The flag is read only after a failure, and that reading, not the core's error, picks the text;
  // a null `stop` is never dereferenced and gives unpack_error. An unpack that succeeded is
  // returned even if `stop` was raised meanwhile.
  if (!written) return core::fail(std::string(stop != nullptr && stop->load() ? paused_error : unpack_error));
  return written;
}

}  // namespace install
