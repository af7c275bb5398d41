// SPDX-License-Identifier: MIT
#include "install/manifest.h"

#include <gtest/gtest.h>

#include "install/commands.h"
#include "publisher.h"

namespace {

using installtest::Publisher;
using installtest::Route;

// Checks how a release manifest is parsed, written back as JSON and fetched over HTTP. The
// Manifest tests hand text straight to parse_manifest, while the ManifestFetch tests put a body or
// a fault on a route of a Publisher and call fetch_manifest through an app built on that server's
// URL. A route therefore has to be set before the fetch that is meant to see it. Failures come
// back as error values, so the tests compare exact texts. The sample below serves both the reading
// and the writing test, and its "mirror" and "channel" members are there to be ignored.
constexpr const char* full_manifest = R"({
  "version": "1.4.0",
  "downloadUrl": "https://cdn.example/game-1.4.0.zip",
  "sizeBytes": 1234,
  "sha256": "ABCDEF",
  "shellVersion": "1.3",
  "content": [
    {"name": "Paks/base_P.pak", "url": "https://cdn.example/base_P.pak", "sha256": "00ff", "sizeBytes": 12,
     "mirror": {"deep": [1, 2]}}
  ],
  "patchNotes": "Faster engines.",
  "channel": "beta"
})";

TEST(Manifest, FullManifestReadsEveryField) {
  auto manifest = install::parse_manifest(full_manifest);
  // An assertion that ends the test is needed here, because the lines below dereference the
  // result.
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "1.4.0");
  EXPECT_EQ(manifest->download_url, "https://cdn.example/game-1.4.0.zip");
  EXPECT_EQ(manifest->size_bytes, 1234u);
  EXPECT_EQ(manifest->sha256, "ABCDEF");
  EXPECT_EQ(manifest->shell_version, "1.3");
  // The count is settled first so that content[0] is not read from an empty list.
  ASSERT_EQ(manifest->content.size(), 1u);
  EXPECT_EQ(manifest->content[0].name, "Paks/base_P.pak");
  EXPECT_EQ(manifest->content[0].url, "https://cdn.example/base_P.pak");
  EXPECT_EQ(manifest->content[0].sha256, "00ff");
  EXPECT_EQ(manifest->content[0].size_bytes, 12u);
  EXPECT_EQ(manifest->patch_notes, "Faster engines.");
}

TEST(Manifest, WrittenWithAllSevenKeysInOrderAndUnknownKeysDropped) {
  auto manifest = install::parse_manifest(full_manifest);
  ASSERT_TRUE(manifest);
  // Comparing the dumped text, not the parsed values, also pins the key order and the absence of
  // "channel" and "mirror".
  EXPECT_EQ(install::manifest_to_json(*manifest).dump(),
            R"({"version":"1.4.0","downloadUrl":"https://cdn.example/game-1.4.0.zip","sizeBytes":1234,)"
            R"("sha256":"ABCDEF","shellVersion":"1.3","content":[{"name":"Paks/base_P.pak",)"
            R"("url":"https://cdn.example/base_P.pak","sha256":"00ff","sizeBytes":12}],)"
            R"("patchNotes":"Faster engines."})");

  // The surrounding spaces are accepted, and so is a size of 0. Optional texts that were left out
  // are written as null, but a missing content list becomes an empty array.
  auto minimal = install::parse_manifest(R"(  {"version":"2","downloadUrl":"u","sizeBytes":0}  )");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(install::manifest_to_json(*minimal).dump(),
            R"({"version":"2","downloadUrl":"u","sizeBytes":0,"sha256":null,"shellVersion":null,)"
            R"("content":[],"patchNotes":null})");
}

