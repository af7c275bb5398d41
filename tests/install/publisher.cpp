// SPDX-License-Identifier: MIT
#include "publisher.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace installtest {

// Runs a scripted web server whose answers the tests choose path by path, and builds the zips,
// digests and filler bytes those answers need. One catch-all GET handler records each request,
// copies the matching Route under m_mutex, then sends the body in pieces with the mutex free. The
// query methods read the same maps under the same mutex. For a held route, the handler and the
// test meet through m_changed: the handler raises m_held and sleeps until release() sets
// m_released.
Publisher::Publisher() {
  m_server.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::unique_lock lock(m_mutex);
      // Counted before the route lookup, so a path answered with 404 still shows up in hits().
      ++m_hits[request.path];
      std::string query;
      // httplib keeps params in a multimap, so the rebuilt query is in key order: a request for
      // ?b=2&a=1 is recorded as "a=1&b=2".
      for (const auto& [key, value] : request.params) query += (query.empty() ? "" : "&") + key + "=" + value;
      m_queries[request.path] = query;
      auto& names = m_headers[request.path];
      names.clear();
      for (const auto& [name, value] : request.headers) names.push_back(name);
      const auto it = m_routes.find(request.path);
      if (it == m_routes.end()) {
        response.status = 404;
        return;
      }
      route = it->second;
      if (route.hold) {
        ++m_held;
        m_changed.notify_all();
        // Waiting gives up the mutex, so other requests, set() and the query methods keep working
        // while this one is held. Once m_released is true, later held requests pass straight
        // through.
        m_changed.wait(lock, [this] { return m_released; });
      }
    }
    response.status = route.status;
    // With a 100-byte body and cut_after 10, limit is 10; without cut_after it is 100 and the body
    // goes out whole.
    const std::size_t limit = route.cut_after.value_or(route.body.size());
    // httplib calls the provider after this handler has returned, so it captures its own copies of
    // route and limit, not references to locals.
    auto provide = [route, limit](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= limit) {
        if (limit < route.body.size()) return false;  // break the connection off mid-body
        sink.done();
        return true;
      }
      if (route.before_piece) route.before_piece(offset);
      // With the default piece of 65,536, a 100,000-byte body goes out as 65,536 and then 34,464
      // bytes.
      const std::size_t length = std::min(route.piece, limit - offset);
      sink.write(route.body.data() + offset, length);
      return true;
    };
    if (route.body.empty()) {
      // httplib would hold a zero-length provider open until its keep-alive timeout.
      response.set_content("", "application/octet-stream");
    } else if (route.with_length) {
      // Announces the full body size even when cut_after is set, so the client can tell that a cut
      // body came up short.
      response.set_content_provider(route.body.size(), "application/octet-stream",
                                    [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return provide(offset, sink);
                                    });
    } else {
      response.set_chunked_content_provider("application/octet-stream", provide);
    }
  });
  m_server.start();
}

Publisher::~Publisher() {
  // Must come before stop(): a handler still waiting on a held route would otherwise never return.
  release();
  m_server.stop();
}

// Replaces any earlier route for the path. A request already past its lookup keeps answering from
// its own copy.
void Publisher::set(const std::string& path, Route route) {
  std::lock_guard lock(m_mutex);
  m_routes[path] = std::move(route);
}

int Publisher::hits(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_hits.find(path);
  return it == m_hits.end() ? 0 : it->second;
}

std::string Publisher::last_query(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_queries.find(path);
  return it == m_queries.end() ? "" : it->second;
}

bool Publisher::last_had_header(const std::string& path, const std::string& header) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_headers.find(path);
  if (it == m_headers.end()) return false;
  for (const auto& name : it->second) {
    // Header names are case-insensitive in HTTP, so "range" finds "Range".
    if (strcasecmp(name.c_str(), header.c_str()) == 0) return true;
  }
  return false;
}

void Publisher::wait_until_held() {
  std::unique_lock lock(m_mutex);
  // m_held counts up and is never lowered, so after the first held request this returns at once.
  m_changed.wait(lock, [this] { return m_held > 0; });
}

void Publisher::release() {
  std::lock_guard lock(m_mutex);
  m_released = true;
  m_changed.notify_all();
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write zip " + path.string());
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    // A fixed time keeps the clock out of the archive's bytes.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (item.kind) {
      case ZipEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be known before the header is written; directories and symlinks carry no
        // data.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ZipEntry::Kind::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.link_target.c_str());
        break;
    }
    archive_entry_set_perm(entry, item.mode);
    if (archive_write_header(writer, entry) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(writer));
    if (item.kind == ZipEntry::Kind::file && !item.content.empty())
      archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so the archive can't be read back before this.
  archive_write_close(writer);
  archive_write_free(writer);
}

std::string game_zip_bytes(const std::filesystem::path& scratch, const std::string& marker) {
  // $0 lies in Game.app/Contents/MacOS, so the four ".." climb through Contents, Game.app and the
  // directory holding Game.app to that directory's parent. The marker sits in a comment line: it
  // changes the archive's bytes but not what the script does.
  const std::string script =
      "#!/bin/sh\n"
      "# " +
      marker +
      "\n"
      "out=\"$(dirname \"$0\")/../../../../args.txt\"\n"
      "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleExecutable</key>\n  <string>Game</string>\n</dict>\n</plist>\n";
  const auto path = scratch / ("game-" + marker + ".zip");
  write_zip(path, {{"Game.app/", "", 0755, ZipEntry::Kind::directory},
                   {"Game.app/Contents/", "", 0755, ZipEntry::Kind::directory},
                   {"Game.app/Contents/Info.plist", plist, 0644},
                   {"Game.app/Contents/MacOS/", "", 0755, ZipEntry::Kind::directory},
                   {"Game.app/Contents/MacOS/Game", script, 0755}});
  return read_file(path);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3f becomes "3" then "f", and the 32-byte digest gives 64 characters.
    text.push_back(digits[digest[i] >> 4]);
    text.push_back(digits[digest[i] & 0x0f]);
  }
  return text;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Takes the low 8 bits of each draw. The C++ standard fixes mt19937's sequence, so a seed gives
  // the same bytes with any standard library.
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace installtest
