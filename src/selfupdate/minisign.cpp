// SPDX-License-Identifier: MIT
#include "selfupdate/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/utf8.h"

namespace selfupdate {

namespace {

// Parses minisign public keys and signatures and checks data against them with OpenSSL. Both
// parsers receive base64 of a whole text file, so they decode twice: once to get the text, then
// again for the base64 lines inside it, whose raw bytes fill the structs from fixed offsets.
// verify takes the two parsed structs and stops at the first check that fails. OpenSSL objects are
// held in unique pointers with these deleters, so early returns free them too.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The "=" sign is left out on purpose of the check: decode_base64 cuts the padding off before it
// tests the characters.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The lines of a text file; a final line feed ends the last line rather than starting an empty one, and a
// carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them; both parsers keep the decoded
  // string in a local variable while they read the lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no line feed. "a\nb" and "a\nb\n" both give two lines, while "a\n\n" gives
    // "a" and an empty line, which counts towards the parsers' line totals.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

core::Result<std::string> decode_text_file(std::string_view base64_file, std::string_view what) {
  auto decoded = decode_base64(base64_file);
  if (!decoded) return core::fail("the " + std::string(what) + " is not valid base64: " + decoded.error());
  if (!core::is_utf8(*decoded)) return core::fail("the " + std::string(what) + " is not UTF-8 text");
  return decoded;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::uint8_t* signature,
                    std::string_view message) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts no separate
  // digest for it and needs the whole message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The signature pointer must lead to 64 bytes. OpenSSL reports a mismatch as 0 and other errors
  // possibly as negative values, so only 1 means verified.
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

core::Result<std::string> blake2b512(std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return core::fail("could not compute the BLAKE2b-512 digest of the update");
  // These are the raw digest bytes, not hex text. They may include zero bytes, hence the explicit
  // length.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

core::Result<std::string> decode_base64(std::string_view text) {
  if (text.empty()) return core::fail("empty text");
  if (text.size() % 4 != 0) return core::fail("length is not a multiple of 4");
  // At most two "=" count as padding. A third one stays in the body and is refused there as an
  // unexpected character.
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  const auto body = text.substr(0, text.size() - padding);
  // EVP_DecodeBlock skips surrounding white space by itself, so this check is what makes such text
  // an error.
  if (!std::ranges::all_of(body, is_base64_char)) return core::fail("unexpected character");
  // Four characters give three bytes: "QQ==" is first decoded into 3 bytes, and removing the 2
  // padding bytes leaves the single byte "A".
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0 || static_cast<size_t>(written) != out.size()) return core::fail("could not decode");
  // EVP_DecodeBlock writes the padding as zero bytes; they are not part of the data.
  out.resize(out.size() - padding);
  return out;
}

core::Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto text = decode_text_file(base64_file, "update public key");
  if (!text) return core::fail(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return core::fail(
        "the update public key is not a minisign public key (expected a comment line and a key line)");
  auto raw = decode_base64(lines[1]);
  if (!raw) return core::fail("the update public key line is not valid base64: " + raw.error());
  // 42 bytes are 2 for the algorithm, 8 for the key identifier and 32 for the key, which the
  // copies below rely on.
  if (raw->size() != 42) return core::fail("the update public key line has the wrong length");
  if (raw->substr(0, 2) != "Ed") return core::fail("the update public key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

core::Result<Signature> parse_signature(std::string_view base64_file) {
  auto text = decode_text_file(base64_file, "update signature");
  if (!text) return core::fail(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return core::fail("the update signature is not a minisign signature (expected four lines with comments)");
  auto raw = decode_base64(lines[1]);
  if (!raw) return core::fail("the update signature line is not valid base64: " + raw.error());
  // 74 bytes are 2 for the algorithm, 8 for the key identifier and 64 for the signature.
  if (raw->size() != 74) return core::fail("the update signature line has the wrong length");
  Signature signature;
  // The two algorithm marks differ only in the case of the second letter, and that letter decides
  // whether verify hashes the data first.
  if (raw->substr(0, 2) == "ED") {
    signature.kind = SignatureKind::prehashed;
  } else if (raw->substr(0, 2) == "Ed") {
    signature.kind = SignatureKind::legacy;
  } else {
    return core::fail("the update signature uses an unknown algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  // The prefix is dropped because the global signature covers only the text after it; verify
  // appends this field unchanged.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return core::fail("the update global signature is not valid base64: " + global.error());
  if (global->size() != 64) return core::fail("the update global signature has the wrong length");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

core::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // Equal identifiers prove nothing by themselves. The comparison gives a signature from another
  // key its own message before any data is hashed.
  if (key.key_id != signature.key_id)
    return core::fail("the update was signed with another key than the launcher's update key");
  // The digest lives outside the branch because signed_data becomes a view into it and is read
  // after the branch ends.
  std::string digest;
  std::string_view signed_data = data;
  if (signature.kind == SignatureKind::prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed) return core::fail(hashed.error());
    digest = std::move(*hashed);
    signed_data = digest;
  }
  if (!ed25519_verify(key.key, signature.signature.data(), signed_data))
    return core::fail("the update's signature does not match its contents");
  // The message is the 64 signature bytes followed directly by the comment text, without the
  // algorithm mark, the key identifier or a separator. Any other layout would fail to verify.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), global_message))
    return core::fail("the update's trusted comment does not match its global signature");
  return {};
}

}  // namespace selfupdate