// Known keys must have the right type and may not repeat; unknown keys may hold anything and
// repeat at any depth.
TEST(Manifest, ReadingRules) {
  struct Case {
    const char* what;
    std::string body;
    bool readable;
  };
  // Ends in a comma so that a case can append its own sizeBytes. The "missing sizeBytes" case cuts
  // that comma off again; otherwise the body would fail as bad JSON and not for the missing key.
  const std::string head = R"("version":"1","downloadUrl":"u",)";
  // A complete entry, accepted in "content file fine"; it shows that the broken entries fail for
  // their named fault and not for their common shape.
  const std::string file = R"({"name":"a","url":"u","sha256":"00","sizeBytes":1})";
  // Sizes must be plain unsigned 64-bit integers: 18446744073709551615 is 2^64 - 1 and passes, one
  // more is refused, and 1e3 is refused although it equals 1000. A null sha256 is accepted for the
  // archive but not for a content file.
  const Case cases[] = {
      {"sha256 null", "{" + head + R"("sizeBytes":1,"sha256":null})", true},
      {"largest size", "{" + head + R"("sizeBytes":18446744073709551615})", true},
      {"size too large", "{" + head + R"("sizeBytes":18446744073709551616})", false},
      {"negative size", "{" + head + R"("sizeBytes":-1})", false},
      {"fractional size", "{" + head + R"("sizeBytes":1.5})", false},
      {"exponent size", "{" + head + R"("sizeBytes":1e3})", false},
      {"size as text", "{" + head + R"("sizeBytes":"5"})", false},
      {"missing version", R"({"downloadUrl":"u","sizeBytes":1})", false},
      {"missing downloadUrl", R"({"version":"1","sizeBytes":1})", false},
      {"missing sizeBytes", "{" + head.substr(0, head.size() - 1) + "}", false},
      {"version twice", "{" + head + R"("sizeBytes":1,"version":"2"})", false},
      {"content null", "{" + head + R"("sizeBytes":1,"content":null})", false},
      {"content object", "{" + head + R"("sizeBytes":1,"content":{}})", false},
      {"content entry not object", "{" + head + R"("sizeBytes":1,"content":[1]})", false},
      {"content file without sha256",
       "{" + head + R"("sizeBytes":1,"content":[{"name":"a","url":"u","sizeBytes":1}]})", false},
      {"content file sha256 null",
       "{" + head + R"("sizeBytes":1,"content":[{"name":"a","url":"u","sha256":null,"sizeBytes":1}]})",
       false},
      {"content file key twice",
       "{" + head +
           R"("sizeBytes":1,"content":[{"name":"a","name":"b","url":"u","sha256":"0","sizeBytes":1}]})",
       false},
      {"content twice", "{" + head + R"("sizeBytes":1,"content":[],"content":[]})", false},
      {"unknown key repeated", "{" + head + R"("sizeBytes":1,"extra":1,"extra":2})", true},
      {"repeat inside an unknown member",
       "{" + head + R"("sizeBytes":1,"extra":{"version":"1","version":"2"}})", true},
      {"repeat deep inside an unknown member", "{" + head + R"("sizeBytes":1,"extra":[{"a":{"b":1,"b":2}}]})",
       true},
      {"content file unknown key repeated",
       "{" + head +
           R"("sizeBytes":1,"content":[{"name":"a","url":"u","sha256":"0","sizeBytes":1,"m":1,"m":2}]})",
       true},
      {"repeat inside a content file's unknown member",
       "{" + head +
           R"("sizeBytes":1,"content":[{"name":"a","url":"u","sha256":"0","sizeBytes":1,"m":{"x":1,"x":2}}]})",
       true},
      {"content file fine", "{" + head + R"("sizeBytes":1,"content":[)" + file + "]}", true},
      {"shellVersion number", "{" + head + R"("sizeBytes":1,"shellVersion":3})", false},
      {"patchNotes bool", "{" + head + R"("sizeBytes":1,"patchNotes":true})", false},
      {"unknown key of any type", "{" + head + R"("sizeBytes":1,"extra":[null,{"x":1}]})", true},
      {"whitespace around", " \n\t{" + head + "\"sizeBytes\":1}\r\n ", true},
      {"byte order mark before", "\xEF\xBB\xBF{" + head + R"("sizeBytes":1})", false},
      {"trailing text", "{" + head + R"("sizeBytes":1} x)", false},
      {"two documents", "{" + head + R"("sizeBytes":1}{})", false},
      {"array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::parse_manifest(c.body).has_value(), c.readable) << c.what;
  }
}

class ManifestFetch : public ::testing::Test {
 protected:
  // Declared before app, whose initializer calls publisher.url(); members are built in declaration
  // order, so swapping the two would use a server that does not exist yet.
  Publisher publisher;
  testsupport::TestApp app{publisher.url()};
};

TEST_F(ManifestFetch, FetchesTheLinuxManifestWithoutCredentialsAnewEachTime) {
  publisher.set("/launcher/manifest", {.body = R"({"version":"1","downloadUrl":"u","sizeBytes":1})"});
  auto first = install::fetch_manifest(*app.ctx);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->version, "1");
  EXPECT_EQ(publisher.last_query("/launcher/manifest"), "platform=linux");
  EXPECT_FALSE(publisher.last_had_header("/launcher/manifest", "Authorization"));
  EXPECT_FALSE(publisher.last_had_header("/launcher/manifest", "apikey"));

  // Changing the body between the fetches exposes a cached answer: version "2" and a second hit
  // both require a new request.
  publisher.set("/launcher/manifest", {.body = R"({"version":"2","downloadUrl":"u","sizeBytes":1})"});
  auto second = install::fetch_manifest(*app.ctx);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->version, "2");
  EXPECT_EQ(publisher.hits("/launcher/manifest"), 2);
}

