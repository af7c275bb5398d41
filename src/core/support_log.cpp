// SPDX-License-Identifier: MIT
#include "core/support_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/files.h"

namespace core {

namespace {

bool is_address_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' || c == '+' ||
         c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&now, &parts) != nullptr)
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string redact_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The local part runs back from the '@' over the characters an address may hold.
    std::size_t start = at;
    while (start > i && is_address_character(text[start - 1])) --start;
    out.append(text.substr(i, start - i));
    if (start < at) {
      out += text[start];
      out += "\xE2\x80\xA6";  // …
    }
    out += '@';
    i = at + 1;
  }
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void SupportLog::open(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return;
  std::lock_guard lock(m_mutex);
  m_file = dir / "launcher.log";
}

std::optional<std::filesystem::path> SupportLog::file() const {
  std::lock_guard lock(m_mutex);
  return m_file;
}

void SupportLog::write(std::string_view line) {
  const std::string entry = utc_stamp() + " " + redact_for_log(line) + "\n";
  std::lock_guard lock(m_mutex);
  if (!m_file) return;
  struct stat info {};
  if (::stat(m_file->c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= rotate_at) {
    std::filesystem::path older = *m_file;
    older += ".1";
    (void)std::rename(m_file->c_str(), older.c_str());
  }
  const Fd fd(::open(m_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid()) (void)write_all(fd.get(), entry);
}

}  // namespace core
