// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "devhost.h"
#include "test_support.h"

namespace {

// Exercises option parsing, token generation, page lookup, HTML and script generation and event
// streams by calling the devhost functions directly. Command lines pass through two stages:
// `parse_options` reads the flags, then `settings_from` turns the options into settings, and some
// bad values are refused only at the second stage. This helper lets tests write the arguments as a
// brace list, which holds no program name. Tests that need files create them in temporary
// directories.
core::Result<devhost::Options> parse(std::vector<std::string> args) {
  return devhost::parse_options(args);
}

TEST(DevhostOptions, DefaultsAreLoopbackAnyPortAndTheSecretService) {
  auto options = parse({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->host, "127.0.0.1");
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->credentials, devhost::CredentialKind::secret_service);
  EXPECT_FALSE(options->page_dir);
  auto settings = devhost::settings_from(*options);
  ASSERT_TRUE(settings);
  // Comparing with the compiled settings instead of literals keeps this test valid whatever values
  // the build carries.
  const auto compiled = core::compiled_settings();
  EXPECT_EQ(settings->api_base_url, compiled.api_base_url);
  EXPECT_EQ(settings->auth_base_url, compiled.auth_base_url);
  EXPECT_EQ(settings->website_base_url, compiled.website_base_url);
  EXPECT_EQ(settings->publishable_key, compiled.publishable_key);
}

TEST(DevhostOptions, FlagsReplaceTheBuildSettings) {
  testsupport::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before `settings_from` looks at it. One header line is enough for the flag to be accepted.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  auto options = parse({"--listen",          "127.0.0.1:4555",
                        "--auth-url",        "https://auth.test/auth/v1/",
                        "--api-url",         "https://api.test",
                        "--website-url",     "http://web.test//",
                        "--publishable-key", "pk",
                        "--update-pubkey",   "cHVi",
                        "--ca-file",         ca.string(),
                        "--credentials",     "memory",
                        "--page-dir",        dir.path().string(),
                        "--self-path",       "/opt/launcher/brisvane-launcher"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->port, 4555);
  EXPECT_EQ(options->credentials, devhost::CredentialKind::memory);
  EXPECT_EQ(options->page_dir, dir.path());
  EXPECT_EQ(options->self_path, "/opt/launcher/brisvane-launcher");
  auto settings = devhost::settings_from(*options);
  ASSERT_TRUE(settings) << settings.error();
  // Trailing slashes are dropped, however many there are: this URL loses one and the website URL
  // loses two, while the path in between stays.
  EXPECT_EQ(settings->auth_base_url, "https://auth.test/auth/v1");
  EXPECT_EQ(settings->api_base_url, "https://api.test");
  EXPECT_EQ(settings->website_base_url, "http://web.test");
  EXPECT_EQ(settings->publishable_key, "pk");
  EXPECT_EQ(settings->update_pubkey, "cHVi");
  EXPECT_EQ(settings->extra_ca_file, ca.string());

  auto ipv6 = parse({"--listen", "[::1]:0"});
  ASSERT_TRUE(ipv6);
  // The brackets only separate the address from the port and are not part of the host.
  EXPECT_EQ(ipv6->host, "::1");
}

TEST(DevhostOptions, BadCommandLinesAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:8080"},
       "--listen must name a loopback address (127.0.0.1 or [::1]), not \"0.0.0.0\""},
      {{"--listen", "192.168.1.2:80"},
       "--listen must name a loopback address (127.0.0.1 or [::1]), not \"192.168.1.2\""},
      {{"--listen", "8080"}, "--listen wants HOST:PORT, got \"8080\""},
      {{"--listen", "127.0.0.1:http"}, "--listen has no valid port in \"127.0.0.1:http\""},
      {{"--listen", "127.0.0.1:70000"}, "--listen has no valid port in \"127.0.0.1:70000\""},
      {{"--credentials", "keychain"}, "--credentials must be secret-service or memory, not \"keychain\""},
      {{"--page-dir", "/nonexistent/page"}, "--page-dir /nonexistent/page is not a directory"},
      {{"--auth-url"}, "--auth-url needs a value"},
      {{"--verbose", "1"}, "unknown option --verbose"},
      {{"stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto options = parse(c.args);
    ASSERT_FALSE(options) << c.text;
    // The whole message is compared, so rewording an error in the parser means changing its row
    // here too.
    EXPECT_EQ(options.error(), c.text);
  }
  // The URL scheme and the CA file are checked by `settings_from`, so parsing succeeds for both of
  // these, unlike a bad `--page-dir`, which the table shows failing at once.
  auto options = parse({"--api-url", "ftp://api.test"});
  ASSERT_TRUE(options);
  auto settings = devhost::settings_from(*options);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "--api-url must be an http or https URL, got \"ftp://api.test\"");
  options = parse({"--ca-file", "/nonexistent/ca.pem"});
  ASSERT_TRUE(options);
  EXPECT_EQ(devhost::settings_from(*options).error(), "--ca-file /nonexistent/ca.pem cannot be read");
}

TEST(DevhostToken, IsLongRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = devhost::make_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  // The set drops duplicates, so a size of 20 proves that no two tokens were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(DevhostPage, ServesOnlyFilesInsideThePageDirectory) {
  testsupport::TempDir root;
  const auto page = root.path() / "page";
  std::filesystem::create_directories(page / "assets");
  std::ofstream(page / "index.html") << "<html></html>";
  std::ofstream(page / "assets" / "app.js") << "console.log(1)";
  std::ofstream(page / "assets" / "look.css") << "body{}";
  // This file really exists next to the page directory, so the `..` rows are refused for leaving
  // the directory and not because nothing is there.
  std::ofstream(root.path() / "secret.txt") << "outside";
  const devhost::PageSource source{page};

  struct Case {
    const char* path;
    std::optional<std::string> media_type;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/look.css", "text/css; charset=utf-8"},
      {"/assets", std::nullopt},  // a directory
      {"/missing.js", std::nullopt},
      {"/../secret.txt", std::nullopt},
      {"/assets/../../secret.txt", std::nullopt},
      {"/./index.html", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/assets\\..\\..\\secret.txt", std::nullopt},
      {"", std::nullopt},
      {"index.html", std::nullopt},
  };
  // "/./index.html" is refused although it would lead to a served file: a path with dot segments
  // is turned down, not tidied up.
  for (const auto& c : cases) {
    auto file = devhost::find_page_file(source, c.path);
    EXPECT_EQ(file.has_value(), c.media_type.has_value()) << c.path;
    if (file && c.media_type) {
      EXPECT_EQ(file->media_type, *c.media_type) << c.path;
    }
  }
  EXPECT_EQ(devhost::find_page_file(source, "/assets/app.js")->bytes, "console.log(1)");
}

TEST(DevhostPage, BridgeGoesFirstIntoTheHead) {
  const std::string tag = "<script src=\"/__brisvane__/bridge.js\"></script>";
  struct Case {
    const char* html;
    std::string expected;
  };
  const Case cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + tag + "<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><script type=module src=/a.js></script></HEAD>",
       "<HTML><HEAD lang=\"en\">" + tag + "<script type=module src=/a.js></script></HEAD>"},
      {"<header></header><head>x</head>", "<header></header><head>" + tag + "x</head>"},
      {"<body>no head</body>", tag + "<body>no head</body>"},
  };
  // Being first puts the bridge ahead of the page's own scripts. The rows also require that
  // upper-case tags match, that attributes of the head tag are skipped over, that `<header>` is
  // not taken for `<head>`, and that a page without a head gets the tag at its very start.
  for (const auto& c : cases) EXPECT_EQ(devhost::inject_bridge(c.html), c.expected);
}

