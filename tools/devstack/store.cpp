// SPDX-License-Identifier: MIT
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace devstack {

namespace fs = std::filesystem;

namespace {

// Reads errno as it stands at the call, so call it straight after the failing system call, before
// any cleanup that could overwrite it.
std::string os_error(const std::string& what, const fs::path& path) {
  return what + " \"" + path.string() + "\": " + std::generic_category().message(errno);
}

}  // namespace

// Creates the lock file when it is missing but not its folder, so the data folder must exist
// first. The call blocks until the lock is free. O_CLOEXEC keeps the descriptor out of programs
// the process executes, which would otherwise hold the lock for as long as they kept it open.
Result<DataLock> DataLock::acquire(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("could not open the lock file", lock_path));
  // flock locks belong to the open file description, so two threads of one process that each open the file
  // exclude each other just as two processes do.
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait with EINTR; that is no failure, so the loop asks again.
    if (errno != EINTR) {
      const std::string text = os_error("could not lock", lock_path);
      ::close(fd);
      return std::unexpected(text);
    }
  }
  return DataLock(fd);
}

// The source gives up its descriptor. Otherwise the destructor of the moved-from temporary in
// acquire would close it and drop the lock while the caller still relies on it.
DataLock::DataLock(DataLock&& other) noexcept : m_fd(other.m_fd) {
  other.m_fd = -1;
}

DataLock::~DataLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

Result<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error("could not open", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(os_error("could not read", path));
  return text.str();
}

// Readers of `path` see either the old file or the complete new one, since rename swaps the name
// in one step. On the error paths up to the rename, the old file is left as it was.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + random_alnum(6);
  // O_EXCL refuses a name that already exists, so two writers never share a temp file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("could not create", temp));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked. With 10 bytes and a first result of 4, `done`
    // becomes 4 and the next call sends the remaining 6. Empty input skips the loop and gives an
    // empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close and unlink, which may change errno.
      const std::string text = os_error("could not write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(text);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name is not given to contents the system
  // has yet to report as written.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string text = os_error("could not write", temp);
    ::unlink(temp.c_str());
    return std::unexpected(text);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string text = os_error("could not replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(text);
  }
  return {};
}

Result<Json> read_json_file(const fs::path& path, const Json& fallback) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return fallback;
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  try {
    // An empty file is not a missing one: parsing it throws, and the caller gets an error instead
    // of `fallback`.
    return Json::parse(*text);
  } catch (const std::exception& e) {
    return std::unexpected("\"" + path.string() + "\" is not valid JSON: " + e.what());
  }
}

Result<void> write_json_file(const fs::path& path, const Json& value) {
  return write_file_atomic(path, value.dump(2) + "\n");
}

Result<StackState> read_state(const fs::path& data_dir) {
  auto json = read_json_file(data_dir / "state.json", Json::object());
  if (!json) return std::unexpected(json.error());
  StackState state;
  try {
    // A missing key takes its default, while a key of the wrong type throws and ends in the error
    // below.
    state.release = json->value("release", 1);
    state.confirm_email = json->value("confirm_email", false);
    state.drop_once = json->value("drop_once", false);
    state.drop_round = json->value("drop_round", 0);
    // The null that write_state stores for "no update" is not an object, so `update` stays empty.
    // In an object, version, file and signature are required, and at() throws without them; notes
    // and pub_date may be absent.
    if (json->contains("update") && (*json)["update"].is_object()) {
      const Json& u = (*json)["update"];
      state.update =
          PublishedUpdate{u.at("version").get<std::string>(), u.value("notes", ""), u.value("pub_date", ""),
                          u.at("file").get<std::string>(), u.at("signature").get<std::string>()};
    }
  } catch (const std::exception& e) {
    return std::unexpected("\"" + (data_dir / "state.json").string() + "\" has a bad value: " + e.what());
  }
  return state;
}

Result<void> write_state(const fs::path& data_dir, const StackState& state) {
  Json json = {{"release", state.release},
               {"confirm_email", state.confirm_email},
               {"drop_once", state.drop_once},
               {"drop_round", state.drop_round},
               {"update", nullptr}};
  if (state.update) {
    json["update"] = {{"version", state.update->version},
                      {"notes", state.update->notes},
                      {"pub_date", state.update->pub_date},
                      {"file", state.update->file},
                      {"signature", state.update->signature}};
  }
  return write_json_file(data_dir / "state.json", json);
}

Result<void> ensure_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected("could not create the data folder \"" + data_dir.string() + "\": " + ec.message());
  // This applies to a folder that already existed as well, replacing its mode rather than adding
  // to it.
  fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

}  // namespace devstack