TEST_F(ManifestFetch, FailureTexts) {
  struct Case {
    const char* what;
    Route route;
    std::string text;
  };
  // A valid manifest, so the 404 and 300 cases can fail only because of their status.
  const std::string good = R"({"version":"1","downloadUrl":"u","sizeBytes":1})";
  // The status is judged before the body: anything outside the success range gives the server
  // text, while 204 passes that check and then fails on its empty body. A transfer that breaks off
  // has its own text, the same with and without a declared length.
  const Case cases[] = {
      {"404 with a manifest body", {.status = 404, .body = good}, "Could not reach the update server."},
      {"500", {.status = 500, .body = "oops"}, "Could not reach the update server."},
      {"300", {.status = 300, .body = good}, "Could not reach the update server."},
      {"204 empty", {.status = 204, .body = ""}, "error decoding response body"},
      {"not JSON", {.body = "<html>"}, "error decoding response body"},
      {"missing key", {.body = R"({"version":"1"})"}, "error decoding response body"},
      {"body broken off",
       {.body = good + std::string(5000, ' '), .cut_after = 10},
       "request or response body error"},
      {"chunked body broken off",
       {.body = good + std::string(5000, ' '), .with_length = false, .cut_after = 10},
       "request or response body error"},
  };
  for (const auto& c : cases) {
    // Replaces the route left by the previous case, so the cases stay independent on one server.
    publisher.set("/launcher/manifest", c.route);
    auto manifest = install::fetch_manifest(*app.ctx);
    ASSERT_FALSE(manifest) << c.what;
    EXPECT_EQ(manifest.error(), c.text) << c.what;
  }
}

TEST_F(ManifestFetch, BodyIsHeldUpTo64MiB) {
  // A valid manifest padded past 64 MiB: refused whether its length is declared or not.
  const std::string good = R"({"version":"1","downloadUrl":"u","sizeBytes":1})";
  // Exactly one byte over the cap: 67,108,864 + 1 - 47 characters of manifest leaves 67,108,818
  // spaces. Trailing whitespace is legal, so size is the sole reason to refuse it.
  const std::string padded = good + std::string(64 * 1024 * 1024 + 1 - good.size(), ' ');
  for (const bool with_length : {true, false}) {
    publisher.set("/launcher/manifest", {.body = padded, .with_length = with_length});
    auto manifest = install::fetch_manifest(*app.ctx);
    ASSERT_FALSE(manifest) << "with length: " << with_length;
    EXPECT_EQ(manifest.error(), "error decoding response body");
  }
  // A release of 100,000 content files (about 17 MB) is well inside the cap.
  std::string big = R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) big += ',';
    big += R"({"name":"Paks/chunk_)" + std::to_string(i) +
           R"(_P.pak","url":"https://cdn.example/files/chunk_)" + std::to_string(i) +
           R"(_P.pak","sha256":")" + std::string(64, 'a') + R"(","sizeBytes":123456789})";
  }
  big += "]}";
  // Guards the test itself: if the entry text were shortened, the body might become too small to
  // say anything about large releases.
  ASSERT_GT(big.size(), 16'000'000u);
  publisher.set("/launcher/manifest", {.body = big});
  auto manifest = install::fetch_manifest(*app.ctx);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->content.size(), 100'000u);
}

// Stands outside the fixture because no server may answer. A connection that fails gives a text
// with the full URL and query, unlike a bad HTTP status, which gives the fixed server text.
TEST(ManifestFetchOffline, NoServerGivesTheSendingErrorWithTheUrl) {
  testsupport::TestApp app("https://127.0.0.1:1");
  auto manifest = install::fetch_manifest(*app.ctx);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(),
            "error sending request for url (https://127.0.0.1:1/launcher/manifest?platform=linux)");
}

TEST_F(ManifestFetch, CommandAnswersTheWrittenManifestWithNobodySignedIn) {
  publisher.set("/launcher/manifest", {.body = R"({"version":"1","downloadUrl":"u","sizeBytes":7,"x":1})"});
  // Kept in a variable because the iterator found below points into it.
  const auto table = install::commands();
  const auto it = std::ranges::find(table, "get_manifest", &core::Command::name);
  // Must end the test when the command is missing, since the end iterator may not be dereferenced.
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->mode, core::Mode::async);
  auto answer = it->handler(*app.ctx, core::Json::object());
  ASSERT_TRUE(answer) << answer.error();
  // The answer is the manifest written anew, not the server's body: "x" is gone and the absent
  // members are filled in.
  EXPECT_EQ(answer->dump(),
            R"({"version":"1","downloadUrl":"u","sizeBytes":7,"sha256":null,"shellVersion":null,)"
            R"("content":[],"patchNotes":null})");
  // The handler passes on the error text of the fetch unchanged.
  publisher.set("/launcher/manifest", {.status = 503});
  auto failed = it->handler(*app.ctx, core::Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not reach the update server.");
}

}  // namespace
