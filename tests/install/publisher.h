// SPDX-License-Identifier: MIT
// A fake game publisher for the install tests: an HTTPS server on 127.0.0.1 serving the manifest, the game
// archive and content files, with the response shapes real servers produce (with and without a length,
// broken off, error statuses), plus helpers that build zip archives at test time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace installtest {

// How one path answers.
struct Route {
  int status = 200;
  std::string body = {};
  bool with_length = true;                              // Content-Length, or chunked transfer without one
  std::optional<std::size_t> cut_after = std::nullopt;  // close the connection after this many body bytes
  std::size_t piece = 64 * 1024;                        // bytes handed to the connection per write
  bool hold = false;                                    // wait for release() before sending the body
  std::function<void(std::size_t)> before_piece = {};   // called with the offset before each piece is sent
};

class Publisher {
 public:
  Publisher();
  ~Publisher();

  void set(const std::string& path, Route route);
  // Requests seen for a path (query string excluded).
  int hits(const std::string& path) const;
  // The query string and headers of the last request to a path.
  std::string last_query(const std::string& path) const;
  bool last_had_header(const std::string& path, const std::string& header) const;
  // For held routes: blocks until a held request has arrived, then lets every held request go on.
  void wait_until_held();
  void release();

  std::string url(const std::string& path = "") const { return m_server.url() + path; }

 private:
  testsupport::HttpsServer m_server;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Route> m_routes;
  std::map<std::string, int> m_hits;
  std::map<std::string, std::string> m_queries;
  std::map<std::string, std::vector<std::string>> m_headers;
  int m_held = 0;
  bool m_released = false;
};

// One entry of a test archive.
struct ZipEntry {
  std::string name;
  std::string content = {};  // for files
  unsigned mode = 0644;      // permission bits
  enum class Kind { file, directory, symlink } kind = Kind::file;
  std::string link_target = {};  // for symlinks
};

// Writes a zip archive holding the entries, in order.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// A zip with Game.app whose program is a shell script recording its arguments, one per line, into
// "args.txt" beside the game directory (written through a temporary name, so the file appears complete).
std::string game_zip_bytes(const std::filesystem::path& scratch, const std::string& marker = "v1");

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// `size` bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

using testsupport::read_file;
using testsupport::write_file;

}  // namespace installtest
