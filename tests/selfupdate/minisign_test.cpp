// SPDX-License-Identifier: MIT
#include "selfupdate/minisign.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "update_fixtures.h"

namespace {

using fixtures::SignatureKind;

// Two keys and an archive-like payload, made once for the suite with the minisign tool.
class Minisign : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. The directory comes first
  // because both keys are made inside it, under different names so that their files stay apart.
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir;
    key = new fixtures::Key(fixtures::make_key(dir->path(), "release"));
    other = new fixtures::Key(fixtures::make_key(dir->path(), "other"));
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation, so the directory outlives the keys made in it.
    delete other;
    delete key;
    delete dir;
  }

  // Undoes the outer base64 layer and splits the text inside at its newlines, dropping them. The
  // decoded text has to end in a newline, because each step moves to just past the one it found.
  static std::vector<std::string> lines(const std::string& base64_file) {
    std::vector<std::string> out;
    std::string text = fixtures::unbase64(base64_file);
    size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  // The inverse of lines(): it puts a newline after every part, the last one included, and encodes
  // the whole again. An unchanged list therefore gives back an equivalent file, and a changed one
  // differs only where the test changed it.
  static std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part + "\n";
    return fixtures::base64(text);
  }
  // Changes one byte of the decoded base64 line `line` at `offset`.
  static std::string flip_byte(const std::string& line, size_t offset) {
    // The XOR always alters the byte but keeps the length, so the result is still well-formed
    // base64 of the right size and gets past the parser. The offset counts decoded bytes, not
    // base64 characters, and must lie inside them.
    std::string raw = fixtures::unbase64(line);
    raw[offset] = static_cast<char>(raw[offset] ^ 0x01);
    return fixtures::base64(raw);
  }

  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one. After a parse failure the test is marked as failed and goes on with an empty
  // key.
  static selfupdate::PublicKey public_key(const fixtures::Key& k) {
    auto parsed = selfupdate::parse_public_key(k.public_base64);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(selfupdate::PublicKey{});
  }

  // Static because GoogleTest builds a new fixture object for each test, while these three are
  // shared by the whole suite.
  static inline testsupport::TempDir* dir = nullptr;
  static inline fixtures::Key* key = nullptr;
  static inline fixtures::Key* other = nullptr;
  // Not static, so the archive is built again for each test's fixture object.
  const std::string payload = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
};

// The two enums are separate on purpose: one tells the tool which kind to make, the other is what
// the parser reports having read, so a mix-up of the kinds shows here even if verification would
// pass.
TEST_F(Minisign, signatures_of_both_kinds_made_by_the_tool_verify) {
  const struct {
    SignatureKind made;
    selfupdate::SignatureKind read;
  } cases[] = {{SignatureKind::prehashed, selfupdate::SignatureKind::prehashed},
               {SignatureKind::legacy, selfupdate::SignatureKind::legacy}};
  for (const auto& c : cases) {
    auto signature = selfupdate::parse_signature(fixtures::sign(*key, payload, c.made, dir->path()));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->kind, c.read);
    // The parser hands over the comment without its "trusted comment: " prefix; the tab between
    // the two fields is kept.
    EXPECT_EQ(signature->trusted_comment, "timestamp:1760000000\tfile:update.tar.gz");
    auto verified = selfupdate::verify(public_key(*key), *signature, payload);
    EXPECT_TRUE(verified) << verified.error();
  }
  // An empty payload signs and verifies like any other.
  auto empty = selfupdate::parse_signature(fixtures::sign(*key, "", SignatureKind::prehashed, dir->path()));
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(selfupdate::verify(public_key(*key), *empty, ""));
}

// Each altered file still parses, so the refusal has to come from verify(). The expected part of
// the message tells which check refused it: the key id, the payload signature or the signature
// over the trusted comment.
TEST_F(Minisign, tampering_is_detected) {
  for (const auto kind : {SignatureKind::prehashed, SignatureKind::legacy}) {
    const std::string good = fixtures::sign(*key, payload, kind, dir->path());
    const auto good_lines = lines(good);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature; the indexes 1 to 3 below rely on this.
    ASSERT_EQ(good_lines.size(), 4u);

    auto altered_comment = good_lines;
    altered_comment[2] = "trusted comment: timestamp:1760000000\tfile:other.tar.gz";
    auto wrong_key_id = good_lines;
    // The decoded signature line holds two algorithm bytes, eight key id bytes and 64 signature
    // bytes. Offset 4 falls in the key id (2 to 9), and offset 40 below falls in the signature
    // itself (10 to 73).
    wrong_key_id[1] = flip_byte(good_lines[1], 4);
    auto altered_signature = good_lines;
    altered_signature[1] = flip_byte(good_lines[1], 40);
    auto altered_global = good_lines;
    altered_global[3] = flip_byte(good_lines[3], 10);

    // The other key's material under this key's identifier: the identifier alone must not pass.
    auto impostor = public_key(*other);
    // Without this the key id comparison would refuse the key first, as in the "other key" case,
    // and the signature check would not be reached.
    impostor.key_id = public_key(*key).key_id;

    std::string altered_payload = payload;
    // Flips one bit in the middle and keeps the size; the truncated case covers a change of
    // length.
    altered_payload[payload.size() / 2] ^= 0x20;

    struct Case {
      const char* name;
      selfupdate::PublicKey key;
      std::string signature;
      std::string data;
      const char* error;
    };
    const Case cases[] = {
        {"altered archive", public_key(*key), good, altered_payload, "does not match its contents"},
        {"truncated archive", public_key(*key), good, payload.substr(0, payload.size() - 1),
         "does not match its contents"},
        {"other key", public_key(*other), good, payload, "another key"},
        {"impostor key with the same identifier", impostor, good, payload, "does not match its contents"},
        {"altered trusted comment", public_key(*key), join(altered_comment), payload, "trusted comment"},
        {"wrong key id in the signature", public_key(*key), join(wrong_key_id), payload, "another key"},
        {"altered signature bytes", public_key(*key), join(altered_signature), payload, "does not match"},
        {"altered global signature", public_key(*key), join(altered_global), payload, "trusted comment"},
    };
    for (const auto& c : cases) {
      auto signature = selfupdate::parse_signature(c.signature);
      // A case that failed to parse would prove nothing about verification, so it ends the test.
      ASSERT_TRUE(signature) << c.name << ": " << signature.error();
      auto verified = selfupdate::verify(c.key, *signature, c.data);
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << c.name << ": " << verified.error();
    }
  }
}

