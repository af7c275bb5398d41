// SPDX-License-Identifier: MIT
#include "install/names.h"

#include <algorithm>
#include <cstdint>

namespace install {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence length and the allowed range of the second byte.
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

Lead lead_of(std::uint8_t byte) {
  if (byte < 0x80) return {1};
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {};
}

// How many bytes at the start of `bytes` form a valid sequence (`complete`), or else the longest start of
// one that is still well-formed (the bytes one replacement character stands for, at least 1).
std::size_t scan(std::string_view bytes, bool& complete) {
  const Lead lead = lead_of(static_cast<std::uint8_t>(bytes[0]));
  complete = false;
  if (lead.length == 0) return 1;
  std::size_t used = 1;
  while (used < lead.length && used < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[used]);
    const std::uint8_t low = used == 1 ? lead.low : 0x80;
    const std::uint8_t high = used == 1 ? lead.high : 0xBF;
    if (byte < low || byte > high) break;
    ++used;
  }
  complete = used == lead.length;
  return used;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool complete = false;
    const std::size_t length = scan(bytes, complete);
    if (complete) {
      out.append(bytes.substr(0, length));
    } else {
      out.append(replacement);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

bool is_safe_content_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    last = name.substr(start, end - start);
    if (last == "..") return false;
    start = end + 1;
  }
  return last != ".";
}

std::string normalized_relative_name(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace install
