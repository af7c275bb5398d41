// SPDX-License-Identifier: MIT
// The dev stack's data folder: JSON files written atomically, one lock shared by the server and the admin
// commands, and the run-time state (which game release is served, whether sign-ups need confirming, which
// launcher update is published).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto.h"

namespace devstack {

using Json = nlohmann::ordered_json;

// An exclusive lock on the data folder's lock file, held for the value's lifetime. Every read-change-write of
// a file in the data folder runs under it, in the server and in the admin commands alike.
class DataLock {
 public:
  [[nodiscard]] static Result<DataLock> acquire(const std::filesystem::path& data_dir);
  DataLock(DataLock&& other) noexcept;
  DataLock& operator=(DataLock&&) = delete;
  DataLock(const DataLock&) = delete;
  ~DataLock();

 private:
  explicit DataLock(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// Reads a whole file.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);
// Replaces a file through a temp file in the same folder, fsync and rename; the file is readable by its owner
// only.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Reads a JSON file; a missing file yields `fallback`.
[[nodiscard]] Result<Json> read_json_file(const std::filesystem::path& path, const Json& fallback);
// Writes a JSON file atomically, pretty-printed.
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const Json& value);

// The published launcher update.
struct PublishedUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string file;       // archive file name under <data>/updates
  std::string signature;  // base64 of the minisign signature file text
};

// What the running stack serves; kept in <data>/state.json so admin commands can change it while it runs.
struct StackState {
  int release = 1;
  bool confirm_email = false;
  bool drop_once = false;  // every game download breaks off once, part way through its body
  int drop_round = 0;      // counts the times drop_once was switched on; each new round drops each file again
  std::optional<PublishedUpdate> update;
};

// Reads the state (defaults when the file is missing). Call under the data lock when changing it.
[[nodiscard]] Result<StackState> read_state(const std::filesystem::path& data_dir);
[[nodiscard]] Result<void> write_state(const std::filesystem::path& data_dir, const StackState& state);

// Creates the data folder (owner-only) if missing.
[[nodiscard]] Result<void> ensure_data_dir(const std::filesystem::path& data_dir);

}  // namespace devstack