TEST_F(Minisign, malformed_signature_texts_are_refused) {
  const auto good_lines = lines(fixtures::sign(*key, payload, SignatureKind::prehashed, dir->path()));
  // Replaces a single line of a valid file, so the other three cannot be the reason for a refusal.
  const auto with_line = [&](size_t index, const std::string& text) {
    auto copy = good_lines;
    copy[index] = text;
    return join(copy);
  };
  std::string raw_signature = fixtures::unbase64(good_lines[1]);
  // The first two bytes name the algorithm, "Ed" for legacy and "ED" for prehashed. With an 'X' in
  // front it is neither.
  raw_signature[0] = 'X';
  // Sizes sit just under what is needed: a signature line decodes to 74 bytes and gets 70, a
  // global signature to 64 and gets 63. For the bad length, one character is cut from the front of
  // valid base64, so the rest is no longer a multiple of four.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not base64", "this is not base64!"},
      {"bad base64 length", fixtures::base64(fixtures::unbase64(join(good_lines))).substr(1)},
      {"not UTF-8", fixtures::base64("untrusted comment: \xff\xfe\n")},
      {"three lines", join({good_lines[0], good_lines[1], good_lines[2]})},
      {"five lines", join({good_lines[0], good_lines[1], good_lines[2], good_lines[3], "extra"})},
      {"no untrusted comment", with_line(0, "comment: x")},
      {"no trusted comment", with_line(2, "comment: x")},
      {"signature line not base64", with_line(1, "RUQ*not-base64*")},
      {"signature line too short", with_line(1, fixtures::base64(raw_signature.substr(0, 70)))},
      {"unknown algorithm", with_line(1, fixtures::base64(raw_signature))},
      {"global signature not base64", with_line(3, "###")},
      {"global signature too short", with_line(3, fixtures::base64(std::string(63, 'a')))},
  };
  for (const auto& c : cases) EXPECT_FALSE(selfupdate::parse_signature(c.text)) << c.name;
}

TEST_F(Minisign, malformed_public_keys_are_refused) {
  const auto key_lines = lines(key->public_base64);
  ASSERT_EQ(key_lines.size(), 2u);
  std::string raw_key = fixtures::unbase64(key_lines[1]);
  std::string wrong_algorithm = raw_key;
  // Turns "Ed" into "ED", which is a valid algorithm in a signature but not in a public key.
  wrong_algorithm[1] = 'D';
  // A key file is exactly two lines, and the comment line needs its "untrusted comment: " prefix.
  // The short key has 41 bytes, one less than the 42 made up of algorithm (2), key id (8) and key
  // (32).
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not base64", "%%%%"},
      {"key line only", join({key_lines[1]})},
      {"three lines", join({key_lines[0], key_lines[1], key_lines[1]})},
      {"no comment", join({"minisign public key", key_lines[1]})},
      {"key line not base64", join({key_lines[0], "RWQ!"})},
      {"key line too short", join({key_lines[0], fixtures::base64(raw_key.substr(0, 41))})},
      {"wrong algorithm", join({key_lines[0], fixtures::base64(wrong_algorithm)})},
  };
  for (const auto& c : cases) EXPECT_FALSE(selfupdate::parse_public_key(c.text)) << c.name;
  // The key file as the tool writes it reads: a comment (whose key id has no leading zeros, so no fixed length)
  // and the 56 base64 characters of the 42-byte key.
  EXPECT_TRUE(key_lines[0].starts_with("untrusted comment: minisign public key ")) << key_lines[0];
  // 42 bytes are 14 groups of three, and 14 times 4 characters is 56, with no padding.
  EXPECT_EQ(key_lines[1].size(), 56u);
  EXPECT_TRUE(selfupdate::parse_public_key(key->public_base64));
}

// Padding must be present and correct, as in "TWE=" for the two bytes "Ma", and may stand only at
// the end. Whitespace, a trailing newline and the URL-safe characters "-" and "_" are refused, and
// so is empty input.
TEST(Base64, decoding_is_strict) {
  const struct {
    const char* text;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"TWFu", true, "Man"}, {"TWE=", true, "Ma"}, {"TQ==", true, "M"}, {"", false, ""},
      {"TQ=", false, ""},    {"T===", false, ""},  {"TW=u", false, ""}, {"TW u", false, ""},
      {"TWFu\n", false, ""}, {"TW-_", false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = selfupdate::decode_base64(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    // Where a refusal was expected but decoding succeeded, the line above has already reported it
    // and there is no text to compare.
    if (decoded && c.ok) {
      EXPECT_EQ(*decoded, c.decoded);
    }
  }
}

}  // namespace
