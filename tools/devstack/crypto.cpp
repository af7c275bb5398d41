// SPDX-License-Identifier: MIT
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace devstack {

namespace {

// Shared source for tokens, UUIDs and salts. A failure is thrown rather than returned, so the
// callers need no check of their own but can throw as well.
std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes only fails when the system has no entropy source at all; nothing sensible can go on then.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the system random generator failed");
  return out;
}

// scrypt cost: N = 2^14 with r = 8 takes 16 MiB and a few tens of milliseconds per sign-in on our machines,
// which keeps the stack quick in tests while an offline guess stays expensive.
constexpr std::uint64_t scrypt_n = 16384;
constexpr std::uint64_t scrypt_r = 8;
constexpr std::uint64_t scrypt_p = 1;
// verify_password accepts only keys of this length, so changing it would make the hashes already
// stored fail.
constexpr std::size_t derived_length = 32;

// Computes the scrypt key for the given cost. The 256 MiB argument is OpenSSL's memory limit:
// parameters that need more, or that scrypt does not allow, such as an n that is not a power of
// two, give nullopt.
std::optional<std::string> derive(std::string_view password, std::string_view salt, std::uint64_t n,
                                  std::uint64_t r, std::uint64_t p) {
  std::string out(derived_length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, 256ull * 1024 * 1024, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1)
    return std::nullopt;
  return out;
}

// Empty parts are kept: "a$$b" gives three parts and an empty text gives one. The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The whole text must be a decimal number that fits. An empty text, "-1", "16384x" and an
// overflowing value all give nullopt.
std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// `bytes` counts the random bytes, not the characters: 32 bytes give a token of 43 characters.
std::string random_token(std::size_t bytes) {
  return base64url_encode(random_bytes(bytes));
}

std::string random_alnum(std::size_t length) {
  static constexpr std::string_view alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  while (out.size() < length) {
    // Rejection sampling keeps every character equally likely (248 = 4 * 62).
    for (unsigned char c : random_bytes(length * 2)) {
      // Bytes 248 to 255 are dropped. Taken modulo 62 they would give the first eight characters
      // five byte values each against four for the others. The length check discards the surplus
      // of the double-sized draw; if too few bytes were usable, the outer loop draws again.
      if (c < 248 && out.size() < length) out.push_back(alphabet[c % 62]);
    }
  }
  return out;
}

std::string random_uuid() {
  std::string b = random_bytes(16);
  // Sets the version (4, random) in the high half of byte 6 and the variant (binary 10) in the top
  // bits of byte 8: 0xff becomes 0x4f in the first and 0xbf in the second.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // char may be signed; without the cast a byte from 0x80 up could shift to a negative index.
    const auto c = static_cast<unsigned char>(b[i]);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes: 16 bytes give 24 characters.
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator and
  // is not counted in `n`.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // "+" and "/" have meanings of their own in URLs, so the URL alphabet replaces them.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock by itself skips white space around the text; this check makes such input fail
  // instead.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(3 * text.size() / 4, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    size -= 2;
  else if (text.ends_with("="))
    size -= 1;
  // For a 16-byte salt, 24 characters decode to 18 bytes, and the "==" at the end takes off two.
  out.resize(size);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The salt is fresh for each call, so hashing the same password twice gives different strings.
// Compare through verify_password, never by equality.
Result<std::string> hash_password(std::string_view password) {
  const std::string salt = random_bytes(16);
  const auto key = derive(password, salt, scrypt_n, scrypt_r, scrypt_p);
  if (!key) return std::unexpected("could not hash the password: scrypt failed");
  // The cost is stored with the hash, so raising the constants later leaves older hashes
  // verifiable. Neither decimals nor base64 contain "$", so the string splits into exactly six
  // parts.
  return "scrypt$" + std::to_string(scrypt_n) + "$" + std::to_string(scrypt_r) + "$" +
         std::to_string(scrypt_p) + "$" + base64_encode(salt) + "$" + base64_encode(*key);
}

bool verify_password(std::string_view password, std::string_view stored) {
  const auto parts = split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  const auto n = to_u64(parts[1]);
  const auto r = to_u64(parts[2]);
  const auto p = to_u64(parts[3]);
  const auto salt = base64_decode(parts[4]);
  const auto expected = base64_decode(parts[5]);
  // The length check has to come before the comparison, which reads derived_length bytes from both
  // keys.
  if (!n || !r || !p || !salt || !expected || expected->size() != derived_length) return false;
  const auto key = derive(password, *salt, *n, *r, *p);
  // CRYPTO_memcmp takes the same time wherever the keys differ, so the timing does not show how
  // much of a key matched.
  return key && CRYPTO_memcmp(key->data(), expected->data(), derived_length) == 0;
}

std::string sign_jwt(std::string_view claims_json, std::string_view secret) {
  // The signature covers the encoded text "header.claims", not the raw JSON. The claims are signed
  // as given, without a check that they are valid JSON.
  const std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims_json);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac.data(),
       &length);
  return signing_input + "." +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
}

std::string rfc3339(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r converts to UTC, which the fixed "Z" in the format relies on; 0 gives
  // "1970-01-01T00:00:00Z".
  gmtime_r(&t, &tm);
  char buffer[32];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
  return buffer;
}

}  // namespace devstack