TEST(DevhostPage, BridgeScriptCarriesTheTokenAndWebsiteAsLiterals) {
  const auto script = devhost::bridge_script("abc123", "https://www.example\"</script>");
  EXPECT_NE(script.find("const token = \"abc123\";"), std::string::npos);
  // The quote inside the URL has to be escaped, or it would end the string literal early.
  EXPECT_NE(script.find("const websiteBaseUrl = \"https://www.example\\\"</script>\";"), std::string::npos);
  EXPECT_NE(script.find("window.__BRISVANE__"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  EXPECT_NE(script.find(R"(const launcher = Object.freeze({"version":"","updatedFrom":null});)"),
            std::string::npos);
  const auto updated = devhost::bridge_script("abc123", "https://www.example", "1.0.2", "1.0.1");
  EXPECT_NE(updated.find(R"(const launcher = Object.freeze({"version":"1.0.2","updatedFrom":"1.0.1"});)"),
            std::string::npos);
}

TEST(DevhostEvents, AStreamThatFallsFarBehindIsCutOff) {
  devhost::EventHub hub;
  auto stream = hub.subscribe();
  for (int i = 0; i < 10001; ++i) hub.emit("install-progress", {{"n", i}});
  // Nothing was read during the 10001 emits, so the stream has ended: no value comes back, not
  // even the events queued earlier.
  EXPECT_EQ(hub.next(stream, std::chrono::milliseconds(1)), std::nullopt);

  auto fresh = hub.subscribe();
  hub.emit("a", core::Json{{"text", "two\nlines"}});
  // Ids count events across the whole hub, not per stream: 10001 went out before, so this one is
  // 10002. The line break in the text stays escaped as JSON, because a raw one would split the
  // `data:` line.
  EXPECT_EQ(hub.next(fresh, std::chrono::milliseconds(1)),
            "id: 10002\nevent: a\ndata: {\"text\":\"two\\nlines\"}\n\n");
  // With nothing queued, the wait runs out and yields a comment line, which event-stream clients
  // ignore. An empty optional is kept for a stream that is over.
  EXPECT_EQ(hub.next(fresh, std::chrono::milliseconds(1)), ": keep-alive\n\n");
  hub.close_all();
  EXPECT_EQ(hub.next(fresh, std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(hub.next(hub.subscribe(), std::chrono::milliseconds(1)), std::nullopt)
      << "closed for later streams too";
}

}  // namespace
